#include "mnar.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "generators/common/column_index.hpp"
#include "generators/common/errors.hpp"
#include "generators/utils/gauss.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// Below this many scanned cells a pass runs on the calling thread: waking the
// pool would cost more than the scan. The result is the same either way.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

// Cells that value-driven and block removal may still take: not NaN and not
// the row's guard cell.
std::vector<std::size_t> eligible_per_column(const Matrix& matrix,
                                             const std::vector<std::size_t>& guards) {
    std::vector<std::size_t> counts(matrix.cols(), 0);
    for (std::size_t r = 0; r < matrix.rows(); ++r)
        for (std::size_t c = 0; c < matrix.cols(); ++c)
            if (guards[r] != c && !std::isnan(matrix(r, c))) ++counts[c];
    return counts;
}

std::size_t sum(const std::vector<std::size_t>& counts) {
    std::size_t total = 0;
    for (const std::size_t n : counts) total += n;
    return total;
}

}  // namespace

MNAR MNAR::new_(std::string_view mode, std::optional<double> mean, std::optional<double> variance,
                std::optional<std::pair<double, double>> block_size,
                std::optional<std::size_t> n_blobs, double max_missing_per_column,
                std::optional<std::uint64_t> random_seed, const WarnSink& sink) {
    const Mode parsed = Mode::new_(mode, mean, variance, block_size, n_blobs, sink);
    return MNAR{parsed, max_missing_per_column, build_rng(random_seed)};
}

std::string MNAR::repr() const {
    switch (mode.kind) {
        case Mode::Kind::GM:
            return "MNAR[" + format_float(mode.mean) + "]";
        case Mode::Kind::MAX:
            return "MNAR[MAX]";
        case Mode::Kind::MIN:
            return "MNAR[MIN]";
        case Mode::Kind::BLOCK:
            return "MNAR[Blocks(" + format_float(mode.block_size.first) + ", " +
                   format_float(mode.block_size.second) + ")]";
        case Mode::Kind::BLOB:
            return "MNAR[Blobs(" + std::to_string(mode.n_blobs) + ")]";
    }
    return {};
}

std::optional<Cell> select_mnar_cell(const Matrix& matrix, const std::vector<std::size_t>& guards,
                                     std::size_t column, double sample, Comparison compare) {
    if (std::isnan(sample)) throw InternalFailure("Sample is nan");
    const auto row = select_row(
        matrix.rows(),
        [&](std::size_t r) { return guards[r] != column && !std::isnan(matrix(r, column)); },
        [&](std::size_t r) { return matrix(r, column); }, compare, sample);
    if (!row) return std::nullopt;
    return Cell{*row, column};
}

void MNAR::drop(Matrix& matrix, double missing_rate, const WarnSink& sink) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const double rate = check_rate(missing_rate, max_missing_per_column, cols, sink);
    const std::size_t target = target_count(rows, cols, rate);
    // The guard columns are drawn on every call, also when nothing is removed.
    const std::vector<std::size_t> guards = fix({rows, cols}, rng, mode);
    if (target == 0) return;
    switch (mode.kind) {
        case Mode::Kind::BLOCK:
            drop_blocks(matrix, guards, target, sink);
            break;
        case Mode::Kind::BLOB:
            drop_blobs(matrix, guards, target, sink);
            break;
        default:
            drop_values(matrix, guards, target, sink);
            break;
    }
}

void MNAR::drop_values(Matrix& matrix, const std::vector<std::size_t>& guards, std::size_t target,
                       const WarnSink& sink) {
    const std::size_t cols = matrix.cols();
    const bool gm = mode.is(Mode::Kind::GM);
    const Comparison compare = comparison_for(mode);
    // The components come from the matrix before this call removes anything;
    // they draw nothing, so building them after the guard columns is fine.
    std::vector<Gauss> distribution;
    if (gm) distribution = get_distribution(mode.mean, mode.variance, matrix);

    // Every removed cell is an eligible one, so the counts stay exact and a
    // pass is only pointless once no column has an eligible row left.
    std::vector<std::size_t> eligible = eligible_per_column(matrix, guards);
    std::size_t left = sum(eligible);

    // One selection index per column: a column's values change only where
    // its own selection removes them.
    const std::size_t rows = matrix.rows();
    std::vector<std::optional<ColumnIndex>> indexes(cols);
    if (index_selection_enabled() && rows < 0xFFFFFFFFu) {
        indexes = pool::parallel_map(cols, [&](std::size_t c) -> std::optional<ColumnIndex> {
            std::vector<ColumnIndex::Entry> entries;
            entries.reserve(eligible[c]);
            for (std::size_t r = 0; r < rows; ++r)
                if (guards[r] != c && !std::isnan(matrix(r, c)))
                    entries.push_back({matrix(r, c), static_cast<std::uint32_t>(r)});
            return ColumnIndex(std::move(entries), mode.kind, rows);
        });
    }

    std::size_t removed = 0;
    while (removed < target) {
        if (left == 0) {
            warn(sink, shortfall_message(removed, target));
            return;
        }
        const std::size_t remaining = target - removed;
        std::vector<std::size_t> items;
        if (remaining < cols) {
            items = rng.subset(0, cols, remaining);
        } else {
            items.resize(cols);
            for (std::size_t c = 0; c < cols; ++c) items[c] = c;
        }
        const std::vector<double> samples =
            gm ? get_samples(distribution, items, rng) : std::vector<double>(items.size(), 0.0);

        std::vector<std::optional<Cell>> found(items.size());
        bool scans = false;
        for (std::size_t i = 0; i < items.size(); ++i)
            scans = scans || !indexes[items[i]] || !std::isfinite(samples[i]);
        const auto item = [&](std::size_t i) {
            const std::size_t c = items[i];
            const double s = samples[i];
            if (indexes[c] && std::isfinite(s)) {
                if (const auto row = indexes[c]->select(s)) found[i] = Cell{*row, c};
            } else {
                found[i] = select_mnar_cell(matrix, guards, c, s, compare);
            }
        };
        if (!scans || rows * items.size() < kInlineCells) {
            for (std::size_t i = 0; i < items.size(); ++i) item(i);
        } else {
            pool::parallel_for(items.size(), item);
        }
        std::vector<Cell> cells;
        cells.reserve(items.size());
        for (const auto& cell : found) {
            if (!cell) continue;
            cells.push_back(*cell);
            if (indexes[cell->col]) indexes[cell->col]->remove_row(cell->row);
            --eligible[cell->col];
            --left;
        }
        removed += remove(matrix, cells);
    }
}

}  // namespace nanpunch
