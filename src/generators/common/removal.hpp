#pragma once

#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "guard.hpp"
#include "mode.hpp"
#include "rng.hpp"
#include "total_order.hpp"
#include "utils/matrix.hpp"
#include "warn.hpp"

namespace nanpunch {

// Float to count: drops the fraction; negative values and NaN give 0, values
// beyond the largest count give the largest count.
inline std::size_t to_count(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// (best value, candidate value, sample) -> order; the selection rule moves to
// the candidate only on `greater`.
using Comparison = std::strong_ordering (*)(double best, double candidate, double sample);

// GM: nearest to the sample.
inline std::strong_ordering compare_nearest(double best, double candidate, double sample) noexcept {
    const double a = (best - sample) * (best - sample);
    const double b = (candidate - sample) * (candidate - sample);
    return total_compare(a, b);
}
// MAX: ascending, so the smallest value wins.
inline std::strong_ordering compare_ascending(double best, double candidate, double) noexcept {
    return total_compare(best, candidate);
}
// MIN: descending, so the largest value wins.
inline std::strong_ordering compare_descending(double best, double candidate, double) noexcept {
    return total_compare(candidate, best);
}

// The comparison of a value-driven mode (GM, MAX, MIN); BLOCK and BLOB have none.
Comparison comparison_for(const Mode& mode);

// Selection rule: walks the rows in ascending order; the first eligible row
// is the best so far and a later eligible row replaces it only when
// compare(value(best), value(row), sample) is greater, so ties keep the
// lowest row. Returns the chosen row, or nothing when no row is eligible.
template <class Eligible, class Value>
std::optional<std::size_t> select_row(std::size_t rows, Eligible&& eligible, Value&& value,
                                      Comparison compare, double sample) {
    std::optional<std::size_t> best;
    double best_value = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!eligible(r)) continue;
        const double v = value(r);
        if (!best || compare(best_value, v, sample) == std::strong_ordering::greater) {
            best = r;
            best_value = v;
        }
    }
    return best;
}

// The rate check: above m - m / cols the rate warning is issued and that
// maximum is used instead. A NaN rate is not above it.
double check_rate(double missing_rate, double max_missing_per_column, std::size_t cols,
                  const WarnSink& sink);

// ceil(rows x cols x rate), saturated to a count.
std::size_t target_count(std::size_t rows, std::size_t cols, double rate) noexcept;

// Guard columns, one per row: a single draw shared by all rows in BLOCK mode,
// one draw per row otherwise. Throws InternalFailure for a shape of fewer
// than two entries and (through the draw) for a matrix without columns, and
// ValueError for more columns than a Guard holds.
std::vector<Guard> fix(const std::vector<std::size_t>& shape, Rng& rng, const Mode& mode);

// Writes NaN into every listed cell in parallel and returns the list's length
// (a repeated cell counts twice; its stores are atomic).
std::size_t remove(Matrix& matrix, const std::vector<Cell>& cells);

// Words of a bit array with one bit per row, the form in which blank_rows
// takes each column's rows.
inline std::size_t row_words(std::size_t rows) noexcept {
    return (rows + 63) / 64;
}

// Writes NaN into cell (r, columns[j]) for every bit r set in column j's
// words, sweeping the rows in order on the pool so that a row's cells are
// written together (and a task owns whole words of the bits).
void blank_rows(Matrix& matrix, const std::size_t* columns, std::size_t width,
                const std::uint64_t* taken);

// Text of the warning issued when a call stops short of its target count.
std::string shortfall_message(std::size_t removed, std::size_t target);

}  // namespace nanpunch
