#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/matrix.hpp"

namespace nanpunch {

// Columns a per-column step reads in one sweep over the rows of a row-major
// matrix: reading one column alone costs a cache line per row, so adjacent
// columns are gathered together while a block's buffer stays small and the
// blocks still spread over the pool's threads.
std::size_t column_block_width(std::size_t rows, std::size_t cols);

// Copies the bits of columns [c0, c0 + width) into `out`, column after
// column (rows values each).
void gather_columns(const Matrix& matrix, std::size_t c0, std::size_t width, std::uint64_t* out);

}  // namespace nanpunch
