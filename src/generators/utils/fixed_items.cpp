#include "fixed_items.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "generators/common/value_key.hpp"
#include "smallest.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// Items found together in one pair of passes: a chunk keeps counts for each.
constexpr std::size_t kGroup = 8;

// Rows are read in chunks of this many on the pool.
constexpr std::size_t kRowGrain = std::size_t{1} << 16;
constexpr std::size_t kBuckets = RangeBuckets::kCount;

// Rows read to estimate the spread of an item's keys.
constexpr std::size_t kSpreadSamples = 4096;

// What the loops over every cell read. Each task copies it into its own
// frame: the rows they write would otherwise, as far as the compiler knows,
// overwrite shared records, and each cell would read them again.
template <Mode::Kind K, bool kGuarded>
struct Cells {
    // Whether a cell is eligible is used as a number (0 or 1) in the loops
    // over every cell rather than branched on: a guard column falls on a
    // random item of each row, which a branch would mispredict.
    [[nodiscard]] bool eligible(std::size_t r, std::size_t i) const noexcept {
        bool ok = !std::isnan(data[r * cols + target[i]]);
        if constexpr (kGuarded) ok = ok && guards[r] != target[i];
        return ok;
    }
    [[nodiscard]] std::uint64_t key(std::size_t r, std::size_t i) const noexcept {
        return value_key<K>(data[r * cols + driver[i]], sample[i]);
    }
    [[nodiscard]] std::size_t bucket(std::size_t i, std::uint64_t key) const noexcept {
        return buckets[i](key);
    }

    const double* data;
    std::size_t cols;
    const Guard* guards;
    std::array<std::size_t, kGroup> target{};
    std::array<std::size_t, kGroup> driver{};
    std::array<double, kGroup> sample{};
    std::array<RangeBuckets, kGroup> buckets{};
};

// Fixed keys of several items found together, evenly spread over the pool
// whatever the number of items: each item's keys are counted in buckets of
// equal width over the range a sample of its rows spans, an order-keeping
// bucketing whose selected bucket the sample keeps small.
//
// The mode and whether rows have guard columns are compile-time, so that the
// loops over every cell hold no branch on either.
template <Mode::Kind K, bool kGuarded>
void take_together(const Matrix& matrix, const std::vector<const ItemPlan*>& items,
                   std::uint64_t* const* taken, const Guard* guards) {
    const std::size_t rows = matrix.rows();
    const std::size_t n = items.size();
    Cells<K, kGuarded> shared{matrix.data(), matrix.cols(), guards};
    for (std::size_t i = 0; i < n; ++i) {
        shared.target[i] = items[i]->target;
        shared.driver[i] = items[i]->driver;
        shared.sample[i] = items[i]->sample;
    }
    std::array<std::uint64_t, kGroup> low{};
    std::array<std::uint64_t, kGroup> high{};
    low.fill(~std::uint64_t{0});
    const std::size_t step = std::max<std::size_t>(1, rows / kSpreadSamples);
    for (std::size_t r = 0; r < rows; r += step)
        for (std::size_t i = 0; i < n; ++i)
            if (shared.eligible(r, i)) {
                const std::uint64_t key = shared.key(r, i);
                low[i] = std::min(low[i], key);
                high[i] = std::max(high[i], key);
            }
    for (std::size_t i = 0; i < n; ++i)  // a low above high: no sampled row holds a key
        shared.buckets[i] = RangeBuckets::over(std::min(low[i], high[i]), high[i]);

    const std::size_t chunks = (rows + kRowGrain - 1) / kRowGrain;
    std::vector<std::uint32_t> counts(chunks * n * kBuckets, 0);
    pool::for_chunks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        const Cells<K, kGuarded> cells = shared;
        std::uint32_t* h = counts.data() + r0 / kRowGrain * n * kBuckets;
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t key = cells.key(r, i);
                h[i * kBuckets + cells.bucket(i, key)] += cells.eligible(r, i) ? 1 : 0;
            }
    });
    // The bucket of each item's cells-th key, and where each chunk writes
    // the keys and rows that fall in it.
    std::array<std::size_t, kGroup> cut{};
    std::array<std::size_t, kGroup> cut_below{};
    std::vector<std::size_t> edge_at(chunks * n);
    std::vector<std::vector<std::uint64_t>> edge_keys(n);
    std::vector<std::vector<std::uint32_t>> edge_rows(n);
    std::vector<std::uint32_t> summed(kBuckets);
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(summed.begin(), summed.end(), 0);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint32_t* h = &counts[(c * n + i) * kBuckets];
            for (std::size_t k = 0; k < kBuckets; ++k) summed[k] += h[k];
        }
        const BucketCut at = cut_at(summed.data(), items[i]->cells - 1);
        cut[i] = at.bucket;
        cut_below[i] = at.below;
        edge_keys[i].resize(summed[at.bucket]);
        edge_rows[i].resize(summed[at.bucket]);
        std::size_t at_edge = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            edge_at[c * n + i] = at_edge;
            at_edge += counts[(c * n + i) * kBuckets + at.bucket];
        }
    }
    // The rows below the cut bucket are set in their item's bits 64 at a
    // time (a chunk owns whole words), as a number rather than a branch that
    // a fifth of the cells take; those in it wait in row order.
    pool::for_chunks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        const std::size_t chunk = r0 / kRowGrain;
        std::array<std::uint64_t*, kGroup> bits{};
        std::array<std::size_t, kGroup> edge_pos{};
        for (std::size_t i = 0; i < n; ++i) {
            bits[i] = taken[i];
            edge_pos[i] = edge_at[chunk * n + i];
        }
        const Cells<K, kGuarded> cells = shared;
        const std::array<std::size_t, kGroup> cut_here = cut;
        for (std::size_t w0 = r0; w0 < r1; w0 += 64) {
            std::array<std::uint64_t, kGroup> word{};
            const std::size_t w1 = std::min(r1, w0 + 64);
            for (std::size_t r = w0; r < w1; ++r)
                for (std::size_t i = 0; i < n; ++i) {
                    const bool ok = cells.eligible(r, i);
                    const std::uint64_t key = cells.key(r, i);
                    const std::size_t b = cells.bucket(i, key);
                    word[i] |= std::uint64_t{ok && b < cut_here[i]} << (r - w0);
                    if (ok && b == cut_here[i]) {
                        edge_keys[i][edge_pos[i]] = key;
                        edge_rows[i][edge_pos[i]] = static_cast<std::uint32_t>(r);
                        ++edge_pos[i];
                    }
                }
            for (std::size_t i = 0; i < n; ++i) bits[i][w0 >> 6] = word[i];
        }
    });
    // Each item's bits are its own, so the items' selections run apart.
    pool::parallel_for(n, [&](std::size_t i) {
        const std::vector<std::uint64_t>& keys = edge_keys[i];
        std::vector<std::uint64_t> group(keys);
        std::uint64_t* bits = taken[i];
        take_below(keys.data(), keys.size(), threshold_of(group, items[i]->cells - cut_below[i]),
                   [&](std::size_t j) {
                       const std::uint32_t r = edge_rows[i][j];
                       bits[r >> 6] |= std::uint64_t{1} << (r & 63);
                   });
    });
}

}  // namespace

void take_fixed_items(const Matrix& matrix, Mode::Kind kind,
                      const std::vector<const ItemPlan*>& items, std::uint64_t* const* taken,
                      const Guard* guards) {
    // Groups of even size, so that no pass over the rows serves only a few.
    const std::size_t groups = (items.size() + kGroup - 1) / kGroup;
    const std::size_t size = groups == 0 ? 0 : (items.size() + groups - 1) / groups;
    for (std::size_t g = 0; g < items.size(); g += size) {
        const auto end = static_cast<long>(std::min(items.size(), g + size));
        const std::vector<const ItemPlan*> group(items.begin() + static_cast<long>(g),
                                                 items.begin() + end);
        with_value_mode(kind, [&](auto m) {
            constexpr Mode::Kind k = decltype(m)::value;
            if (guards != nullptr)
                take_together<k, true>(matrix, group, taken + g, guards);
            else
                take_together<k, false>(matrix, group, taken + g, nullptr);
        });
    }
}

}  // namespace nanpunch
