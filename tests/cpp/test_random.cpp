// The random source: the keystream, its streams, seeking, reading ahead and the sample feed.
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
#include "generators/common/read_ahead.hpp"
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

#include "harness.hpp"

using core_test::check;
using core_test::hook_runs;
using core_test::Stop;
using core_test::stop_at_third_run;

namespace {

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

}  // namespace

// Published keystreams of the first block for an all-zero 256-bit key and IV.
CORE_TEST(test_chacha_vectors) {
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

CORE_TEST(test_stream) {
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

// Seeking reads the same words as reading the stream from its start.
CORE_TEST(test_seek) {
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

// The sample feed gives what draw_sample one call at a time gives and leaves
// the stream where those calls leave it: cycles with and without spread,
// NaN and infinite centres and spreads, takes that end inside a batch or
// run past the expected count, and rejections of u1 (frequent under a
// raised threshold) that shift every later draw, also across chunks.
// Reading ahead: words from any position, read in pool tasks, are the words a
// sequential reader meets there; values made ahead see their own words and
// stop at the first rejected one.
CORE_TEST(test_read_ahead) {
    using namespace nanpunch;
    Rng reference = Rng::from_seed(17);
    (void)reference.next_u32();  // a position inside a block
    const Rng source = reference;
    const std::uint64_t base = reference.position();
    std::vector<std::uint32_t> want(70000);
    reference.read(want.data(), want.size());
    std::vector<std::uint32_t> got(want.size());
    read_ahead(source, base, got.data(), got.size());
    check(got == want, "read_ahead gives the stream's words from its position");

    bool words_match = true;
    const auto made = [&](std::size_t reject_at) {
        return make_ahead<3>(source, base, 5, 20000, [&](std::size_t i, const std::uint32_t* w) {
            words_match = words_match &&
                          std::equal(w, w + 3, want.begin() + static_cast<std::ptrdiff_t>(3 * i));
            return i != reject_at;
        });
    };
    check(made(20000) == 20000 && made(5) == 5 && made(7777) == 7777 && words_match,
          "make_ahead reads each value's words and stops at the first rejected one");
}

CORE_TEST(test_sample_feed) {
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
