#include "mnar.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include "generators/common/errors.hpp"
#include "generators/common/item_plan.hpp"
#include "generators/common/value_key.hpp"
#include "generators/utils/column_blocks.hpp"
#include "generators/utils/fixed_items.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/nearest_index.hpp"
#include "generators/utils/smallest.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/memory.hpp"
#include "utils/pool.hpp"
#include "utils/send_ptr.hpp"

namespace nanpunch {
namespace {

// Below this many scanned cells a pass runs on the calling thread: waking the
// pool would cost more than the scan. The result is the same either way.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

// Cells that value-driven and block removal may still take: not NaN and not
// the row's guard cell. Counted over stretches of rows on the pool.
std::vector<std::size_t> eligible_per_column(const Matrix& matrix,
                                             const std::vector<Guard>& guards) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    // Stretches of about 2^16 cells; one task per thread takes the next one
    // until none is left, adding into its own counts.
    const std::size_t stretch =
        std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(cols, 1));
    const std::size_t stretches = (rows + stretch - 1) / stretch;
    pool::Claims claims(stretches);
    const auto partial =
        pool::parallel_map(std::min(stretches, pool::thread_count()), [&](std::size_t) {
            std::vector<std::size_t> counts(cols, 0);
            std::size_t* const count = counts.data();
            const double* const data = matrix.data();
            for (std::size_t s = claims.next(); s < stretches; s = claims.next()) {
                const std::size_t end = std::min(rows, (s + 1) * stretch);
                // Counted as numbers rather than branched on: a guard column
                // falls on a random column of each row.
                for (std::size_t r = s * stretch; r < end; ++r) {
                    const double* row = data + r * cols;
                    const std::size_t guard = guards[r];
                    for (std::size_t c = 0; c < cols; ++c)
                        count[c] += static_cast<std::size_t>(guard != c && !std::isnan(row[c]));
                }
            }
            return counts;
        });
    std::vector<std::size_t> counts(cols, 0);
    for (const auto& part : partial)
        for (std::size_t c = 0; c < cols; ++c) counts[c] += part[c];
    return counts;
}

// Calls mark(r), in ascending row order, for the `count` eligible cells of
// column c with the smallest (key, row), which the literal rule takes one
// pass after another when every pass keys the cells alike. `column` holds
// the column's bits in row order and is overwritten with the keys.
template <class Key, class Mark>
void take_smallest(std::uint64_t* column, std::size_t rows, SmallestKeys& smallest,
                   const std::vector<Guard>& guards, std::size_t c, std::size_t count, Key key,
                   Mark& mark) {
    smallest.reset();
    std::size_t available = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = std::bit_cast<double>(column[r]);
        if (guards[r] != c && !std::isnan(v)) {
            const std::uint64_t x = key(v);
            column[r] = x;
            smallest.count(x);
            ++available;
        } else {
            column[r] = kIneligible;
        }
    }
    smallest.take(column, rows, count, available, mark);
}

// Finds the cells of column c that the passes take and calls mark(r) for
// their rows, in ascending order. When every sample chooses alike (MAX, MIN,
// GM without spread), each pass takes the smallest (key, row) left, so
// together they take the plan's count of smallest ones. Otherwise the samples
// are resolved one after another on a sorted index.
template <class Mark>
void resolve_column(std::uint64_t* column, std::size_t rows, SmallestKeys& smallest,
                    const std::vector<Guard>& guards, std::size_t c, const ItemPlan& plan,
                    std::size_t available, Mode::Kind kind, Mark mark) {
    if (plan.cells == 0) return;
    if (!plan.varies()) {
        const double s = plan.sample;
        with_value_mode(kind, [&](auto m) {
            take_smallest(
                column, rows, smallest, guards, c, plan.cells,
                [s](double v) { return value_key<decltype(m)::value>(v, s); }, mark);
        });
        return;
    }
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> eligible_rows;
    keys.reserve(available);
    eligible_rows.reserve(available);
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = std::bit_cast<double>(column[r]);
        if (guards[r] != c && !std::isnan(v)) {
            keys.push_back(total_order_key(v));
            eligible_rows.push_back(static_cast<std::uint32_t>(r));
        }
    }
    NearestIndex index(std::move(keys), std::move(eligible_rows), rows);
    // The rows come in sample order; marking them first hands them on in
    // row order.
    std::vector<std::uint64_t> taken((rows + 63) / 64, 0);
    index.take_each(plan.samples,
                    [&](std::size_t row) { taken[row >> 6] |= std::uint64_t{1} << (row & 63); });
    for (std::size_t w = 0; w < taken.size(); ++w)
        for (std::uint64_t bits = taken[w]; bits != 0; bits &= bits - 1)
            mark(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

// Tables of at most this many cells fit in the cache.
std::atomic<std::size_t> group_cells{std::size_t{1} << 22};

// Columns resolved together in a larger table: about half of them, so that
// one sweep over its rows serves many columns, in a multiple of the thread
// count, so that they spread evenly over the threads.
std::size_t group_width(std::size_t wanted, std::size_t threads) {
    return std::min(std::max(wanted / 2 / threads * threads, threads), wanted);
}

// Rows a sweep over the row-major table hands to one task at a time.
constexpr std::size_t kSweepRows = std::size_t{1} << 14;

std::size_t sum(const std::vector<std::size_t>& counts) {
    std::size_t total = 0;
    for (const std::size_t n : counts) total += n;
    return total;
}

// The plan of every column: which draws a pass makes depends only on how
// many eligible cells each column has left, never on which rows were taken:
// a column in a pass loses a cell exactly when it has one left. So the
// passes are run here on counts, drawing in the same order, and every column
// then finds its cells on its own.
std::vector<ItemPlan> plan_columns(std::size_t cols, std::size_t target,
                                   std::vector<std::size_t> eligible,
                                   const std::vector<Gauss>& distribution, bool gm, Rng& rng,
                                   const WarnSink& sink) {
    std::vector<ItemPlan> plans(cols);
    for (std::size_t c = 0; c < cols; ++c) plans[c].target = plans[c].driver = c;
    std::size_t left = sum(eligible);
    std::size_t removed = 0;
    std::vector<std::size_t> items;
    std::vector<double> samples;
    // Full passes draw one sample per column, in column order: their log and
    // cosine are computed ahead on the pool. The feed ends (leaving the
    // random source where those draws leave it) before a pass draws its
    // subset of columns, or when the passes end.
    std::optional<SampleFeed> feed;
    if (gm && cols > 0 && target >= cols) feed.emplace(distribution, rng, cols * (target / cols));
    while (removed < target) {
        checkpoint();
        if (left == 0) {
            warn(sink, shortfall_message(removed, target));
            break;
        }
        const std::size_t remaining = target - removed;
        if (remaining < cols) {
            feed.reset();
            items = rng.subset(0, cols, remaining);
        } else if (items.size() != cols) {
            items.resize(cols);
            for (std::size_t c = 0; c < cols; ++c) items[c] = c;
        }
        samples.assign(items.size(), 0.0);
        if (gm) {
            for (std::size_t i = 0; i < items.size(); ++i)
                samples[i] = feed ? feed->next() : draw_sample(distribution[items[i]], rng);
            for (const double s : samples)
                if (std::isnan(s)) throw InternalFailure("Sample is nan");
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::size_t c = items[i];
            if (eligible[c] == 0) continue;
            --eligible[c];
            --left;
            ++removed;
            plans[c].add(samples[i]);
        }
    }
    feed.reset();

    return plans;
}

// Each column resolved on its own by one task; which thread resolves a
// column changes nothing in it. A table that fits in the cache, or whose
// column blocks fill a cache line of each row, is read a block of adjacent
// columns per task: each task takes the next block, copies it out, resolves
// its columns and blanks their cells, with no wait between blocks.
void resolve_by_blocks(Matrix& matrix, std::size_t width, const std::vector<Guard>& guards,
                       const std::vector<ItemPlan>& plans,
                       const std::vector<std::size_t>& available, Mode::Kind kind) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t threads = pool::thread_count();
    const SendPtr<double> storage(matrix.data());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t blocks = (cols + width - 1) / width;
    pool::Claims claims(blocks);
    pool::parallel_for(std::min(blocks, threads), [&](std::size_t) {
        SmallestKeys smallest;
        const auto block = std::make_unique_for_overwrite<std::uint64_t[]>(width * rows);
        for (std::size_t b = claims.next(); b < blocks; b = claims.next()) {
            const std::size_t c0 = b * width;
            const std::size_t w = std::min(width, cols - c0);
            bool wanted_here = false;
            for (std::size_t j = 0; j < w; ++j)
                wanted_here = wanted_here || plans[c0 + j].cells > 0;
            if (!wanted_here) continue;
            gather_columns(matrix, c0, w, block.get());
            for (std::size_t j = 0; j < w; ++j) {
                const std::size_t c = c0 + j;
                resolve_column(block.get() + j * rows, rows, smallest, guards, c, plans[c],
                               available[c], kind,
                               [&](std::size_t r) { storage[r * cols + c] = nan; });
            }
        }
    });
}

// A larger table, whose blocks would be narrow (a sweep would read a whole
// cache line of every row for a column or two), is read a group of columns
// at a time: one sweep over the rows copies the group out and its columns are
// resolved; once every group is, one more sweep blanks all their cells row by
// row (a column's cells depend on its own values only). A group holds at most
// max_width columns.
void resolve_by_groups(Matrix& matrix, const std::vector<std::size_t>& wanted,
                       const std::vector<Guard>& guards, const std::vector<ItemPlan>& plans,
                       const std::vector<std::size_t>& available, Mode::Kind kind,
                       std::size_t max_width) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t threads = pool::thread_count();
    const std::size_t words = row_words(rows);
    const std::size_t width = std::min(group_width(wanted.size(), threads), max_width);
    const auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(width * rows);
    std::vector<std::uint64_t> taken(wanted.size() * words, 0);
    const std::size_t tasks = std::min(width, threads);
    std::vector<SmallestKeys> smallest(tasks);
    for (std::size_t g0 = 0; g0 < wanted.size(); g0 += width) {
        const std::size_t w = std::min(width, wanted.size() - g0);
        const std::size_t* group = wanted.data() + g0;
        pool::for_chunks(rows, kSweepRows, [&](std::size_t r0, std::size_t r1) {
            checkpoint();
            for (std::size_t r = r0; r < r1; ++r) {
                const double* row = matrix.data() + r * cols;
                for (std::size_t j = 0; j < w; ++j)
                    buffer[j * rows + r] = std::bit_cast<std::uint64_t>(row[group[j]]);
            }
        });
        pool::Claims claims(w);
        pool::parallel_for(std::min(w, tasks), [&](std::size_t task) {
            for (std::size_t j = claims.next(); j < w; j = claims.next()) {
                const std::size_t c = group[j];
                std::uint64_t* bits = taken.data() + (g0 + j) * words;
                resolve_column(buffer.get() + j * rows, rows, smallest[task], guards, c, plans[c],
                               available[c], kind, [bits](std::size_t r) {
                                   bits[r >> 6] |= std::uint64_t{1} << (r & 63);
                               });
            }
        });
    }
    blank_rows(matrix, wanted.data(), wanted.size(), taken.data());
}

}  // namespace

std::size_t column_group_cells() noexcept {
    return group_cells.load(std::memory_order_relaxed);
}
void set_column_group_cells(std::size_t cells) noexcept {
    group_cells.store(cells, std::memory_order_relaxed);
}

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

std::optional<Cell> select_mnar_cell(const Matrix& matrix, const std::vector<Guard>& guards,
                                     std::size_t column, double sample, Comparison compare) {
    if (std::isnan(sample)) throw InternalFailure("Sample is nan");
    const auto row = select_row(
        matrix.rows(),
        [&](std::size_t r) { return guards[r] != column && !std::isnan(matrix(r, column)); },
        [&](std::size_t r) { return matrix(r, column); }, compare, sample);
    if (!row) return std::nullopt;
    return Cell{*row, column};
}

void MNAR::drop(Matrix& matrix, double missing_rate, const WarnSink& sink, MissingMap* missing) {
    drop_with(matrix, missing_rate, sink, Resolver::planned, missing);
}

void MNAR::drop_by_scan(Matrix& matrix, double missing_rate, const WarnSink& sink) {
    drop_with(matrix, missing_rate, sink, Resolver::scan, nullptr);
}

void MNAR::drop_with(Matrix& matrix, double missing_rate, const WarnSink& sink, Resolver resolver,
                     MissingMap* missing) {
    // The map is trusted afterwards only where a road below keeps it.
    MissingMap before;
    if (missing != nullptr) before = std::exchange(*missing, MissingMap{});
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const double rate = check_rate(missing_rate, max_missing_per_column, cols, sink);
    const std::size_t target = target_count(rows, cols, rate);
    // The guard columns are drawn on every call, also when nothing is removed.
    const std::vector<Guard> guards = fix({rows, cols}, rng, mode);
    if (target == 0) {
        if (missing != nullptr) *missing = std::move(before);
        return;
    }
    switch (mode.kind) {
        case Mode::Kind::BLOCK:
            drop_blocks(matrix, guards, target, sink, before);
            if (missing != nullptr) *missing = std::move(before);
            break;
        case Mode::Kind::BLOB:
            drop_blobs(matrix, guards, target, sink);
            break;
        case Mode::Kind::GM:
        case Mode::Kind::MAX:
        case Mode::Kind::MIN:
            drop_values(matrix, guards, target, sink, resolver);
            break;
    }
}

void MNAR::drop_values(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                       const WarnSink& sink, Resolver resolver) {
    const std::size_t cols = matrix.cols();
    const bool gm = mode.is(Mode::Kind::GM);
    // The components come from the matrix before this call removes anything;
    // they draw nothing, so building them after the guard columns is fine.
    std::vector<Gauss> distribution;
    if (gm) distribution = get_distribution(mode.mean, mode.variance, matrix);
    std::vector<std::size_t> eligible = eligible_per_column(matrix, guards);
    // Row numbers are kept in 32 bits by the planned road.
    if (resolver == Resolver::scan || matrix.rows() >= 0xFFFFFFFFu) {
        drop_values_literal(matrix, guards, target, distribution, std::move(eligible), sink);
        return;
    }
    const std::vector<ItemPlan> plans =
        plan_columns(cols, target, eligible, distribution, gm, rng, sink);
    std::vector<std::size_t> wanted;
    for (std::size_t c = 0; c < cols; ++c)
        if (plans[c].cells > 0) wanted.push_back(c);
    if (wanted.empty()) return;
    const std::size_t rows = matrix.rows();
    const std::size_t block_width = column_block_width(rows, cols);
    if (rows * cols <= column_group_cells() || block_width >= 8) {
        resolve_by_blocks(matrix, block_width, guards, plans, eligible, mode.kind);
        return;
    }
    // A larger table is read a group of columns at a time. The columns whose
    // keys stay fixed are copied out only while a quarter of the table's size
    // holds a copy of a column for every thread; otherwise they are found
    // together in two passes over the rows, which copy no column (on two
    // threads the copies are faster, with many threads the two are alike).
    // A column's cells depend on its own values only, so the columns may be
    // blanked in any order.
    std::vector<std::size_t> fixed;
    std::vector<std::size_t> varying;
    for (const std::size_t c : wanted) (plans[c].varies() ? varying : fixed).push_back(c);
    const std::size_t copies = cols / 4;
    if (!fixed.empty() && copies >= pool::thread_count()) {
        resolve_by_groups(matrix, fixed, guards, plans, eligible, mode.kind, copies);
    } else if (!fixed.empty()) {
        const std::size_t words = row_words(rows);
        std::vector<std::uint64_t> taken(fixed.size() * words, 0);
        std::vector<const ItemPlan*> items;
        std::vector<std::uint64_t*> bits;
        for (std::size_t i = 0; i < fixed.size(); ++i) {
            items.push_back(&plans[fixed[i]]);
            bits.push_back(taken.data() + i * words);
        }
        take_fixed_items(matrix, mode.kind, items, bits.data(), guards.data());
        blank_rows(matrix, fixed.data(), fixed.size(), taken.data());
    }
    // A column whose samples vary is copied out and sorted with its rows: no
    // more of them are resolved at once than the working memory holds, so
    // that a large table is punched more slowly rather than not at all.
    // Which columns run together changes nothing in their cells.
    if (!varying.empty())
        resolve_by_groups(matrix, varying, guards, plans, eligible, mode.kind,
                          copies_that_fit(kSortedRowBytes * rows, varying.size()));
}

void MNAR::drop_values_literal(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                               const std::vector<Gauss>& distribution,
                               std::vector<std::size_t> eligible, const WarnSink& sink) {
    const std::size_t cols = matrix.cols();
    const bool gm = mode.is(Mode::Kind::GM);
    const Comparison compare = comparison_for(mode);
    // Every removed cell is an eligible one, so the counts stay exact and a
    // pass is only pointless once no column has an eligible row left.
    std::size_t left = sum(eligible);
    std::size_t removed = 0;
    while (removed < target) {
        checkpoint();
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
        const auto found = pool::parallel_map(items.size(), [&](std::size_t i) {
            return select_mnar_cell(matrix, guards, items[i], samples[i], compare);
        });
        std::vector<Cell> cells;
        cells.reserve(items.size());
        for (const auto& cell : found) {
            if (!cell) continue;
            cells.push_back(*cell);
            --eligible[cell->col];
            --left;
        }
        removed += remove(matrix, cells);
    }
}

}  // namespace nanpunch
