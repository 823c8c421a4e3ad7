#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nanpunch {

// The k smallest of many 64-bit keys, found by counting: the keys are counted
// per bucket of an order-keeping bucketing (a larger key never lands in a
// lower bucket), the counts tell which bucket holds the k-th key, every key of
// the buckets below it is taken whole and only that one bucket's keys are
// selected among. Any such bucketing gives the same keys; a good one only
// keeps the selected bucket small.
//
// Rows break ties: of equal keys the lowest rows come first, so a selection
// is of the k smallest (key, row) pairs.

// The bucketing by a key's top 16 bits, for keys that spread over the whole
// range (total-order keys of values, distances).
inline constexpr int kTopShift = 48;
inline constexpr std::size_t kTopBuckets = std::size_t{1} << (64 - kTopShift);

// The bucketing by equal widths over a range of keys, in 4,096 buckets
// (keys outside the range count in the first or last): order-keeping, with
// counts small enough to stay in the cache for several columns at once. A
// range that a sample of the keys spans keeps the selected bucket small.
struct RangeBuckets {
    static constexpr unsigned kBits = 12;
    static constexpr std::size_t kCount = std::size_t{1} << kBits;

    std::uint64_t base = 0;
    unsigned shift = 64 - kBits;

    // The buckets over [low, high] (low <= high).
    static RangeBuckets over(std::uint64_t low, std::uint64_t high) noexcept {
        const auto width = static_cast<unsigned>(std::bit_width(high - low));
        return {low, width > kBits ? width - kBits : 0};
    }
    [[nodiscard]] std::size_t operator()(std::uint64_t key) const noexcept {
        if (key <= base) return 0;
        return std::min(static_cast<std::size_t>((key - base) >> shift), kCount - 1);
    }
};

// A key no eligible value ever has (a NaN with every payload bit set, which
// neither the data nor a subtraction yields): marks a row that may not be
// taken among keys kept in row order.
inline constexpr std::uint64_t kIneligible = ~std::uint64_t{0};

// Where position `at` (0 for the smallest) of the counted keys lies: its
// bucket, and how many keys the buckets before it hold. `at` must be below
// the total of `counts`. The search may start from the cut of an earlier
// position.
struct BucketCut {
    std::size_t bucket = 0;
    std::size_t below = 0;
};
inline BucketCut cut_at(const std::uint32_t* counts, std::size_t at, BucketCut from = {}) noexcept {
    while (from.below + counts[from.bucket] <= at) from.below += counts[from.bucket++];
    return from;
}

// How a walk over keys in row order takes the smallest (key, row) pairs:
// every key below `key`, and of the keys equal to it the first `ties`.
struct Threshold {
    std::uint64_t key;
    std::size_t ties;
};

// The threshold of the `need` smallest keys of `group` (1 <= need <=
// group.size()), when every key below the group's is already taken; `group`
// is reordered.
Threshold threshold_of(std::span<std::uint64_t> group, std::size_t need);

// Calls take(i) for every i, ascending, that `threshold` takes of keys[0, n).
template <class Take>
void take_below(const std::uint64_t* keys, std::size_t n, Threshold threshold, Take&& take) {
    std::size_t ties = threshold.ties;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = keys[i];
        if (x < threshold.key || (x == threshold.key && ties > 0)) {
            if (x == threshold.key) --ties;
            take(i);
        }
    }
}

// The k smallest (key, row) of one column's keys in row order, ineligible
// rows holding kIneligible (every eligible key lies below it), by the
// top-bits bucketing. Counting is left to the caller, so that it happens in
// the pass that makes the keys; the caller keeps the number of eligible keys
// in a local of its loop. The buffers are kept from one column to the next.
class SmallestKeys {
public:
    // Starts a column: the counts go back to zero.
    void reset() { histogram_.assign(kTopBuckets, 0); }
    // Counts one eligible key.
    void count(std::uint64_t key) noexcept { ++histogram_[key >> kTopShift]; }
    // Calls mark(r), ascending, for the min(k, counted) smallest (key, r),
    // `counted` being the number of keys counted since reset().
    template <class Mark>
    void take(const std::uint64_t* keys, std::size_t rows, std::size_t k, std::size_t counted,
              Mark&& mark) {
        k = std::min(k, counted);
        if (k == 0) return;
        take_below(keys, rows, threshold(keys, rows, k, counted), mark);
    }

private:
    Threshold threshold(const std::uint64_t* keys, std::size_t rows, std::size_t k,
                        std::size_t counted);

    std::vector<std::uint32_t> histogram_;
    std::vector<std::uint64_t> group_;
};

}  // namespace nanpunch
