/*
 * Caps a missing rate and turns it into a cell count, draws guard columns, and overwrites chosen
 * cells with NaN. The cells are chosen by the caller, who passes them either as a list or as one
 * bit array of rows per column. Both writers split their work over the pool and treat the matrix
 * as row-major storage, row * cols + column. No state is kept between calls; the guard draws
 * advance the caller's random stream.
 */
#include "removal.hpp"

#include <atomic>
#include <bit>

#include "errors.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"
#include "utils/send_ptr.hpp"
#include "value_key.hpp"

namespace nanpunch {

Comparison comparison_for(const Mode& mode) {
    // BLOCK and BLOB throw inside with_value_mode before the lambda runs, so the final return is
    // reached for GM alone.
    return with_value_mode(mode.kind, []<Mode::Kind K>(ValueMode<K>) -> Comparison {
        if constexpr (K == Mode::Kind::MAX) return compare_ascending;
        if constexpr (K == Mode::Kind::MIN) return compare_descending;
        return compare_nearest;
    });
}

double check_rate(double missing_rate, double max_missing_per_column, std::size_t cols,
                  const WarnSink& sink) {
    const double m = max_missing_per_column;
    // With m = 0.5 and 4 columns the limit is 0.5 - 0.125 = 0.375.
    const double limit = m - m / static_cast<double>(cols);
    if (missing_rate > limit) {
        warn(sink,
             "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: " +
                 format_float(limit));
        return limit;
    }
    return missing_rate;
}

std::size_t target_count(std::size_t rows, std::size_t cols, double rate) noexcept {
    // A fraction of a cell counts as a whole one: 10 rows x 3 columns x 0.25 = 7.5 gives 8.
    return to_count(std::ceil(static_cast<double>(rows * cols) * rate));
}

std::vector<Guard> fix(const std::vector<std::size_t>& shape, Rng& rng, const Mode& mode) {
    if (shape.size() < 2) throw InternalFailure("fix() needs at least [rows, cols]");
    const std::size_t rows = shape[0];
    const std::size_t cols = shape[1];
    // Checked before any draw, so that the casts to Guard below cannot cut off a column index.
    if (cols > kMostGuardedColumns)
        throw ValueError("MNAR takes tables of at most " + std::to_string(kMostGuardedColumns) +
                         " columns");
    if (mode.is(Mode::Kind::BLOCK)) {
        const auto column = static_cast<Guard>(rng.below(cols));
        return std::vector<Guard>(rows, column);
    }
    // Without columns the first draw fails; make it before the list of rows
    // is allocated, which can be far larger than the (empty) table.
    if (rows > 0 && cols == 0) static_cast<void>(rng.below(cols));
    std::vector<Guard> guards(rows);
    // Draws run serially in row order, which ties each row's guard to its place in the stream.
    for (auto& g : guards) g = static_cast<Guard>(rng.below(cols));
    return guards;
}

std::size_t remove(Matrix& matrix, const std::vector<Cell>& cells) {
    const SendPtr<double> storage(matrix.data());
    const std::size_t cols = matrix.cols();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    pool::parallel_for(
        cells.size(),
        [&](std::size_t i) {
            // A repeated cell may fall to two tasks at once, where plain stores would be a data
            // race. Relaxed order is enough because every store writes the same NaN.
            std::atomic_ref<double>(storage[cells[i].row * cols + cells[i].col])
                .store(nan, std::memory_order_relaxed);
        },
        4096);
    return cells.size();
}

void blank_rows(Matrix& matrix, const std::size_t* columns, std::size_t width,
                const std::uint64_t* taken) {
    // 16,384 rows a task.
    constexpr std::size_t kSweepWords = 256;
    const SendPtr<double> storage(matrix.data());
    const std::size_t cols = matrix.cols();
    const std::size_t words = row_words(matrix.rows());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    pool::for_chunks(words, kSweepWords, [&](std::size_t w0, std::size_t w1) {
        for (std::size_t word = w0; word < w1; ++word) {
            if ((word & 15) == 0) checkpoint();
            // Each step takes the lowest set bit and then clears it: bit 5 of word 2 is row 2 * 64
            // + 5 = 133. Bits past the last row must be clear, or the write lands outside the
            // matrix.
            for (std::size_t j = 0; j < width; ++j)
                for (std::uint64_t bits = taken[j * words + word]; bits != 0; bits &= bits - 1)
                    storage[(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))) * cols +
                            columns[j]] = nan;
        }
    });
}

std::string shortfall_message(std::size_t removed, std::size_t target) {
    return "Only " + std::to_string(removed) + " of " + std::to_string(target) +
           " cells could be removed: no further cell can be chosen";
}

}  // namespace nanpunch
