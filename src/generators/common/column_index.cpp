#include "column_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "removal.hpp"
#include "total_order.hpp"

namespace nanpunch {
namespace {

std::atomic<bool> index_enabled{true};

}  // namespace

bool index_selection_enabled() noexcept {
    return index_enabled.load(std::memory_order_relaxed);
}
void set_index_selection(bool enabled) noexcept {
    index_enabled.store(enabled, std::memory_order_relaxed);
}

ColumnIndex::ColumnIndex(std::vector<Entry> entries, Mode::Kind kind, std::size_t rows)
    : kind_(kind) {
    const std::size_t n = entries.size();
    struct Keyed {
        std::uint64_t key;
        std::uint32_t row;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = {total_order_key(entries[i].value), entries[i].row};
    entries = {};
    if (kind == Mode::Kind::MIN) {
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            return a.key != b.key ? a.key > b.key : a.row < b.row;
        });
    } else {
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            return a.key != b.key ? a.key < b.key : a.row < b.row;
        });
    }
    keys_.resize(n);
    rows_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        keys_[p] = keyed[p].key;
        rows_[p] = keyed[p].row;
    }
    next_.resize(n + 1);
    prev_.resize(n + 1);
    for (std::size_t p = 0; p <= n; ++p) {
        next_[p] = static_cast<std::uint32_t>(p);
        prev_[p] = static_cast<std::uint32_t>(p);
    }
    position_.assign(rows, kNone);
    for (std::size_t p = 0; p < n; ++p) position_[rows_[p]] = static_cast<std::uint32_t>(p);
}

std::size_t ColumnIndex::next_alive(std::size_t p) {
    std::size_t root = p;
    while (next_[root] != root) root = next_[root];
    while (next_[p] != root) p = std::exchange(next_[p], static_cast<std::uint32_t>(root));
    return root;
}

// prev_ is offset by one: slot q stands for position q - 1 and slot 0 for "none".
std::size_t ColumnIndex::prev_alive(std::size_t p) {
    std::size_t slot = p + 1;
    std::size_t root = slot;
    while (prev_[root] != root) root = prev_[root];
    while (prev_[slot] != root) slot = std::exchange(prev_[slot], static_cast<std::uint32_t>(root));
    return root == 0 ? kNone : root - 1;
}

void ColumnIndex::kill(std::size_t p) {
    next_[p] = static_cast<std::uint32_t>(p + 1);
    prev_[p + 1] = static_cast<std::uint32_t>(p);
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

std::optional<std::size_t> ColumnIndex::select(double sample) {
    const std::size_t n = keys_.size();
    const auto nan_row = [&]() -> std::optional<std::size_t> {
        if (nan_rows_.empty()) return std::nullopt;
        return *nan_rows_.begin();
    };
    if (kind_ == Mode::Kind::MIN && !nan_rows_.empty()) return *nan_rows_.begin();
    std::optional<std::size_t> row;
    if (kind_ == Mode::Kind::GM) {
        row = select_nearest(sample);
    } else {
        const std::size_t p = next_alive(0);
        if (p < n) row = rows_[p];
    }
    return row ? row : nan_row();
}

// Distances (v - s)^2 never decrease while moving away from the sample in
// value order, so the nearest values sit on both sides of the sample's place.
// Equal distances form a run of value groups on each side; within a group the
// first alive entry has the lowest row.
std::optional<std::size_t> ColumnIndex::select_nearest(double sample) {
    const std::size_t n = keys_.size();
    const auto distance = [this, sample](std::size_t p) {
        const double v = from_total_order_key(keys_[p]);
        return (v - sample) * (v - sample);
    };
    const std::uint64_t key = total_order_key(sample);
    const auto split =
        static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
    const std::size_t right = next_alive(split);
    const std::size_t left = split == 0 ? kNone : prev_alive(split - 1);
    if (right == n && left == kNone) return std::nullopt;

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

    std::uint32_t row = kNone;
    for (std::size_t p = right; p < n && ties(p); p = next_alive(group_last(p) + 1))
        row = std::min(row, rows_[p]);
    for (std::size_t p = left; p != kNone && ties(p);) {
        const std::size_t first = group_first(p);
        row = std::min(row, rows_[next_alive(first)]);
        p = first == 0 ? kNone : prev_alive(first - 1);
    }
    return row;
}

void ColumnIndex::remove_row(std::size_t row) {
    const std::uint32_t p = position_[row];
    if (p == kNone) {
        nan_rows_.erase(static_cast<std::uint32_t>(row));
        return;
    }
    position_[row] = kNone;
    kill(p);
}

void ColumnIndex::set_nan(std::size_t row) {
    const std::uint32_t p = position_[row];
    if (p == kNone) return;
    position_[row] = kNone;
    kill(p);
    nan_rows_.insert(static_cast<std::uint32_t>(row));
}

}  // namespace nanpunch
