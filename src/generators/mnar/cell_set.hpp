#pragma once

// The cells of one growing blob, for blob mode's growth (blobs.cpp).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "generators/common/guard.hpp"
#include "utils/place_table.hpp"

namespace nanpunch {

// The cells of one blob as a set of keys row x cols + column: a bitmap over
// the table when the blob is large next to the table, otherwise a hash set
// with room for the blob's full size. Either is allocated once.
class CellSet {
public:
    // What the searches below return when no column qualifies.
    static constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

    CellSet(std::size_t rows, std::size_t cols, std::size_t size)
        : cols_(cols),
          dense_(size >= static_cast<std::uint64_t>(rows) * cols / 64),
          sparse_(dense_ ? 0 : std::max<std::size_t>(size, 8)) {
        if (dense_) words_.assign((static_cast<std::uint64_t>(rows) * cols + 63) / 64, 0);
    }

    [[nodiscard]] bool dense() const noexcept { return dense_; }
    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    [[nodiscard]] const std::vector<std::uint64_t>& words() const noexcept { return words_; }

    [[nodiscard]] bool contains(std::uint64_t key) const noexcept {
        if (dense_) return (words_[key >> 6] >> (key & 63) & 1) != 0;
        return sparse_.contains(key);
    }

    void prefetch(std::uint64_t key) const noexcept {
        if (key == ~std::uint64_t{0}) return;
        if (!dense_) return sparse_.prefetch(key);
        __builtin_prefetch(&words_[key >> 6]);
    }

    // For a dense set: keeps, from now on, which rows have no free column
    // left (every column in the set but the row's guard), so that ring
    // searches step over the solid middle of a large blob. The set must be
    // empty.
    void track_rows(const std::vector<Guard>& guards) {
        if (!dense_) return;
        guards_ = &guards;
        row_cells_.assign(guards.size(), 0);
        full_rows_.assign((guards.size() + 63) / 64, 0);
    }

    // Adds `key`; false when it was there already.
    bool insert(std::uint64_t key) {
        if (dense_) {
            std::uint64_t& word = words_[key >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (key & 63);
            if ((word & bit) != 0) return false;
            word |= bit;
            if (guards_ != nullptr) {
                const auto row = static_cast<std::size_t>(key / cols_);
                const std::size_t open = cols_ - ((*guards_)[row] < cols_ ? 1 : 0);
                if (++row_cells_[row] == open)
                    full_rows_[row >> 6] |= std::uint64_t{1} << (row & 63);
            }
        } else if (!sparse_.insert(key)) {
            return false;
        }
        ++count_;
        return true;
    }

    // The first column of [lo, hi] of `row`, ascending, that is neither in the
    // set nor `skip`; kNoColumn if there is none.
    [[nodiscard]] std::size_t first_free(std::size_t row, std::size_t lo, std::size_t hi,
                                         std::size_t skip) const noexcept {
        const std::uint64_t base = static_cast<std::uint64_t>(row) * cols_;
        if (!dense_) {
            for (std::size_t c = lo; c <= hi; ++c)
                if (c != skip && !contains(base + c)) return c;
            return kNoColumn;
        }
        std::uint64_t p = base + lo;
        const std::uint64_t end = base + hi + 1;
        while (p < end) {
            const std::size_t off = p & 63;
            const std::uint64_t span = std::min<std::uint64_t>(64 - off, end - p);
            std::uint64_t free = ~words_[p >> 6] >> off;
            if (span < 64) free &= (std::uint64_t{1} << span) - 1;
            const std::uint64_t s = base + skip;
            if (s >= p && s < p + span) free &= ~(std::uint64_t{1} << (s - p));
            if (free != 0) return static_cast<std::size_t>(p - base) + std::countr_zero(free);
            p += span;
        }
        return kNoColumn;
    }

    // For a dense set: bit i set when column lo + i of `row` is neither in the
    // set nor `skip`, for the columns of [lo, hi] (at most 64 of them).
    [[nodiscard]] std::uint64_t free_window(std::size_t row, std::size_t lo, std::size_t hi,
                                            std::size_t skip) const noexcept {
        const std::uint64_t p = static_cast<std::uint64_t>(row) * cols_ + lo;
        const std::size_t w = static_cast<std::size_t>(p >> 6);
        const unsigned off = static_cast<unsigned>(p & 63);
        std::uint64_t taken = words_[w] >> off;
        if (off != 0 && w + 1 < words_.size()) taken |= words_[w + 1] << (64 - off);
        const std::size_t span = hi - lo + 1;
        std::uint64_t free = ~taken;
        if (span < 64) free &= (std::uint64_t{1} << span) - 1;
        if (skip >= lo && skip <= hi) free &= ~(std::uint64_t{1} << (skip - lo));
        return free;
    }

    // For a dense set: the distance from `col` to the nearest column of
    // [lo, hi] of `row` that is neither in the set nor `skip`, or kNoColumn; the
    // row is read 64 columns at a time outward from `col`.
    [[nodiscard]] std::size_t nearest_free(std::size_t row, std::size_t col, std::size_t lo,
                                           std::size_t hi, std::size_t skip) const noexcept {
        if (hi - lo < 64) {
            // The whole range in one word: the nearest free column on either
            // side from its bit positions.
            const std::uint64_t free = free_window(row, lo, hi, skip);
            if (free == 0) return kNoColumn;
            const std::size_t pos = col - lo;
            const std::uint64_t right = free >> pos;
            const std::uint64_t left =
                free & (pos == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << pos) - 1);
            std::size_t near = kNoColumn;
            if (right != 0) near = static_cast<std::size_t>(std::countr_zero(right));
            if (left != 0)
                near =
                    std::min(near, pos - (63 - static_cast<std::size_t>(std::countl_zero(left))));
            return near;
        }
        std::size_t dist = kNoColumn;
        for (std::size_t c = col; c <= hi; c += 64) {
            const std::uint64_t free = free_window(row, c, std::min(hi, c + 63), skip);
            if (free != 0) {
                dist = c - col + static_cast<std::size_t>(std::countr_zero(free));
                break;
            }
        }
        // Leftward, only columns nearer than the one found on the right.
        const std::size_t stop =
            dist == kNoColumn ? lo : std::max(lo, col >= dist ? col - dist + 1 : 0);
        for (std::size_t c = col + 1; c > stop;) {
            const std::size_t from = std::max(stop, c >= 64 ? c - 64 : 0);
            const std::uint64_t free = free_window(row, from, c - 1, skip);
            if (free != 0) {
                const std::size_t found =
                    from + 63 - static_cast<std::size_t>(std::countl_zero(free));
                return col - found;
            }
            c = from;
        }
        return dist;
    }

    // The same, descending from hi.
    [[nodiscard]] std::size_t last_free(std::size_t row, std::size_t lo, std::size_t hi,
                                        std::size_t skip) const noexcept {
        const std::uint64_t base = static_cast<std::uint64_t>(row) * cols_;
        if (!dense_) {
            for (std::size_t c = hi + 1; c-- > lo;)
                if (c != skip && !contains(base + c)) return c;
            return kNoColumn;
        }
        const std::uint64_t start = base + lo;
        std::uint64_t q = base + hi + 1;
        while (q > start) {
            const std::uint64_t from = std::max<std::uint64_t>((q - 1) & ~std::uint64_t{63}, start);
            const std::uint64_t span = q - from;
            std::uint64_t free = ~words_[from >> 6] >> (from & 63);
            if (span < 64) free &= (std::uint64_t{1} << span) - 1;
            const std::uint64_t s = base + skip;
            if (s >= from && s < q) free &= ~(std::uint64_t{1} << (s - from));
            if (free != 0)
                return static_cast<std::size_t>(from - base) + 63 - std::countl_zero(free);
            q = from;
        }
        return kNoColumn;
    }

    // Whether rows are tracked (see track_rows).
    [[nodiscard]] bool tracks_rows() const noexcept { return guards_ != nullptr; }

    // With tracked rows: the nearest row at or above `row` (descending
    // indices) that still has a free column, or kNoColumn.
    [[nodiscard]] std::size_t open_row_up(std::size_t row) const noexcept {
        std::size_t w = row >> 6;
        std::uint64_t open = ~full_rows_[w] & ((std::uint64_t{2} << (row & 63)) - 1);
        while (open == 0) {
            if (w == 0) return kNoColumn;
            open = ~full_rows_[--w];
        }
        return (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(open));
    }

    // With tracked rows: the nearest row at or below `row` (ascending
    // indices, below `rows`) that still has a free column, or kNoColumn.
    [[nodiscard]] std::size_t open_row_down(std::size_t row, std::size_t rows) const noexcept {
        std::size_t w = row >> 6;
        std::uint64_t open = ~full_rows_[w] & (~std::uint64_t{0} << (row & 63));
        while (open == 0) {
            if (++w == full_rows_.size()) return kNoColumn;
            open = ~full_rows_[w];
        }
        const std::size_t found = (w << 6) + static_cast<std::size_t>(std::countr_zero(open));
        return found < rows ? found : kNoColumn;
    }

    template <class F>
    void for_each(F&& f) const {
        if (dense_) {
            for (std::size_t w = 0; w < words_.size(); ++w)
                for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                    f((static_cast<std::uint64_t>(w) << 6) + std::countr_zero(bits));
        } else {
            sparse_.for_each(f);
        }
    }

private:
    std::size_t cols_;
    bool dense_;
    std::size_t count_ = 0;
    std::vector<std::uint64_t> words_;  // the bitmap of a dense set
    KeySet<BitsHash> sparse_;
    // Row tracking (dense sets, after track_rows): cells in the set per row,
    // and a bit per row that has none free.
    const std::vector<Guard>* guards_ = nullptr;
    std::vector<std::uint32_t> row_cells_;
    std::vector<std::uint64_t> full_rows_;
};

}  // namespace nanpunch
