/*
 * Picks how many adjacent columns to process together and transposes such a block into a
 * column-major buffer.
 */
#include "column_blocks.hpp"

#include <algorithm>
#include <bit>

#include "utils/checkpoint.hpp"
#include "utils/pool.hpp"

namespace nanpunch {

std::size_t column_block_width(std::size_t rows, std::size_t cols) {
    std::size_t width =
        std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(rows, 1), 1, 8);
    // With 200000 rows, 100 columns and 8 threads, width 5 gives 20 blocks, under 32, so it halves
    // to 2, giving 50.
    const std::size_t blocks_wanted = 4 * pool::thread_count();
    while (width > 1 && (cols + width - 1) / width < blocks_wanted) width /= 2;
    return width;
}

// Nothing is bounds-checked: out needs room for rows * width values.
void gather_columns(const Matrix& matrix, std::size_t c0, std::size_t width, std::uint64_t* out) {
    const std::size_t rows = matrix.rows();
    const double* row = matrix.data() + c0;
    for (std::size_t r = 0; r < rows; ++r, row += matrix.cols()) {
        if ((r & 1023) == 0) checkpoint();
        for (std::size_t j = 0; j < width; ++j)
            out[j * rows + r] = std::bit_cast<std::uint64_t>(row[j]);
    }
}

}  // namespace nanpunch
