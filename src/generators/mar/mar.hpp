#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generators/common/column_index.hpp"
#include "generators/common/mode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// (target column, driver column)
using Pair = std::pair<std::size_t, std::size_t>;

// Pearson coefficients between every target column and every driver
// candidate: entry [i * candidates.size() + j] is corr(targets[i],
// candidates[j]). A constant column, or one holding a NaN, gives NaN.
// Throws InternalFailure "Failed to calculate pearson_correlation: EmptyInput"
// for a matrix without rows or columns.
std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates);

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

    // Blanks cells of `matrix` in place.
    void drop(Matrix& matrix, double missing_rate, const WarnSink& sink);

    // For each target, the candidate with the strictly largest absolute
    // correlation (first one on ties; column 0 when none is non-zero).
    static std::vector<Pair> pairs(const std::vector<std::size_t>& targets,
                                   const std::vector<std::size_t>& candidates,
                                   const std::vector<double>& correlation);
};

// The cell one item (pair, sample) removes: among rows whose target cell is
// not NaN, the one the selection rule picks by the driver values. Throws
// InternalFailure "Sample is nan" for a NaN sample.
std::optional<Cell> select_mar_cell(const Matrix& matrix, Pair pair, double sample,
                                    Comparison compare);

// Selection indexes of one call, one per pair; a pair without one (its
// driver held NaN in eligible rows when the call began) is scanned literally.
using PairIndexes = std::vector<std::optional<ColumnIndex>>;

// Empty entries everywhere when index selection is switched off.
PairIndexes build_pair_indexes(const Matrix& matrix, const std::vector<Pair>& pairs,
                               Mode::Kind kind);

// The cells of one pass: item i = (pairs[i], samples[i]) for i < n, each
// giving at most one cell, in item order (items without a cell are left out).
// Items use their pair's index when it can answer, otherwise select_mar_cell.
std::vector<Cell> drop_cols(const Matrix& matrix, const std::vector<Pair>& pairs,
                            const std::vector<double>& samples, std::size_t n, Comparison compare,
                            PairIndexes& indexes);

// Which pair each column is the target of, and which indexed pairs each
// column drives; built once per call.
struct PairLookup {
    std::vector<std::size_t> pair_of_target;
    std::vector<std::vector<std::size_t>> pairs_of_driver;

    PairLookup(const std::vector<Pair>& pairs, const PairIndexes& indexes, std::size_t cols);
};

// Brings the indexes up to date after `cells` (one per target column) were
// blanked: the rows leave their own pair, and pairs driven by a blanked column
// see that row's value turn NaN.
void forget_removed(PairIndexes& indexes, const PairLookup& lookup, const std::vector<Cell>& cells);

}  // namespace nanpunch
