// Which driver each MAR target gets: the candidate column whose Pearson
// coefficient with it is strongest.
#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "block_covariances.hpp"
#include "generators/common/errors.hpp"
#include "utils/checkpoint.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// Adds to sums[j], for each of `count` columns v_j stored kBlock apart from
// `values`, the products t[q] * v_j[q] of its n values (kSquares: the
// squares v_j[q] * v_j[q], and t is not read). Every sum runs down its
// values in order; four columns go side by side, so that their sums do not
// wait on one another.
template <std::size_t kBlock, bool kSquares>
void add_block_products(const double* t, const double* values, std::size_t count, std::size_t n,
                        double* sums) {
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const double* v0 = values + j * kBlock;
        const double* v1 = v0 + kBlock;
        const double* v2 = v1 + kBlock;
        const double* v3 = v2 + kBlock;
        const double* t0 = kSquares ? v0 : t;
        const double* t1 = kSquares ? v1 : t;
        const double* t2 = kSquares ? v2 : t;
        const double* t3 = kSquares ? v3 : t;
        double s0 = sums[j];
        double s1 = sums[j + 1];
        double s2 = sums[j + 2];
        double s3 = sums[j + 3];
        for (std::size_t q = 0; q < n; ++q) {
            s0 += t0[q] * v0[q];
            s1 += t1[q] * v1[q];
            s2 += t2[q] * v2[q];
            s3 += t3[q] * v3[q];
        }
        sums[j] = s0;
        sums[j + 1] = s1;
        sums[j + 2] = s2;
        sums[j + 3] = s3;
    }
    for (; j < count; ++j) {
        const double* v = values + j * kBlock;
        const double* tj = kSquares ? v : t;
        double s = sums[j];
        for (std::size_t q = 0; q < n; ++q) s += tj[q] * v[q];
        sums[j] = s;
    }
}

// Targets per task.
constexpr std::size_t kTileTargets = 32;

// Column c minus its mean, and its sum of squares (the variance x rows),
// both summed in row order.
std::vector<double> centre(const Matrix& matrix, std::size_t c, double& squares) {
    const std::size_t rows = matrix.rows();
    double sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) sum += matrix(r, c);
    const double mean = sum / static_cast<double>(rows);
    std::vector<double> out(rows);
    squares = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = matrix(r, c) - mean;
        squares += out[r] * out[r];
    }
    return out;
}

// A column is flat when every coefficient with it is NaN: it holds a NaN
// (so do its squares), or every centred value is exactly zero (then the
// covariance is 0 or NaN, and so is the divisor's product).
bool is_flat(double squares, bool zero) noexcept {
    return zero || std::isnan(squares);
}

// The driver of a target that is not flat, from its sum of squares, its
// covariances with the candidates and theirs: the first strictly strongest.
std::size_t driver_of(const std::vector<std::size_t>& candidates, double t_squares,
                      const double* cov, const double* c_squares) {
    std::size_t driver = 0;
    double best = 0.0;
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        const double strength = std::fabs(cov[j] / std::sqrt(t_squares * c_squares[j]));
        if (strength > best) {
            best = strength;
            driver = candidates[j];
        }
    }
    return driver;
}

// Column means, each summed in row order, reading the table row by row
// (columns split over the pool).
std::vector<double> column_means(const Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // Every task reads all of every row it sums, so a table of few columns is
    // split into one stretch of columns per thread.
    std::vector<double> mean(cols, 0.0);
    const std::size_t threads = pool::thread_count();
    const std::size_t col_grain = cols <= kLanes * threads
                                      ? (cols + threads - 1) / threads
                                      : std::max<std::size_t>(kLanes, cols / (4 * threads) + 1);
    pool::for_chunks(cols, col_grain, [&](std::size_t c0, std::size_t c1) {
        // Summed in the task's own vector: neighbouring tasks' sums share
        // cache lines, and writing them row after row would make the threads
        // take turns.
        std::vector<double> sum(c1 - c0, 0.0);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = c0; c < c1; ++c) sum[c - c0] += matrix(r, c);
        for (std::size_t c = c0; c < c1; ++c) mean[c] = sum[c - c0] / static_cast<double>(rows);
    });

    return mean;
}

// Few pairs: all sums in one pass over the rows.
std::vector<Pair> pairs_streamed(const Matrix& matrix, const std::vector<std::size_t>& targets,
                                 const std::vector<std::size_t>& candidates,
                                 const std::vector<double>& mean) {
    const std::size_t rows = matrix.rows();
    const std::size_t nt = targets.size();
    const std::size_t nc = candidates.size();
    const std::size_t threads = pool::thread_count();
    // Few pairs: all sums run in one pass over the rows, recomputing the
    // centred values on the way instead of storing them. The candidates
    // are split over the pool: each task reads every row, centres every
    // target and its own candidates, and sums their products and their
    // squares, and the squares of its share of the targets.
    const std::size_t groups = std::max<std::size_t>(1, std::min(nc, threads));
    std::vector<double> cov(nt * nc, 0.0);
    std::vector<double> c_squares(nc, 0.0);
    std::vector<double> t_squares(nt, 0.0);
    std::vector<char> t_zero(nt, 1);
    pool::parallel_for(groups, [&](std::size_t g) {
        const std::size_t j0 = nc * g / groups;
        const std::size_t m = nc * (g + 1) / groups - j0;
        // The targets' sums of squares are shared out among the tasks too.
        const std::size_t i0 = nt * g / groups;
        const std::size_t ti = nt * (g + 1) / groups - i0;
        // The task's sums live in its own vectors until the end, so that
        // no two threads write the same cache line row after row. Rows
        // go in blocks: the block's centred values are gathered column
        // by column, then every sum runs down the block in row order,
        // four candidates side by side.
        constexpr std::size_t kBlock = 256;
        std::vector<double> my_cov(nt * m, 0.0);
        std::vector<double> my_squares(m, 0.0);
        std::vector<double> my_t_squares(nt, 0.0);
        std::vector<char> my_t_zero(nt, 1);
        std::vector<double> cd(m * kBlock);
        std::vector<double> ct(nt * kBlock);
        const auto centre = [&](std::size_t c, std::size_t r0, std::size_t n, double* out) {
            const double mu = mean[c];
            for (std::size_t q = 0; q < n; ++q) out[q] = matrix(r0 + q, c) - mu;
        };
        for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
            if ((r0 & 0x3FFF) == 0) checkpoint();
            const std::size_t n = std::min(kBlock, rows - r0);
            for (std::size_t j = 0; j < m; ++j) centre(candidates[j0 + j], r0, n, &cd[j * kBlock]);
            add_block_products<kBlock, true>(nullptr, cd.data(), m, n, my_squares.data());
            for (std::size_t i = 0; i < nt; ++i) centre(targets[i], r0, n, &ct[i * kBlock]);
            add_block_products<kBlock, true>(nullptr, ct.data() + i0 * kBlock, ti, n,
                                             my_t_squares.data() + i0);
            for (std::size_t i = i0; i < i0 + ti; ++i) {
                const double* t = &ct[i * kBlock];
                bool nonzero = false;
                for (std::size_t q = 0; q < n; ++q) nonzero = nonzero | (t[q] != 0.0);
                if (nonzero) my_t_zero[i] = 0;
            }
            for (std::size_t i = 0; i < nt; ++i)
                add_block_products<kBlock, false>(&ct[i * kBlock], cd.data(), m, n,
                                                  my_cov.data() + i * m);
        }
        for (std::size_t i = 0; i < nt; ++i)
            for (std::size_t j = 0; j < m; ++j) cov[i * nc + j0 + j] = my_cov[i * m + j];
        for (std::size_t j = 0; j < m; ++j) c_squares[j0 + j] = my_squares[j];
        for (std::size_t i = i0; i < i0 + ti; ++i) {
            t_squares[i] = my_t_squares[i];
            t_zero[i] = my_t_zero[i];
        }
    });
    std::vector<Pair> out(nt);
    for (std::size_t i = 0; i < nt; ++i)
        // Without candidates every target keeps driver column 0.
        out[i] = {targets[i],
                  is_flat(t_squares[i], t_zero[i] != 0) || nc == 0
                      ? 0
                      : driver_of(candidates, t_squares[i], &cov[i * nc], c_squares.data())};
    return out;
}

// The centred targets and candidates of a table with many pairs, their sums
// of squares and which of them are flat.
struct CentredTable {
    std::size_t rows = 0;
    std::size_t blocks = 0;  // blocks of kLanes candidates
    std::unique_ptr<double[]> t_values;
    std::unique_ptr<double[]> c_values;
    std::vector<double> t_squares;
    std::vector<char> t_flat;
    std::vector<double> c_squares;
    std::vector<char> block_flat;
};

CentredTable centred_table(const Matrix& matrix, const std::vector<std::size_t>& targets,
                           const std::vector<std::size_t>& candidates,
                           const std::vector<double>& mean) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t nt = targets.size();
    const std::size_t nc = candidates.size();
    const std::size_t blocks = (nc + kLanes - 1) / kLanes;
    // Targets are stored column after column; block b holds candidates
    // b * kLanes + l at [(b * rows + r) * kLanes + l], and the lanes past the
    // last candidate stay zero and are never read back.
    // Written once below, so left uninitialised.
    auto t_values = std::make_unique_for_overwrite<double[]>(nt * rows);
    auto c_values = std::make_unique_for_overwrite<double[]>(blocks * rows * kLanes);
    std::vector<double*> place(cols);
    std::vector<std::size_t> stride(cols);
    for (std::size_t i = 0; i < nt; ++i) {
        place[targets[i]] = &t_values[i * rows];
        stride[targets[i]] = 1;
    }
    for (std::size_t j = 0; j < nc; ++j) {
        place[candidates[j]] = &c_values[(j / kLanes) * rows * kLanes + j % kLanes];
        stride[candidates[j]] = kLanes;
    }
    pool::for_chunks(rows, 4096, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::size_t c = 0; c < cols; ++c) place[c][r * stride[c]] = matrix(r, c) - mean[c];
            if (nc % kLanes != 0)
                for (std::size_t l = nc % kLanes; l < kLanes; ++l)
                    c_values[((blocks - 1) * rows + r) * kLanes + l] = 0.0;
        }
    });

    // Sums of squares in row order (the variance x rows).
    std::vector<double> t_squares(nt, 0.0);
    std::vector<char> t_flat(nt);
    pool::parallel_for(nt, [&](std::size_t i) {
        const double* t = &t_values[i * rows];
        double squares = 0.0;
        bool zero = true;
        for (std::size_t r = 0; r < rows; ++r) {
            squares += t[r] * t[r];
            zero = zero && t[r] == 0.0;
        }
        t_squares[i] = squares;
        t_flat[i] = is_flat(squares, zero) ? 1 : 0;
    });
    std::vector<double> c_squares(blocks * kLanes, 0.0);
    std::vector<char> block_flat(blocks);
    pool::parallel_for(blocks, [&](std::size_t b) {
        const double* d = &c_values[b * rows * kLanes];
        double squares[kLanes] = {};
        bool zero[kLanes];
        std::fill(zero, zero + kLanes, true);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t l = 0; l < kLanes; ++l) {
                squares[l] += d[r * kLanes + l] * d[r * kLanes + l];
                zero[l] = zero[l] && d[r * kLanes + l] == 0.0;
            }
        bool all_flat = true;
        for (std::size_t l = 0; l < kLanes && b * kLanes + l < nc; ++l) {
            c_squares[b * kLanes + l] = squares[l];
            all_flat = all_flat && is_flat(squares[l], zero[l]);
        }
        block_flat[b] = all_flat ? 1 : 0;
    });
    CentredTable table;
    table.rows = rows;
    table.blocks = blocks;
    table.t_values.reset(t_values.release());
    table.c_values.reset(c_values.release());
    table.t_squares = std::move(t_squares);
    table.t_flat = std::move(t_flat);
    table.c_squares = std::move(c_squares);
    table.block_flat = std::move(block_flat);
    return table;
}

// Many pairs: covariances of a few targets with a block of candidates at a
// time, on the centred copy.
std::vector<Pair> pairs_by_blocks(const CentredTable& table,
                                  const std::vector<std::size_t>& targets,
                                  const std::vector<std::size_t>& candidates) {
    const std::size_t rows = table.rows;
    const std::size_t blocks = table.blocks;
    const std::size_t nt = targets.size();
    const std::size_t nc = candidates.size();
    const double* t_values = table.t_values.get();
    const double* c_values = table.c_values.get();
    const std::vector<double>& t_squares = table.t_squares;
    const std::vector<char>& t_flat = table.t_flat;
    const std::vector<double>& c_squares = table.c_squares;
    const std::vector<char>& block_flat = table.block_flat;
    // Flat targets keep driver column 0 and flat blocks can win nothing, so
    // neither is summed (a one-row table is all flat).
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < nt; ++i)
        if (t_flat[i] == 0) live.push_back(i);

    // Covariances of a few targets with a block of candidates at a time,
    // seen by each target's running best and dropped. Tiles of targets share
    // every block while it is in cache.
    std::vector<Pair> out(nt);
    for (std::size_t i = 0; i < nt; ++i) out[i] = {targets[i], 0};
    const std::size_t tiles = (live.size() + kTileTargets - 1) / kTileTargets;
    const std::vector<double> zeros(rows, 0.0);
    const BlockKernels& kernels = block_kernels();
    pool::parallel_for(tiles, [&](std::size_t tile) {
        const std::size_t t0 = tile * kTileTargets;
        const std::size_t t1 = std::min(live.size(), t0 + kTileTargets);
        std::vector<double> best(t1 - t0, 0.0);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (block_flat[b] != 0) continue;
            const double* d = &c_values[b * rows * kLanes];
            for (std::size_t s0 = t0; s0 < t1; s0 += kSubTargets) {
                const double* t[kSubTargets];
                for (std::size_t q = 0; q < kSubTargets; ++q)
                    t[q] = s0 + q < t1 ? &t_values[live[s0 + q] * rows] : zeros.data();
                double cov[kSubTargets][kLanes];
                kernels.covariances(t, d, rows, cov);
                double squares[kSubTargets];
                for (std::size_t q = 0; q < kSubTargets; ++q)
                    squares[q] = s0 + q < t1 ? t_squares[live[s0 + q]] : 0.0;
                double strength[kSubTargets][kLanes];
                kernels.strengths(cov, squares, &c_squares[b * kLanes], strength);
                for (std::size_t q = 0; q < kSubTargets && s0 + q < t1; ++q) {
                    const std::size_t i = live[s0 + q];
                    for (std::size_t l = 0; l < kLanes && b * kLanes + l < nc; ++l) {
                        if (strength[q][l] > best[s0 + q - t0]) {
                            best[s0 + q - t0] = strength[q][l];
                            out[i].second = candidates[b * kLanes + l];
                        }
                    }
                }
            }
        }
    });
    return out;
}

}  // namespace

std::vector<Pair> choose_pairs(const Matrix& matrix, const std::vector<std::size_t>& targets,
                               const std::vector<std::size_t>& candidates,
                               std::size_t streamed_pairs) {
    if (matrix.rows() == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");
    const std::vector<double> mean = column_means(matrix);
    if (targets.size() * candidates.size() <= streamed_pairs)
        return pairs_streamed(matrix, targets, candidates, mean);
    return pairs_by_blocks(centred_table(matrix, targets, candidates, mean), targets, candidates);
}

std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates) {
    const std::size_t rows = matrix.rows();
    if (rows == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");
    std::vector<double> table(targets.size() * candidates.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        double t_squares = 0.0;
        const auto t = centre(matrix, targets[i], t_squares);
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            double d_squares = 0.0;
            const auto d = centre(matrix, candidates[j], d_squares);
            double cov = 0.0;
            for (std::size_t r = 0; r < rows; ++r) cov += t[r] * d[r];
            table[i * candidates.size() + j] = cov / std::sqrt(t_squares * d_squares);
        }
    }
    return table;
}

std::vector<Pair> pairs_from_table(const std::vector<std::size_t>& targets,
                                   const std::vector<std::size_t>& candidates,
                                   const std::vector<double>& correlation) {
    std::vector<Pair> out;
    out.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        double best = 0.0;
        std::size_t driver = 0;
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            const double strength = std::fabs(correlation[i * candidates.size() + j]);
            if (strength > best) {
                best = strength;
                driver = candidates[j];
            }
        }
        out.emplace_back(targets[i], driver);
    }
    return out;
}

}  // namespace nanpunch
