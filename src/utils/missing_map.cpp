#include "missing_map.hpp"

#include <algorithm>

#include "nan_bits.hpp"
#include "pool.hpp"

namespace nanpunch {

MissingMap MissingMap::empty(std::size_t rows, std::size_t cols) {
    return {true, std::vector<std::vector<std::uint64_t>>(
                      cols, std::vector<std::uint64_t>((rows + 63) / 64, 0))};
}

void MissingMap::note_words(const Matrix& matrix, std::size_t w0, std::size_t w1) noexcept {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // 64 rows at a time, one column after another: the rows stay in cache
    // while each column's word gathers.
    for (std::size_t w = w0; w < w1; ++w) {
        const std::size_t n = std::min<std::size_t>(rows - w * 64, 64);
        const double* block = matrix.data() + w * 64 * cols;
        for (std::size_t c = 0; c < cols; ++c) columns[c][w] = nan_bits(block + c, cols, n);
    }
}

MissingMap MissingMap::of(const Matrix& matrix) {
    const std::size_t cols = matrix.cols();
    MissingMap map = empty(matrix.rows(), cols);
    // Each chunk covers whole words of rows (about 2^18 cells), so the
    // chunks write disjoint words.
    const std::size_t grain =
        std::max<std::size_t>(1, (std::size_t{1} << 12) / std::max<std::size_t>(cols, 1));
    const std::size_t words = (matrix.rows() + 63) / 64;
    pool::for_chunks(words, grain, [&](std::size_t begin, std::size_t end) {
        map.note_words(matrix, begin, end);
    });
    return map;
}

}  // namespace nanpunch
