#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "correlation.hpp"
#include "generators/common/mode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "utils/matrix.hpp"
#include "utils/missing_map.hpp"

namespace nanpunch {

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
    // first; each target then finds all its cells at once. MAR keeps no
    // missing map: `missing`, when given, is left unknown.
    void drop(Matrix& matrix, double missing_rate, const WarnSink& sink,
              MissingMap* missing = nullptr);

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
