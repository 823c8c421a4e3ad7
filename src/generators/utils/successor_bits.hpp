#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nanpunch {

// A set of positions [0, n) as one bit per position, with summary levels
// above it: one bit per word of the level below, set when that word is not
// zero, up to a level of a single word. The next or previous member of any
// position is found by reading at most two words per level, in a few words
// that stay in cache however many members have left.
class SuccessorBits {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    SuccessorBits() = default;

    // Every position of [0, n) a member.
    static SuccessorBits full(std::size_t n) {
        std::vector<std::uint64_t> bits((n + 63) / 64, ~std::uint64_t{0});
        if (n % 64 != 0) bits.back() = (std::uint64_t{1} << (n % 64)) - 1;
        return SuccessorBits(std::move(bits), n);
    }

    // The members given as one bit per position of [0, n) (bits past n clear).
    SuccessorBits(std::vector<std::uint64_t> bits, std::size_t n) : n_(n) {
        levels_[0] = std::move(bits);
        depth_ = 1;
        while (levels_[depth_ - 1].size() > 1) {
            const std::vector<std::uint64_t>& below = levels_[depth_ - 1];
            std::vector<std::uint64_t> above((below.size() + 63) / 64, 0);
            for (std::size_t w = 0; w < below.size(); ++w)
                if (below[w] != 0) above[w >> 6] |= std::uint64_t{1} << (w & 63);
            levels_[depth_++] = std::move(above);
        }
    }

    [[nodiscard]] std::size_t size() const noexcept { return n_; }

    // The first member at or after `p`, or size() when there is none.
    [[nodiscard]] std::size_t next(std::size_t p) const noexcept {
        if (p >= n_) return n_;
        std::size_t level = 0;
        // Up while the rest of a word holds no member...
        for (;;) {
            if (level == depth_) return n_;
            const std::vector<std::uint64_t>& words = levels_[level];
            const std::size_t w = p >> 6;
            if (w >= words.size()) return n_;
            const std::uint64_t bits = words[w] & (~std::uint64_t{0} << (p & 63));
            if (bits != 0) {
                p = (w << 6) | static_cast<std::size_t>(std::countr_zero(bits));
                break;
            }
            p = w + 1;
            ++level;
        }
        // ...then down to the first bit of each word below.
        while (level > 0) {
            --level;
            p = (p << 6) | static_cast<std::size_t>(std::countr_zero(levels_[level][p]));
        }
        return p;
    }

    // The last member at or before `p` (p < size()), or kNone.
    [[nodiscard]] std::size_t prev(std::size_t p) const noexcept {
        std::size_t level = 0;
        for (;;) {
            if (level == depth_) return kNone;
            const std::vector<std::uint64_t>& words = levels_[level];
            const std::size_t w = p >> 6;
            const std::uint64_t bits = words[w] & (~std::uint64_t{0} >> (63 - (p & 63)));
            if (bits != 0) {
                p = (w << 6) | static_cast<std::size_t>(63 - std::countl_zero(bits));
                break;
            }
            if (w == 0) return kNone;
            p = w - 1;
            ++level;
        }
        while (level > 0) {
            --level;
            p = (p << 6) | static_cast<std::size_t>(63 - std::countl_zero(levels_[level][p]));
        }
        return p;
    }

    // Whether a member lies in [lo, hi).
    [[nodiscard]] bool any(std::size_t lo, std::size_t hi) const noexcept { return next(lo) < hi; }

    // Position p leaves the set.
    void erase(std::size_t p) noexcept {
        for (std::size_t level = 0; level < depth_; ++level) {
            std::uint64_t& word = levels_[level][p >> 6];
            word &= ~(std::uint64_t{1} << (p & 63));
            if (word != 0) return;
            p >>= 6;
        }
    }

    // Positions [lo, hi) join the set (lo < hi).
    void insert(std::size_t lo, std::size_t hi) noexcept {
        for (std::size_t level = 0; level < depth_; ++level) {
            set_bits(levels_[level].data(), lo, hi);
            hi = ((hi - 1) >> 6) + 1;
            lo >>= 6;
        }
    }

    [[nodiscard]] std::size_t count() const noexcept {
        std::size_t n = 0;
        for (const std::uint64_t w : levels_[0]) n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }

    // One bit per position; stays in place while members come and go.
    [[nodiscard]] const std::uint64_t* bits() const noexcept { return levels_[0].data(); }
    [[nodiscard]] std::size_t words() const noexcept { return levels_[0].size(); }

private:
    // Sets bits [lo, hi) of a bit array.
    static void set_bits(std::uint64_t* words, std::size_t lo, std::size_t hi) noexcept {
        while (lo < hi) {
            const std::size_t off = lo & 63;
            const std::size_t span = std::min<std::size_t>(64 - off, hi - lo);
            const std::uint64_t ones =
                span == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << span) - 1;
            words[lo >> 6] |= ones << off;
            lo += span;
        }
    }

    std::size_t n_ = 0;
    // 64^11 words exceed any memory, so eleven levels hold every set.
    static constexpr std::size_t kMostLevels = 11;
    std::array<std::vector<std::uint64_t>, kMostLevels> levels_;
    std::size_t depth_ = 0;
};

}  // namespace nanpunch
