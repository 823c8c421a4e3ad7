#include "mar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "generators/common/checkpoint.hpp"
#include "generators/common/errors.hpp"
#include "generators/utils/gauss.hpp"
#include "mar_items.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// Candidates are centred into blocks of this many columns, interleaved by
// row, so that one pass over a target column accumulates the coefficients of
// a whole block at once (each in its own lane, in row order as a lone sum).
constexpr std::size_t kLanes = 8;

// Below this many scanned cells a literal pass runs on the calling thread.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

// Centres column c of the matrix into out[r * stride] and returns its sum of
// squares (its variance x rows). `flat` tells whether every coefficient with
// this column is NaN: it holds a NaN (so does its sum of squares), or every
// centred value is exactly zero (then the covariance is 0 or NaN and so is the
// divisor's product).
double centre(const Matrix& matrix, std::size_t c, double* out, std::size_t stride, bool& flat) {
    const std::size_t rows = matrix.rows();
    double sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) sum += matrix(r, c);
    const double mean = sum / static_cast<double>(rows);
    double squares = 0.0;
    bool zero = true;
    for (std::size_t r = 0; r < rows; ++r) {
        const double d = matrix(r, c) - mean;
        out[r * stride] = d;
        squares += d * d;
        zero = zero && d == 0.0;
    }
    flat = zero || std::isnan(squares);
    return squares;
}

// A component without spread returns its centre whatever the draws (up to the
// sign of a zero centre, which no distance tells apart), so the logarithm and
// cosine are skipped; its words are still consumed as Gauss::sample does.
double draw_sample(const Gauss& g, Rng& rng) noexcept {
    if (g.std_dev != 0.0 || !std::isfinite(g.center)) return g.sample(rng);
    while (rng.uniform() < 1e-17) {
    }
    static_cast<void>(rng.uniform());
    return g.center;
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
                               const std::vector<std::size_t>& candidates) {
    const std::size_t rows = matrix.rows();
    if (rows == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");

    const std::size_t nt = targets.size();
    const std::size_t nc = candidates.size();
    const std::size_t blocks = (nc + kLanes - 1) / kLanes;
    std::vector<double> t_values(nt * rows);
    std::vector<double> t_squares(nt);
    std::vector<char> t_flat(nt);
    pool::parallel_for(nt, [&](std::size_t i) {
        bool flat = false;
        t_squares[i] = centre(matrix, targets[i], &t_values[i * rows], 1, flat);
        t_flat[i] = flat ? 1 : 0;
    });
    // Block b holds candidates b * kLanes + l at [(b * rows + r) * kLanes + l];
    // the lanes past the last candidate stay zero and are never read back.
    std::vector<double> c_values(blocks * rows * kLanes, 0.0);
    std::vector<double> c_squares(nc);
    pool::parallel_for(blocks, [&](std::size_t b) {
        for (std::size_t l = 0; l < kLanes && b * kLanes + l < nc; ++l) {
            bool flat = false;
            c_squares[b * kLanes + l] = centre(matrix, candidates[b * kLanes + l],
                                               &c_values[b * rows * kLanes + l], kLanes, flat);
        }
    });

    std::vector<Pair> out(nt);
    pool::parallel_for(nt, [&](std::size_t i) {
        std::size_t driver = 0;
        if (t_flat[i] == 0) {
            const double* t = &t_values[i * rows];
            double best = 0.0;
            for (std::size_t b = 0; b < blocks; ++b) {
                const double* d = &c_values[b * rows * kLanes];
                double cov[kLanes] = {};
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t l = 0; l < kLanes; ++l) cov[l] += t[r] * d[r * kLanes + l];
                for (std::size_t l = 0; l < kLanes && b * kLanes + l < nc; ++l) {
                    const std::size_t j = b * kLanes + l;
                    const double strength = std::fabs(cov[l] / std::sqrt(t_squares[i] * c_squares[j]));
                    if (strength > best) {
                        best = strength;
                        driver = candidates[j];
                    }
                }
            }
        }
        out[i] = {targets[i], driver};
    });
    return out;
}

std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates) {
    const std::size_t rows = matrix.rows();
    if (rows == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");
    const auto centred = [&](std::size_t c, double& squares) {
        std::vector<double> values(rows);
        bool flat = false;
        squares = centre(matrix, c, values.data(), 1, flat);
        return values;
    };
    std::vector<double> table(targets.size() * candidates.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        double t_squares = 0.0;
        const auto t = centred(targets[i], t_squares);
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            double d_squares = 0.0;
            const auto d = centred(candidates[j], d_squares);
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
        default:
            return "MAR[" + format_float(mode.mean) + "]";
    }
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
    std::vector<std::size_t> left = pool::parallel_map(k, [&](std::size_t i) {
        std::size_t count = 0;
        for (std::size_t r = 0; r < rows; ++r) count += std::isnan(matrix(r, pairs[i].first)) ? 0 : 1;
        return count;
    });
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
    std::size_t removed = 0;
    bool shortfall = false;
    for (std::size_t pass = 0; removed < prepared.target; ++pass) {
        if (pass % 64 == 0) checkpoint();
        const std::size_t n = std::min(prepared.target - removed, k);
        if (gm) {
            for (std::size_t i = 0; i < k; ++i)
                samples[i] = draw_sample(prepared.distribution[prepared.targets[i]], rng);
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
    pool::parallel_for(independent.size(), [&](std::size_t j) {
        const std::size_t i = independent[j];
        if (items[i].cells > 0)
            taken[i] = resolve_mar_item(matrix, mode.kind, items[i], kNoTurning, ordered[i] != 0);
    });
    checkpoint();
    pool::parallel_for(dependent.size(), [&](std::size_t j) {
        const std::size_t i = dependent[j];
        taken[i] = resolve_mar_item(matrix, mode.kind, items[i], taken[item_of[pairs[i].second]],
                                    false);
    });
    checkpoint();

    const double nan = std::numeric_limits<double>::quiet_NaN();
    pool::parallel_for(k, [&](std::size_t i) {
        for (const std::uint32_t r : taken[i]) matrix(r, pairs[i].first) = nan;
    });
    if (shortfall) warn(sink, shortfall_message(removed, prepared.target));
}

}  // namespace nanpunch
