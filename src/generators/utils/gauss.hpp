#pragma once

#include <cstddef>
#include <vector>

#include "generators/common/rng.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// One normal distribution. std_dev is used as a plain multiplier: zero,
// negative, infinite and NaN values are not rejected.
struct Gauss {
    double center;
    double std_dev;

    // Cosine form of the Box-Muller transform; consumes two uniform floats
    // (plus one for every rejected u1 below 1e-17).
    [[nodiscard]] double sample(Rng& rng) const noexcept;
    // The value sample() returns for the uniforms u1 (> 0) and u2; batches of
    // draws computed ahead use it too, so every draw shares this arithmetic.
    [[nodiscard]] double from_uniforms(double u1, double u2) const noexcept;
};

struct Transformed {
    double quantile;
    double smallest;
    double largest;
};

// Reads the quantile at position q of `values` in the IEEE total order (by
// selection, with the result of a full sort) together with the smallest and
// largest value. A position at or beyond the
// end reads the largest value. `values` must not be empty.
Transformed transform(std::vector<double> values, double q);

// One component per column: center = quantile at `mean`, std_dev =
// `variance` x (largest - smallest). Columns are processed on the pool.
// A column without values (no rows) gets a NaN component.
std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix);

// The same, computing only the components of `columns` (the others are NaN
// and must not be sampled): MAR samples its target columns only.
std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix,
                                    const std::vector<std::size_t>& columns);

// A sample for selection: Gauss::sample, except that a component without
// spread consumes the same draws and yields its centre without evaluating
// the transform (the result differs at most in the sign of a zero, which no
// distance (v - s)^2 tells apart).
double draw_sample(const Gauss& component, Rng& rng) noexcept;

// One sample per index, drawn in list order from the component of that column.
std::vector<double> get_samples(const std::vector<Gauss>& components,
                                const std::vector<std::size_t>& indices, Rng& rng);

}  // namespace nanpunch
