#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "generators/common/item_plan.hpp"
#include "generators/common/mode.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// The rows whose target cell the item blanks, in pass order when `ordered`
// (otherwise in any order). Each pass takes, among the rows whose target
// cell is still there, the lowest (key, row) where the key is the total-order
// key of what the selection rule compares: the driver value (MAX), its
// reverse (MIN), or the distance (v - s) * (v - s) exactly as the comparison
// computes it (GM; a NaN driver value keeps its sign through it).
//
// `turning` lists rows of the driver column that become NaN during the call,
// one after each pass (turning[p] is NaN from pass p + 1 on): the driver is
// then itself a target column. Empty when the driver's values stay.
// Rows must fit 32 bits.
std::vector<std::uint32_t> resolve_mar_item(const Matrix& matrix, Mode::Kind kind,
                                            const ItemPlan& item,
                                            const std::vector<std::uint32_t>& turning,
                                            bool ordered);

// An item whose rows come from a walk over its sorted values (a GM item with
// several samples, or one whose driver cells turn NaN), sorted when made so
// that a pool task can sort while the rows `turning` will hold are still
// being found. take(turning) gives the rows of resolve_mar_item with that
// `turning`.
class SortedItem {
public:
    SortedItem(const Matrix& matrix, Mode::Kind kind, const ItemPlan& item);
    ~SortedItem();
    SortedItem(SortedItem&&) noexcept;
    SortedItem& operator=(SortedItem&&) noexcept;
    SortedItem(const SortedItem&) = delete;
    SortedItem& operator=(const SortedItem&) = delete;

    std::vector<std::uint32_t> take(const std::vector<std::uint32_t>& turning);

    // Whether resolve_mar_item walks this item rather than selecting its rows.
    static bool walks(Mode::Kind kind, const ItemPlan& item, bool turns);

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
};

}  // namespace nanpunch
