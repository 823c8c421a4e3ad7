#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "successor_bits.hpp"

namespace nanpunch {

// For every cell of a table, how many rows down its column the nearest
// missing cell lies (0 for a missing cell), capped at kCap, stored row by
// row. Whether rows [r0, r0 + h) of columns [c0, c0 + w) hold a missing cell
// is then read from the w entries of row r0, which lie side by side: it does
// when one of them is below h. A capped entry only says that no missing cell
// lies within kCap rows, so a block taller than that whose entries are all
// capped stays undecided.
class MissingReach {
public:
    // The entries compare as signed 16-bit lanes, eight to a vector.
    static constexpr std::uint16_t kCap = 0x7fff;
    enum class Meets { no, yes, unknown };

    // From the missing rows of each column.
    explicit MissingReach(const std::vector<SuccessorBits>& missing);

    [[nodiscard]] Meets meets(std::size_t r0, std::size_t h, std::size_t c0,
                              std::size_t w) const noexcept {
        using Lanes = std::int16_t __attribute__((vector_size(16)));
        using Halves = std::uint64_t __attribute__((vector_size(16)));
        const Lanes index{0, 1, 2, 3, 4, 5, 6, 7};
        const Lanes below = Lanes{} + static_cast<std::int16_t>(std::min<std::size_t>(h, kCap));
        const std::uint16_t* row = cells_.get() + r0 * cols_ + c0;
        // The last vector reads past the block's columns (into the next row,
        // or the padding after the last); those lanes are masked out.
        for (std::size_t k = 0; k < w; k += 8) {
            Lanes v;
            std::memcpy(&v, row + k, sizeof v);
            const Lanes inside =
                index < (Lanes{} + static_cast<std::int16_t>(std::min<std::size_t>(w - k, 8)));
            const auto hit = reinterpret_cast<Halves>((v < below) & inside);
            if ((hit[0] | hit[1]) != 0) return Meets::yes;
        }
        return h > kCap ? Meets::unknown : Meets::no;
    }

    // The cells of rows [r0, r0 + h) x columns [c0, c0 + w) become missing
    // (h, w >= 1).
    void insert(std::size_t r0, std::size_t h, std::size_t c0, std::size_t w) noexcept {
        for (std::size_t r = r0; r < r0 + h; ++r) {
            std::uint16_t* row = cells_.get() + r * cols_ + c0;
            std::fill(row, row + w, 0);
        }
        // Rows above reach the block sooner, up to one whose entry is already
        // as near (every row above that one is too).
        for (std::size_t c = c0; c < c0 + w; ++c) {
            for (std::size_t d = 1; d <= std::min<std::size_t>(r0, kCap); ++d) {
                std::uint16_t& cell = cells_[(r0 - d) * cols_ + c];
                if (cell <= d) break;
                cell = static_cast<std::uint16_t>(d);
            }
        }
    }

    // Loads the entries of row r from column c on into the cache, ahead of
    // a meets() that will read them.
    void prefetch(std::size_t r, std::size_t c) const noexcept {
        // Eight entries, the most one vector of meets() reads, may straddle
        // two cache lines.
        const std::uint16_t* p = cells_.get() + r * cols_ + c;
        __builtin_prefetch(p);
        __builtin_prefetch(p + 7);
    }

private:
    struct Free {
        void operator()(std::uint16_t* p) const noexcept;
    };

    std::size_t cols_;
    // Each check reads a row at random: the table lies in huge pages where
    // the system gives them, so that its reads seldom miss the address
    // translation cache as well.
    std::unique_ptr<std::uint16_t[], Free> cells_;
};

}  // namespace nanpunch
