#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "warn.hpp"

namespace nanpunch {

namespace mode {
// Failure of Mode::new_: reaches Python as ValueError with this message.
class Error : public ValueError {
public:
    using ValueError::ValueError;
};
}  // namespace mode

// The generation mode with the parameters its variant uses. Variants are
// numbered in this order and every branch on the mode follows it.
struct Mode {
    enum class Kind : std::uint8_t { GM = 0, MAX = 1, MIN = 2, BLOCK = 3, BLOB = 4 };

    Kind kind = Kind::GM;
    double mean = 0.5;                               // GM: quantile position
    double variance = 0.0;                           // GM: spread factor
    std::pair<double, double> block_size{0.5, 0.5};  // BLOCK: (width, height) fractions
    std::size_t n_blobs = 3;                         // BLOB

    // Recognises the mode text in any letter case, fills in defaults, warns
    // through `sink` about parameters the mode ignores, and throws mode::Error
    // for an unknown text. (`new` is a C++ keyword, hence the underscore.)
    static Mode new_(std::string_view mode, std::optional<double> mean,
                     std::optional<double> variance,
                     std::optional<std::pair<double, double>> block_size,
                     std::optional<std::size_t> n_blobs, const WarnSink& sink);

    [[nodiscard]] bool is(Kind k) const noexcept { return kind == k; }
    // Whether the mode chooses cells by their values. BLOCK and BLOB look
    // only at which cells are missing.
    [[nodiscard]] bool reads_values() const noexcept;
    // Whether the generator starts from the map of the missing cells (BLOCK),
    // which a conversion can note on its way instead of a sweep afterwards.
    [[nodiscard]] bool reads_missing_map() const noexcept { return kind == Kind::BLOCK; }
};

// "GM", "MAX", "MIN", "BLOCK" or "BLOB".
std::string_view display_name(Mode::Kind kind) noexcept;

}  // namespace nanpunch
