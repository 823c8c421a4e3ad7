// The Gaussian components and their quantile statistics.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "colcodec/src/lib/label_encode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/common/total_order.hpp"
#include "generators/mar/block_covariances.hpp"
#include "generators/mar/mar.hpp"
#include "generators/mar/mar_items.hpp"
#include "generators/mnar/mnar.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/radix_sort.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

namespace {}  // namespace

// Pins down transform with hand-computed answers, then uses it as the reference for
// get_distribution. The tall test fills a seeded matrix with one difficulty per column, requests
// components for several column sets, and recomputes each expected centre and spread from a copy
// of the column. The second test shows only that the two agree, so the literals in the first are
// what anchor the quantile rule itself.
CORE_TEST(test_transform) {
    using nanpunch::transform;
    check(transform({1, 2, 3, 4}, 0.5).quantile == 2.5, "median of an even column");
    check(transform({1, 2, 3}, 0.5).quantile == 2, "median of an odd column");
    check(transform({5, 1, 3}, 0).quantile == 1, "q = 0 gives the smallest");
    // Here 4 x 0.25 = 1 is whole, so the 1st and 2nd values are averaged: (1 + 2) / 2 = 1.5.
    // Linear interpolation between ranks would give 1.75, so this case tells the two rules apart.
    check(transform({1, 2, 3, 4}, 0.25).quantile == 1.5, "q = 0.25 of four values");
    check(transform({1, 2, 3}, 1.0).quantile == 3, "q = 1 reads the largest value");
    check(transform({1, 2, 3}, 7.0).quantile == 3, "q beyond 1 reads the largest value");
    check(transform({3, 1, 2}, -1.0).quantile == 1, "negative q gives the smallest");
    const auto t = transform({10, 30, 20}, 0.5);
    check(t.smallest == 10 && t.largest == 30, "smallest and largest");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check(std::isnan(transform({1, nan, 2}, 0.5).largest), "NaN sorts last");
}

// Tall tables take the row-major quantile road; it must read the same order
// statistics as transform on every column shape: ties, zeros of both signs,
// infinities, NaN, the two middle values in different top-bit buckets, and a
// column whose evenly spaced rows (every 16th) all hold an outlier.
CORE_TEST(test_distribution_tall_columns) {
    using namespace nanpunch;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An even and an odd height: at q = 0.5 column 3 has its middle pair at -1 and 1 for 65536
    // rows, but a single middle value of 1 for 65537.
    for (const std::size_t rows : {std::size_t{1} << 16, (std::size_t{1} << 16) + 1}) {
        Rng rng = Rng::from_seed(rows);
        constexpr std::size_t cols = 7;
        Matrix matrix(rows, cols);
        for (std::size_t r = 0; r < rows; ++r) {
            const double u = rng.uniform();
            matrix(r, 0) = u * 1e6 - 3e5;
            matrix(r, 1) = static_cast<double>(rng.below(4));
            const double pick[] = {0.0, -0.0, inf, -inf, nan, u};
            matrix(r, 2) = pick[rng.below(6)];
            matrix(r, 3) = r < rows / 2 ? -1.0 : 1.0;
            matrix(r, 4) = std::ldexp(u, static_cast<int>(rng.below(200)) - 100);
            matrix(r, 5) = 7.0;
            // Only 1 row in 16 holds 1e9, so the quantiles up to q = 0.75 must still come from the
            // uniform values.
            matrix(r, 6) = r % 16 == 0 ? 1e9 : u;
        }
        // All columns (split over the threads), and a few (rows split over
        // the threads instead).
        const std::vector<std::vector<std::size_t>> sets{
            {0, 1, 2, 3, 4, 5, 6}, {2, 0, 5}, {4}, {6, 1}};
        for (const double q : {0.0, 0.3, 0.5, 0.75, 1.0})
            for (const auto& set : sets) {
                // The result is indexed by matrix column, not by position in the set, so {2, 0, 5}
                // is read at 2, 0 and 5.
                const auto components = get_distribution(q, 0.5, matrix, set);
                for (const std::size_t c : set) {
                    std::vector<double> column(rows);
                    for (std::size_t r = 0; r < rows; ++r) column[r] = matrix(r, c);
                    const Transformed t = transform(column, q);
                    // The factor matches the 0.5 passed to get_distribution; the constant column 5
                    // gives a spread of 0.
                    const double spread = 0.5 * (t.largest - t.smallest);
                    // Bits are compared because == would reject equal NaNs, which column 2
                    // produces, and would accept 0.0 for -0.0.
                    check(std::bit_cast<std::uint64_t>(components[c].center) ==
                                  std::bit_cast<std::uint64_t>(t.quantile) &&
                              std::bit_cast<std::uint64_t>(components[c].std_dev) ==
                                  std::bit_cast<std::uint64_t>(spread),
                          "tall column " + std::to_string(c) + " q " + std::to_string(q) +
                              " rows " + std::to_string(rows));
                }
            }
    }
}
