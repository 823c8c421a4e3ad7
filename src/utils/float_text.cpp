#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace nanpunch {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest round-trip digits;
    // the largest double needs 309 digits plus sign.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                         std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";
    return std::string(buffer, end);
}

}  // namespace nanpunch
