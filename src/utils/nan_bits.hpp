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

// Bit k set where values[k * stride] is NaN, for k < n <= 64. Two values a
// step where SSE2 is there (every x86-64 processor): one unordered compare
// and a sign-bit mask do what two scalar tests and shifts would.
inline std::uint64_t nan_bits(const double* values, std::size_t stride, std::size_t n) noexcept {
    std::uint64_t bits = 0;
    std::size_t k = 0;
#if defined(__SSE2__)
    if (stride == 1) {
        for (; k + 4 <= n; k += 4) {
            const __m128d low = _mm_loadu_pd(values + k);
            const __m128d high = _mm_loadu_pd(values + k + 2);
            const auto mask =
                static_cast<unsigned>(_mm_movemask_pd(_mm_cmpunord_pd(low, low)) |
                                      _mm_movemask_pd(_mm_cmpunord_pd(high, high)) << 2);
            bits |= static_cast<std::uint64_t>(mask) << k;
        }
    } else {
        // Each pair's two bits go in at the top while the word moves down,
        // so no shift depends on k: a full word is 32 such steps.
        const double* at = values;
        for (; k + 2 <= n; k += 2, at += 2 * stride) {
            const __m128d pair = _mm_loadh_pd(_mm_load_sd(at), at + stride);
            bits = bits >> 2 |
                   static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpunord_pd(pair, pair))) << 62;
        }
        if (k != 0) bits >>= 64 - k;
    }
#endif
    for (; k < n; ++k) bits |= static_cast<std::uint64_t>(std::isnan(values[k * stride])) << k;
    return bits;
}

}  // namespace nanpunch
