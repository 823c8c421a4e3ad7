// MAR: the driver choice against the table of coefficients, items resolved together, and drop
// against the literal scan.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "colcodec/src/lib/label_encode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/common/total_order.hpp"
#include "generators/mar/block_covariances.hpp"
#include "generators/mar/mar.hpp"
#include "generators/mar/mar_items.hpp"
#include "generators/mnar/mnar.hpp"
#include "generators/utils/fixed_items.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/radix_sort.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/memory.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

namespace {

// A random table whose columns mix the troubles the selection must order
// exactly: ties, signed zeros, infinities, NaN of either sign (in some
// columns only, so that GM can run with NaN drivers) and constant columns
// (no correlation, so driver column 0, which may be a target itself).
nanpunch::Matrix troubled_table(nanpunch::Rng& pick, std::size_t rows, std::size_t cols) {
    using namespace nanpunch;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double signalling = std::numeric_limits<double>::signaling_NaN();
    const std::vector<double> palette{-inf, -2.5, -1, -0.0, 0.0, 0.0, 1, 1, 1, 3, 1e300, inf};
    const std::vector<double> nans{nan, -nan, signalling, -signalling};
    Matrix data(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const std::uint64_t kind = pick.below(6);
        const double constant = palette[pick.below(palette.size())];
        const bool specials = pick.below(3) == 0;
        for (std::size_t r = 0; r < rows; ++r) {
            double v = static_cast<double>(pick.below(kind == 1 ? 3 : 1000)) / 7.0;
            if (specials && pick.below(4) == 0) v = palette[pick.below(palette.size())];
            if (kind == 0) v = constant;
            if (kind == 2 && pick.below(5) == 0) v = nans[pick.below(nans.size())];
            data(r, c) = v;
        }
    }
    return data;
}

}  // namespace

// Pairs read from running bests over candidate blocks equal those read from
// the whole table of coefficients.
CORE_TEST(test_pairs_match_the_table) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(7);
    int mismatches = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t rows = 1 + pick.below(12);
        const std::size_t cols = 1 + pick.below(30);
        Matrix data = troubled_table(pick, rows, cols);
        // Exact ties: a copy and a negated copy of another column.
        if (cols >= 3 && pick.below(2) == 0)
            for (std::size_t r = 0; r < rows; ++r) {
                data(r, cols - 1) = data(r, 0);
                data(r, cols - 2) = -data(r, 0);
            }
        std::vector<std::size_t> order(cols);
        for (std::size_t c = 0; c < cols; ++c) order[c] = c;
        pick.shuffle(order);
        const std::size_t k = pick.below(cols + 1);
        const std::vector<std::size_t> targets(order.begin(), order.begin() + static_cast<long>(k));
        const std::vector<std::size_t> candidates(order.begin() + static_cast<long>(k),
                                                  order.end());
        const auto expected =
            pairs_from_table(targets, candidates, pearson_correlation(data, targets, candidates));
        // Both ways of summing: one pass over the rows, and blocks of candidates.
        for (const std::size_t streamed : {std::size_t{0}, kStreamedPairs})
            if (choose_pairs(data, targets, candidates, streamed) != expected) ++mismatches;
    }
    check(mismatches == 0, "blockwise pairs equal the pairs of the full table");
}

// Items with fixed keys resolved together take the rows each takes alone;
// with a guard column per row, as MNAR's columns (each its own driver) have,
// they take the rows each takes alone once its guard cells are NaN.
CORE_TEST(test_items_together) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(99);
    int mismatches = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t rows = 1 + pick.below(round % 4 == 0 ? 200000 : 300);
        const std::size_t cols = 2 + pick.below(round % 3 == 0 ? 16 : 5);
        const bool guarded = round % 2 == 1;
        Matrix data = troubled_table(pick, rows, cols);
        std::vector<nanpunch::Guard> guards(rows);
        for (auto& g : guards) g = static_cast<nanpunch::Guard>(pick.below(cols));
        Matrix alone_data = data;
        if (guarded)
            for (std::size_t r = 0; r < rows; ++r)
                alone_data(r, guards[r]) = std::numeric_limits<double>::quiet_NaN();
        const auto kind = static_cast<Mode::Kind>(pick.below(3));
        std::vector<ItemPlan> items;
        for (std::size_t t = 0; t < cols; ++t) {
            std::size_t eligible = 0;
            for (std::size_t r = 0; r < rows; ++r) eligible += std::isnan(alone_data(r, t)) ? 0 : 1;
            if (eligible == 0) continue;
            ItemPlan item{t, guarded ? t : pick.below(cols), 1 + pick.below(eligible), {}, 0.0};
            item.sample = static_cast<double>(pick.below(2000)) / 700.0 - 1.0;
            items.push_back(item);
        }
        const std::size_t words = row_words(rows);
        std::vector<std::uint64_t> bits(items.size() * words, 0);
        std::vector<const ItemPlan*> refs;
        std::vector<std::uint64_t*> outs;
        for (std::size_t i = 0; i < items.size(); ++i) {
            refs.push_back(&items[i]);
            outs.push_back(bits.data() + i * words);
        }
        take_fixed_items(data, kind, refs, outs.data(), guarded ? guards.data() : nullptr);
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto alone = resolve_mar_item(alone_data, kind, items[i], {}, false);
            std::sort(alone.begin(), alone.end());
            std::vector<std::uint32_t> together;
            for (std::size_t r = 0; r < rows; ++r)
                if ((bits[i * words + (r >> 6)] >> (r & 63) & 1) != 0)
                    together.push_back(static_cast<std::uint32_t>(r));
            if (alone != together) ++mismatches;
        }
    }
    check(mismatches == 0, "items resolved together take the rows they take alone");
}

// MAR's planned, per-target selection blanks exactly the cells of the literal
// pass-by-pass scan, fails the same way and warns the same way, also when
// the working memory holds one sorted item at a time.
CORE_TEST(test_mar_matches_scan) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(2025);
    const std::vector<std::pair<double, double>> gm_params{{0.5, 0.0}, {0.3, 0.0},   {0.5, 0.7},
                                                           {0.9, 5.0}, {0.5, 1e308}, {1.5, 0.2}};
    int mismatches = 0;
    for (int round = 0; round < 1500; ++round) {
        const std::size_t rows = 1 + pick.below(round % 10 == 0 ? 300 : 25);
        const std::size_t cols = 1 + pick.below(7);
        const Matrix data = troubled_table(pick, rows, cols);
        const auto kind = static_cast<Mode::Kind>(pick.below(3));
        const auto [mean, variance] = gm_params[pick.below(gm_params.size())];
        const double cap = pick.below(4) == 0 ? 1.5 : 0.8;
        const double rate = static_cast<double>(pick.below(100)) / 100.0;
        const std::uint64_t seed = pick.next_u64();
        const std::string mode_text(display_name(kind));
        const auto run = [&](bool scan) {
            MAR g = kind == Mode::Kind::GM
                        ? MAR::new_(mean, variance, cap, mode_text, seed, {})
                        : MAR::new_(std::nullopt, std::nullopt, cap, mode_text, seed, {});
            Matrix m = data;
            std::string out;
            const WarnSink sink = [&out](const std::string& text) { out.append(text).append(";"); };
            try {
                if (scan)
                    g.drop_by_scan(m, rate, sink);
                else
                    g.drop(m, rate, sink);
                // A failed call has no result, so only a finished one shows its cells.
                out.append(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(double));
            } catch (const InternalFailure& e) {
                out.append(e.what());
            }
            // The stream must be left at the same place too.
            return out.append("|").append(std::to_string(g.rng.next_u64()));
        };
        set_working_memory(round % 3 == 0 ? 1 : 0);
        const std::string planned = run(false);
        set_working_memory(0);
        if (planned != run(true)) {
            ++mismatches;
            std::printf("MAR plan/scan mismatch: %s rows=%zu cols=%zu seed=%llu\n",
                        mode_text.c_str(), rows, cols, static_cast<unsigned long long>(seed));
        }
    }
    check(mismatches == 0, "MAR's planned selection blanks the cells of the literal scan");
}
