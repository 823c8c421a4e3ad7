#pragma once

#include <cstddef>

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
bool has_avx2() noexcept;

// The version for this processor.
BlockCovariances block_covariances() noexcept;

}  // namespace nanpunch
