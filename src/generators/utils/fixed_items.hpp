#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "generators/common/guard.hpp"
#include "generators/common/item_plan.hpp"
#include "generators/common/mode.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// The cells of several items whose keys stay fixed over the call (MAX, MIN,
// GM with one sample): each pass takes the lowest (key, row) of its item's
// eligible cells, so an item's passes together take its `cells` lowest.
// They are found in two passes over the row-major matrix spread on the pool,
// without copying a column out: the first counts each item's keys in buckets,
// the second sets the bits of the rows below the bucket of the last wanted key and
// keeps the rows in that bucket for a selection. The rows of items[i] are set
// in taken[i], row_words(rows) words with one bit per row, zero to begin with.
//
// A cell is eligible when the item's target cell is not NaN and, when
// `guards` is given (one column per row), the target is not its row's guard
// column. Each item must have at least one cell and at most as many as it
// has eligible. Rows must fit 32 bits.
void take_fixed_items(const Matrix& matrix, Mode::Kind kind,
                      const std::vector<const ItemPlan*>& items, std::uint64_t* const* taken,
                      const Guard* guards = nullptr);

}  // namespace nanpunch
