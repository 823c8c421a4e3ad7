#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mode.hpp"
#include "utils/matrix.hpp"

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

    // `entries`: the eligible rows (row < `rows`) in ascending row order with
    // their values, not NaN.
    ColumnIndex(std::vector<Entry> entries, Mode::Kind kind, std::size_t rows);
    // A GM index from the total-order keys of the eligible values and their
    // rows, in ascending row order; `rows_in_table` bounds the rows.
    ColumnIndex(std::vector<std::uint64_t> keys, std::vector<std::uint32_t> rows,
                std::size_t rows_in_table);

    // The chosen row, or nothing when no row is left. For GM `sample` must
    // not be NaN; an infinite sample is answered by a scan of the rows left.
    std::optional<std::size_t> select(double sample);
    // select() and remove_row() of the chosen row in one step.
    std::optional<std::size_t> take(double sample);
    // take() for every sample in order, calling taken(row) for each row
    // taken (a sample finds none once the index is empty).
    void take_each(const std::vector<double>& samples,
                   const std::function<void(std::size_t)>& taken);
    // The row's cell was removed: it leaves the index.
    void remove_row(std::size_t row);
    // The row's compared value became NaN; no effect when the row has left.
    void set_nan(std::size_t row);

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t next_alive(std::size_t p) const;  // first alive position >= p, or n
    std::size_t prev_alive(std::size_t p) const;  // last alive position <= p, or kNone
    void kill(std::size_t p);
    std::size_t group_first(std::size_t p) const;
    std::size_t group_last(std::size_t p) const;
    std::size_t lower_bound(std::uint64_t key) const;
    void build(std::size_t rows_in_table);
    // The position the rule picks for a finite sample whose key would be
    // inserted at `split`, or kNone.
    std::size_t select_nearest(double sample, std::size_t split) const;
    // The alive position the literal rule picks for `sample`, with its
    // distance key; kNone when no position is alive.
    std::pair<std::size_t, std::uint64_t> scan_position(double sample) const;
    std::optional<std::size_t> scan_nearest(double sample) const;
    // The alive position the rule picks for an infinite sample.
    std::size_t select_infinite(double sample);
    // Row -> position is only needed to remove rows by number; built then.
    void ensure_positions();

    Mode::Kind kind_;
    std::vector<std::uint64_t> keys_;  // total-order keys of the values, by position
    std::vector<std::uint32_t> rows_;  // by position
    // Every 64th key: a search first narrows to one stretch of 64 positions
    // in this small table, so it touches the large key array only at the end.
    std::vector<std::uint64_t> sparse_;
    // Alive positions as bits, with a summary bit per word and a top bit per
    // summary word: the neighbours of a position are found in a few words
    // that stay in cache, whatever was removed.
    std::vector<std::uint64_t> alive_[3];
    std::size_t rows_in_table_ = 0;
    std::size_t cursor_[2] = {0, 0};       // per sign of an infinite sample: no row below is wanted
    std::vector<std::uint32_t> position_;  // row -> position, or 0xFFFFFFFF
    std::set<std::uint32_t> nan_rows_;
};

// Sorts (key, row) pairs by key, keeping the given order among equal keys:
// radix passes over the 32 bits below those every key shares (a column
// larger than the cache is first split by its top digit), then each run of
// keys sharing those bits sorted on its own.
void radix_sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows);

// Columns a per-column step reads in one sweep over the rows of a row-major
// matrix: reading one column alone costs a cache line per row, so adjacent
// columns are gathered together while a block's buffer stays small and the
// blocks still spread over the pool's threads.
std::size_t column_block_width(std::size_t rows, std::size_t cols);

// Copies the bits of columns [c0, c0 + width) into `out`, column after
// column (rows values each).
void gather_columns(const Matrix& matrix, std::size_t c0, std::size_t width, std::uint64_t* out);

// Index selection can be switched off, so that tests can compare it with the
// literal scan.
bool index_selection_enabled() noexcept;
void set_index_selection(bool enabled) noexcept;

}  // namespace nanpunch
