#pragma once

#include <bit>
#include <compare>
#include <cstdint>

namespace nanpunch {

// Maps a double to an unsigned key whose natural order is the IEEE 754 total
// order: negative NaN < -inf < ... < -0 < +0 < ... < +inf < positive NaN.
inline std::uint64_t total_order_key(double v) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The inverse of total_order_key.
inline double from_total_order_key(std::uint64_t key) noexcept {
    const std::uint64_t sign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((key & sign) != 0 ? key ^ sign : ~key);
}

inline std::strong_ordering total_compare(double a, double b) noexcept {
    return total_order_key(a) <=> total_order_key(b);
}

}  // namespace nanpunch
