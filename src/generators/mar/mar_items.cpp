#include "mar_items.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <utility>

#include "generators/common/total_order.hpp"

namespace nanpunch {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Ranked {
    std::uint64_t key;
    std::uint32_t row;
};

bool ranked_less(const Ranked& a, const Ranked& b) noexcept {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
}

// The exact expression of the GM comparison.
double distance(double v, double s) noexcept {
    return (v - s) * (v - s);
}

std::uint64_t fixed_key(Mode::Kind kind, double v, double s) noexcept {
    switch (kind) {
        case Mode::Kind::MAX:
            return total_order_key(v);
        case Mode::Kind::MIN:
            return ~total_order_key(v);
        default:
            return total_order_key(distance(v, s));
    }
}

// The value remove() writes into a blanked cell.
constexpr double kBlank = std::numeric_limits<double>::quiet_NaN();

using RowHeap = std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>>;

// Every pass takes the lowest (key, row) of fixed keys: the first `cells`
// entries in (key, row) order, found by selection.
std::vector<std::uint32_t> take_fixed(const Matrix& matrix, Mode::Kind kind, const MarItem& item,
                                      bool ordered) {
    const std::size_t rows = matrix.rows();
    std::vector<Ranked> entries;
    entries.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r)
        if (!std::isnan(matrix(r, item.target)))
            entries.push_back(
                {fixed_key(kind, matrix(r, item.driver), item.sample), static_cast<std::uint32_t>(r)});
    const std::size_t c = std::min(item.cells, entries.size());
    const auto mid = entries.begin() + static_cast<long>(c);
    if (c < entries.size()) std::nth_element(entries.begin(), mid, entries.end(), ranked_less);
    if (ordered) std::sort(entries.begin(), mid, ranked_less);
    std::vector<std::uint32_t> out(c);
    for (std::size_t i = 0; i < c; ++i) out[i] = entries[i].row;
    return out;
}

// Fixed keys while driver cells turn NaN: the rows still holding their value
// are walked in (key, row) order, the turned ones share the key of the blank
// and wait in a heap by row.
std::vector<std::uint32_t> take_fixed_turning(const Matrix& matrix, Mode::Kind kind,
                                              const MarItem& item,
                                              const std::vector<std::uint32_t>& turning) {
    const std::size_t rows = matrix.rows();
    enum : std::uint8_t { kOut, kSorted, kTurned };
    std::vector<std::uint8_t> state(rows, kOut);
    std::vector<Ranked> entries;
    for (std::size_t r = 0; r < rows; ++r)
        if (!std::isnan(matrix(r, item.target))) {
            entries.push_back(
                {fixed_key(kind, matrix(r, item.driver), item.sample), static_cast<std::uint32_t>(r)});
            state[r] = kSorted;
        }
    std::sort(entries.begin(), entries.end(), ranked_less);
    const std::uint64_t blank_key = fixed_key(kind, kBlank, item.sample);
    RowHeap turned;
    std::vector<std::uint32_t> out;
    out.reserve(item.cells);
    std::size_t cursor = 0;
    for (std::size_t p = 0; p < item.cells; ++p) {
        if (p > 0 && p - 1 < turning.size() && state[turning[p - 1]] == kSorted) {
            state[turning[p - 1]] = kTurned;
            turned.push(turning[p - 1]);
        }
        while (cursor < entries.size() && state[entries[cursor].row] != kSorted) ++cursor;
        const bool has_sorted = cursor < entries.size();
        if (!has_sorted && turned.empty()) break;
        const bool take_turned =
            !has_sorted || (!turned.empty() && ranked_less({blank_key, turned.top()}, entries[cursor]));
        if (take_turned) {
            out.push_back(turned.top());
            state[turned.top()] = kOut;
            turned.pop();
        } else {
            out.push_back(entries[cursor].row);
            state[entries[cursor].row] = kOut;
            ++cursor;
        }
    }
    return out;
}

// Positions 0 .. n-1 that can be removed, with the nearest remaining position
// on either side found by union-find with path compression.
class Alive {
public:
    explicit Alive(std::size_t n) : next_(n + 1), prev_(n + 1) {
        std::iota(next_.begin(), next_.end(), 0u);
        std::iota(prev_.begin(), prev_.end(), 0u);
    }
    // First alive position >= p, or n.
    std::size_t next(std::size_t p) {
        std::size_t root = p;
        while (next_[root] != root) root = next_[root];
        while (next_[p] != root) p = std::exchange(next_[p], static_cast<std::uint32_t>(root));
        return root;
    }
    // Last alive position <= p, or kNone. prev_ is offset by one: slot q
    // stands for position q - 1 and slot 0 for "none".
    std::size_t prev(std::size_t p) {
        std::size_t slot = p + 1;
        std::size_t root = slot;
        while (prev_[root] != root) root = prev_[root];
        while (prev_[slot] != root)
            slot = std::exchange(prev_[slot], static_cast<std::uint32_t>(root));
        return root == 0 ? kNone : root - 1;
    }
    void kill(std::size_t p) {
        next_[p] = static_cast<std::uint32_t>(p + 1);
        prev_[p + 1] = static_cast<std::uint32_t>(p);
    }

private:
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> prev_;
};

// GM with samples that vary from pass to pass. Rows whose driver value is a
// number sit in value order; for a finite sample the distances grow (weakly)
// away from the sample's place on both sides, so the nearest rows lie next
// to it. A NaN driver value yields its own NaN as the distance whatever the
// sample, so those rows keep a fixed key, and so do turned rows.
class Nearest {
public:
    Nearest(const Matrix& matrix, const MarItem& item, bool track_rows)
        : matrix_rows_(matrix.rows()) {
        const double s0 = item.samples.empty() ? item.sample : item.samples.front();
        for (std::size_t r = 0; r < matrix_rows_; ++r) {
            if (std::isnan(matrix(r, item.target))) continue;
            const double v = matrix(r, item.driver);
            const auto row = static_cast<std::uint32_t>(r);
            if (std::isnan(v))
                fixed_.push_back({total_order_key(distance(v, s0)), row});
            else
                values_.push_back({total_order_key(v), row});
        }
        std::sort(values_.begin(), values_.end(), ranked_less);
        std::sort(fixed_.begin(), fixed_.end(), ranked_less);
        alive_.emplace(values_.size());
        blank_key_ = total_order_key(distance(kBlank, s0));
        if (track_rows) {
            position_.assign(matrix_rows_, kNone);
            for (std::size_t p = 0; p < values_.size(); ++p)
                position_[values_[p].row] = static_cast<std::uint32_t>(p);
        }
    }

    // The row's driver value became the blank; nothing when it has left.
    void turn(std::uint32_t row) {
        const std::uint32_t p = position_[row];
        if (p == kNone) return;
        position_[row] = kNone;
        alive_->kill(p);
        turned_.push(row);
    }

    // Takes the row the pass with sample `s` chooses, if any is left.
    std::optional<std::uint32_t> take(double s) {
        enum class From { kNone, kFixed, kTurned, kValues };
        From from = From::kNone;
        Ranked best{};
        const auto offer = [&](Ranked c, From f) {
            if (from == From::kNone || ranked_less(c, best)) {
                best = c;
                from = f;
            }
        };
        if (next_fixed_ < fixed_.size()) offer(fixed_[next_fixed_], From::kFixed);
        if (!turned_.empty()) offer({blank_key_, turned_.top()}, From::kTurned);
        std::size_t position = kNone;
        if (const auto found = std::isfinite(s) ? nearest(s) : scan(s)) {
            position = found->second;
            offer(found->first, From::kValues);
        }
        switch (from) {
            case From::kNone:
                return std::nullopt;
            case From::kFixed:
                ++next_fixed_;
                break;
            case From::kTurned:
                turned_.pop();
                break;
            case From::kValues:
                alive_->kill(position);
                if (!position_.empty()) position_[best.row] = kNone;
                break;
        }
        return best.row;
    }

private:
    double value(std::size_t p) const { return from_total_order_key(values_[p].key); }

    std::size_t group_first(std::size_t p) const {
        const std::uint64_t key = values_[p].key;
        std::size_t hi = p;
        std::size_t step = 1;
        while (hi >= step && values_[hi - step].key == key) {
            hi -= step;
            step <<= 1;
        }
        const std::size_t lo = hi >= step ? hi - step + 1 : 0;
        const auto it = std::partition_point(values_.begin() + static_cast<long>(lo),
                                             values_.begin() + static_cast<long>(hi),
                                             [key](const Ranked& e) { return e.key != key; });
        return static_cast<std::size_t>(it - values_.begin());
    }

    std::size_t group_last(std::size_t p) const {
        const std::uint64_t key = values_[p].key;
        const std::size_t n = values_.size();
        std::size_t lo = p;
        std::size_t step = 1;
        while (lo + step < n && values_[lo + step].key == key) {
            lo += step;
            step <<= 1;
        }
        const std::size_t hi = std::min(lo + step, n);
        const auto it = std::partition_point(values_.begin() + static_cast<long>(lo),
                                             values_.begin() + static_cast<long>(hi),
                                             [key](const Ranked& e) { return e.key == key; });
        return static_cast<std::size_t>(it - values_.begin()) - 1;
    }

    // (distance key, lowest row) among the remaining values and the row's
    // position, for a finite sample. Within a value group the first remaining
    // entry has the lowest row.
    std::optional<std::pair<Ranked, std::size_t>> nearest(double s) {
        const std::size_t n = values_.size();
        const std::uint64_t key = total_order_key(s);
        const auto split = static_cast<std::size_t>(
            std::lower_bound(values_.begin(), values_.end(), key,
                             [](const Ranked& e, std::uint64_t k) { return e.key < k; }) -
            values_.begin());
        const std::size_t right = alive_->next(split);
        const std::size_t left = split == 0 ? kNone : alive_->prev(split - 1);
        if (right == n && left == kNone) return std::nullopt;
        const auto dist = [&](std::size_t p) { return total_order_key(distance(value(p), s)); };
        std::uint64_t best = 0;
        if (right == n)
            best = dist(left);
        else if (left == kNone)
            best = dist(right);
        else
            best = std::min(dist(left), dist(right));

        std::uint32_t row = kNone;
        std::size_t at = kNone;
        for (std::size_t p = right; p < n && dist(p) == best;
             p = alive_->next(group_last(p) + 1))
            if (values_[p].row < row) {
                row = values_[p].row;
                at = p;
            }
        for (std::size_t p = left; p != kNone && dist(p) == best;) {
            const std::size_t first = group_first(p);
            const std::size_t q = alive_->next(first);
            if (values_[q].row < row) {
                row = values_[q].row;
                at = q;
            }
            p = first == 0 ? kNone : alive_->prev(first - 1);
        }
        return std::make_pair(Ranked{best, row}, at);
    }

    // The same for a sample that is not finite, where distances do not grow
    // away from the sample's place: every remaining value is compared.
    std::optional<std::pair<Ranked, std::size_t>> scan(double s) {
        std::optional<std::pair<Ranked, std::size_t>> found;
        for (std::size_t p = alive_->next(0); p < values_.size(); p = alive_->next(p + 1)) {
            const Ranked c{total_order_key(distance(value(p), s)), values_[p].row};
            if (!found || ranked_less(c, found->first)) found = std::make_pair(c, p);
        }
        return found;
    }

    std::size_t matrix_rows_;
    std::vector<Ranked> values_;  // value key, row
    std::vector<Ranked> fixed_;   // distance key, row
    std::size_t next_fixed_ = 0;
    std::optional<Alive> alive_;
    std::vector<std::uint32_t> position_;
    RowHeap turned_;
    std::uint64_t blank_key_ = 0;
};

std::vector<std::uint32_t> take_nearest(const Matrix& matrix, const MarItem& item,
                                        const std::vector<std::uint32_t>& turning) {
    Nearest nearest(matrix, item, !turning.empty());
    std::vector<std::uint32_t> out;
    out.reserve(item.cells);
    for (std::size_t p = 0; p < item.cells; ++p) {
        if (p > 0 && p - 1 < turning.size()) nearest.turn(turning[p - 1]);
        const auto row = nearest.take(item.samples.empty() ? item.sample : item.samples[p]);
        if (!row) break;
        out.push_back(*row);
    }
    return out;
}

}  // namespace

std::vector<std::uint32_t> resolve_mar_item(const Matrix& matrix, Mode::Kind kind,
                                            const MarItem& item,
                                            const std::vector<std::uint32_t>& turning,
                                            bool ordered) {
    if (kind == Mode::Kind::GM && !item.samples.empty()) return take_nearest(matrix, item, turning);
    if (!turning.empty()) return take_fixed_turning(matrix, kind, item, turning);
    return take_fixed(matrix, kind, item, ordered);
}

}  // namespace nanpunch
