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

// Missing not at random: cells are removed by their own values (GM, MAX,
// MIN) or in spatial patterns (BLOCK, BLOB).
struct MNAR {
    Mode mode;
    double max_missing_per_column;
    Rng rng;

    // Throws mode::Error for an unknown mode text.
    static MNAR new_(std::string_view mode, std::optional<double> mean,
                     std::optional<double> variance,
                     std::optional<std::pair<double, double>> block_size,
                     std::optional<std::size_t> n_blobs, double max_missing_per_column,
                     std::optional<std::uint64_t> random_seed, const WarnSink& sink);

    [[nodiscard]] std::string repr() const;

    // Blanks cells of `matrix` in place.
    void drop(Matrix& matrix, double missing_rate, const WarnSink& sink);
};

}  // namespace nanpunch
