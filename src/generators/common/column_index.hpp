#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "mode.hpp"

namespace nanpunch {

// Answers the selection rule for one column (or one MAR pair) in logarithmic
// time instead of a scan over all rows, and gives the same row the scan
// would: the lowest row among the best values.
//
// It holds the eligible rows whose compared value was a number when the call
// began, sorted by value in the IEEE total order (descending for MIN) and by
// row. Rows leave it when their cell is removed. A compared value that turns
// NaN during the call (a MAR driver column that is also a target column) moves
// its row to a separate set: such a NaN is the default quiet NaN, larger than
// every number, so it is taken last by MAX and GM and first by MIN.
class ColumnIndex {
public:
    struct Entry {
        double value;
        std::uint32_t row;
    };

    // `entries`: the eligible rows (row < `rows`) with their values, not NaN.
    ColumnIndex(std::vector<Entry> entries, Mode::Kind kind, std::size_t rows);

    // The chosen row, or nothing when no row is left. For GM `sample` must be
    // finite (the caller scans literally otherwise).
    std::optional<std::size_t> select(double sample);
    // The row's cell was removed: it leaves the index.
    void remove_row(std::size_t row);
    // The row's compared value became NaN; no effect when the row has left.
    void set_nan(std::size_t row);

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    std::size_t next_alive(std::size_t p);  // first alive position >= p, or n
    std::size_t prev_alive(std::size_t p);  // last alive position <= p, or kNone
    void kill(std::size_t p);
    std::size_t group_first(std::size_t p) const;
    std::size_t group_last(std::size_t p) const;
    std::optional<std::size_t> select_nearest(double sample);

    Mode::Kind kind_;
    std::vector<std::uint64_t> keys_;      // total-order keys of the values, by position
    std::vector<std::uint32_t> rows_;      // by position
    std::vector<std::uint32_t> next_;      // union-find towards higher positions, size n + 1
    std::vector<std::uint32_t> prev_;      // union-find towards lower positions, offset by one
    std::vector<std::uint32_t> position_;  // row -> position, kNone once it left
    std::set<std::uint32_t> nan_rows_;
};

// Index selection can be switched off, so that tests can compare it with the
// literal scan.
bool index_selection_enabled() noexcept;
void set_index_selection(bool enabled) noexcept;

}  // namespace nanpunch
