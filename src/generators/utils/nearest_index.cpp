#include "nearest_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "generators/common/total_order.hpp"
#include "generators/common/value_key.hpp"
#include "radix_sort.hpp"

namespace nanpunch {
namespace {}  // namespace

NearestIndex::NearestIndex(std::vector<std::uint64_t> keys, std::vector<std::uint32_t> rows,
                           std::size_t rows_in_table)
    : keys_(std::move(keys)), rows_(std::move(rows)) {
    build(rows_in_table);
}

// The entries come in ascending row order and the sort is stable, so equal
// keys stay ordered by row.
void NearestIndex::build(std::size_t rows_in_table) {
    const std::size_t n = keys_.size();
    radix_sort_keys(keys_, rows_);

    sparse_.resize((n + 63) / 64);
    for (std::size_t j = 0; j < sparse_.size(); ++j) sparse_[j] = keys_[j * 64];

    alive_ = SuccessorBits::full(n);
    rows_in_table_ = rows_in_table;
}

void NearestIndex::ensure_positions() {
    if (!position_.empty() || rows_in_table_ == 0) return;
    position_.assign(rows_in_table_, kNoPosition);
    for (std::size_t p = 0; p < keys_.size(); ++p) {
        if ((alive_.bits()[p >> 6] >> (p & 63) & 1) != 0)
            position_[rows_[p]] = static_cast<std::uint32_t>(p);
    }
}

// Value groups are usually a single entry, so their ends are found by
// galloping from the entry before a binary search.
std::size_t NearestIndex::group_first(std::size_t p) const {
    const std::uint64_t key = keys_[p];
    std::size_t hi = p;  // keys_[hi] == key
    std::size_t step = 1;
    while (hi >= step && keys_[hi - step] == key) {
        hi -= step;
        step <<= 1;
    }
    const std::size_t lo = hi >= step ? hi - step + 1 : 0;
    const auto it = std::partition_point(keys_.begin() + static_cast<long>(lo),
                                         keys_.begin() + static_cast<long>(hi),
                                         [key](std::uint64_t k) { return k != key; });
    return static_cast<std::size_t>(it - keys_.begin());
}

std::size_t NearestIndex::group_last(std::size_t p) const {
    const std::uint64_t key = keys_[p];
    const std::size_t n = keys_.size();
    std::size_t lo = p;  // keys_[lo] == key
    std::size_t step = 1;
    while (lo + step < n && keys_[lo + step] == key) {
        lo += step;
        step <<= 1;
    }
    const std::size_t hi = std::min(lo + step, n);
    const auto it = std::partition_point(keys_.begin() + static_cast<long>(lo),
                                         keys_.begin() + static_cast<long>(hi),
                                         [key](std::uint64_t k) { return k == key; });
    return static_cast<std::size_t>(it - keys_.begin()) - 1;
}

std::size_t NearestIndex::lower_bound(std::uint64_t key) const {
    // sparse_[j] is keys_[64 j]: the first key >= `key` lies after the last
    // stretch start below it and no later than the next one. Both searches
    // are branch-free, so searches for several samples overlap their loads.
    const auto search = [key](const std::uint64_t* first, std::size_t count) {
        while (count > 1) {
            const std::size_t half = count / 2;
            first = first[half - 1] < key ? first + half : first;
            count -= half;
        }
        return count == 1 && *first < key ? first + 1 : first;
    };
    const std::size_t j =
        static_cast<std::size_t>(search(sparse_.data(), sparse_.size()) - sparse_.data());
    if (j == 0) return 0;
    const std::size_t lo = (j - 1) * 64 + 1;
    const std::size_t hi = std::min(j * 64, keys_.size());
    return static_cast<std::size_t>(search(keys_.data() + lo, hi - lo) - keys_.data());
}

// Distances (v - s)^2 never decrease while moving away from a finite sample
// in value order, so the nearest values sit on both sides of the sample's
// place. Equal distances form a run of value groups on each side; within a
// group the first alive entry has the lowest row.
std::size_t NearestIndex::select_nearest(double sample, std::size_t split) const {
    const std::size_t n = keys_.size();
    // Distances compared as their total-order keys, as the rule compares them.
    const auto distance = [this, sample](std::size_t p) {
        return value_key<Mode::Kind::GM>(from_total_order_key(keys_[p]), sample);
    };
    const std::size_t right = alive_.next(split);
    const std::size_t left = split == 0 ? kNone : alive_.prev(split - 1);
    if (right == n && left == kNone) return kNone;

    std::uint64_t best = 0;
    if (right == n) {
        best = distance(left);
    } else if (left == kNone) {
        best = distance(right);
    } else {
        best = std::min(distance(left), distance(right));
    }

    std::size_t chosen = kNone;
    const auto consider = [&](std::size_t p) {
        if (chosen == kNone || rows_[p] < rows_[chosen]) chosen = p;
    };
    for (std::size_t p = right; p < n && distance(p) == best; p = alive_.next(group_last(p) + 1))
        consider(p);
    for (std::size_t p = left; p != kNone && distance(p) == best;) {
        const std::size_t first = group_first(p);
        consider(alive_.next(first));
        p = first == 0 ? kNone : alive_.prev(first - 1);
    }
    return chosen;
}

std::vector<std::uint32_t> NearestIndex::places(const std::vector<double>& samples) const {
    // Where each sample falls in the sorted keys does not depend on which
    // rows are gone, so all places are found at once, by one merge of the
    // sorted samples with the keys.
    const std::size_t k = samples.size();
    std::vector<std::uint64_t> sample_keys(k);
    std::vector<std::uint32_t> order(k);
    for (std::size_t i = 0; i < k; ++i) {
        sample_keys[i] = total_order_key(samples[i]);
        order[i] = static_cast<std::uint32_t>(i);
    }
    radix_sort_keys(sample_keys, order);
    std::vector<std::uint32_t> out(k);
    std::size_t place = 0;
    for (std::size_t j = 0; j < k; ++j) {
        while (place < keys_.size() && keys_[place] < sample_keys[j]) ++place;
        out[order[j]] = static_cast<std::uint32_t>(place);
    }
    return out;
}

bool NearestIndex::erase_row(std::size_t row) {
    ensure_positions();
    const std::uint32_t p = position_[row];
    if (p == kNoPosition) return false;
    position_[row] = kNoPosition;
    alive_.erase(p);
    return true;
}

void NearestIndex::take_each(const std::vector<double>& samples,
                             const std::function<void(std::size_t)>& taken) {
    const std::vector<std::uint32_t> splits = places(samples);
    // The steps of prefetch(), select() and erase() are written out here:
    // the loop through those calls ran MNAR GM with a variance 12-15 % slower
    // at 1M x 10 rows, with the same instruction count.
    //
    // The keys and rows around a sample's place are asked for a few samples
    // ahead: on a tall column they are far apart in memory, and the nearest
    // alive key is mostly next to the place.
    constexpr std::size_t kAhead = 16;
    const std::size_t k = samples.size();
    for (std::size_t i = 0; i < k; ++i) {
        if (i + kAhead < k) {
            const std::size_t ahead = splits[i + kAhead];
            __builtin_prefetch(keys_.data() + std::min(ahead, keys_.size() - 1));
            if (ahead > 0) __builtin_prefetch(keys_.data() + ahead - 1);
            __builtin_prefetch(rows_.data() + std::min(ahead, rows_.size() - 1));
        }
        const double s = samples[i];
        const std::size_t p = std::isinf(s) ? select_infinite(s) : select_nearest(s, splits[i]);
        if (p >= keys_.size()) continue;
        alive_.erase(p);
        if (!position_.empty()) position_[rows_[p]] = kNoPosition;
        taken(rows_[p]);
    }
}

// An infinite sample s splits the values in two classes: s itself, whose
// distance (s - s)^2 is a NaN, and every other value, whose distance is +inf.
// Within a class the lowest row wins, so the rule compares the lowest alive
// row of each class by (distance, row). The values equal to s form the first
// (s = -inf) or last (s = +inf) group of positions; the lowest alive row of
// the others only grows as rows leave, so a cursor per sign finds it.
std::size_t NearestIndex::select_infinite(double sample) {
    ensure_positions();
    const std::size_t n = keys_.size();
    const std::uint64_t own_key = total_order_key(sample);
    std::size_t same = alive_.next(sample > 0 ? lower_bound(own_key) : 0);
    if (same >= n || keys_[same] != own_key) same = kNone;
    std::size_t& cursor = cursor_[sample > 0 ? 1 : 0];
    while (cursor < rows_in_table_) {
        const std::uint32_t p = position_[cursor];
        if (p != kNoPosition && keys_[p] != own_key) break;
        ++cursor;
    }
    const std::size_t other = cursor < rows_in_table_ ? position_[cursor] : kNone;
    if (same == kNone) return other;
    if (other == kNone) return same;
    const double nan_distance = (sample - sample) * (sample - sample);
    const std::uint64_t same_key = total_order_key(nan_distance);
    const std::uint64_t other_key = total_order_key(std::numeric_limits<double>::infinity());
    if (same_key != other_key) return same_key < other_key ? same : other;
    return rows_[same] < rows_[other] ? same : other;
}

}  // namespace nanpunch
