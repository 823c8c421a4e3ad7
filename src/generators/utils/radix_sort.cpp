#include "radix_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <tuple>
#include <utility>

namespace nanpunch {

namespace {

// Sorts positions [lo, hi) by key, stably, in place.
void sort_run(std::uint64_t* keys, std::uint32_t* rows, std::size_t lo, std::size_t hi) {
    if (hi - lo < 24) {
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const std::uint64_t key = keys[i];
            const std::uint32_t row = rows[i];
            std::size_t j = i;
            for (; j > lo && keys[j - 1] > key; --j) {
                keys[j] = keys[j - 1];
                rows[j] = rows[j - 1];
            }
            keys[j] = key;
            rows[j] = row;
        }
        return;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> run(hi - lo);
    for (std::size_t i = lo; i < hi; ++i) run[i - lo] = {keys[i], rows[i]};
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = lo; i < hi; ++i) std::tie(keys[i], rows[i]) = run[i - lo];
}

// Finishes positions [lo, hi) sorted by the key bits from `low` up: each
// run of keys that share those bits is sorted on its own.
void finish_runs(std::uint64_t* keys, std::uint32_t* rows, std::size_t lo, std::size_t hi,
                 int low) {
    while (lo < hi) {
        const std::uint64_t prefix = keys[lo] >> low;
        std::size_t end = lo + 1;
        while (end < hi && keys[end] >> low == prefix) ++end;
        // Ties keep their order: a run of equal keys needs no sort.
        if (end - lo > 1 && !std::is_sorted(keys + lo, keys + end)) sort_run(keys, rows, lo, end);
        lo = end;
    }
}

// Sorts the m pairs of (a, ra) stably by the key bits [low, top), at most 32
// of them, with b and rb as scratch: least-significant digit first, 8 bits a
// pass, skipping a digit every key shares. Returns whether the sorted pairs
// ended in the scratch.
bool sort_window(std::uint64_t* a, std::uint32_t* ra, std::uint64_t* b, std::uint32_t* rb,
                 std::size_t m, int top, int low) {
    if (m <= 32) {
        sort_run(a, ra, 0, m);
        return false;
    }
    const int digits = (top - low + 7) / 8;
    std::array<std::array<std::uint32_t, 256>, 4> counts{};
    // Every digit is counted in one read of the keys.
    const auto count = [&]<int Digits>() {
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t key = a[i] >> low;
            for (int d = 0; d < Digits; ++d) ++counts[d][(key >> (8 * d)) & 255];
        }
    };
    switch (digits) {
        case 1:
            count.operator()<1>();
            break;
        case 2:
            count.operator()<2>();
            break;
        case 3:
            count.operator()<3>();
            break;
        default:
            count.operator()<4>();
            break;
    }
    bool in_scratch = false;
    for (int d = 0; d < digits; ++d) {
        const int shift = low + 8 * d;
        const std::uint64_t* from = in_scratch ? b : a;
        const std::uint32_t* rows_from = in_scratch ? rb : ra;
        std::uint64_t* to = in_scratch ? a : b;
        std::uint32_t* rows_to = in_scratch ? ra : rb;
        auto& next = counts[d];
        if (next[(from[0] >> shift) & 255] == m) continue;
        std::uint32_t offset = 0;
        for (auto& c : next) offset += std::exchange(c, offset);
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t at = next[(from[i] >> shift) & 255]++;
            to[at] = from[i];
            rows_to[at] = rows_from[i];
        }
        in_scratch = !in_scratch;
    }
    return in_scratch;
}

}  // namespace

void radix_sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows) {
    const std::size_t n = keys.size();
    if (n < 2) return;
    // Bits every key shares order nothing: the radix passes cover the 32
    // bits below them, and runs of keys that share those too (short in real
    // data) are finished one by one.
    //
    // A column larger than the cache is first split by its top digit in one
    // pass; each part is then sorted on its own, in cache. The digit is 16
    // bits unless that scatters to more than 4,096 parts (values spread
    // evenly over the bits), then 12. Its counts are taken in the same read
    // as the shared bits, for the common case of keys that differ in their
    // first bit (values of both signs).
    constexpr std::size_t kWide = std::size_t{1} << 16;
    const bool large = n >= (std::size_t{1} << 17);
    std::vector<std::uint32_t> start;
    std::uint64_t differ = 0;
    if (large) {
        start.assign(kWide + 1, 0);
        for (const std::uint64_t key : keys) {
            differ |= key ^ keys[0];
            ++start[(key >> 48) + 1];
        }
    } else {
        for (const std::uint64_t key : keys) differ |= key ^ keys[0];
    }
    if (differ == 0) return;
    const int top = 64 - std::countl_zero(differ);
    const int low = std::max(top - 32, 0);
    if (!large || top - low < 16) {
        std::vector<std::uint64_t> key_scratch(n);
        std::vector<std::uint32_t> row_scratch(n);
        if (sort_window(keys.data(), rows.data(), key_scratch.data(), row_scratch.data(), n, top,
                        low)) {
            keys.swap(key_scratch);
            rows.swap(row_scratch);
        }
    } else {
        // The parts are sorted back into `keys`, so the scratch is never
        // handed out and need not be cleared first.
        const auto key_scratch = std::make_unique_for_overwrite<std::uint64_t[]>(n);
        const auto row_scratch = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        if (top != 64) {
            std::fill(start.begin(), start.end(), 0);
            for (const std::uint64_t key : keys) ++start[((key >> (top - 16)) & (kWide - 1)) + 1];
        }
        std::size_t used = 0;
        for (std::size_t d = 1; d <= kWide; ++d) used += start[d] != 0 ? 1 : 0;
        int width = 16;
        if (used > 4096) {
            // The 12-bit counts are sums of 16 adjacent 16-bit ones; count
            // d + 1 is written only after every count it overwrites was read.
            width = 12;
            for (std::size_t d = 0; d < 4096; ++d) {
                std::uint32_t sum = 0;
                for (std::size_t e = 1; e <= 16; ++e) sum += start[d * 16 + e];
                start[d + 1] = sum;
            }
        }
        const std::size_t parts = std::size_t{1} << width;
        const int shift = top - width;
        for (std::size_t d = 0; d < parts; ++d) start[d + 1] += start[d];
        {
            std::vector<std::uint32_t> next(start.begin(),
                                            start.begin() + static_cast<std::ptrdiff_t>(parts));
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t at = next[(keys[i] >> shift) & (parts - 1)]++;
                key_scratch[at] = keys[i];
                row_scratch[at] = rows[i];
            }
        }
        for (std::size_t d = 0; d < parts; ++d) {
            const std::size_t lo = start[d];
            const std::size_t m = start[d + 1] - lo;
            if (m == 0) continue;
            if (!sort_window(key_scratch.get() + lo, row_scratch.get() + lo, keys.data() + lo,
                             rows.data() + lo, m, shift, low)) {
                std::copy_n(key_scratch.get() + lo, m, keys.data() + lo);
                std::copy_n(row_scratch.get() + lo, m, rows.data() + lo);
            }
            // A run shares the part's digit, so it lies within the part,
            // which is still in cache.
            if (low > 0) finish_runs(keys.data(), rows.data(), lo, lo + m, low);
        }
        return;
    }
    if (low > 0) finish_runs(keys.data(), rows.data(), 0, n, low);
}

}  // namespace nanpunch
