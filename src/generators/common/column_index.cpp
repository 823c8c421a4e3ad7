#include "column_index.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "checkpoint.hpp"
#include "removal.hpp"
#include "total_order.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

std::atomic<bool> index_enabled{true};

constexpr std::uint32_t kNone32 = 0xFFFFFFFFu;

}  // namespace

bool index_selection_enabled() noexcept {
    return index_enabled.load(std::memory_order_relaxed);
}
void set_index_selection(bool enabled) noexcept {
    index_enabled.store(enabled, std::memory_order_relaxed);
}

std::size_t column_block_width(std::size_t rows, std::size_t cols) {
    std::size_t width =
        std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(rows, 1), 1, 8);
    const std::size_t blocks_wanted = 4 * pool::thread_count();
    while (width > 1 && (cols + width - 1) / width < blocks_wanted) width /= 2;
    return width;
}

void gather_columns(const Matrix& matrix, std::size_t c0, std::size_t width, std::uint64_t* out) {
    const std::size_t rows = matrix.rows();
    const double* row = matrix.data() + c0;
    for (std::size_t r = 0; r < rows; ++r, row += matrix.cols()) {
        if ((r & 1023) == 0) checkpoint();
        for (std::size_t j = 0; j < width; ++j)
            out[j * rows + r] = std::bit_cast<std::uint64_t>(row[j]);
    }
}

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

ColumnIndex::ColumnIndex(std::vector<Entry> entries, Mode::Kind kind, std::size_t rows)
    : kind_(kind) {
    const std::size_t n = entries.size();
    keys_.resize(n);
    rows_.resize(n);
    // MIN takes the largest value first: its keys are complemented, so every
    // mode takes positions in ascending order.
    const std::uint64_t flip = kind == Mode::Kind::MIN ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < n; ++i) {
        keys_[i] = total_order_key(entries[i].value) ^ flip;
        rows_[i] = entries[i].row;
    }
    entries = {};
    build(rows);
}

ColumnIndex::ColumnIndex(std::vector<std::uint64_t> keys, std::vector<std::uint32_t> rows,
                         std::size_t rows_in_table)
    : kind_(Mode::Kind::GM), keys_(std::move(keys)), rows_(std::move(rows)) {
    build(rows_in_table);
}

// The entries come in ascending row order and the sort is stable, so equal
// keys stay ordered by row.
void ColumnIndex::build(std::size_t rows_in_table) {
    const std::size_t n = keys_.size();
    radix_sort_keys(keys_, rows_);

    sparse_.resize((n + 63) / 64);
    for (std::size_t j = 0; j < sparse_.size(); ++j) sparse_[j] = keys_[j * 64];

    std::size_t bits = n;
    for (auto& level : alive_) {
        level.assign((bits + 63) / 64, ~std::uint64_t{0});
        if (bits % 64 != 0) level.back() = (std::uint64_t{1} << (bits % 64)) - 1;
        bits = level.size();
    }
    rows_in_table_ = rows_in_table;
}

void ColumnIndex::ensure_positions() {
    if (!position_.empty() || rows_in_table_ == 0) return;
    position_.assign(rows_in_table_, kNone32);
    for (std::size_t p = 0; p < keys_.size(); ++p) {
        if ((alive_[0][p >> 6] >> (p & 63) & 1) != 0)
            position_[rows_[p]] = static_cast<std::uint32_t>(p);
    }
}

std::size_t ColumnIndex::next_alive(std::size_t p) const {
    const std::size_t n = keys_.size();
    if (p >= n) return n;
    // Walks up while the rest of a word is empty, then down to the first bit.
    std::size_t index[3];
    int level = 0;
    std::size_t bit = p;
    for (;;) {
        const auto& words = alive_[level];
        const std::size_t i = bit >> 6;
        if (i >= words.size()) return n;
        const std::uint64_t word = words[i] & (~std::uint64_t{0} << (bit & 63));
        if (word != 0) {
            index[level] = (i << 6) | static_cast<std::size_t>(std::countr_zero(word));
            break;
        }
        if (level == 2) {
            std::size_t j = i + 1;
            while (j < words.size() && words[j] == 0) ++j;
            if (j == words.size()) return n;
            index[level] = (j << 6) | static_cast<std::size_t>(std::countr_zero(words[j]));
            break;
        }
        bit = i + 1;
        ++level;
    }
    for (; level > 0; --level) {
        const std::size_t i = index[level];
        index[level - 1] =
            (i << 6) | static_cast<std::size_t>(std::countr_zero(alive_[level - 1][i]));
    }
    return index[0];
}

std::size_t ColumnIndex::prev_alive(std::size_t p) const {
    std::size_t index[3];
    int level = 0;
    std::size_t bit = p;
    for (;;) {
        const auto& words = alive_[level];
        const std::size_t i = bit >> 6;
        const std::uint64_t word = words[i] & (~std::uint64_t{0} >> (63 - (bit & 63)));
        if (word != 0) {
            index[level] = (i << 6) | static_cast<std::size_t>(63 - std::countl_zero(word));
            break;
        }
        if (i == 0) return kNone;
        if (level == 2) {
            std::size_t j = i;
            while (j > 0 && words[j - 1] == 0) --j;
            if (j == 0) return kNone;
            index[level] =
                ((j - 1) << 6) | static_cast<std::size_t>(63 - std::countl_zero(words[j - 1]));
            break;
        }
        bit = i - 1;
        ++level;
    }
    for (; level > 0; --level) {
        const std::size_t i = index[level];
        index[level - 1] =
            (i << 6) | static_cast<std::size_t>(63 - std::countl_zero(alive_[level - 1][i]));
    }
    return index[0];
}

void ColumnIndex::kill(std::size_t p) {
    for (auto& level : alive_) {
        std::uint64_t& word = level[p >> 6];
        word &= ~(std::uint64_t{1} << (p & 63));
        if (word != 0) return;
        p >>= 6;
    }
}

// Value groups are usually a single entry, so their ends are found by
// galloping from the entry before a binary search.
std::size_t ColumnIndex::group_first(std::size_t p) const {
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

std::size_t ColumnIndex::group_last(std::size_t p) const {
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

std::size_t ColumnIndex::lower_bound(std::uint64_t key) const {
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

std::optional<std::size_t> ColumnIndex::select(double sample) {
    const std::size_t n = keys_.size();
    const auto nan_row = [&]() -> std::optional<std::size_t> {
        if (nan_rows_.empty()) return std::nullopt;
        return *nan_rows_.begin();
    };
    if (kind_ == Mode::Kind::MIN && !nan_rows_.empty()) return *nan_rows_.begin();
    std::size_t p = kNone;
    if (kind_ == Mode::Kind::GM) {
        if (std::isinf(sample)) return scan_nearest(sample);
        p = select_nearest(sample, lower_bound(total_order_key(sample)));
    } else {
        p = next_alive(0);
    }
    if (p < n) return rows_[p];
    return nan_row();
}

std::optional<std::size_t> ColumnIndex::take(double sample) {
    if (!nan_rows_.empty()) {
        const auto row = select(sample);
        if (row) remove_row(*row);
        return row;
    }
    std::size_t p = kNone;
    if (kind_ == Mode::Kind::GM) {
        p = std::isinf(sample) ? scan_position(sample).first
                               : select_nearest(sample, lower_bound(total_order_key(sample)));
    } else {
        p = next_alive(0);
    }
    if (p >= keys_.size()) return std::nullopt;
    kill(p);
    if (!position_.empty()) position_[rows_[p]] = kNone32;
    return rows_[p];
}

// Distances (v - s)^2 never decrease while moving away from a finite sample
// in value order, so the nearest values sit on both sides of the sample's
// place. Equal distances form a run of value groups on each side; within a
// group the first alive entry has the lowest row.
std::size_t ColumnIndex::select_nearest(double sample, std::size_t split) const {
    const std::size_t n = keys_.size();
    const auto distance = [this, sample](std::size_t p) {
        const double v = from_total_order_key(keys_[p]);
        return (v - sample) * (v - sample);
    };
    const std::size_t right = next_alive(split);
    const std::size_t left = split == 0 ? kNone : prev_alive(split - 1);
    if (right == n && left == kNone) return kNone;

    double best = 0.0;
    if (right == n) {
        best = distance(left);
    } else if (left == kNone) {
        best = distance(right);
    } else {
        const double dl = distance(left);
        const double dr = distance(right);
        best = total_compare(dl, dr) == std::strong_ordering::greater ? dr : dl;
    }
    const auto ties = [&](std::size_t p) {
        return total_compare(distance(p), best) == std::strong_ordering::equal;
    };

    std::size_t chosen = kNone;
    const auto consider = [&](std::size_t p) {
        if (chosen == kNone || rows_[p] < rows_[chosen]) chosen = p;
    };
    for (std::size_t p = right; p < n && ties(p); p = next_alive(group_last(p) + 1)) consider(p);
    for (std::size_t p = left; p != kNone && ties(p);) {
        const std::size_t first = group_first(p);
        consider(next_alive(first));
        p = first == 0 ? kNone : prev_alive(first - 1);
    }
    return chosen;
}

// An infinite sample puts most distances at infinity and the values equal to
// it at NaN, whose sign decides its place: the order is no longer that of the
// values, so every row left is compared as the literal rule does.
std::pair<std::size_t, std::uint64_t> ColumnIndex::scan_position(double sample) const {
    const std::size_t n = keys_.size();
    std::size_t chosen = kNone;
    std::uint64_t chosen_key = 0;
    for (std::size_t p = next_alive(0); p < n; p = next_alive(p + 1)) {
        const double v = from_total_order_key(keys_[p]);
        const std::uint64_t key = total_order_key((v - sample) * (v - sample));
        if (chosen == kNone || key < chosen_key ||
            (key == chosen_key && rows_[p] < rows_[chosen])) {
            chosen = p;
            chosen_key = key;
        }
    }
    return {chosen, chosen_key};
}

std::optional<std::size_t> ColumnIndex::scan_nearest(double sample) const {
    const auto [p, key] = scan_position(sample);
    std::optional<std::size_t> row;
    std::uint64_t row_key = key;
    if (p != kNone) row = rows_[p];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::uint32_t r : nan_rows_) {
        const std::uint64_t k = total_order_key((nan - sample) * (nan - sample));
        if (!row || k < row_key || (k == row_key && r < *row)) {
            row = r;
            row_key = k;
        }
    }
    return row;
}

void ColumnIndex::take_each(const std::vector<double>& samples,
                            const std::function<void(std::size_t)>& taken) {
    if (kind_ != Mode::Kind::GM || !nan_rows_.empty()) {
        for (const double s : samples)
            if (const auto row = take(s)) taken(*row);
        return;
    }
    // Where each sample falls in the sorted keys does not depend on which
    // rows are gone, so all places are found first, by one merge of the
    // sorted samples with the keys.
    const std::size_t k = samples.size();
    std::vector<std::uint64_t> sample_keys(k);
    std::vector<std::uint32_t> order(k);
    for (std::size_t i = 0; i < k; ++i) {
        sample_keys[i] = total_order_key(samples[i]);
        order[i] = static_cast<std::uint32_t>(i);
    }
    radix_sort_keys(sample_keys, order);
    std::vector<std::uint32_t> splits(k);
    std::size_t place = 0;
    for (std::size_t j = 0; j < k; ++j) {
        while (place < keys_.size() && keys_[place] < sample_keys[j]) ++place;
        splits[order[j]] = static_cast<std::uint32_t>(place);
    }
    sample_keys = {};
    order = {};
    // The keys and rows around a sample's place are asked for a few samples
    // ahead: on a tall column they are far apart in memory, and the nearest
    // alive key is mostly next to the place.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i + kAhead < k) {
            const std::size_t ahead = splits[i + kAhead];
            __builtin_prefetch(keys_.data() + std::min(ahead, keys_.size() - 1));
            if (ahead > 0) __builtin_prefetch(keys_.data() + ahead - 1);
            __builtin_prefetch(rows_.data() + std::min(ahead, rows_.size() - 1));
        }
        const double s = samples[i];
        const std::size_t p = std::isinf(s) ? select_infinite(s) : select_nearest(s, splits[i]);
        if (p >= keys_.size()) continue;
        kill(p);
        if (!position_.empty()) position_[rows_[p]] = kNone32;
        taken(rows_[p]);
    }
}

// An infinite sample s splits the values in two classes: s itself, whose
// distance (s - s)^2 is a NaN, and every other value, whose distance is +inf.
// Within a class the lowest row wins, so the rule compares the lowest alive
// row of each class by (distance, row). The values equal to s form the first
// (s = -inf) or last (s = +inf) group of positions; the lowest alive row of
// the others only grows as rows leave, so a cursor per sign finds it.
std::size_t ColumnIndex::select_infinite(double sample) {
    ensure_positions();
    const std::size_t n = keys_.size();
    const std::uint64_t own_key = total_order_key(sample);
    std::size_t same = next_alive(sample > 0 ? lower_bound(own_key) : 0);
    if (same >= n || keys_[same] != own_key) same = kNone;
    std::size_t& cursor = cursor_[sample > 0 ? 1 : 0];
    while (cursor < rows_in_table_) {
        const std::uint32_t p = position_[cursor];
        if (p != kNone32 && keys_[p] != own_key) break;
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

void ColumnIndex::remove_row(std::size_t row) {
    ensure_positions();
    const std::uint32_t p = position_[row];
    if (p == kNone32) {
        nan_rows_.erase(static_cast<std::uint32_t>(row));
        return;
    }
    position_[row] = kNone32;
    kill(p);
}

void ColumnIndex::set_nan(std::size_t row) {
    ensure_positions();
    const std::uint32_t p = position_[row];
    if (p == kNone32) return;
    position_[row] = kNone32;
    kill(p);
    nan_rows_.insert(static_cast<std::uint32_t>(row));
}

}  // namespace nanpunch
