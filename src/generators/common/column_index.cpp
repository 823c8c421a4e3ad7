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
    const bool descending = kind == Mode::Kind::MIN;
    std::sort(entries.begin(), entries.end(), [descending](const Entry& a, const Entry& b) {
        const std::uint64_t ka = total_order_key(a.value);
        const std::uint64_t kb = total_order_key(b.value);
        if (ka != kb) return descending ? ka > kb : ka < kb;
        return a.row < b.row;
    });
    const std::size_t n = entries.size();
    values_.resize(n);
    rows_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        values_[p] = entries[p].value;
        rows_[p] = entries[p].row;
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

std::size_t ColumnIndex::group_first(std::size_t p) const {
    const std::uint64_t key = total_order_key(values_[p]);
    const auto it = std::partition_point(values_.begin(), values_.begin() + static_cast<long>(p),
                                         [key](double v) { return total_order_key(v) < key; });
    return static_cast<std::size_t>(it - values_.begin());
}

std::size_t ColumnIndex::group_last(std::size_t p) const {
    const std::uint64_t key = total_order_key(values_[p]);
    const auto it = std::partition_point(values_.begin() + static_cast<long>(p), values_.end(),
                                         [key](double v) { return total_order_key(v) == key; });
    return static_cast<std::size_t>(it - values_.begin()) - 1;
}

std::optional<std::size_t> ColumnIndex::select(double sample) {
    const std::size_t n = values_.size();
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
    const std::size_t n = values_.size();
    const auto distance = [sample](double v) { return (v - sample) * (v - sample); };
    const std::uint64_t key = total_order_key(sample);
    const auto split = static_cast<std::size_t>(
        std::partition_point(values_.begin(), values_.end(),
                             [key](double v) { return total_order_key(v) < key; }) -
        values_.begin());
    const std::size_t right = next_alive(split);
    const std::size_t left = split == 0 ? kNone : prev_alive(split - 1);
    if (right == n && left == kNone) return std::nullopt;

    double best = 0.0;
    if (right == n) {
        best = distance(values_[left]);
    } else if (left == kNone) {
        best = distance(values_[right]);
    } else {
        const double dl = distance(values_[left]);
        const double dr = distance(values_[right]);
        best = total_compare(dl, dr) == std::strong_ordering::greater ? dr : dl;
    }
    const auto ties = [&](std::size_t p) {
        return total_compare(distance(values_[p]), best) == std::strong_ordering::equal;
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
