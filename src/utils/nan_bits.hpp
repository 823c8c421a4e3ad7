#pragma once

// Which of up to 64 doubles are NaN, as the bits of one word: the step that
// turns a stretch of a column into a word of its missing-cell bitmap.
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nanpunch {

// Bit k set where values[k * stride] is NaN, for k < n <= 64. Where SSE2 is
// there (every x86-64 processor) one unordered compare and a sign-bit mask
// test two values, four such pairs a step, instead of a test and a shift
// for each value.
inline std::uint64_t nan_bits(const double* values, std::size_t stride, std::size_t n) noexcept {
    std::uint64_t bits = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    if (stride == 1) {
        const auto nan_pair = [&](std::size_t i) {
            const __m128d pair = _mm_loadu_pd(values + i);
            return static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpunord_pd(pair, pair)));
        };
        for (; k + 8 <= n; k += 8)
            bits |=
                (nan_pair(k) | nan_pair(k + 2) << 2 | nan_pair(k + 4) << 4 | nan_pair(k + 6) << 6)
                << k;
    } else {
        // The bits go in at the top while the word moves down, so no shift
        // depends on k.
        const double* at = values;
        const auto nan_pair = [&](std::size_t i) {
            const __m128d pair = _mm_loadh_pd(_mm_load_sd(at + i * stride), at + (i + 1) * stride);
            return static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpunord_pd(pair, pair)));
        };
        for (; k + 8 <= n; k += 8, at += 8 * stride)
            bits = bits >> 8 |
                   (nan_pair(0) | nan_pair(2) << 2 | nan_pair(4) << 4 | nan_pair(6) << 6) << 56;
        for (; k + 2 <= n; k += 2, at += 2 * stride) bits = bits >> 2 | nan_pair(0) << 62;
        if (k != 0) bits >>= 64 - k;
    }
#endif
    for (; k < n; ++k) bits |= static_cast<std::uint64_t>(std::isnan(values[k * stride])) << k;
    return bits;
}

}  // namespace nanpunch
