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
    return ((std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * 6.283185307179586)) * std_dev) + center;
}

Transformed transform(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    const std::size_t n = values.size();
    const std::size_t k = to_count(std::floor(static_cast<double>(n) * q));
    double quantile;
    if (k >= n) {
        quantile = values[n - 1];
    } else if (n % 2 == 1 || k == 0) {
        quantile = values[k];
    } else {
        quantile = (values[k - 1] + values[k]) * 0.5;
    }
    return {quantile, values.front(), values.back()};
}

std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    return pool::parallel_map(cols, [&](std::size_t c) {
        if (rows == 0) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return Gauss{nan, nan};
        }
        std::vector<double> column(rows);
        for (std::size_t r = 0; r < rows; ++r) column[r] = matrix(r, c);
        const Transformed t = transform(std::move(column), mean);
        return Gauss{t.quantile, variance * (t.largest - t.smallest)};
    });
}

std::vector<double> get_samples(const std::vector<Gauss>& components,
                                const std::vector<std::size_t>& indices, Rng& rng) {
    std::vector<double> samples;
    samples.reserve(indices.size());
    for (const std::size_t i : indices) samples.push_back(components[i].sample(rng));
    return samples;
}

}  // namespace nanpunch
