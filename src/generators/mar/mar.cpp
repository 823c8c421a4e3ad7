#include "mar.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "block_covariances.hpp"
#include "generators/common/errors.hpp"
#include "generators/utils/gauss.hpp"
#include "mar_items.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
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

// From this many rows on, items with fixed keys are resolved together.
constexpr std::size_t kTogetherRows = std::size_t{1} << 17;

// Below this many scanned cells a literal pass runs on the calling thread.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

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

// Rows are read in chunks of this many on the pool, row by row, so that a
// pass over several columns reads the matrix once and in order.
constexpr std::size_t kRowGrain = std::size_t{1} << 16;

// The non-NaN cells of each listed column.
std::vector<std::size_t> count_cells(const Matrix& matrix,
                                     const std::vector<std::size_t>& columns) {
    const std::size_t rows = matrix.rows();
    const std::size_t n = columns.size();
    const std::size_t chunks = (rows + kRowGrain - 1) / kRowGrain;
    std::vector<std::size_t> partial(chunks * n, 0);
    pool::for_chunks(rows, kRowGrain, [&](std::size_t r0, std::size_t r1) {
        // Counted in the chunk's own vector: the chunks' records are
        // neighbours, and threads writing them row after row would share
        // their cache lines.
        std::vector<std::size_t> counts(n, 0);
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t i = 0; i < n; ++i)
                counts[i] += std::isnan(matrix(r, columns[i])) ? 0 : 1;
        std::copy(counts.begin(), counts.end(),
                  partial.begin() + static_cast<std::ptrdiff_t>((r0 / kRowGrain) * n));
    });
    std::vector<std::size_t> out(n, 0);
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t i = 0; i < n; ++i) out[i] += partial[c * n + i];
    return out;
}

// Blanks cell (r, columns[i]) for every r in rows[i]. The rows of eight
// columns at a time are marked in a byte per row, then the matrix is
// written in row order.
void blank(Matrix& matrix, const std::vector<std::size_t>& columns,
           const std::vector<std::vector<std::uint32_t>>& rows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint8_t> mask(matrix.rows());
    for (std::size_t g = 0; g < columns.size(); g += 8) {
        const std::size_t end = std::min(columns.size(), g + 8);
        std::fill(mask.begin(), mask.end(), std::uint8_t{0});
        for (std::size_t i = g; i < end; ++i)
            for (const std::uint32_t r : rows[i])
                mask[r] |= static_cast<std::uint8_t>(1u << (i - g));
        pool::for_chunks(matrix.rows(), kRowGrain, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t r = r0; r < r1; ++r)
                for (unsigned bits = mask[r]; bits != 0; bits &= bits - 1)
                    matrix(r, columns[g + static_cast<std::size_t>(std::countr_zero(bits))]) = nan;
        });
    }
}

// What both removal paths start from: the rate check, the target count, the
// column order, the pairs and (GM) the components of the target columns.
struct Prepared {
    std::size_t target = 0;
    std::vector<std::size_t> targets;
    std::vector<Pair> pairs;
    std::vector<Gauss> distribution;
};

Prepared prepare(MAR& mar, const Matrix& matrix, double missing_rate, const WarnSink& sink) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const double m = mar.max_missing_per_column;
    const double rate = check_rate(missing_rate, m, cols, sink);
    Prepared out;
    out.target = target_count(rows, cols, rate);
    // More target columns than columns only happens with a negative cap; then
    // every column is a target column.
    const std::size_t k = std::min(to_count(std::ceil(static_cast<double>(cols) * rate / m)), cols);

    std::vector<std::size_t> order(cols);
    for (std::size_t c = 0; c < cols; ++c) order[c] = c;
    if (cols >= 2) mar.rng.shuffle(order);
    out.targets.assign(order.begin(), order.begin() + static_cast<long>(k));
    const std::vector<std::size_t> candidates(order.begin() + static_cast<long>(k), order.end());

    out.pairs = choose_pairs(matrix, out.targets, candidates);
    if (mar.mode.is(Mode::Kind::GM))
        out.distribution = get_distribution(mar.mode.mean, mar.mode.variance, matrix, out.targets);
    return out;
}

// The literal loop: every pass draws its samples, then each item scans its
// target and driver columns.
void scan_passes(MAR& mar, Matrix& matrix, const Prepared& prepared, const WarnSink& sink) {
    const bool gm = mar.mode.is(Mode::Kind::GM);
    const Comparison compare = comparison_for(mar.mode);
    const std::size_t k = prepared.pairs.size();
    std::size_t removed = 0;
    while (removed < prepared.target) {
        checkpoint();
        const std::size_t n = std::min(prepared.target - removed, k);
        const std::vector<double> samples =
            gm ? get_samples(prepared.distribution, prepared.targets, mar.rng)
               : std::vector<double>(k, 0.0);
        std::vector<std::optional<Cell>> found(n);
        const auto item = [&](std::size_t i) {
            found[i] = select_mar_cell(matrix, prepared.pairs[i], samples[i], compare);
        };
        if (matrix.rows() * n < kInlineCells) {
            for (std::size_t i = 0; i < n; ++i) item(i);
        } else {
            pool::parallel_for(n, item);
        }
        std::vector<Cell> cells;
        for (const auto& cell : found)
            if (cell) cells.push_back(*cell);
        const std::size_t count = remove(matrix, cells);
        if (count == 0) {
            // The pairs of every later pass would be the same and find nothing.
            warn(sink, shortfall_message(removed, prepared.target));
            return;
        }
        removed += count;
    }
}

}  // namespace

std::vector<Pair> choose_pairs(const Matrix& matrix, const std::vector<std::size_t>& targets,
                               const std::vector<std::size_t>& candidates,
                               std::size_t streamed_pairs) {
    const std::size_t rows = matrix.rows();
    if (rows == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");

    const std::size_t cols = matrix.cols();
    const std::size_t nt = targets.size();
    const std::size_t nc = candidates.size();
    const std::size_t blocks = (nc + kLanes - 1) / kLanes;

    // Column sums in row order, read row by row (columns split over the pool).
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

    // The driver of target i from its sum of squares and its covariances.
    const auto driver_of = [&](double t_squares, bool t_flat, auto&& cov, auto&& c_squares) {
        std::size_t driver = 0;
        if (t_flat) return driver;
        double best = 0.0;
        for (std::size_t j = 0; j < nc; ++j) {
            const double strength = std::fabs(cov(j) / std::sqrt(t_squares * c_squares(j)));
            if (strength > best) {
                best = strength;
                driver = candidates[j];
            }
        }
        return driver;
    };
    // A column is flat when every coefficient with it is NaN: it holds a NaN
    // (so do its squares), or every centred value is exactly zero (then the
    // covariance is 0 or NaN, and so is the divisor's product).
    const auto flat = [](double squares, bool zero) { return zero || std::isnan(squares); };

    if (nt * nc <= streamed_pairs) {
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
                for (std::size_t j = 0; j < m; ++j)
                    centre(candidates[j0 + j], r0, n, &cd[j * kBlock]);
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
            out[i] = {targets[i], driver_of(
                                      t_squares[i], flat(t_squares[i], t_zero[i] != 0),
                                      [&](std::size_t j) { return cov[i * nc + j]; },
                                      [&](std::size_t j) { return c_squares[j]; })};
        return out;
    }

    // Targets are stored column after column; block b holds candidates
    // b * kLanes + l at [(b * rows + r) * kLanes + l], and the lanes past the
    // last candidate stay zero and are never read back.
    // Written once below, so left uninitialised.
    const auto t_values = std::make_unique_for_overwrite<double[]>(nt * rows);
    const auto c_values = std::make_unique_for_overwrite<double[]>(blocks * rows * kLanes);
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
        t_flat[i] = flat(squares, zero) ? 1 : 0;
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
            all_flat = all_flat && flat(squares[l], zero[l]);
        }
        block_flat[b] = all_flat ? 1 : 0;
    });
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

MAR MAR::new_(std::optional<double> mean, std::optional<double> variance,
              double max_missing_per_column, std::string_view mode,
              std::optional<std::uint64_t> random_seed, const WarnSink& sink) {
    const Mode parsed = Mode::new_(mode, mean, variance, std::nullopt, std::nullopt, sink);
    Rng rng = build_rng(random_seed);
    if (parsed.is(Mode::Kind::BLOCK) || parsed.is(Mode::Kind::BLOB))
        throw ValueError("Mode " + std::string(display_name(parsed.kind)) +
                         " not supported for MAR yet.");
    return MAR{parsed, max_missing_per_column, rng};
}

std::string MAR::repr() const {
    switch (mode.kind) {
        case Mode::Kind::MAX:
            return "MAR[MAX]";
        case Mode::Kind::MIN:
            return "MAR[MIN]";
        case Mode::Kind::GM:
            return "MAR[" + format_float(mode.mean) + "]";
        case Mode::Kind::BLOCK:
        case Mode::Kind::BLOB:
            break;
    }
    // MAR::new_ refuses the spatial modes.
    return "MAR[" + std::string(display_name(mode.kind)) + "]";
}

std::optional<Cell> select_mar_cell(const Matrix& matrix, Pair pair, double sample,
                                    Comparison compare) {
    if (std::isnan(sample)) throw InternalFailure("Sample is nan");
    const auto [t, d] = pair;
    const auto row = select_row(
        matrix.rows(), [&](std::size_t r) { return !std::isnan(matrix(r, t)); },
        [&](std::size_t r) { return matrix(r, d); }, compare, sample);
    if (!row) return std::nullopt;
    return Cell{*row, t};
}

void MAR::drop_by_scan(Matrix& matrix, double missing_rate, const WarnSink& sink) {
    const Prepared prepared = prepare(*this, matrix, missing_rate, sink);
    scan_passes(*this, matrix, prepared, sink);
}

void MAR::drop(Matrix& matrix, double missing_rate, const WarnSink& sink) {
    const Prepared prepared = prepare(*this, matrix, missing_rate, sink);
    if (prepared.target == 0) return;
    const std::size_t rows = matrix.rows();
    if (rows >= 0xFFFFFFFFu) {
        scan_passes(*this, matrix, prepared, sink);
        return;
    }
    const bool gm = mode.is(Mode::Kind::GM);
    const std::vector<Pair>& pairs = prepared.pairs;
    const std::size_t k = pairs.size();

    // Plan: a pass uses the first n items, and an item yields a cell exactly
    // when its target column still holds a non-NaN cell, so the draws and the
    // number of cells of every item follow from counts alone. Items stay in a
    // list of those with cells left (link[k] is its head, k its end).
    std::vector<std::size_t> left = count_cells(matrix, prepared.targets);
    std::vector<MarItem> items(k);
    std::vector<std::size_t> link(k + 1);
    std::size_t tail = k;
    for (std::size_t i = 0; i < k; ++i) {
        items[i].target = pairs[i].first;
        items[i].driver = pairs[i].second;
        if (left[i] > 0) {
            link[tail] = i;
            tail = i;
        }
    }
    link[tail] = k;
    std::vector<double> samples(gm ? k : 0);
    // Every pass draws one sample per item, in item order; the log and cosine
    // of those draws are computed ahead on the pool. The feed is gone (and the
    // random source where the draws leave it) before anything else draws.
    std::optional<SampleFeed> feed;
    if (gm && k > 0) {
        std::vector<Gauss> cycle(k);
        for (std::size_t i = 0; i < k; ++i) cycle[i] = prepared.distribution[prepared.targets[i]];
        feed.emplace(std::move(cycle), rng, k * ((prepared.target + k - 1) / k));
    }
    std::size_t removed = 0;
    bool shortfall = false;
    for (std::size_t pass = 0; removed < prepared.target; ++pass) {
        if (pass % 64 == 0) checkpoint();
        if (link[k] != k && prepared.target - removed >= k && (!gm || feed->batched())) {
            // Whole passes that use every listed item and end no item before
            // their last change nothing but counts, and are counted at once.
            // With draws, only while every listed item keeps its one sample
            // (always so with a zero variance): the feed's values are
            // compared in bulk, and the pass where one differs or is NaN is
            // given back to the pass-by-pass loop.
            std::size_t listed = 0;
            std::size_t least = std::numeric_limits<std::size_t>::max();
            bool settled = true;
            for (std::size_t i = link[k]; i < k; i = link[i]) {
                ++listed;
                least = std::min(least, left[i]);
                settled = settled && items[i].cells > 0 && items[i].samples.empty();
            }
            const std::size_t whole =
                std::min(least, (prepared.target - removed) / k) - 1;  // least >= 1
            std::size_t passes = gm ? 0 : whole;
            if (gm && settled && whole > 0) {
                std::vector<char> is_listed(k, 0);
                for (std::size_t i = link[k]; i < k; i = link[i]) is_listed[i] = 1;
                while (passes < whole) {
                    const std::span<const double> values = feed->next_span((whole - passes) * k);
                    const std::size_t in_span = values.size() / k;
                    std::size_t same = 0;
                    for (; same < in_span; ++same) {
                        const double* v = values.data() + same * k;
                        bool keeps = true;
                        for (std::size_t i = 0; i < k; ++i)
                            keeps = keeps && (is_listed[i] != 0 ? v[i] == items[i].sample
                                                                : !std::isnan(v[i]));
                        if (!keeps) break;
                    }
                    feed->give_back(values.size() - same * k);
                    passes += same;
                    if (same < in_span || in_span == 0) break;
                }
            }
            if (passes > 0) {
                for (std::size_t i = link[k]; i < k; i = link[i]) {
                    items[i].cells += passes;
                    left[i] -= passes;
                }
                removed += passes * listed;
                pass += passes - 1;
                continue;
            }
        }
        const std::size_t n = std::min(prepared.target - removed, k);
        if (gm) {
            for (std::size_t i = 0; i < k; ++i) samples[i] = feed->next();
            for (std::size_t i = 0; i < n; ++i)
                if (std::isnan(samples[i])) throw InternalFailure("Sample is nan");
        }
        std::size_t count = 0;
        std::size_t prev = k;
        for (std::size_t i = link[k]; i < n; i = link[i]) {
            ++count;
            MarItem& item = items[i];
            if (gm) {
                const double s = samples[i];
                if (item.cells == 0) {
                    item.sample = s;
                } else if (!item.samples.empty()) {
                    item.samples.push_back(s);
                } else if (s != item.sample) {
                    // Equal samples (a zero's sign aside) give equal distances;
                    // from the first that differs every pass keeps its own.
                    item.samples.assign(item.cells, item.sample);
                    item.samples.push_back(s);
                }
            }
            ++item.cells;
            if (--left[i] == 0)
                link[prev] = link[i];
            else
                prev = i;
        }
        if (count == 0) {
            shortfall = true;
            break;
        }
        removed += count;
    }
    feed.reset();

    // Resolve: a target whose driver is another target column sees that
    // column's cells turn NaN pass by pass, so it waits for that target's rows
    // in pass order. Such a driver is column 0 (no candidate correlates), and
    // column 0's own driver is never another target, so one wait suffices.
    constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> item_of(matrix.cols(), kNoItem);
    for (std::size_t i = 0; i < k; ++i) item_of[pairs[i].first] = i;
    std::vector<std::size_t> independent;
    std::vector<std::size_t> dependent;
    std::vector<char> ordered(k, 0);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t d = item_of[pairs[i].second];
        if (d == kNoItem || d == i || items[i].cells == 0) {
            independent.push_back(i);
        } else {
            dependent.push_back(i);
            ordered[d] = 1;
        }
    }
    std::vector<std::vector<std::uint32_t>> taken(k);
    static const std::vector<std::uint32_t> kNoTurning;
    // On long columns the items with fixed keys share passes over the rows,
    // which spread evenly over the pool however few the items are.
    std::vector<const MarItem*> together;
    std::vector<std::vector<std::uint32_t>*> together_out;
    std::vector<std::size_t> alone;
    for (const std::size_t i : independent) {
        if (items[i].cells == 0) continue;
        const bool fixed = !gm || items[i].samples.empty();
        if (fixed && ordered[i] == 0 && rows >= kTogetherRows) {
            together.push_back(&items[i]);
            together_out.push_back(&taken[i]);
        } else {
            alone.push_back(i);
        }
    }
    resolve_fixed_mar_items(matrix, mode.kind, together, together_out);
    // The rest in one parallel step. A target whose driver is a target
    // sorts its values before it waits for that target's rows. With few
    // targets left, each first sorts in a task of its own and walks in a
    // second, so that the threads share the sorting however unequal the
    // walks are (all sorted values are then held at once, hence only for
    // few). Tasks start in index order, sorts before walks and drivers'
    // walks before dependents', so a task only ever waits for one that has
    // started on another thread (or ran before, on this one) and that waits
    // for nothing later than itself.
    std::vector<std::size_t> order(alone);
    order.insert(order.end(), dependent.begin(), dependent.end());
    const std::size_t m = order.size();
    const bool two_steps = m > 1 && m <= pool::thread_count() + 2;
    enum : int { kPending, kDone, kFailed };
    // Targets outside this step (no cells, or resolved together above)
    // have their rows already.
    std::vector<std::atomic<int>> state(k);
    for (auto& st : state) st.store(kDone, std::memory_order_relaxed);
    for (const std::size_t i : order) state[i].store(kPending, std::memory_order_relaxed);
    std::vector<std::atomic<int>> sorted_state(m);
    for (auto& st : sorted_state) st.store(kPending, std::memory_order_relaxed);
    std::vector<std::optional<SortedItem>> sorted(m);
    struct WaitedFailed {};
    const auto wait_for = [](const std::atomic<int>& st) {
        for (;;) {
            const int now = st.load(std::memory_order_acquire);
            // The failure of the task waited for is the one reported: it
            // comes first.
            if (now == kFailed) throw WaitedFailed{};
            if (now == kDone) return;
            checkpoint();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    const auto settle = [](std::atomic<int>& st, auto&& work) {
        try {
            work();
        } catch (...) {
            st.store(kFailed, std::memory_order_release);
            throw;
        }
        st.store(kDone, std::memory_order_release);
    };
    pool::parallel_for(two_steps ? 2 * m : m, [&](std::size_t task) {
        const bool sorting = two_steps && task < m;
        const std::size_t j = two_steps && !sorting ? task - m : task;
        const std::size_t i = order[j];
        const bool waits = j >= alone.size();
        const std::size_t d = waits ? item_of[pairs[i].second] : kNoItem;
        if (sorting) {
            settle(sorted_state[j], [&] {
                if (SortedItem::walks(mode.kind, items[i], waits))
                    sorted[j].emplace(matrix, mode.kind, items[i], waits);
            });
            return;
        }
        settle(state[i], [&] {
            if (two_steps) {
                wait_for(sorted_state[j]);
                if (sorted[j]) {
                    if (waits) wait_for(state[d]);
                    taken[i] = sorted[j]->take(waits ? taken[d] : kNoTurning);
                    sorted[j].reset();
                    return;
                }
            }
            if (!waits) {
                taken[i] =
                    resolve_mar_item(matrix, mode.kind, items[i], kNoTurning, ordered[i] != 0);
                return;
            }
            SortedItem walk(matrix, mode.kind, items[i], true);
            wait_for(state[d]);
            taken[i] = walk.take(taken[d]);
        });
    });
    checkpoint();

    blank(matrix, prepared.targets, taken);
    if (shortfall) warn(sink, shortfall_message(removed, prepared.target));
}

}  // namespace nanpunch
