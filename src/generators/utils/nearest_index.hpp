#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "successor_bits.hpp"

namespace nanpunch {

// Bytes a row of a column sorted with its rows takes while it is sorted:
// the key and row, and the sort's scratch of both, with some room for the
// index's own tables.
inline constexpr std::size_t kSortedRowBytes = 40;

// The nearest remaining value to each of many samples, as the selection rule
// finds it by a scan over all rows (distance (v - s)^2 in the IEEE total
// order, ties to the lowest row), in logarithmic time per sample.
//
// It holds one column's eligible rows, whose values are numbers, sorted by
// value in the IEEE total order and by row; a row leaves when a sample takes
// it.
class NearestIndex {
public:
    // From the total-order keys of the eligible values and their rows, in
    // ascending row order; `rows_in_table` bounds the rows.
    NearestIndex(std::vector<std::uint64_t> keys, std::vector<std::uint32_t> rows,
                 std::size_t rows_in_table);

    // For every sample in order, takes the row the rule chooses among the
    // rows left and calls taken(row); a sample finds none once the index is
    // empty. No sample is NaN; an infinite one is answered by the rule's
    // own comparison, which no longer follows the value order.
    void take_each(const std::vector<double>& samples,
                   const std::function<void(std::size_t)>& taken);

    // The steps of take_each, for a caller that weighs the index's choice
    // against rows it keeps elsewhere.
    //
    // Where each sample falls among the values: the first position whose
    // value is not below it. Places do not move as rows leave.
    [[nodiscard]] std::vector<std::uint32_t> places(const std::vector<double>& samples) const;
    // Starts loading the keys and rows around a place.
    void prefetch(std::size_t place) const noexcept {
        if (keys_.empty()) return;
        __builtin_prefetch(keys_.data() + std::min(place, keys_.size() - 1));
        if (place > 0) __builtin_prefetch(keys_.data() + std::min(place, keys_.size()) - 1);
        __builtin_prefetch(rows_.data() + std::min(place, rows_.size() - 1));
    }
    // The alive position the rule picks for a sample (not NaN) at `place`,
    // or kNone when no row is left.
    [[nodiscard]] std::size_t select(double sample, std::size_t place) {
        return std::isinf(sample) ? select_infinite(sample) : select_nearest(sample, place);
    }
    // The row at an alive position leaves the index.
    void erase(std::size_t position) {
        alive_.erase(position);
        if (!position_.empty()) position_[rows_[position]] = kNoPosition;
    }
    // The row leaves the index; false when it was not in it (or left before).
    bool erase_row(std::size_t row);

    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }
    [[nodiscard]] std::uint32_t row(std::size_t position) const noexcept { return rows_[position]; }
    [[nodiscard]] std::uint64_t key(std::size_t position) const noexcept { return keys_[position]; }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

private:
    std::size_t group_first(std::size_t p) const;
    std::size_t group_last(std::size_t p) const;
    std::size_t lower_bound(std::uint64_t key) const;
    void build(std::size_t rows_in_table);
    // The position the rule picks for a finite sample whose key would be
    // inserted at `split`, or kNone.
    std::size_t select_nearest(double sample, std::size_t split) const;
    // The alive position the rule picks for an infinite sample.
    std::size_t select_infinite(double sample);
    // Row -> position is only needed for infinite samples and erase_row;
    // built then.
    void ensure_positions();

    std::vector<std::uint64_t> keys_;  // total-order keys of the values, by position
    std::vector<std::uint32_t> rows_;  // by position
    // Every 64th key: a search first narrows to one stretch of 64 positions
    // in this small table, so it touches the large key array only at the end.
    std::vector<std::uint64_t> sparse_;
    // The positions whose rows are still in the index.
    SuccessorBits alive_;
    std::size_t rows_in_table_ = 0;
    std::size_t cursor_[2] = {0, 0};  // per sign of an infinite sample: no row below is wanted
    static constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;
    std::vector<std::uint32_t> position_;  // row -> position, or kNoPosition
};

}  // namespace nanpunch
