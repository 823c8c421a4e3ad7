#pragma once

#include <cstddef>

#include "utils/cpu_features.hpp"

namespace nanpunch {

// Candidates are centred into blocks of this many columns, interleaved by
// row, so that one pass over a target column accumulates the coefficients of
// a whole block at once (each in its own lane, in row order as a lone sum).
inline constexpr std::size_t kLanes = 8;
// Targets whose sums with a block run side by side in registers.
inline constexpr std::size_t kSubTargets = 4;

// cov[q][l]: the sum over rows r, in row order, of t[q][r] * d[r * kLanes + l]
// (each product rounded, then added), for kSubTargets target columns t[q] and
// a block d of kLanes candidates interleaved by row.
using BlockCovariances = void (*)(const double* const* t, const double* d, std::size_t rows,
                                  double (*cov)[kLanes]);

void block_covariances_plain(const double* const* t, const double* d, std::size_t rows,
                             double (*cov)[kLanes]);
// The same sums with AVX2 registers: the same multiplications and additions
// in the same order (no fused multiply-add), so the same bits. Only for
// processors that have AVX2.
void block_covariances_avx2(const double* const* t, const double* d, std::size_t rows,
                            double (*cov)[kLanes]);
// strength[q][l] = |cov[q][l] / sqrt(t_squares[q] * c_squares[l])|, the
// strength of each coefficient (each operation rounded as written).
using BlockStrengths = void (*)(const double (*cov)[kLanes], const double* t_squares,
                                const double* c_squares, double (*strength)[kLanes]);

void block_strengths_plain(const double (*cov)[kLanes], const double* t_squares,
                           const double* c_squares, double (*strength)[kLanes]);
// With AVX2: square roots and divisions are correctly rounded either way.
void block_strengths_avx2(const double (*cov)[kLanes], const double* t_squares,
                          const double* c_squares, double (*strength)[kLanes]);

// The versions for this processor.
struct BlockKernels {
    BlockCovariances covariances;
    BlockStrengths strengths;
};
const BlockKernels& block_kernels() noexcept;

}  // namespace nanpunch
