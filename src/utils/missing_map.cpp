#include "missing_map.hpp"

#include <algorithm>

#include "nan_bits.hpp"
#include "pool.hpp"

namespace nanpunch {

MissingMap MissingMap::of(const Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t words = (rows + 63) / 64;
    std::vector<std::vector<std::uint64_t>> bits(cols, std::vector<std::uint64_t>(words, 0));
    // Each chunk covers whole words of rows (about 2^18 cells), so the
    // chunks write disjoint words.
    const std::size_t grain =
        std::max<std::size_t>(1, (std::size_t{1} << 12) / std::max<std::size_t>(cols, 1));
    pool::for_chunks(words, grain, [&](std::size_t begin, std::size_t end) {
        // 64 rows at a time, one column after another: the rows stay in
        // cache while each column's word gathers.
        for (std::size_t w = begin; w < end; ++w) {
            const std::size_t n = std::min<std::size_t>(rows - w * 64, 64);
            const double* block = matrix.data() + w * 64 * cols;
            for (std::size_t c = 0; c < cols; ++c) bits[c][w] = nan_bits(block + c, cols, n);
        }
    });
    return {true, std::move(bits)};
}

}  // namespace nanpunch
