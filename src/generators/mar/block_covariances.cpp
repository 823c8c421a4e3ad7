/*
 * Turns four target columns and a block of eight interleaved candidates into sums of products,
 * then into coefficient strengths. Each step has a plain loop and an AVX2 version doing the same
 * arithmetic in the same order. block_kernels picks one matching pair; the caller runs covariances
 * first and passes its result to strengths. The kernels keep nothing between calls.
 */
#include "block_covariances.hpp"

#include <immintrin.h>

#include <cmath>

#include "utils/cpu_features.hpp"

namespace nanpunch {

void block_covariances_plain(const double* const* t, const double* d, std::size_t rows,
                             double (*cov)[kLanes]) {
    // Summing in a local array spares the compiler from assuming that a write to cov could change
    // t or d. With zero rows, cov comes out all zero.
    double sums[kSubTargets][kLanes] = {};
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t q = 0; q < kSubTargets; ++q) {
            const double tv = t[q][r];
            for (std::size_t l = 0; l < kLanes; ++l) sums[q][l] += tv * d[r * kLanes + l];
        }
    for (std::size_t q = 0; q < kSubTargets; ++q)
        for (std::size_t l = 0; l < kLanes; ++l) cov[q][l] = sums[q][l];
}

// All 32 sums stay in AVX2 registers.
[[gnu::target("avx2")]] void block_covariances_avx2(const double* const* t, const double* d,
                                                    std::size_t rows, double (*cov)[kLanes]) {
    // The unrolling below is written for exactly these sizes; other values must stop the build, or
    // lanes would be missed.
    static_assert(kSubTargets == 4 && kLanes == 8);
    // First digit is the target, second the half of the block: s21 gathers cov[2][4] to cov[2][7].
    __m256d s00 = _mm256_setzero_pd(), s01 = _mm256_setzero_pd();
    __m256d s10 = _mm256_setzero_pd(), s11 = _mm256_setzero_pd();
    __m256d s20 = _mm256_setzero_pd(), s21 = _mm256_setzero_pd();
    __m256d s30 = _mm256_setzero_pd(), s31 = _mm256_setzero_pd();
    for (std::size_t r = 0; r < rows; ++r) {
        const __m256d d0 = _mm256_loadu_pd(d + r * kLanes);
        const __m256d d1 = _mm256_loadu_pd(d + r * kLanes + 4);
        const __m256d t0 = _mm256_broadcast_sd(t[0] + r);
        const __m256d t1 = _mm256_broadcast_sd(t[1] + r);
        const __m256d t2 = _mm256_broadcast_sd(t[2] + r);
        const __m256d t3 = _mm256_broadcast_sd(t[3] + r);
        // Multiply and add stay separate because a fused step rounds once, which could change the
        // last bits and so the winner between close candidates.
        s00 = _mm256_add_pd(s00, _mm256_mul_pd(t0, d0));
        s01 = _mm256_add_pd(s01, _mm256_mul_pd(t0, d1));
        s10 = _mm256_add_pd(s10, _mm256_mul_pd(t1, d0));
        s11 = _mm256_add_pd(s11, _mm256_mul_pd(t1, d1));
        s20 = _mm256_add_pd(s20, _mm256_mul_pd(t2, d0));
        s21 = _mm256_add_pd(s21, _mm256_mul_pd(t2, d1));
        s30 = _mm256_add_pd(s30, _mm256_mul_pd(t3, d0));
        s31 = _mm256_add_pd(s31, _mm256_mul_pd(t3, d1));
    }
    _mm256_storeu_pd(cov[0], s00);
    _mm256_storeu_pd(cov[0] + 4, s01);
    _mm256_storeu_pd(cov[1], s10);
    _mm256_storeu_pd(cov[1] + 4, s11);
    _mm256_storeu_pd(cov[2], s20);
    _mm256_storeu_pd(cov[2] + 4, s21);
    _mm256_storeu_pd(cov[3], s30);
    _mm256_storeu_pd(cov[3] + 4, s31);
}

void block_strengths_plain(const double (*cov)[kLanes], const double* t_squares,
                           const double* c_squares, double (*strength)[kLanes]) {
    // A covariance of -6 with squares 4 and 16 gives |-6 / 8| = 0.75. Zero covariance over a zero
    // square gives NaN, which loses every > comparison in the caller.
    for (std::size_t q = 0; q < kSubTargets; ++q)
        for (std::size_t l = 0; l < kLanes; ++l)
            strength[q][l] = std::fabs(cov[q][l] / std::sqrt(t_squares[q] * c_squares[l]));
}

[[gnu::target("avx2")]] void block_strengths_avx2(const double (*cov)[kLanes],
                                                  const double* t_squares, const double* c_squares,
                                                  double (*strength)[kLanes]) {
    // -0.0 has only the sign bit set, so andnot with it clears the sign, as fabs does.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d c0 = _mm256_loadu_pd(c_squares);
    const __m256d c1 = _mm256_loadu_pd(c_squares + 4);
    for (std::size_t q = 0; q < kSubTargets; ++q) {
        const __m256d tq = _mm256_broadcast_sd(t_squares + q);
        const __m256d r0 = _mm256_sqrt_pd(_mm256_mul_pd(tq, c0));
        const __m256d r1 = _mm256_sqrt_pd(_mm256_mul_pd(tq, c1));
        const __m256d s0 = _mm256_div_pd(_mm256_loadu_pd(cov[q]), r0);
        const __m256d s1 = _mm256_div_pd(_mm256_loadu_pd(cov[q] + 4), r1);
        _mm256_storeu_pd(strength[q], _mm256_andnot_pd(sign, s0));
        _mm256_storeu_pd(strength[q] + 4, _mm256_andnot_pd(sign, s1));
    }
}

const BlockKernels& block_kernels() noexcept {
    // Initialised once, even when threads race here; the check keeps AVX2 instructions off
    // processors lacking them.
    static const BlockKernels chosen =
        has_avx2() ? BlockKernels{block_covariances_avx2, block_strengths_avx2}
                   : BlockKernels{block_covariances_plain, block_strengths_plain};
    return chosen;
}

}  // namespace nanpunch
