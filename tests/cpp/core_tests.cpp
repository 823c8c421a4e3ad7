// Unit tests of the plain C++ core, run without Python.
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
#include "utils/pool.hpp"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

std::string keystream_hex(int rounds) {
    const std::array<std::uint32_t, 8> zero_key{};
    const auto block = nanpunch::chacha_block(zero_key, 0, 0, rounds);
    std::string out;
    char buf[3];
    for (const std::uint32_t word : block)
        for (int b = 0; b < 4; ++b) {
            std::snprintf(buf, sizeof(buf), "%02x", (word >> (8 * b)) & 0xFF);
            out += buf;
        }
    return out;
}

// Published keystreams of the first block for an all-zero 256-bit key and IV.
void test_chacha_vectors() {
    check(keystream_hex(8) ==
              "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
              "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42",
          "ChaCha8 zero-key vector");
    check(keystream_hex(12) ==
              "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
              "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be",
          "ChaCha12 zero-key vector");
    check(keystream_hex(20) ==
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
          "ChaCha20 zero-key vector");
}

void test_stream() {
    // The buffered stream is the keystream read block after block (nonce 0,
    // counter from 0); a 64-bit value takes the low word first, also when it
    // straddles two blocks.
    const std::array<std::uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
    nanpunch::Rng rng(key);
    std::vector<std::uint32_t> expected;
    for (std::uint64_t block = 0; block < 6; ++block)
        for (const std::uint32_t w : nanpunch::chacha_block(key, block, 0, 12))
            expected.push_back(w);
    bool same = true;
    for (std::size_t i = 0; i < 15; ++i) same = same && rng.next_u32() == expected[i];
    check(same, "stream equals the block function");
    check(rng.next_u64() == (std::uint64_t{expected[16]} << 32 | expected[15]),
          "64-bit draw across a block boundary");
    for (std::size_t i = 17; i < expected.size(); ++i) same = same && rng.next_u32() == expected[i];
    check(same, "stream continues across the buffer refill");

    nanpunch::Rng a = nanpunch::Rng::from_seed(0);
    nanpunch::Rng b = nanpunch::Rng::from_seed(~std::uint64_t{0});
    check(a.next_u64() != b.next_u64(), "seeds 0 and 2^64-1 give different streams");

    nanpunch::Rng r = nanpunch::Rng::from_seed(3);
    const auto all = r.subset(0, 5, 5);
    check(all == std::vector<std::size_t>({0, 1, 2, 3, 4}), "subset of a whole range");
    bool threw = false;
    try {
        r.below(0);
    } catch (const nanpunch::InternalFailure& e) {
        threw = std::string(e.what()) == "cannot sample empty range";
    }
    check(threw, "below(0) fails with 'cannot sample empty range'");
    bool in_range = true;
    for (int i = 0; i < 10000; ++i) in_range = in_range && r.below(7) < 7 && r.up_to(3) <= 3;
    check(in_range, "uniform integers stay in range");
}

void test_float_text() {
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

void test_transform() {
    using nanpunch::transform;
    check(transform({1, 2, 3, 4}, 0.5).quantile == 2.5, "median of an even column");
    check(transform({1, 2, 3}, 0.5).quantile == 2, "median of an odd column");
    check(transform({5, 1, 3}, 0).quantile == 1, "q = 0 gives the smallest");
    check(transform({1, 2, 3, 4}, 0.25).quantile == 1.5, "q = 0.25 of four values");
    check(transform({1, 2, 3}, 1.0).quantile == 3, "q = 1 reads the largest value");
    check(transform({1, 2, 3}, 7.0).quantile == 3, "q beyond 1 reads the largest value");
    check(transform({3, 1, 2}, -1.0).quantile == 1, "negative q gives the smallest");
    const auto t = transform({10, 30, 20}, 0.5);
    check(t.smallest == 10 && t.largest == 30, "smallest and largest");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check(std::isnan(transform({1, nan, 2}, 0.5).largest), "NaN sorts last");
}

// Tall tables take the row-major quantile road; it must read the same order
// statistics as transform on every column shape: ties, zeros of both signs,
// infinities, NaN, the two middle values in different top-bit buckets, and a
// column whose evenly spaced rows (every 16th) all hold an outlier.
void test_distribution_tall_columns() {
    using namespace nanpunch;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t rows : {std::size_t{1} << 16, (std::size_t{1} << 16) + 1}) {
        Rng rng = Rng::from_seed(rows);
        constexpr std::size_t cols = 7;
        Matrix matrix(rows, cols);
        for (std::size_t r = 0; r < rows; ++r) {
            const double u = rng.uniform();
            matrix(r, 0) = u * 1e6 - 3e5;
            matrix(r, 1) = static_cast<double>(rng.below(4));
            const double pick[] = {0.0, -0.0, inf, -inf, nan, u};
            matrix(r, 2) = pick[rng.below(6)];
            matrix(r, 3) = r < rows / 2 ? -1.0 : 1.0;
            matrix(r, 4) = std::ldexp(u, static_cast<int>(rng.below(200)) - 100);
            matrix(r, 5) = 7.0;
            matrix(r, 6) = r % 16 == 0 ? 1e9 : u;
        }
        // All columns (split over the threads), and a few (rows split over
        // the threads instead).
        const std::vector<std::vector<std::size_t>> sets{
            {0, 1, 2, 3, 4, 5, 6}, {2, 0, 5}, {4}, {6, 1}};
        for (const double q : {0.0, 0.3, 0.5, 0.75, 1.0})
            for (const auto& set : sets) {
                const auto components = get_distribution(q, 0.5, matrix, set);
                for (const std::size_t c : set) {
                    std::vector<double> column(rows);
                    for (std::size_t r = 0; r < rows; ++r) column[r] = matrix(r, c);
                    const Transformed t = transform(column, q);
                    const double spread = 0.5 * (t.largest - t.smallest);
                    check(std::bit_cast<std::uint64_t>(components[c].center) ==
                                  std::bit_cast<std::uint64_t>(t.quantile) &&
                              std::bit_cast<std::uint64_t>(components[c].std_dev) ==
                                  std::bit_cast<std::uint64_t>(spread),
                          "tall column " + std::to_string(c) + " q " + std::to_string(q) +
                              " rows " + std::to_string(rows));
                }
            }
    }
}

void test_selection() {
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

void test_counts_and_fix() {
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
}

void test_matrix_views() {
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

void check_long_column_codes(std::uint64_t spread);

void test_label_encode() {
    const auto [codes, encoder] = colcodec::label_encode({"b", "NaN", "a", "b", ""});
    check(codes.size() == 5 && codes[0] == 2 && std::isnan(codes[1]) && codes[2] == 1 &&
              codes[3] == 2 && codes[4] == 0,
          "label_encode worked example");
    check(encoder.size() == 4 && !encoder.at("NaN").has_value(), "missing-value texts get no code");

    // Long columns gather their texts in stretches of rows on the pool: the
    // codes are still the ranks of the distinct ordinary texts, with texts
    // first seen in late stretches and texts shared by many.
    // Columns of mostly distinct texts sort them in pieces that are merged.
    for (const std::uint64_t spread : {400u, 1000000000u}) {
        check_long_column_codes(spread);
    }
}

void check_long_column_codes(std::uint64_t spread) {
    nanpunch::Rng pick = nanpunch::Rng::from_seed(12);
    std::vector<std::string> texts(200000);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint64_t v = i > 150000 ? 1000 + pick.below(50) : pick.below(spread);
        texts[i] = v == 7 ? "<NA>" : "t" + std::to_string(v);
    }
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    sorted.erase(std::find(sorted.begin(), sorted.end(), "<NA>"));
    const auto [long_codes, long_encoder] = colcodec::label_encode(texts);
    bool ranks = long_encoder.size() == sorted.size() + 1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == "<NA>") {
            ranks = ranks && std::isnan(long_codes[i]);
            continue;
        }
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), texts[i]) - sorted.begin();
        ranks = ranks && long_codes[i] == static_cast<double>(at);
    }
    check(ranks, "label_encode of a long column gives the ranks of its distinct texts (spread " +
                     std::to_string(spread) + ")");
}

// The AVX2 covariances give the bits of the plain ones, and both those of
// the literal row-order sums, on values with NaN, infinities, -0 and
// magnitudes far apart (where the order of additions shows). Which NaN a sum
// holds depends on the operand order the compiler picks, and no coefficient
// of a NaN sum is ever compared, so any NaN matches any NaN.
bool same_sum(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void test_block_covariances() {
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

void test_pool() {
    using namespace nanpunch;
    const auto squares = pool::parallel_map(1000, [](std::size_t i) { return i * i; });
    bool ordered = squares.size() == 1000;
    for (std::size_t i = 0; i < squares.size(); ++i) ordered = ordered && squares[i] == i * i;
    check(ordered, "parallel_map keeps input order");
    std::string message;
    try {
        pool::parallel_for(100, [](std::size_t i) {
            if (i == 17 || i == 60) throw std::runtime_error("failed at " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    check(message == "failed at 17", "the lowest failing index is rethrown");
    std::atomic<int> ran{0};
    try {
        pool::parallel_for(2000, [&ran](std::size_t i) {
            ++ran;
            if (i == 5) throw std::runtime_error("stop");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    } catch (const std::runtime_error&) {
    }
    check(ran < 2000, "chunks after a failure are skipped");
}

// Jobs started by several threads at once (calls on different generators
// from several Python threads) each get all their items, in order.
void test_pool_concurrent_jobs() {
    using namespace nanpunch;
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 50; ++round) {
                const auto out =
                    pool::parallel_map(3000, [t](std::size_t i) { return i * (t + 1); }, 7);
                for (std::size_t i = 0; i < out.size(); ++i) wrong[t] += out[i] != i * (t + 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    check(wrong == std::vector<int>(4, 0), "concurrent parallel steps keep their own results");
}

struct Stop {};
int hook_runs = 0;
void stop_at_third_run() {
    if (++hook_runs == 3) throw Stop{};
}

// A hook that throws ends a parallel step between chunks (not after all of
// them) and ends a removal loop between passes.
void test_checkpoint_hook_ends_the_work() {
    using namespace nanpunch;
    std::atomic<int> chunks_run{0};
    bool stopped = false;
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            pool::parallel_for(400, [&](std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++chunks_run;
            });
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped && chunks_run < 400, "a throwing hook ends a parallel step early");

    // Chunks already running on the workers end at their next checkpoint
    // too, however long they would have run.
    hook_runs = 0;
    stopped = false;
    std::vector<int> steps(2, 0);
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            pool::parallel_for(2, [&](std::size_t task) {
                for (int i = 0; i < 4000; ++i) {
                    checkpoint();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ++steps[task];
                }
            });
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped && steps[0] < 4000 && steps[1] < 4000,
          "a throwing hook cuts short the chunks running on every thread");

    hook_runs = 0;
    stopped = false;
    Matrix data(2000000, 4);  // long enough for several checkpoint intervals
    Rng fill = Rng::from_seed(8);
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = fill.uniform();
    MNAR generator = MNAR::new_("GM", 0.5, 0.3, std::nullopt, std::nullopt, 0.8, 1, {});
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            generator.drop(data, 0.5, {});
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped, "a throwing hook ends a removal");
}

// The radix sort must order (key, row) pairs as a stable sort by key does:
// keys that share their top bits in long runs, duplicates, keys that differ
// only in their low bits, the keys of normal and of evenly spread doubles,
// and sizes below and above the switches to radix passes and to a first
// split by the top digit.
void test_radix_sort() {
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

// Pairs read from running bests over candidate blocks equal those read from
// the whole table of coefficients.
void test_pairs_match_the_table() {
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

// Items with fixed keys resolved together take the rows each takes alone.
void test_items_together() {
    using namespace nanpunch;
    Rng pick = Rng::from_seed(99);
    int mismatches = 0;
    for (int round = 0; round < 200; ++round) {
        const std::size_t rows = 1 + pick.below(round % 4 == 0 ? 200000 : 300);
        const std::size_t cols = 2 + pick.below(5);
        const Matrix data = troubled_table(pick, rows, cols);
        const auto kind = static_cast<Mode::Kind>(pick.below(3));
        std::vector<MarItem> items;
        for (std::size_t t = 0; t < cols; ++t) {
            std::size_t eligible = 0;
            for (std::size_t r = 0; r < rows; ++r) eligible += std::isnan(data(r, t)) ? 0 : 1;
            if (eligible == 0) continue;
            MarItem item{t, pick.below(cols), 1 + pick.below(eligible), {}, 0.0};
            item.sample = static_cast<double>(pick.below(2000)) / 700.0 - 1.0;
            items.push_back(item);
        }
        std::vector<const MarItem*> refs;
        std::vector<std::vector<std::uint32_t>> together(items.size());
        std::vector<std::vector<std::uint32_t>*> outs;
        for (std::size_t i = 0; i < items.size(); ++i) {
            refs.push_back(&items[i]);
            outs.push_back(&together[i]);
        }
        resolve_fixed_mar_items(data, kind, refs, outs);
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto alone = resolve_mar_item(data, kind, items[i], {}, false);
            std::sort(alone.begin(), alone.end());
            std::sort(together[i].begin(), together[i].end());
            if (alone != together[i]) ++mismatches;
        }
    }
    check(mismatches == 0, "items resolved together take the rows they take alone");
}

// MAR's planned, per-target selection blanks exactly the cells of the literal
// pass-by-pass scan, fails the same way and warns the same way.
void test_mar_matches_scan() {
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
        if (run(false) != run(true)) {
            ++mismatches;
            std::printf("MAR plan/scan mismatch: %s rows=%zu cols=%zu seed=%llu\n",
                        mode_text.c_str(), rows, cols, static_cast<unsigned long long>(seed));
        }
    }
    check(mismatches == 0, "MAR's planned selection blanks the cells of the literal scan");
}

// The sample feed gives what draw_sample one call at a time gives and leaves
// the stream where those calls leave it: cycles with and without spread,
// NaN and infinite centres and spreads, takes that end inside a batch or
// run past the expected count, and rejections of u1 (frequent under a
// raised threshold) that shift every later draw, also across chunks.
void test_sample_feed() {
    using namespace nanpunch;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<Gauss>> cycles{
        {{0.0, 1.0}},
        {{1.5, 0.0}, {-0.0, 0.0}, {2.0, 0.3}, {nan, 0.0}, {inf, 0.0}, {-1.0, inf}},
        {{3.0, nan}, {-inf, 2.0}, {0.5, -1e300}},
        {{1.0, 0.0}, {-0.0, 0.0}, {nan, 0.0}},  // no spread
    };
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    bool same = true;
    for (std::size_t ci = 0; ci < cycles.size(); ++ci)
        for (const double threshold : {kRejectBelow, 1e-4, 0.02, 0.6})
            for (const auto& [expected, take] : std::vector<std::pair<std::size_t, std::size_t>>{
                     {0, 0}, {1, 1}, {5000, 37}, {10, 20000}, {20000, 20000}, {9000, 9001}}) {
                Rng reference = Rng::from_seed(31 + ci);
                (void)reference.next_u32();  // the feed need not start on a block
                Rng rng = reference;
                std::vector<double> want(take);
                for (std::size_t j = 0; j < take; ++j)
                    want[j] = draw_sample(cycles[ci][j % cycles[ci].size()], reference, threshold);
                {
                    SampleFeed feed(cycles[ci], rng, expected, threshold);
                    for (std::size_t j = 0; j < take; ++j)
                        same = same && bits(feed.next()) == bits(want[j]);
                }
                same = same && rng.position() == reference.position() &&
                       rng.next_u64() == reference.next_u64();
                if (!same) {
                    std::printf("feed mismatch: cycle %zu threshold %g take %zu\n", ci, threshold,
                                take);
                    same = true;
                    check(false, "feed matches draw_sample");
                }
            }
    check(same, "the sample feed gives draw_sample's values and leaves the stream as it does");

    // An exception leaving the feed's scope, and a checkpoint that throws
    // while a batch is computed, leave the stream after the values taken.
    for (const double threshold : {kRejectBelow, 0.3}) {
        Rng reference = Rng::from_seed(5);
        Rng rng = reference;
        std::size_t taken = 0;
        try {
            SampleFeed feed(cycles[1], rng, 100, threshold);
            for (; taken < 150; ++taken) (void)feed.next();
            throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        for (std::size_t j = 0; j < taken; ++j)
            (void)draw_sample(cycles[1][j % cycles[1].size()], reference, threshold);
        check(rng.position() == reference.position(),
              "a feed left by an exception leaves the stream after its values");

        hook_runs = 0;
        Rng interrupted = Rng::from_seed(6);
        Rng sequential = interrupted;
        taken = 0;
        bool stopped = false;
        {
            const CheckpointScope scope(stop_at_third_run);
            try {
                SampleFeed feed(cycles[0], interrupted, 0, threshold);
                for (;; ++taken) (void)feed.next();
            } catch (const Stop&) {
                stopped = true;
            }
        }
        for (std::size_t j = 0; j < taken; ++j)
            (void)draw_sample(cycles[0][0], sequential, threshold);
        check(stopped && taken > 0 && interrupted.position() == sequential.position(),
              "a feed interrupted in a batch leaves the stream after its values");
    }
}

// Seeking reads the same words as reading the stream from its start.
void test_seek() {
    using nanpunch::Rng;
    Rng stream = Rng::from_seed(99);
    std::vector<std::uint32_t> words(300);
    for (auto& w : words) w = stream.next_u32();
    check(stream.position() == 300, "position counts the words read");
    bool same = true;
    for (const std::uint64_t at : {0, 1, 15, 16, 63, 64, 65, 130, 255}) {
        Rng r = Rng::from_seed(99);
        r.seek(at);
        same = same && r.position() == at;
        for (std::uint64_t i = at; i < words.size(); ++i) same = same && r.next_u32() == words[i];
    }
    check(same, "seek reads the stream from the given word");
    // Bulk reads (whole buffers go straight to the output, several at once
    // where wide vectors allow) give the words one at a time gives.
    Rng one = Rng::from_seed(5);
    std::vector<std::uint32_t> expected(5000);
    for (auto& w : expected) w = one.next_u32();
    bool bulk_same = true;
    for (const std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{128}}) {
        for (const std::size_t n : {std::size_t{127}, std::size_t{128}, std::size_t{256},
                                    std::size_t{300}, std::size_t{1000}, std::size_t{4000}}) {
            Rng r = Rng::from_seed(5);
            std::vector<std::uint32_t> got(first + n);
            for (std::size_t i = 0; i < first; ++i) got[i] = r.next_u32();
            r.read(got.data() + first, n);
            bulk_same = bulk_same && std::equal(got.begin(), got.end(), expected.begin()) &&
                        r.position() == first + n && r.next_u32() == expected[first + n];
        }
    }
    check(bulk_same, "bulk reads give the words one at a time gives");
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

// Blocks found with the per-column missing-row structures are the blocks the
// literal check finds, try for try, also with missing cells, near exhaustion
// and when the loop runs out of cells.
void test_blocks_match_literal() {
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
        const BlockCounts fast = drop_blocks(fast_m, guard, target, block, fast_rng,
                                             [&](const std::string& w) { fast_warning = w; });
        const BlockCounts slow =
            literal_drop_blocks(slow_m, guard, target, block, slow_rng, slow_warning);
        if (bits_of(fast_m) != bits_of(slow_m) || fast.tries != slow.tries ||
            fast.attempts != slow.attempts || fast.blocks != slow.blocks ||
            fast_warning != slow_warning || fast_rng.position() != slow_rng.position()) {
            ++mismatches;
            std::printf("block mismatch: rows=%zu cols=%zu nan=%zu%% seed=%llu\n", rows, cols,
                        nan_percent, static_cast<unsigned long long>(seed));
        }
    }
    check(mismatches == 0, "blocks match the literal check");
}

// One blob as first written: a hash set, and ring searches that visit every
// cell of every ring in order.
std::vector<nanpunch::Cell> literal_grow_blob(const nanpunch::Matrix& matrix,
                                              const std::vector<std::size_t>& guards,
                                              std::size_t centre_col, std::size_t centre_row,
                                              std::size_t size, std::uint64_t seed) {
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
        const std::size_t column = std::min(to_count(col_component.sample(rng)), cols - 1);
        const std::size_t row = std::min(to_count(row_component.sample(rng)), rows - 1);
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

// Blobs grown from batches of draws with the word-scanning ring search hold
// the cells of the literal growth: thin, wide and square tables, missing
// cells, both set kinds (a blob small or large next to the table), several
// batches and blobs that exhaust their reachable cells.
void test_blobs_match_literal() {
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
        std::vector<std::size_t> guards(rows);
        for (auto& g : guards) g = pick.below(cols);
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
        auto fast = grow_blob(data, guards, centre_col, centre_row, size, seed);
        auto slow = literal_grow_blob(data, guards, centre_col, centre_row, size, seed);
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

}  // namespace

int main() {
    test_chacha_vectors();
    test_stream();
    test_float_text();
    test_transform();
    test_distribution_tall_columns();
    test_selection();
    test_counts_and_fix();
    test_matrix_views();
    test_label_encode();
    test_block_covariances();
    test_pool();
    test_pool_concurrent_jobs();
    test_checkpoint_hook_ends_the_work();
    test_radix_sort();
    test_mnar_planned_matches_scan(400, 30, 6);
    test_mnar_planned_matches_scan(12, 6000, 3);
    test_mnar_planned_matches_scan(8, 300, 40);
    // Again with every table read in groups of columns, as large ones are.
    nanpunch::set_column_group_cells(0);
    test_mnar_planned_matches_scan(200, 30, 6);
    test_mnar_planned_matches_scan(6, 6000, 3);
    test_mnar_planned_matches_scan(8, 300, 40);
    nanpunch::set_column_group_cells(std::size_t{1} << 22);
    test_pairs_match_the_table();
    test_items_together();
    test_mar_matches_scan();
    test_seek();
    test_sample_feed();
    test_blocks_match_literal();
    test_blobs_match_literal();
    std::printf("core tests: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
