#include "mar.hpp"

#include <algorithm>
#include <cmath>

#include "generators/common/checkpoint.hpp"
#include "generators/common/errors.hpp"
#include "generators/utils/gauss.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// Below this many scanned cells a pass runs on the calling thread: waking the
// pool would cost more than the scan. The result is the same either way.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

}  // namespace

std::vector<double> pearson_correlation(const Matrix& matrix,
                                        const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& candidates) {
    const std::size_t rows = matrix.rows();
    if (rows == 0 || matrix.cols() == 0)
        throw InternalFailure("Failed to calculate pearson_correlation: EmptyInput");

    // Centre each column once; its sum of squares is its variance x rows.
    struct Centred {
        std::vector<double> values;
        double squares;
    };
    const auto centre = [&](std::size_t c) {
        double sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) sum += matrix(r, c);
        const double mean = sum / static_cast<double>(rows);
        Centred out{std::vector<double>(rows), 0.0};
        for (std::size_t r = 0; r < rows; ++r) {
            const double d = matrix(r, c) - mean;
            out.values[r] = d;
            out.squares += d * d;
        }
        return out;
    };
    const auto t_cols =
        pool::parallel_map(targets.size(), [&](std::size_t i) { return centre(targets[i]); });
    const auto d_cols =
        pool::parallel_map(candidates.size(), [&](std::size_t j) { return centre(candidates[j]); });

    std::vector<double> table(targets.size() * candidates.size());
    pool::parallel_for(targets.size(), [&](std::size_t i) {
        const Centred& t = t_cols[i];
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            const Centred& d = d_cols[j];
            double cov = 0.0;
            for (std::size_t r = 0; r < rows; ++r) cov += t.values[r] * d.values[r];
            table[i * candidates.size() + j] = cov / std::sqrt(t.squares * d.squares);
        }
    });
    return table;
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

std::vector<Pair> MAR::pairs(const std::vector<std::size_t>& targets,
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

PairIndexes build_pair_indexes(const Matrix& matrix, const std::vector<Pair>& pairs,
                               Mode::Kind kind) {
    const std::size_t rows = matrix.rows();
    if (!index_selection_enabled() || rows >= 0xFFFFFFFFu) return PairIndexes(pairs.size());
    return pool::parallel_map(pairs.size(), [&](std::size_t i) -> std::optional<ColumnIndex> {
        const auto [t, d] = pairs[i];
        std::vector<ColumnIndex::Entry> entries;
        for (std::size_t r = 0; r < rows; ++r) {
            if (std::isnan(matrix(r, t))) continue;
            const double v = matrix(r, d);
            // A NaN may carry either sign; the literal scan orders it exactly.
            if (std::isnan(v)) return std::nullopt;
            entries.push_back({v, static_cast<std::uint32_t>(r)});
        }
        return ColumnIndex(std::move(entries), kind, rows);
    });
}

std::vector<Cell> drop_cols(const Matrix& matrix, const std::vector<Pair>& pairs,
                            const std::vector<double>& samples, std::size_t n, Comparison compare,
                            PairIndexes& indexes) {
    std::vector<std::optional<Cell>> found(n);
    bool scans = false;
    for (std::size_t i = 0; i < n; ++i) scans = scans || !indexes[i] || !std::isfinite(samples[i]);
    const auto item = [&](std::size_t i) {
        const double s = samples[i];
        if (indexes[i] && std::isfinite(s)) {
            if (const auto row = indexes[i]->select(s)) found[i] = Cell{*row, pairs[i].first};
        } else {
            found[i] = select_mar_cell(matrix, pairs[i], s, compare);
        }
    };
    if (!scans || matrix.rows() * n < kInlineCells) {
        for (std::size_t i = 0; i < n; ++i) item(i);
    } else {
        pool::parallel_for(n, item);
    }
    std::vector<Cell> cells;
    cells.reserve(n);
    for (const auto& cell : found)
        if (cell) cells.push_back(*cell);
    return cells;
}

PairLookup::PairLookup(const std::vector<Pair>& pairs, const PairIndexes& indexes, std::size_t cols)
    : pair_of_target(cols, pairs.size()), pairs_of_driver(cols) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        pair_of_target[pairs[i].first] = i;
        if (indexes[i]) pairs_of_driver[pairs[i].second].push_back(i);
    }
}

void forget_removed(PairIndexes& indexes, const PairLookup& lookup,
                    const std::vector<Cell>& cells) {
    for (const Cell& cell : cells) {
        auto& index = indexes[lookup.pair_of_target[cell.col]];
        if (index) index->remove_row(cell.row);
    }
    for (const Cell& cell : cells)
        for (const std::size_t j : lookup.pairs_of_driver[cell.col]) indexes[j]->set_nan(cell.row);
}

void MAR::drop(Matrix& matrix, double missing_rate, const WarnSink& sink) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const double m = max_missing_per_column;
    const double rate = check_rate(missing_rate, m, cols, sink);
    const std::size_t target = target_count(rows, cols, rate);
    // More target columns than columns only happens with a negative cap; then
    // every column is a target column.
    const std::size_t k = std::min(to_count(std::ceil(static_cast<double>(cols) * rate / m)), cols);

    std::vector<std::size_t> order(cols);
    for (std::size_t c = 0; c < cols; ++c) order[c] = c;
    if (cols >= 2) rng.shuffle(order);
    const std::vector<std::size_t> targets(order.begin(), order.begin() + static_cast<long>(k));
    const std::vector<std::size_t> candidates(order.begin() + static_cast<long>(k), order.end());

    const auto correlation = pearson_correlation(matrix, targets, candidates);
    const std::vector<Pair> pair_list = pairs(targets, candidates, correlation);

    const bool gm = mode.is(Mode::Kind::GM);
    const Comparison compare = comparison_for(mode);
    std::vector<Gauss> distribution;
    if (gm) distribution = get_distribution(mode.mean, mode.variance, matrix, targets);

    if (target == 0) return;
    PairIndexes indexes = build_pair_indexes(matrix, pair_list, mode.kind);
    const PairLookup lookup(pair_list, indexes, cols);
    std::size_t removed = 0;
    while (removed < target) {
        checkpoint();
        const std::size_t n = std::min(target - removed, k);
        const std::vector<double> samples =
            gm ? get_samples(distribution, targets, rng) : std::vector<double>(k, 0.0);
        const std::vector<Cell> cells = drop_cols(matrix, pair_list, samples, n, compare, indexes);
        const std::size_t count = remove(matrix, cells);
        forget_removed(indexes, lookup, cells);
        if (count == 0) {
            // The pairs of every later pass would be the same and find nothing.
            warn(sink, shortfall_message(removed, target));
            return;
        }
        removed += count;
    }
}

}  // namespace nanpunch
