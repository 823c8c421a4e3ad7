#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generators/common/mode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// (target column, driver column)
using Pair = std::pair<std::size_t, std::size_t>;

// For each target, the candidate whose Pearson coefficient with it has the
// strictly largest absolute value, visiting the candidates in their order (the
// first one wins ties; column 0 when none is non-zero and not NaN). A constant
// column, or one holding a NaN, has NaN coefficients. The coefficients are
// computed in blocks of candidates and only each target's running best is
// kept, so memory stays at one centred copy of the matrix whatever the number
// of columns; up to `streamed_pairs` (target, candidate) pairs the sums all
// run in one pass over the rows without that copy. Throws InternalFailure
// "Failed to calculate pearson_correlation: EmptyInput" for a matrix without
// rows or columns.
inline constexpr std::size_t kStreamedPairs = 4096;
std::vector<Pair> choose_pairs(const Matrix& matrix, const std::vector<std::size_t>& targets,
                               const std::vector<std::size_t>& candidates,
                               std::size_t streamed_pairs = kStreamedPairs);

// The whole table of coefficients, entry [i * candidates.size() + j] =
// corr(targets[i], candidates[j]), and the pairs read from it: the obvious
// form of choose_pairs, kept for tests.
std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates);
std::vector<Pair> pairs_from_table(const std::vector<std::size_t>& targets,
                                   const std::vector<std::size_t>& candidates,
                                   const std::vector<double>& correlation);

// Missing at random: target columns lose the cells of the rows singled out by
// the values of their most correlated driver column.
struct MAR {
    Mode mode;
    double max_missing_per_column;
    Rng rng;

    // Throws mode::Error for an unknown mode text and ValueError for BLOCK
    // and BLOB, which MAR does not support.
    static MAR new_(std::optional<double> mean, std::optional<double> variance,
                    double max_missing_per_column, std::string_view mode,
                    std::optional<std::uint64_t> random_seed, const WarnSink& sink);

    [[nodiscard]] std::string repr() const;

    // Blanks cells of `matrix` in place. The draws of all passes are made
    // first; each target then finds all its cells at once.
    void drop(Matrix& matrix, double missing_rate, const WarnSink& sink);

    // The same cells found pass by pass with one literal scan per item: the
    // reference the tests hold drop() to.
    void drop_by_scan(Matrix& matrix, double missing_rate, const WarnSink& sink);
};

// The cell one item (pair, sample) removes: among rows whose target cell is
// not NaN, the one the selection rule picks by the driver values. Throws
// InternalFailure "Sample is nan" for a NaN sample.
std::optional<Cell> select_mar_cell(const Matrix& matrix, Pair pair, double sample,
                                    Comparison compare);

}  // namespace nanpunch
