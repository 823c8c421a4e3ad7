/*
 * Turns bucket counts into a cutoff key and a tie quota, so one walk in row order can pick the k
 * smallest.
 */
#include "smallest.hpp"

#include <algorithm>

namespace nanpunch {

Threshold threshold_of(std::span<std::uint64_t> group, std::size_t need) {
    const auto nth = group.begin() + static_cast<std::ptrdiff_t>(need - 1);
    std::nth_element(group.begin(), nth, group.end());
    const std::uint64_t key = *nth;
    // No smaller key lies after nth: {5, 3, 5, 5} with need 3 gives key 5, less 1, ties 2.
    const auto less = static_cast<std::size_t>(
        std::count_if(group.begin(), nth, [key](std::uint64_t x) { return x < key; }));
    return {key, need - less};
}

Threshold SmallestKeys::threshold(const std::uint64_t* keys, std::size_t rows, std::size_t k,
                                  std::size_t counted) {
    // Every eligible key is taken: kIneligible is above them all.
    if (k == counted) return {kIneligible, 0};
    const BucketCut cut = cut_at(histogram_.data(), k - 1);
    group_.clear();
    // kIneligible falls in the last bucket, which eligible keys may share, so the bucket test
    // alone would admit it.
    for (std::size_t r = 0; r < rows; ++r)
        if (keys[r] >> kTopShift == cut.bucket && keys[r] != kIneligible) group_.push_back(keys[r]);
    return threshold_of(group_, k - cut.below);
}

}  // namespace nanpunch
