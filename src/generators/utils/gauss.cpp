#include "gauss.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "generators/common/removal.hpp"
#include "generators/common/total_order.hpp"
#include "utils/pool.hpp"

namespace nanpunch {

double Gauss::sample(Rng& rng) const noexcept {
    double u1 = rng.uniform();
    while (u1 < 1e-17) u1 = rng.uniform();
    const double u2 = rng.uniform();
    return from_uniforms(u1, u2);
}

double Gauss::from_uniforms(double u1, double u2) const noexcept {
    return ((std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * 6.283185307179586)) * std_dev) + center;
}

Transformed transform(std::vector<double> values, double q) {
    // Only the quantile position(s) and the two ends of the sorted column are
    // needed, so a selection stands in for the full sort: values with equal
    // total-order keys are identical, so the result is the same.
    const auto less = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
    const std::size_t n = values.size();
    const std::size_t k = to_count(std::floor(static_cast<double>(n) * q));
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end(), less);
    const double smallest = *lo;
    const double largest = *hi;
    double quantile;
    if (k >= n) {
        quantile = largest;
    } else {
        const auto kth = values.begin() + static_cast<std::ptrdiff_t>(k);
        std::nth_element(values.begin(), kth, values.end(), less);
        if (n % 2 == 1 || k == 0) {
            quantile = *kth;
        } else {
            const double below = *std::max_element(values.begin(), kth, less);
            quantile = (below + *kth) * 0.5;
        }
    }
    return {quantile, smallest, largest};
}

std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix,
                                    const std::vector<std::size_t>& columns) {
    const std::size_t rows = matrix.rows();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Gauss> components(matrix.cols(), Gauss{nan, nan});
    if (rows == 0) return components;
    pool::parallel_for(columns.size(), [&](std::size_t i) {
        const std::size_t c = columns[i];
        std::vector<double> column(rows);
        for (std::size_t r = 0; r < rows; ++r) column[r] = matrix(r, c);
        const Transformed t = transform(std::move(column), mean);
        components[c] = Gauss{t.quantile, variance * (t.largest - t.smallest)};
    });
    return components;
}

std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix) {
    std::vector<std::size_t> all(matrix.cols());
    for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
    return get_distribution(mean, variance, matrix, all);
}

std::vector<double> get_samples(const std::vector<Gauss>& components,
                                const std::vector<std::size_t>& indices, Rng& rng) {
    std::vector<double> samples;
    samples.reserve(indices.size());
    for (const std::size_t i : indices) samples.push_back(components[i].sample(rng));
    return samples;
}

}  // namespace nanpunch
