#pragma once

// Each column's missing rows as bits: what a reader that sees every cell
// anyway knows of its table before a call, and what a generator that keeps
// such bits knows after it. Handing them over saves a sweep of the whole
// matrix on either side.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"

namespace nanpunch {

struct MissingMap {
    // The map of `matrix`, read in one row-major sweep on the pool.
    static MissingMap of(const Matrix& matrix);

    // A map of a rows x cols matrix with no cell missing yet.
    static MissingMap empty(std::size_t rows, std::size_t cols);

    // Notes which cells of rows [64 * w0, 64 * w1) of the matrix are missing,
    // words w0 to w1 of each column; the map must be shaped for the matrix.
    void note_words(const Matrix& matrix, std::size_t w0, std::size_t w1) noexcept;

    // Whether `columns` describes the matrix. A generator's drop() takes the
    // map as the matrix's before its work and leaves it known afterwards
    // only where it kept the bits up to date itself.
    bool known = false;
    // Bit r of columns[c] (64 rows a word): cell (r, c) is NaN.
    std::vector<std::vector<std::uint64_t>> columns;

    // Whether the map is known and shaped for a rows x cols matrix.
    [[nodiscard]] bool describes(std::size_t rows, std::size_t cols) const noexcept {
        if (!known || columns.size() != cols) return false;
        for (const auto& words : columns)
            if (words.size() != (rows + 63) / 64) return false;
        return true;
    }
};

}  // namespace nanpunch
