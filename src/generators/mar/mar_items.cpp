#include "mar_items.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <utility>
#include <variant>

#include "generators/common/total_order.hpp"
#include "generators/common/value_key.hpp"
#include "generators/utils/nearest_index.hpp"
#include "generators/utils/radix_sort.hpp"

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

// The key of a value for the fixed comparisons (MAX, MIN, GM with the item's
// one sample).
std::uint64_t fixed_key(Mode::Kind kind, double v, double s) {
    return with_value_mode(kind, [&](auto m) { return value_key<decltype(m)::value>(v, s); });
}

// The value remove() writes into a blanked cell.
constexpr double kBlank = std::numeric_limits<double>::quiet_NaN();

using RowHeap = std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>>;

// The fixed keys of an item's eligible rows (its target cell not NaN) sorted
// with their rows in (key, row) order: collected in row order, then sorted
// by key keeping that order among equal keys. on_row(r) is called for each
// eligible row, ascending.
struct SortedKeys {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> rows;
};

template <class OnRow>
SortedKeys sorted_keys(const Matrix& matrix, Mode::Kind kind, const ItemPlan& item,
                       OnRow&& on_row) {
    SortedKeys out;
    for (std::size_t r = 0; r < matrix.rows(); ++r)
        if (!std::isnan(matrix(r, item.target))) {
            out.keys.push_back(fixed_key(kind, matrix(r, item.driver), item.sample));
            out.rows.push_back(static_cast<std::uint32_t>(r));
            on_row(r);
        }
    radix_sort_keys(out.keys, out.rows);
    return out;
}

// Every pass takes the lowest (key, row) of fixed keys: the first `cells`
// entries in (key, row) order, found by selection over the pairs or, in pass
// order, by sorting the keys: the items of short columns and those whose
// rows are wanted in pass order (long unordered ones are counted together,
// below).
std::vector<std::uint32_t> take_fixed(const Matrix& matrix, Mode::Kind kind, const ItemPlan& item,
                                      bool ordered) {
    if (ordered) {
        std::vector<std::uint32_t> rows = sorted_keys(matrix, kind, item, [](std::size_t) {}).rows;
        rows.resize(std::min(item.cells, rows.size()));
        return rows;
    }
    const std::size_t rows = matrix.rows();
    std::vector<Ranked> entries;
    entries.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r)
        if (!std::isnan(matrix(r, item.target)))
            entries.push_back({fixed_key(kind, matrix(r, item.driver), item.sample),
                               static_cast<std::uint32_t>(r)});
    const std::size_t c = std::min(item.cells, entries.size());
    const auto mid = entries.begin() + static_cast<long>(c);
    if (c < entries.size()) std::nth_element(entries.begin(), mid, entries.end(), ranked_less);
    std::vector<std::uint32_t> out(c);
    for (std::size_t i = 0; i < c; ++i) out[i] = entries[i].row;
    return out;
}

// Fixed keys while driver cells turn NaN: the rows still holding their value
// are walked in (key, row) order, the turned ones share the key of the blank
// and wait in a heap by row. The values are sorted when made; take() walks.
// A turned row goes before a sorted one only by where the blank's key falls
// among the sorted keys, so the walk keeps that place and lets the keys go:
// walks made ahead, while their driver is resolved, hold their rows alone.
class FixedWalk {
public:
    FixedWalk(const Matrix& matrix, Mode::Kind kind, const ItemPlan& item)
        : item_(item), state_(matrix.rows(), kOut) {
        SortedKeys sorted =
            sorted_keys(matrix, kind, item, [&](std::size_t r) { state_[r] = kSorted; });
        const std::uint64_t blank = fixed_key(kind, kBlank, item.sample);
        const auto [below, above] = std::equal_range(sorted.keys.begin(), sorted.keys.end(), blank);
        below_blank_ = static_cast<std::size_t>(below - sorted.keys.begin());
        above_blank_ = static_cast<std::size_t>(above - sorted.keys.begin());
        rows_ = std::move(sorted.rows);
    }

    std::vector<std::uint32_t> take(const std::vector<std::uint32_t>& turning) {
        RowHeap turned;
        std::vector<std::uint32_t> out;
        out.reserve(item_.cells);
        std::size_t cursor = 0;
        for (std::size_t p = 0; p < item_.cells; ++p) {
            if (p > 0 && p - 1 < turning.size() && state_[turning[p - 1]] == kSorted) {
                state_[turning[p - 1]] = kTurned;
                turned.push(turning[p - 1]);
            }
            while (cursor < rows_.size() && state_[rows_[cursor]] != kSorted) ++cursor;
            const bool has_sorted = cursor < rows_.size();
            if (!has_sorted && turned.empty()) break;
            const bool take_turned =
                !has_sorted || (!turned.empty() && turned_first(turned.top(), cursor));
            if (take_turned) {
                out.push_back(turned.top());
                state_[turned.top()] = kOut;
                turned.pop();
            } else {
                out.push_back(rows_[cursor]);
                state_[rows_[cursor]] = kOut;
                ++cursor;
            }
        }
        return out;
    }

private:
    enum : std::uint8_t { kOut, kSorted, kTurned };

    // Whether (blank key, row) comes before the sorted entry at `at`.
    [[nodiscard]] bool turned_first(std::uint32_t row, std::size_t at) const noexcept {
        return at >= above_blank_ || (at >= below_blank_ && row < rows_[at]);
    }

    const ItemPlan& item_;
    std::vector<std::uint8_t> state_;
    std::vector<std::uint32_t> rows_;  // in (fixed key, row) order
    // The sorted keys below the blank's key end at below_blank_, those equal
    // to it at above_blank_.
    std::size_t below_blank_ = 0;
    std::size_t above_blank_ = 0;
};

// GM with samples that vary from pass to pass. Rows whose driver value is a
// number are found by the nearest-remaining index; a NaN driver value yields
// its own NaN as the distance whatever the sample, so those rows keep a fixed
// key, and so do turned rows. Each pass takes the lowest (distance key, row)
// of the three.
class Nearest {
public:
    Nearest(const Matrix& matrix, const ItemPlan& item)
        : Nearest(split(matrix, item), matrix.rows()) {}

    // The row's driver value became the blank; nothing when it has left.
    void turn(std::uint32_t row) {
        if (index_.erase_row(row)) turned_.push(row);
    }

    // Where each sample falls among the values.
    std::vector<std::uint32_t> splits(const std::vector<double>& samples) const {
        return index_.places(samples);
    }

    // The next pass will look around this place: start loading it.
    void prefetch(std::size_t split) const { index_.prefetch(split); }

    // Takes the row the pass with sample `s` chooses, if any is left; `split`
    // is the sample's place among the values.
    std::optional<std::uint32_t> take(double s, std::size_t split) {
        enum class From { kNone, kFixed, kTurned, kValues };
        From from = From::kNone;
        Ranked best{};
        const auto offer = [&](Ranked c, From f) {
            if (from == From::kNone || ranked_less(c, best)) {
                best = c;
                from = f;
            }
        };
        if (next_fixed_ < fixed_keys_.size())
            offer({fixed_keys_[next_fixed_], fixed_rows_[next_fixed_]}, From::kFixed);
        if (!turned_.empty()) offer({blank_key_, turned_.top()}, From::kTurned);
        const std::size_t position = index_.select(s, split);
        if (position != NearestIndex::kNone) {
            const double v = from_total_order_key(index_.key(position));
            offer({value_key<Mode::Kind::GM>(v, s), index_.row(position)}, From::kValues);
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
                index_.erase(position);
                break;
        }
        return best.row;
    }

private:
    // An item's rows in row order: those whose driver value is a number by
    // their value's key, the others by their fixed distance key.
    struct Rows {
        std::vector<std::uint64_t> keys;
        std::vector<std::uint32_t> rows;
        std::vector<std::uint64_t> fixed_keys;
        std::vector<std::uint32_t> fixed_rows;
        std::uint64_t blank_key = 0;
    };

    static Rows split(const Matrix& matrix, const ItemPlan& item) {
        const double s0 = item.varies() ? item.samples.front() : item.sample;
        Rows out;
        for (std::size_t r = 0; r < matrix.rows(); ++r) {
            if (std::isnan(matrix(r, item.target))) continue;
            const double v = matrix(r, item.driver);
            const auto row = static_cast<std::uint32_t>(r);
            if (std::isnan(v)) {
                out.fixed_keys.push_back(value_key<Mode::Kind::GM>(v, s0));
                out.fixed_rows.push_back(row);
            } else {
                out.keys.push_back(total_order_key(v));
                out.rows.push_back(row);
            }
        }
        out.blank_key = value_key<Mode::Kind::GM>(kBlank, s0);
        return out;
    }

    Nearest(Rows rows, std::size_t rows_in_table)
        : index_(std::move(rows.keys), std::move(rows.rows), rows_in_table),
          fixed_keys_(std::move(rows.fixed_keys)),
          fixed_rows_(std::move(rows.fixed_rows)),
          blank_key_(rows.blank_key) {
        radix_sort_keys(fixed_keys_, fixed_rows_);
    }

    NearestIndex index_;
    std::vector<std::uint64_t> fixed_keys_;  // distance keys, sorted with their rows
    std::vector<std::uint32_t> fixed_rows_;
    std::uint64_t blank_key_ = 0;
    std::size_t next_fixed_ = 0;
    RowHeap turned_;
};

// A GM item with several samples: its values sorted and its samples placed
// when made; take() walks the passes.
class NearestWalk {
public:
    NearestWalk(const Matrix& matrix, const ItemPlan& item)
        : item_(item), nearest_(matrix, item), splits_(nearest_.splits(item.samples)) {}

    std::vector<std::uint32_t> take(const std::vector<std::uint32_t>& turning) {
        std::vector<std::uint32_t> out;
        out.reserve(item_.cells);
        for (std::size_t p = 0; p < item_.cells; ++p) {
            if (p + 1 < item_.cells) nearest_.prefetch(splits_[p + 1]);
            if (p > 0 && p - 1 < turning.size()) nearest_.turn(turning[p - 1]);
            const auto row = nearest_.take(item_.samples[p], splits_[p]);
            if (!row) break;
            out.push_back(*row);
        }
        return out;
    }

private:
    const ItemPlan& item_;
    Nearest nearest_;
    std::vector<std::uint32_t> splits_;
};

bool has_samples(Mode::Kind kind, const ItemPlan& item) {
    return kind == Mode::Kind::GM && item.varies();
}

}  // namespace

struct SortedItem::Walk {
    template <class... Args>
    explicit Walk(Args&&... args) : walk(std::forward<Args>(args)...) {}
    std::variant<NearestWalk, FixedWalk> walk;
};

SortedItem::SortedItem(const Matrix& matrix, Mode::Kind kind, const ItemPlan& item)
    : walk_(has_samples(kind, item)
                ? std::make_unique<Walk>(std::in_place_type<NearestWalk>, matrix, item)
                : std::make_unique<Walk>(std::in_place_type<FixedWalk>, matrix, kind, item)) {}

SortedItem::~SortedItem() = default;
SortedItem::SortedItem(SortedItem&&) noexcept = default;
SortedItem& SortedItem::operator=(SortedItem&&) noexcept = default;

std::vector<std::uint32_t> SortedItem::take(const std::vector<std::uint32_t>& turning) {
    return std::visit([&](auto& walk) { return walk.take(turning); }, walk_->walk);
}

bool SortedItem::walks(Mode::Kind kind, const ItemPlan& item, bool turns) {
    return turns || has_samples(kind, item);
}

std::vector<std::uint32_t> resolve_mar_item(const Matrix& matrix, Mode::Kind kind,
                                            const ItemPlan& item,
                                            const std::vector<std::uint32_t>& turning,
                                            bool ordered) {
    const bool turns = !turning.empty();
    if (!SortedItem::walks(kind, item, turns)) return take_fixed(matrix, kind, item, ordered);
    return SortedItem(matrix, kind, item).take(turning);
}

}  // namespace nanpunch
