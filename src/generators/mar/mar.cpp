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

#include "generators/common/errors.hpp"
#include "generators/utils/fixed_items.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/nearest_index.hpp"
#include "mar_items.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/memory.hpp"
#include "utils/pool.hpp"

namespace nanpunch {
namespace {

// From this many rows on, items with fixed keys are resolved together.
constexpr std::size_t kTogetherRows = std::size_t{1} << 17;

// Below this many scanned cells a literal pass runs on the calling thread.
constexpr std::size_t kInlineCells = std::size_t{1} << 15;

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

// What the passes of a call amount to: each item's cells and samples, the
// cells removed in all, and whether the passes ran out of cells first.
// An item that is none: a driver that is no target.
constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();

struct Plan {
    std::vector<ItemPlan> items;
    std::size_t removed = 0;
    bool shortfall = false;
};

// Whole passes in which every listed item keeps its one sample, counted from
// the feed in bulk, at most `whole`: the values are compared in spans, and
// the pass where one differs or is NaN is given back to the feed.
std::size_t settled_passes(SampleFeed& feed, const std::vector<ItemPlan>& items,
                           const std::vector<std::size_t>& link, std::size_t whole) {
    const std::size_t k = items.size();
    std::size_t passes = 0;
    std::vector<char> is_listed(k, 0);
    for (std::size_t i = link[k]; i < k; i = link[i]) is_listed[i] = 1;
    while (passes < whole) {
        const std::span<const double> values = feed.next_span((whole - passes) * k);
        const std::size_t in_span = values.size() / k;
        std::size_t same = 0;
        for (; same < in_span; ++same) {
            const double* v = values.data() + same * k;
            bool keeps = true;
            for (std::size_t i = 0; i < k; ++i)
                keeps = keeps && (is_listed[i] != 0 ? v[i] == items[i].sample : !std::isnan(v[i]));
            if (!keeps) break;
        }
        feed.give_back(values.size() - same * k);
        passes += same;
        if (same < in_span || in_span == 0) break;
    }
    return passes;
}

// The plan of the passes: a pass uses the first n items, and an item yields
// a cell exactly when its target column still holds a non-NaN cell, so the
// draws and the number of cells of every item follow from counts alone.
// Draws every sample the passes make.
Plan plan_passes(MAR& mar, const Matrix& matrix, const Prepared& prepared) {
    const bool gm = mar.mode.is(Mode::Kind::GM);
    const std::vector<Pair>& pairs = prepared.pairs;
    const std::size_t k = pairs.size();
    Rng& rng = mar.rng;
    // Items stay in a list of those with cells left (link[k] is its head, k
    // its end).
    std::vector<std::size_t> left = count_cells(matrix, prepared.targets);
    std::vector<ItemPlan> items(k);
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
                settled = settled && items[i].cells > 0 && !items[i].varies();
            }
            const std::size_t whole =
                std::min(least, (prepared.target - removed) / k) - 1;  // least >= 1
            std::size_t passes = gm ? 0 : whole;
            if (gm && settled && whole > 0) passes = settled_passes(*feed, items, link, whole);
            if (passes > 0) {
                for (std::size_t i = link[k]; i < k; i = link[i]) {
                    items[i].add_repeats(passes);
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
            items[i].add(gm ? samples[i] : 0.0);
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
    return {std::move(items), removed, shortfall};
}

// The states of the items of resolve_waiting.
enum : int { kPending, kDone, kFailed };

// One batch of resolve_waiting's items in one parallel step: `order` lists
// them, the first `alone` of them waiting for no other.
void resolve_batch(const Matrix& matrix, Mode::Kind kind, const std::vector<Pair>& pairs,
                   const std::vector<ItemPlan>& items, const std::vector<std::size_t>& order,
                   std::size_t alone, const std::vector<std::size_t>& item_of,
                   const std::vector<char>& ordered, std::vector<std::atomic<int>>& state,
                   std::vector<std::vector<std::uint32_t>>& taken) {
    static const std::vector<std::uint32_t> kNoTurning;
    // A target whose driver is a target sorts its values before it waits for
    // that target's rows. With few targets left, each first sorts in a task
    // of its own and walks in a second, so that the threads share the
    // sorting however unequal the walks are (all sorted values are then held
    // at once, hence only for few). Tasks start in index order, sorts before
    // walks and drivers' walks before dependents', so a task only ever waits
    // for one that has started on another thread (or ran before, on this
    // one) and that waits for nothing later than itself.
    const std::size_t m = order.size();
    const bool two_steps = m > 1 && m <= pool::thread_count() + 2;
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
        const bool waits = j >= alone;
        const std::size_t d = waits ? item_of[pairs[i].second] : kNoItem;
        if (sorting) {
            settle(sorted_state[j], [&] {
                if (SortedItem::walks(kind, items[i], waits))
                    sorted[j].emplace(matrix, kind, items[i]);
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
                taken[i] = resolve_mar_item(matrix, kind, items[i], kNoTurning, ordered[i] != 0);
                return;
            }
            SortedItem walk(matrix, kind, items[i]);
            wait_for(state[d]);
            taken[i] = walk.take(taken[d]);
        });
    });
}

// The items not resolved together.
void resolve_waiting(const Matrix& matrix, Mode::Kind kind, const std::vector<Pair>& pairs,
                     const std::vector<ItemPlan>& items, const std::vector<std::size_t>& alone,
                     const std::vector<std::size_t>& dependent,
                     const std::vector<std::size_t>& item_of, const std::vector<char>& ordered,
                     std::vector<std::vector<std::uint32_t>>& taken) {
    const std::size_t k = pairs.size();
    // Each item resolved at once holds its values sorted with their rows,
    // so the items go in batches that the working memory holds: a large
    // table is punched more slowly rather than not at all. Dependents come
    // after every item they wait for, in the same batch or an earlier one;
    // which items run together changes nothing in their rows.
    std::vector<std::size_t> all(alone);
    all.insert(all.end(), dependent.begin(), dependent.end());
    const std::size_t fit = copies_that_fit(kSortedRowBytes * matrix.rows(), all.size());
    // Targets outside this step (no cells, or resolved together above)
    // have their rows already.
    std::vector<std::atomic<int>> state(k);
    for (auto& st : state) st.store(kDone, std::memory_order_relaxed);
    for (const std::size_t i : all) state[i].store(kPending, std::memory_order_relaxed);
    for (std::size_t b0 = 0; b0 < all.size(); b0 += fit) {
        const std::vector<std::size_t> order(
            all.begin() + static_cast<long>(b0),
            all.begin() + static_cast<long>(std::min(all.size(), b0 + fit)));
        const std::size_t alone_here = alone.size() > b0 ? alone.size() - b0 : 0;
        resolve_batch(matrix, kind, pairs, items, order, alone_here, item_of, ordered, state,
                      taken);
    }
}

// The rows every item takes, as bits: row_words(rows) words per item, in
// item order. Rows are found in pass order for the items a dependent waits
// for. A target whose driver is another target column sees that column's
// cells turn NaN pass by pass, so it waits for that target's rows in pass
// order. Such a driver is column 0 (no candidate correlates), and column 0's
// own driver is never another target, so one wait suffices.
std::vector<std::uint64_t> resolve_items(const Matrix& matrix, Mode::Kind kind,
                                         const std::vector<Pair>& pairs,
                                         const std::vector<ItemPlan>& items) {
    const bool gm = kind == Mode::Kind::GM;
    const std::size_t k = pairs.size();
    const std::size_t rows = matrix.rows();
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
    const std::size_t words = row_words(rows);
    std::vector<std::uint64_t> bits(k * words, 0);
    // On long columns the items with fixed keys share passes over the rows,
    // which spread evenly over the pool however few the items are, and set
    // their rows' bits themselves.
    std::vector<const ItemPlan*> together;
    std::vector<std::uint64_t*> together_bits;
    std::vector<std::size_t> alone;
    for (const std::size_t i : independent) {
        if (items[i].cells == 0) continue;
        const bool fixed = !gm || !items[i].varies();
        if (fixed && ordered[i] == 0 && rows >= kTogetherRows) {
            together.push_back(&items[i]);
            together_bits.push_back(bits.data() + i * words);
        } else {
            alone.push_back(i);
        }
    }
    take_fixed_items(matrix, kind, together, together_bits.data());
    resolve_waiting(matrix, kind, pairs, items, alone, dependent, item_of, ordered, taken);
    for (std::size_t i = 0; i < k; ++i) {
        std::uint64_t* item_bits = bits.data() + i * words;
        for (const std::uint32_t r : taken[i]) item_bits[r >> 6] |= std::uint64_t{1} << (r & 63);
    }
    return bits;
}

}  // namespace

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

void MAR::drop(Matrix& matrix, double missing_rate, const WarnSink& sink, MissingMap* missing) {
    if (missing != nullptr) missing->known = false;
    const Prepared prepared = prepare(*this, matrix, missing_rate, sink);
    if (prepared.target == 0) return;
    if (matrix.rows() >= 0xFFFFFFFFu) {
        scan_passes(*this, matrix, prepared, sink);
        return;
    }
    const Plan plan = plan_passes(*this, matrix, prepared);
    const auto taken = resolve_items(matrix, mode.kind, prepared.pairs, plan.items);
    checkpoint();
    blank_rows(matrix, prepared.targets.data(), prepared.targets.size(), taken.data());
    if (plan.shortfall) warn(sink, shortfall_message(plan.removed, prepared.target));
}

}  // namespace nanpunch
