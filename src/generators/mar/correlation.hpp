#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "utils/matrix.hpp"

namespace nanpunch {

// (target column, driver column)
using Pair = std::pair<std::size_t, std::size_t>;

// For each target, the candidate whose Pearson coefficient with it has the
// strictly largest absolute value, visiting the candidates in their order (the
// first one wins ties; column 0 when none is non-zero and not NaN). A constant
// column, or one holding a NaN, has NaN coefficients. The coefficients are
// computed in blocks of candidates and only each target's running best is
// kept, so memory stays at one centred copy of the matrix whatever the number
// of columns; up to `streamed_pairs` (target, candidate) pairs the sums all
// run in one pass over the rows without that copy. Throws InternalFailure
// "Failed to calculate pearson_correlation: EmptyInput" for a matrix without
// rows or columns.
inline constexpr std::size_t kStreamedPairs = 4096;
std::vector<Pair> choose_pairs(const Matrix& matrix, const std::vector<std::size_t>& targets,
                               const std::vector<std::size_t>& candidates,
                               std::size_t streamed_pairs = kStreamedPairs);

// The whole table of coefficients, entry [i * candidates.size() + j] =
// corr(targets[i], candidates[j]), and the pairs read from it: the obvious
// form of choose_pairs, kept for tests.
std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates);
std::vector<Pair> pairs_from_table(const std::vector<std::size_t>& targets,
                                   const std::vector<std::size_t>& candidates,
                                   const std::vector<double>& correlation);

}  // namespace nanpunch
