// MNAR: the guard columns, the planned value passes against the literal scan, blocks and blobs
// against their literal references.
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
#include "generators/utils/gauss.hpp"
#include "generators/utils/radix_sort.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/memory.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

namespace {

// The selection indexes and the planned MNAR passes must pick exactly the
// cells the literal scan picks, also with ties, signed zeros, infinities and
// NaN of either sign. Tall tables reach the radix passes and every level of
// the index's bitset; wide ones gather several columns per sweep.
void test_mnar_planned_matches_scan(int rounds, std::size_t max_rows, std::size_t max_cols) {
    using namespace nanpunch;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> palette{-inf, -2.5, -1, -0.0, 0.0, 0.0, 1, 1, 1, 3, 1e300, inf};
    Rng pick = Rng::from_seed(2024 + max_rows);
    const std::vector<std::pair<double, double>> gm_params{
        {0.5, 0.0}, {0.3, 0.7}, {0.9, 5.0}, {0.5, 1e308}, {1.5, 0.2}};
    int mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::size_t rows = 1 + pick.below(max_rows);
        const std::size_t cols = 1 + pick.below(max_cols);
        Matrix data(rows, cols);
        const bool with_nan = pick.below(3) == 0;
        // Without infinities GM samples of a positive spread stay finite.
        const bool bounded = pick.below(2) == 0;
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                double v = palette[pick.below(palette.size())];
                if (bounded && std::isinf(v)) v = std::copysign(2e300, v);
                if (pick.below(4) == 0) v = static_cast<double>(pick.below(1000)) / 7.0;
                if (with_nan && pick.below(6) == 0) v = pick.below(2) == 0 ? nan : -nan;
                data(r, c) = v;
            }
        const Mode::Kind kind = static_cast<Mode::Kind>(pick.below(3));
        const auto [mean, variance] = gm_params[pick.below(gm_params.size())];
        const double cap = pick.below(4) == 0 ? 1.5 : 0.8;
        const double rate = static_cast<double>(pick.below(100)) / 100.0;
        const std::uint64_t seed = pick.next_u64();
        const std::string mode_text = std::string(display_name(kind));
        const auto run = [&](bool scan) {
            Matrix m = data;
            std::string failure;
            try {
                auto g = kind == Mode::Kind::GM
                             ? MNAR::new_(mode_text, mean, variance, std::nullopt, std::nullopt,
                                          cap, seed, {})
                             : MNAR::new_(mode_text, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, cap, seed, {});
                if (scan)
                    g.drop_by_scan(m, rate, {});
                else
                    g.drop(m, rate, {});
            } catch (const InternalFailure& e) {
                failure = e.what();
            }
            // A failed call has no result: the matrix it leaves is not compared.
            if (!failure.empty()) return "|" + failure;
            std::string bits(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(double));
            return bits + "|";
        };
        if (run(false) != run(true)) {
            ++mismatches;
            std::printf("planned/scan mismatch: MNAR %s rows=%zu cols=%zu seed=%llu\n",
                        mode_text.c_str(), rows, cols, static_cast<unsigned long long>(seed));
        }
    }
    check(mismatches == 0, "MNAR's planned passes pick the cells the literal scan picks");
}

// The block loop as first written: every attempt lists and checks all h x w
// cells of its block.
nanpunch::BlockCounts literal_drop_blocks(nanpunch::Matrix& matrix, std::size_t guard,
                                          std::size_t target, std::pair<double, double> fractions,
                                          nanpunch::Rng& rng, std::string& warning) {
    using namespace nanpunch;
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    std::size_t left = 0;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) left += c != guard && !std::isnan(matrix(r, c));
    BlockCounts counts;
    std::size_t removed = 0;
    while (removed < target) {
        if (left == 0) {
            warning = shortfall_message(removed, target);
            return counts;
        }
        const std::size_t remaining = target - removed;
        std::size_t width_limit = to_count(static_cast<double>(cols) * fractions.first);
        std::size_t height_limit = to_count(static_cast<double>(rows) * fractions.second);
        std::size_t c0, r0, w, h;
        for (;;) {
            --height_limit;
            ++counts.attempts;
            for (;;) {
                ++counts.tries;
                c0 = rng.below(cols);
                r0 = rng.below(rows);
                w = 1 + rng.below(std::max<std::size_t>(1, std::min(cols - c0, width_limit)));
                h = 1 + rng.below(std::max<std::size_t>(1, std::min(rows - r0, height_limit)));
                if (h * w <= remaining) break;
            }
            bool conflict = false;
            for (std::size_t k = r0; k < r0 + h; ++k)
                conflict = conflict || (c0 <= guard && guard < c0 + w);
            for (std::size_t i = 0; i < h * w; ++i)
                conflict = conflict || std::isnan(matrix(r0 + i / w, c0 + i % w));
            if (!conflict) break;
            --width_limit;
        }
        for (std::size_t i = 0; i < h * w; ++i)
            matrix(r0 + i / w, c0 + i % w) = std::numeric_limits<double>::quiet_NaN();
        ++counts.blocks;
        removed += h * w;
        left -= h * w;
    }
    return counts;
}

nanpunch::Matrix random_table(nanpunch::Rng& pick, std::size_t rows, std::size_t cols,
                              std::size_t nan_percent) {
    nanpunch::Matrix m(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            m(r, c) = pick.below(100) < nan_percent ? std::numeric_limits<double>::quiet_NaN()
                                                    : static_cast<double>(pick.below(1000));
    return m;
}

std::string bits_of(const nanpunch::Matrix& m) {
    return {reinterpret_cast<const char*>(m.data()), m.size() * sizeof(double)};
}

// The missing map of a matrix, one cell at a time.
nanpunch::MissingMap map_of(const nanpunch::Matrix& m) {
    nanpunch::MissingMap map{true, {}};
    for (std::size_t c = 0; c < m.cols(); ++c) {
        map.columns.emplace_back((m.rows() + 63) / 64, 0);
        for (std::size_t r = 0; r < m.rows(); ++r)
            if (std::isnan(m(r, c))) map.columns[c][r / 64] |= std::uint64_t{1} << (r % 64);
    }
    return map;
}

// One blob as first written: a hash set, and ring searches that visit every
// cell of every ring in order.
std::vector<nanpunch::Cell> literal_grow_blob(const nanpunch::Matrix& matrix,
                                              const std::vector<nanpunch::Guard>& guards,
                                              std::size_t centre_col, std::size_t centre_row,
                                              std::size_t size, std::uint64_t seed,
                                              double reject_below) {
    using namespace nanpunch;
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    Rng rng = Rng::from_seed(seed);
    const Gauss col_component{static_cast<double>(centre_col), 0.05 * static_cast<double>(cols)};
    const Gauss row_component{static_cast<double>(centre_row), 0.25 * static_cast<double>(rows)};
    std::vector<Cell> cells;
    std::unordered_set<std::uint64_t> taken;
    const auto has = [&](std::size_t r, std::size_t c) { return taken.count(r * cols + c) != 0; };
    const auto take = [&](std::size_t r, std::size_t c) {
        if (!taken.insert(r * cols + c).second) return false;
        cells.push_back(Cell{r, c});
        return true;
    };
    const std::size_t patience = std::max<std::size_t>(std::size_t{1} << 16, 4 * (rows + cols));
    std::size_t fruitless = 0;
    while (cells.size() < size) {
        if (fruitless >= patience) break;
        const double x = draw_sample(col_component, rng, reject_below);
        const double y = draw_sample(row_component, rng, reject_below);
        const std::size_t column = std::min(to_count(x), cols - 1);
        const std::size_t row = std::min(to_count(y), rows - 1);
        if (guards[row] == column || std::isnan(matrix(row, column))) {
            ++fruitless;
            continue;
        }
        if (take(row, column)) {
            fruitless = 0;
            continue;
        }
        bool added = false;
        for (std::size_t d = 0; d < cols && !added; ++d) {
            const std::size_t r_lo = row >= d ? row - d : 0;
            const std::size_t r_hi = std::min(row + d, rows - 1);
            const std::size_t c_lo = column >= d ? column - d : 0;
            const std::size_t c_hi = std::min(column + d, cols - 1);
            const auto visit = [&](std::size_t rr, std::size_t cc) {
                return guards[rr] != cc && !has(rr, cc) && take(rr, cc);
            };
            for (std::size_t rr = r_lo; rr <= r_hi && !added; ++rr) {
                if (rr == r_lo || rr == r_hi) {
                    for (std::size_t cc = c_lo; cc <= c_hi && !added; ++cc) added = visit(rr, cc);
                } else {
                    added = visit(rr, c_lo) || (c_hi != c_lo && visit(rr, c_hi));
                }
            }
        }
        fruitless = added ? 0 : fruitless + 1;
    }
    return cells;
}

}  // namespace

CORE_TEST(test_mnar_planned_matches_scan_small_and_tall) {
    test_mnar_planned_matches_scan(400, 30, 6);
    test_mnar_planned_matches_scan(12, 6000, 3);
    test_mnar_planned_matches_scan(8, 300, 40);
}

// Again with every table read in groups of columns, as large ones are, and
// with a working memory that holds one sorted column at a time.
CORE_TEST(test_mnar_planned_matches_scan_in_groups) {
    nanpunch::set_column_group_cells(0);
    test_mnar_planned_matches_scan(200, 30, 6);
    test_mnar_planned_matches_scan(6, 6000, 3);
    test_mnar_planned_matches_scan(8, 300, 40);
    nanpunch::set_working_memory(1);
    test_mnar_planned_matches_scan(100, 30, 6);
    test_mnar_planned_matches_scan(8, 300, 40);
    nanpunch::set_working_memory(0);
    nanpunch::set_column_group_cells(std::size_t{1} << 22);
}

CORE_TEST(test_counts_and_fix) {
    using namespace nanpunch;
    check(target_count(10, 10, 0.07) == 8, "100 x 0.07 rounds up to 8");
    check(target_count(10, 5, 0.1) == 5, "50 x 0.1 = 5");
    check(to_count(-1.0) == 0 && to_count(std::nan("")) == 0, "to_count saturates low");
    check(to_count(1e300) == std::numeric_limits<std::size_t>::max(), "to_count saturates high");
    Rng rng = Rng::from_seed(1);
    Mode block;
    block.kind = Mode::Kind::BLOCK;
    const auto guards = fix({50, 7}, rng, block);
    bool same = true;
    for (const auto g : guards) same = same && g == guards[0] && g < 7;
    check(same && guards.size() == 50, "BLOCK guards one column for all rows");

    Matrix m(2, 2, 1.0);
    check(remove(m, {{0, 1}, {0, 1}}) == 2 && std::isnan(m(0, 1)) && !std::isnan(m(0, 0)),
          "remove counts repeated cells");

    Mode values;
    values.kind = Mode::Kind::MAX;
    bool failed_first = false;
    try {
        // Far more rows than memory holds guard columns for: the draw fails first.
        static_cast<void>(fix({std::size_t{1} << 60, 0}, rng, values));
    } catch (const InternalFailure& e) {
        failed_first = e.message() == "cannot sample empty range";
    }
    check(failed_first, "fix without columns fails before listing the rows");

    // A column number must fit a guard: wider tables are refused before any
    // list of rows is made or any draw is taken.
    const Rng before = rng;
    bool refused = false;
    try {
        static_cast<void>(fix({std::size_t{1} << 60, kMostGuardedColumns + 1}, rng, values));
    } catch (const ValueError& e) {
        refused = e.message() == "MNAR takes tables of at most 4294967295 columns";
    }
    check(refused && rng.next_u64() == Rng(before).next_u64(),
          "fix refuses more columns than a guard holds");
    check(fix({3, kMostGuardedColumns}, rng, values).size() == 3,
          "the most columns a guard holds are taken");
}

// Blocks found with the per-column missing-row structures are the blocks the
// literal check finds, try for try, also with missing cells, near exhaustion
// and when the loop runs out of cells; whether the missing cells are read
// from the matrix or handed over as its map, the map afterwards is the
// result's.
CORE_TEST(test_blocks_match_literal) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(77);
    const std::vector<std::pair<double, double>> fractions{{0.5, 0.5}, {1.0, 1.0}, {0.25, 1.0},
                                                           {0.0, 0.0}, {1.5, 0.2}, {0.1, 0.9}};
    int mismatches = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t rows = 1 + pick.below(round % 3 == 0 ? 200 : 25);
        const std::size_t cols = 1 + pick.below(12);
        const std::size_t nan_percent = std::vector<std::size_t>{0, 1, 10, 50, 90}[pick.below(5)];
        const Matrix data = random_table(pick, rows, cols, nan_percent);
        const std::size_t guard = pick.below(cols);
        const std::size_t target = 1 + pick.below(rows * cols);
        const auto block = fractions[pick.below(fractions.size())];
        const std::uint64_t seed = pick.next_u64();
        Matrix fast_m = data;
        Matrix slow_m = data;
        Rng fast_rng = Rng::from_seed(seed);
        Rng slow_rng = Rng::from_seed(seed);
        std::string fast_warning;
        std::string slow_warning;
        MissingMap map = round % 2 == 0 ? map_of(data) : MissingMap{};
        const BlockCounts fast = drop_blocks(
            fast_m, guard, target, block, fast_rng, [&](const std::string& w) { fast_warning = w; },
            map);
        const BlockCounts slow =
            literal_drop_blocks(slow_m, guard, target, block, slow_rng, slow_warning);
        if (bits_of(fast_m) != bits_of(slow_m) || fast.tries != slow.tries ||
            fast.attempts != slow.attempts || fast.blocks != slow.blocks ||
            fast_warning != slow_warning || fast_rng.position() != slow_rng.position() ||
            !map.describes(rows, cols) || map.columns != map_of(slow_m).columns) {
            ++mismatches;
            std::printf("block mismatch: rows=%zu cols=%zu nan=%zu%% seed=%llu\n", rows, cols,
                        nan_percent, static_cast<unsigned long long>(seed));
        }
    }
    check(mismatches == 0, "blocks match the literal check");
}

// Blobs grown from batches of draws with the word-scanning ring search hold
// the cells of the literal growth: thin, wide and square tables, missing
// cells, both set kinds (a blob small or large next to the table), several
// batches, blobs that exhaust their reachable cells, and rejected draws.
CORE_TEST(test_blobs_match_literal) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(5);
    int mismatches = 0;
    for (int round = 0; round < 150; ++round) {
        // Tables small enough for the literal growth to run into its
        // patience: blobs that ask for more cells than they can reach.
        const bool small = round % 3 == 0;
        std::size_t rows = 1 + pick.below(40);
        std::size_t cols = 1 + pick.below(10);
        if (!small) {
            switch (round % 4) {
                case 0:
                    rows = 1 + pick.below(3);
                    cols = 1 + pick.below(400);
                    break;
                case 1:
                    rows = 1 + pick.below(400);
                    cols = 1 + pick.below(3);
                    break;
                case 2:
                    rows = 20 + pick.below(200);
                    cols = 5 + pick.below(20);
                    break;
                default:
                    rows = 3 + pick.below(30);
                    cols = 100 + pick.below(300);
                    break;
            }
        }
        // Tall and wide enough for solid blobs whose middle rows are full,
        // which ring searches on wide tables step over.
        const bool solid = round % 10 == 7;
        if (solid) {
            rows = 30 + pick.below(100);
            cols = 32 + pick.below(50);
        }
        const std::vector<std::size_t> nan_percents =
            small ? std::vector<std::size_t>{0, 5, 40, 95} : std::vector<std::size_t>{0, 0, 5, 20};
        const std::size_t nan_percent = nan_percents[pick.below(nan_percents.size())];
        const Matrix data = random_table(pick, rows, cols, nan_percent);
        std::vector<nanpunch::Guard> guards(rows);
        for (auto& g : guards) g = static_cast<nanpunch::Guard>(pick.below(cols));
        const std::size_t cells = rows * cols;
        // Blobs small next to the table use the hash set, large ones the bitmap.
        const std::vector<std::size_t> sizes =
            small ? std::vector<std::size_t>{pick.below(cells + 1), cells, cells + 5}
            : solid
                ? std::vector<std::size_t>{cells / 2 + pick.below(cells / 2), cells}
                : std::vector<std::size_t>{pick.below(cells / 64 + 1), pick.below(cells / 2 + 1)};
        const std::size_t size = sizes[pick.below(sizes.size())];
        const std::size_t centre_col = pick.below(cols);
        const std::size_t centre_row = pick.below(rows);
        const std::uint64_t seed = pick.next_u64();
        // Frequent rejected draws on some rounds: each ends its batch with a
        // point drawn one draw at a time.
        const double reject_below = round % 5 == 4 ? 0.02 : kRejectBelow;
        auto fast = grow_blob(data, guards, centre_col, centre_row, size, seed, reject_below);
        auto slow =
            literal_grow_blob(data, guards, centre_col, centre_row, size, seed, reject_below);
        const auto order = [](const Cell& a, const Cell& b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
        };
        std::sort(fast.begin(), fast.end(), order);
        std::sort(slow.begin(), slow.end(), order);
        if (fast != slow) {
            ++mismatches;
            std::printf("blob mismatch: rows=%zu cols=%zu size=%zu nan=%zu%% (%zu vs %zu cells)\n",
                        rows, cols, size, nan_percent, fast.size(), slow.size());
        }
    }
    check(mismatches == 0, "blobs match the literal growth");
}
