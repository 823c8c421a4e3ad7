// Building blocks: float text, matrix views, the selection rule, the radix sort, the k smallest
// keys, the successor bitset, the place table, the reach table of missing cells, the NaN bits
// and the MAR block kernels.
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
#include <unordered_map>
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
#include "generators/utils/missing_reach.hpp"
#include "generators/utils/radix_sort.hpp"
#include "generators/utils/smallest.hpp"
#include "generators/utils/successor_bits.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/nan_bits.hpp"
#include "utils/place_table.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

namespace {

// The AVX2 covariances give the bits of the plain ones, and both those of
// the literal row-order sums, on values with NaN, infinities, -0 and
// magnitudes far apart (where the order of additions shows). Which NaN a sum
// holds depends on the operand order the compiler picks, and no coefficient
// of a NaN sum is ever compared, so any NaN matches any NaN.
bool same_sum(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

CORE_TEST(test_float_text) {
    const std::vector<std::pair<double, std::string>> cases{
        {1.0, "1"},
        {0.1, "0.1"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {1e21, "1000000000000000000000"},
        {1e23, "100000000000000000000000"},
        {1152921504606846976.0, "1152921504606847000"},
        {123.456, "123.456"},
        {-2.5e-5, "-0.000025"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1e-7, "0.0000001"},
        {0.8 - 0.8 / 4, "0.6000000000000001"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases)
        check(nanpunch::format_float(value) == text, "format_float -> " + text);
}

// The paired steps against one test a value: every length up to a word's
// and a little past a pair's tail, in a row and down a column, with NaNs of
// either sign and payload among infinities and ordinary values.
CORE_TEST(test_nan_bits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double kinds[] = {1.5, nan, -inf, -nan, 0.0, std::nan("7"), inf, -0.0};
    for (const std::size_t stride : {std::size_t{1}, std::size_t{2}, std::size_t{11}}) {
        std::vector<double> values(64 * stride);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = kinds[(i * 5 + i / 7) % 8];
        for (std::size_t n = 0; n <= 64; ++n) {
            std::uint64_t expected = 0;
            for (std::size_t k = 0; k < n; ++k)
                if (std::isnan(values[k * stride])) expected |= std::uint64_t{1} << k;
            check(nanpunch::nan_bits(values.data(), stride, n) == expected,
                  "nan_bits stride " + std::to_string(stride) + " n " + std::to_string(n));
        }
    }
}

CORE_TEST(test_matrix_views) {
    using namespace nanpunch;
    double storage[6] = {1, 2, 3, 4, 5, 6};
    Matrix view = Matrix::view(2, 3, storage);
    view(1, 2) = -1.0;
    check(storage[5] == -1.0 && view.data() == storage, "a view writes the storage");
    Matrix copy = view;
    copy(0, 0) = 9.0;
    check(storage[0] == 1.0 && copy.data() != storage && copy(1, 2) == -1.0,
          "a copy of a view owns its values");
    Matrix moved = std::move(copy);
    check(moved(0, 0) == 9.0 && moved.size() == 6, "a moved matrix keeps its values");
}

CORE_TEST(test_selection) {
    using namespace nanpunch;
    const std::vector<double> values{3, 1, 2, 1};
    const auto pick = [&](Comparison cmp, double sample) {
        return *select_row(
            values.size(), [](std::size_t) { return true; },
            [&](std::size_t r) { return values[r]; }, cmp, sample);
    };
    check(pick(compare_ascending, 0) == 1, "MAX takes the smallest, lowest row on ties");
    check(pick(compare_descending, 0) == 0, "MIN takes the largest");
    check(pick(compare_nearest, 1.5) == 1, "GM halfway keeps the lower row");
    check(total_compare(-0.0, 0.0) == std::strong_ordering::less, "-0 below +0");
    check(total_compare(std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()) == std::strong_ordering::greater,
          "NaN above +inf");
}

// The radix sort must order (key, row) pairs as a stable sort by key does:
// keys that share their top bits in long runs, duplicates, keys that differ
// only in their low bits, the keys of normal and of evenly spread doubles,
// and sizes below and above the switches to radix passes and to a first
// split by the top digit.
CORE_TEST(test_radix_sort) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(77);
    int wrong = 0;
    for (const std::size_t n : {std::size_t{5}, std::size_t{300}, std::size_t{5000},
                                std::size_t{70000}, std::size_t{300000}}) {
        for (int shape = 0; shape < 7; ++shape) {
            std::vector<std::uint64_t> keys(n);
            std::vector<std::uint32_t> rows(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t low = pick.next_u64();
                const double u = static_cast<double>(low >> 11) * 0x1.0p-53;
                if (shape == 0) keys[i] = low;                                   // all bits vary
                if (shape == 1) keys[i] = (pick.below(40) << 40) | (low >> 44);  // long runs
                if (shape == 2) keys[i] = 0x4000000000000000u + pick.below(8);   // duplicates
                if (shape == 3) keys[i] = 0x4000000000000000u + (low >> 30);     // low bits vary
                // Values about zero (a sum of two uniforms), and values spread
                // evenly over [1, 2) with a few ties.
                if (shape == 4)
                    keys[i] = total_order_key(
                        u + static_cast<double>(pick.next_u64() >> 11) * 0x1.0p-53 - 1.0);
                if (shape == 5) keys[i] = total_order_key(1.0 + (i % 7 == 0 ? 0.5 : u));
                if (shape == 6)
                    keys[i] = (low & 0xFFF0000000000000u) | pick.below(3);  // 3 keys a run
                rows[i] = static_cast<std::uint32_t>(i);
            }
            std::vector<std::pair<std::uint64_t, std::uint32_t>> expected(n);
            for (std::size_t i = 0; i < n; ++i) expected[i] = {keys[i], rows[i]};
            std::stable_sort(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            radix_sort_keys(keys, rows);
            for (std::size_t i = 0; i < n; ++i)
                if (keys[i] != expected[i].first || rows[i] != expected[i].second) {
                    ++wrong;
                    break;
                }
        }
    }
    check(wrong == 0, "radix sort orders as a stable sort by key");
}

// The k smallest (key, row) by counting against a sort of every (key, row):
// keys with long runs of ties, keys all in one top bucket (the selection
// does all the work), ineligible rows, and k from 0 past the eligible count.
CORE_TEST(test_smallest_keys) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(91);
    SmallestKeys smallest;
    int wrong = 0;
    for (const std::size_t n : {std::size_t{1}, std::size_t{40}, std::size_t{3000}}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<std::uint64_t> keys(n);
            std::vector<std::pair<std::uint64_t, std::size_t>> expected;
            smallest.reset();
            for (std::size_t r = 0; r < n; ++r) {
                const std::uint64_t low = pick.next_u64();
                std::uint64_t x = low >> 1;                                 // spread
                if (shape == 1) x = (pick.below(4) << 60) | pick.below(5);  // ties
                if (shape == 2) x = 0x3FF0000000000000u + (low >> 40);      // one bucket
                if (pick.below(5) == 0) {
                    keys[r] = kIneligible;
                } else {
                    keys[r] = x;
                    smallest.count(x);
                    expected.emplace_back(x, r);
                }
            }
            std::sort(expected.begin(), expected.end());
            for (const std::size_t k :
                 {std::size_t{0}, std::size_t{1}, n / 3, expected.size(), n + 5}) {
                std::vector<std::size_t> want;
                for (std::size_t i = 0; i < std::min(k, expected.size()); ++i)
                    want.push_back(expected[i].second);
                std::sort(want.begin(), want.end());
                std::vector<std::size_t> got;
                smallest.take(keys.data(), n, k, expected.size(),
                              [&](std::size_t r) { got.push_back(r); });
                if (got != want) ++wrong;
            }
        }
    }
    check(wrong == 0, "SmallestKeys takes the k smallest (key, row) in row order");

    // cut_at: the bucket of every position, and the keys below it.
    const std::vector<std::uint32_t> counts{0, 2, 0, 0, 3, 1};
    const std::vector<std::pair<std::size_t, std::size_t>> cuts{{1, 0}, {1, 0}, {4, 2},
                                                                {4, 2}, {4, 2}, {5, 5}};
    bool cut_ok = true;
    for (std::size_t at = 0; at < cuts.size(); ++at) {
        const BucketCut cut = cut_at(counts.data(), at);
        cut_ok = cut_ok && cut.bucket == cuts[at].first && cut.below == cuts[at].second;
    }
    const BucketCut later = cut_at(counts.data(), 5, cut_at(counts.data(), 2));
    check(cut_ok && later.bucket == 5 && later.below == 5,
          "cut_at finds the bucket of each position, also from an earlier cut");
}

// Random erasures and range insertions against a plain bit per position: every
// next and prev answer, at every position, across word and level edges.
CORE_TEST(test_successor_bits) {
    using nanpunch::SuccessorBits;
    nanpunch::Rng pick = nanpunch::Rng::from_seed(77);
    bool same = true;
    for (const std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                std::size_t{4097}, std::size_t{300000}}) {
        const bool from_full = pick.below(2) == 0;
        SuccessorBits bits = from_full
                                 ? SuccessorBits::full(n)
                                 : SuccessorBits(std::vector<std::uint64_t>((n + 63) / 64, 0), n);
        std::vector<char> member(n, from_full ? 1 : 0);
        const auto agrees = [&] {
            std::size_t next = n;
            for (std::size_t p = n; p-- > 0;) {
                if (member[p] != 0) next = p;
                if (bits.next(p) != next) return false;
            }
            std::size_t prev = SuccessorBits::kNone;
            for (std::size_t p = 0; p < n; ++p) {
                if (member[p] != 0) prev = p;
                if (bits.prev(p) != prev) return false;
            }
            std::size_t count = 0;
            for (const char m : member) count += m != 0 ? 1 : 0;
            return bits.count() == count && bits.next(n) == n;
        };
        for (int round = 0; round < 6 && same; ++round) {
            for (std::size_t i = 0; i < n / 2 + 1; ++i) {
                if (pick.below(3) == 0) {
                    const std::size_t lo = pick.below(n);
                    const std::size_t hi = lo + 1 + pick.below(std::min<std::size_t>(n - lo, 200));
                    bits.insert(lo, hi);
                    std::fill(member.begin() + static_cast<long>(lo),
                              member.begin() + static_cast<long>(hi), 1);
                } else {
                    const std::size_t p = pick.below(n);
                    bits.erase(p);
                    member[p] = 0;
                }
            }
            same = agrees();
        }
    }
    check(same, "successor bits answer next and prev as a plain bit per position does");
}

namespace {

// Every text in one probe chain: places must still come from equality alone.
struct OneBucket {
    std::size_t operator()(std::string_view) const noexcept { return 7; }
};

}  // namespace

// Keys offered in random order with repeats, from a table that starts with one
// slot and grows many times: each key keeps the place it first came with, as
// a plain map says; the same when every key hashes alike.
CORE_TEST(test_place_table) {
    nanpunch::Rng pick = nanpunch::Rng::from_seed(78);
    nanpunch::PlaceTable<std::uint64_t, nanpunch::BitsHash> table(1);
    std::unordered_map<std::uint64_t, std::uint32_t> known;
    bool same = true;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        // Addresses: multiples of 16, some far apart.
        const std::uint64_t key = pick.below(60000) * 16 + (pick.below(4) == 0 ? 1ull << 40 : 0);
        const std::uint32_t offered = 3 * i + 1;
        const auto [it, inserted] = known.try_emplace(key, offered);
        same = same && table.find_or_add(key, offered) == it->second;
    }
    check(same && table.size() == known.size(), "place table: 64-bit keys keep their first place");

    nanpunch::PlaceTable<std::string_view, OneBucket> texts(4);
    std::unordered_map<std::string_view, std::uint32_t> known_texts;
    const std::vector<std::string> words = {
        "", "a", std::string("a\0b", 3), "ab", "b", "abcdefghijklmnopq", "abcdefghijklmnopr"};
    same = true;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::string_view word = words[pick.below(words.size())];
        const auto [it, inserted] = known_texts.try_emplace(word, i);
        same = same && texts.find_or_add(word, i) == it->second;
    }
    check(same && texts.size() == known_texts.size(),
          "place table: texts that all collide keep their first place");
}

// The key set on the same probing: keys inserted with repeats into a set that
// starts small and grows, against a plain set; membership of keys in and out,
// and every key listed once by for_each.
CORE_TEST(test_key_set) {
    nanpunch::Rng pick = nanpunch::Rng::from_seed(79);
    nanpunch::KeySet<nanpunch::BitsHash> set(1);
    std::unordered_set<std::uint64_t> known;
    bool same = true;
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t key = pick.below(150000) * 10 + pick.below(3);
        same = same && set.insert(key) == known.insert(key).second;
    }
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t key = pick.below(1600000);
        same = same && set.contains(key) == (known.count(key) == 1);
    }
    std::vector<std::uint64_t> listed;
    set.for_each([&](std::uint64_t key) { listed.push_back(key); });
    std::sort(listed.begin(), listed.end());
    std::vector<std::uint64_t> expected(known.begin(), known.end());
    std::sort(expected.begin(), expected.end());
    check(same && set.size() == known.size() && listed == expected,
          "key set: inserts, lookups and the listing agree with a plain set");
}

// Whether a block meets a missing cell, as read from the reach table, against
// a plain scan of the block's cells, before and after blocks are inserted: on
// small tables, and on a tall one where the reach is capped and blocks taller
// than the cap are left undecided.
CORE_TEST(test_missing_reach) {
    using nanpunch::MissingReach;
    nanpunch::Rng pick = nanpunch::Rng::from_seed(31);
    bool same = true;
    struct Shape {
        std::size_t rows;
        std::size_t cols;
        std::size_t per_mille;  // missing cells per thousand
    };
    for (const Shape shape : {Shape{1, 1, 0}, Shape{37, 9, 100}, Shape{130, 20, 20},
                              Shape{200, 3, 500}, Shape{70000, 3, 0}, Shape{70000, 11, 1}}) {
        const std::size_t rows = shape.rows;
        const std::size_t cols = shape.cols;
        std::vector<char> gone(rows * cols, 0);
        std::vector<nanpunch::SuccessorBits> missing;
        for (std::size_t c = 0; c < cols; ++c) {
            std::vector<std::uint64_t> bits((rows + 63) / 64, 0);
            for (std::size_t r = 0; r < rows; ++r) {
                if (pick.below(1000) < shape.per_mille) {
                    gone[r * cols + c] = 1;
                    bits[r >> 6] |= std::uint64_t{1} << (r & 63);
                }
            }
            missing.emplace_back(std::move(bits), rows);
        }
        MissingReach reach(missing);
        const auto agrees = [&] {
            // The scan reads every cell of a block without a missing one.
            for (int k = 0; k < (rows > 1000 ? 300 : 3000); ++k) {
                const std::size_t r0 = pick.below(rows);
                const std::size_t c0 = pick.below(cols);
                const std::size_t h = 1 + pick.below(rows - r0);
                const std::size_t w = 1 + pick.below(cols - c0);
                // The nearest missing row of the block, or rows.
                std::size_t first = rows;
                for (std::size_t r = r0; r < r0 + h && first == rows; ++r)
                    for (std::size_t c = c0; c < c0 + w; ++c)
                        if (gone[r * cols + c] != 0) first = r;
                const MissingReach::Meets seen = reach.meets(r0, h, c0, w);
                const MissingReach::Meets plain = first == rows ? MissingReach::Meets::no
                                                  : first - r0 < MissingReach::kCap
                                                      ? MissingReach::Meets::yes
                                                      : MissingReach::Meets::unknown;
                if (seen == MissingReach::Meets::unknown
                        ? h <= MissingReach::kCap || first - r0 < MissingReach::kCap
                        : seen != plain)
                    return false;
            }
            return true;
        };
        same = same && agrees();
        for (int round = 0; round < 20 && same; ++round) {
            const std::size_t r0 = pick.below(rows);
            const std::size_t c0 = pick.below(cols);
            const std::size_t h = 1 + pick.below(std::min<std::size_t>(rows - r0, 50));
            const std::size_t w = 1 + pick.below(cols - c0);
            reach.insert(r0, h, c0, w);
            for (std::size_t r = r0; r < r0 + h; ++r)
                for (std::size_t c = c0; c < c0 + w; ++c) gone[r * cols + c] = 1;
            if (round % 5 == 4) same = agrees();
        }
    }
    check(same, "the reach table finds the blocks that meet a missing cell as a scan does");
}

CORE_TEST(test_block_covariances) {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(31);
    const auto value = [&] {
        switch (pick.below(12)) {
            case 0:
                return std::numeric_limits<double>::quiet_NaN();
            case 1:
                return std::numeric_limits<double>::infinity();
            case 2:
                return -0.0;
            case 3:
                return 1e300 * (pick.below(2) == 0 ? 1.0 : -1.0);
            default:
                return static_cast<double>(pick.below(2000001)) / 1000.0 - 1000.0;
        }
    };
    bool plain_literal = true;
    bool avx2_plain = true;
    for (const std::size_t rows : {0u, 1u, 3u, 17u, 1000u}) {
        std::vector<double> targets(kSubTargets * rows);
        std::vector<double> block(rows * kLanes);
        for (double& v : targets) v = value();
        for (double& v : block) v = value();
        const double* t[kSubTargets];
        for (std::size_t q = 0; q < kSubTargets; ++q) t[q] = targets.data() + q * rows;
        double plain[kSubTargets][kLanes];
        block_covariances_plain(t, block.data(), rows, plain);
        for (std::size_t q = 0; q < kSubTargets; ++q)
            for (std::size_t l = 0; l < kLanes; ++l) {
                double sum = 0.0;
                for (std::size_t r = 0; r < rows; ++r) sum += t[q][r] * block[r * kLanes + l];
                plain_literal = plain_literal && same_sum(sum, plain[q][l]);
            }
        double t_squares[kSubTargets];
        double c_squares[kLanes];
        for (double& v : t_squares) v = std::fabs(value());
        for (double& v : c_squares) v = std::fabs(value());
        double strength[kSubTargets][kLanes];
        block_strengths_plain(plain, t_squares, c_squares, strength);
        for (std::size_t q = 0; q < kSubTargets; ++q)
            for (std::size_t l = 0; l < kLanes; ++l)
                plain_literal =
                    plain_literal &&
                    same_sum(strength[q][l],
                             std::fabs(plain[q][l] / std::sqrt(t_squares[q] * c_squares[l])));
        if (!has_avx2()) continue;
        double wide[kSubTargets][kLanes];
        block_covariances_avx2(t, block.data(), rows, wide);
        double wide_strength[kSubTargets][kLanes];
        block_strengths_avx2(plain, t_squares, c_squares, wide_strength);
        for (std::size_t q = 0; q < kSubTargets; ++q)
            for (std::size_t l = 0; l < kLanes; ++l)
                avx2_plain = avx2_plain && same_sum(wide[q][l], plain[q][l]) &&
                             same_sum(wide_strength[q][l], strength[q][l]);
    }
    check(plain_literal, "block covariances and strengths are the literal expressions");
    check(avx2_plain, "AVX2 block covariances and strengths have the plain ones' bits");
}
