/*
 * Produces the random stream from a 64-bit seed: the seed is expanded to a 256-bit key, and
 * ChaCha12 blocks of 16 words are computed from that key and a block counter. Blocks are made
 * eight or sixteen at a time with whatever vectors the processor has, without changing a word.
 * counter_ names the next block to compute and index_ the next unread word of the buffer, so
 * refill, fill_whole and seek must keep them in step. Bounded draws and subsets build on that
 * stream, and an absent seed is replaced by one from system entropy.
 */
#include "rng.hpp"

#include <pthread.h>

#include <atomic>
#include <random>

#include "errors.hpp"
#include "utils/cpu_features.hpp"
#include "utils/fork.hpp"

namespace nanpunch {
namespace {

// n must lie in 1 to 31, as a shift by 32 would be undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept {
    return (v << n) | (v >> (32 - n));
}

// Each step uses the values just updated by the one before, so the statements cannot be reordered.
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                    std::uint32_t& d) noexcept {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}

}  // namespace

// The scalar form of the block function. Rounds run in pairs, so an odd count is rounded up to the
// next even one.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t nonce, int rounds) {
    const std::array<std::uint32_t, 16> input{
        0x61707865u,
        0x3320646eu,
        0x79622d32u,
        0x6b206574u,
        key[0],
        key[1],
        key[2],
        key[3],
        key[4],
        key[5],
        key[6],
        key[7],
        static_cast<std::uint32_t>(counter),
        static_cast<std::uint32_t>(counter >> 32),
        static_cast<std::uint32_t>(nonce),
        static_cast<std::uint32_t>(nonce >> 32),
    };
    // The input is kept apart because it is added back at the end; without that addition the
    // rounds could be run backwards to recover the key.
    auto x = input;
    for (int i = 0; i < rounds; i += 2) {
        // The first four calls mix the columns of the 4 x 4 state and the next four its diagonals,
        // which together make two rounds.
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

Rng Rng::from_seed(std::uint64_t seed) noexcept {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        // The state carries over from word to word, modulo 2^64, so the eight key words differ in
        // derivation yet depend on the seed alone.
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<unsigned>(s >> 59);
        // A right rotation by r, which is 0 to 31. The mask covers r = 0, where 32 - r would be an
        // undefined shift; both halves are then x itself.
        word = (x >> r) | (x << ((32 - r) & 31));
    }
    return Rng(key);
}

namespace {

// `lanes` ChaCha12 blocks from `counter` on, written block after block to
// `out`. The blocks' states lie side by side, one block per vector lane, so
// the rounds run on all of them at once; the arithmetic is plain 32-bit
// integer vector arithmetic, so the words are exactly those of chacha_block.
template <std::size_t lanes>
struct LaneWords;
// Both vector types span 4 * lanes bytes, so a cast between them only reinterprets the bits and a
// shuffle index has one entry per byte.
template <>
struct LaneWords<4> {
    using type = std::uint32_t __attribute__((vector_size(16)));
    using bytes = std::uint8_t __attribute__((vector_size(16)));
};
template <>
struct LaneWords<8> {
    using type = std::uint32_t __attribute__((vector_size(32)));
    using bytes = std::uint8_t __attribute__((vector_size(32)));
};
template <>
struct LaneWords<16> {
    using type = std::uint32_t __attribute__((vector_size(64)));
    using bytes = std::uint8_t __attribute__((vector_size(64)));
};

// Forced inlining lets the body be compiled with the instruction set of the function that calls
// it, which the target attributes below rely on.
template <std::size_t lanes>
[[gnu::always_inline]] inline void chacha12_lanes(const std::array<std::uint32_t, 8>& key,
                                                  std::uint64_t counter, std::uint32_t* out) {
    using Lanes = typename LaneWords<lanes>::type;
    using Bytes = typename LaneWords<lanes>::bytes;
    // With 256-bit vectors, rotations by whole bytes are byte shuffles (one
    // instruction instead of three); 512-bit vectors have a rotation, and the
    // baseline 128-bit set has no byte shuffle.
    // (In place: vectors travel by reference, never as values of a call.)
    const auto rotate_bytes = [](Lanes& v, int bytes) {
        // Each result byte comes from the same 32-bit word, `bytes` places lower and wrapping
        // round. On a little-endian machine, bytes = 1 turns 0x11223344 into 0x22334411, a left
        // rotation by 8.
        Bytes index;
        for (std::size_t i = 0; i < 4 * lanes; ++i)
            index[i] = static_cast<std::uint8_t>((i & ~std::size_t{3}) | ((i - bytes) & 3));
        v = reinterpret_cast<Lanes>(__builtin_shuffle(reinterpret_cast<Bytes>(v), index));
    };
    const auto quarter_lanes = [&](Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
        a += b;
        d ^= a;
        if constexpr (lanes == 8) {
            rotate_bytes(d, 2);
        } else {
            d = (d << 16) | (d >> 16);
        }
        c += d;
        b ^= c;
        b = (b << 12) | (b >> 20);
        a += b;
        d ^= a;
        if constexpr (lanes == 8) {
            rotate_bytes(d, 1);
        } else {
            d = (d << 8) | (d >> 24);
        }
        c += d;
        b ^= c;
        b = (b << 7) | (b >> 25);
    };
    const std::array<std::uint32_t, 4> sigma{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    std::array<Lanes, 16> input{};
    // Adding a scalar to a zero vector copies it into every lane.
    for (std::size_t i = 0; i < 4; ++i) input[i] = Lanes{} + sigma[i];
    for (std::size_t i = 0; i < 8; ++i) input[4 + i] = Lanes{} + key[i];
    // The sum is taken in 64 bits so that a carry reaches the high word: from counter 0xFFFFFFFE,
    // lane 2 gets low word 0 and high word 1. Words 14 and 15 stay zero, which equals chacha_block
    // with nonce 0.
    for (std::size_t b = 0; b < lanes; ++b) {
        input[12][b] = static_cast<std::uint32_t>(counter + b);
        input[13][b] = static_cast<std::uint32_t>((counter + b) >> 32);
    }
    auto x = input;
    for (int i = 0; i < 12; i += 2) {
        quarter_lanes(x[0], x[4], x[8], x[12]);
        quarter_lanes(x[1], x[5], x[9], x[13]);
        quarter_lanes(x[2], x[6], x[10], x[14]);
        quarter_lanes(x[3], x[7], x[11], x[15]);
        quarter_lanes(x[0], x[5], x[10], x[15]);
        quarter_lanes(x[1], x[6], x[11], x[12]);
        quarter_lanes(x[2], x[7], x[8], x[13]);
        quarter_lanes(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        const Lanes word = x[i] + input[i];
        // Transposes lanes back into consecutive blocks: word 5 of lane 3 lands at out[53].
        for (std::size_t b = 0; b < lanes; ++b) out[b * 16 + i] = word[b];
    }
}

// Eight blocks in 256-bit vectors, for processors that have them; the
// shipped build targets the baseline instruction set and picks this at run
// time. The words are the same either way.
[[gnu::target("avx2")]] void chacha12_eight_avx2(const std::array<std::uint32_t, 8>& key,
                                                 std::uint64_t counter, std::uint32_t* out) {
    chacha12_lanes<8>(key, counter, out);
}

// Sixteen blocks in 512-bit vectors, picked at run time likewise.
[[gnu::target("avx512f")]] void chacha12_sixteen_avx512(const std::array<std::uint32_t, 8>& key,
                                                        std::uint64_t counter, std::uint32_t* out) {
    chacha12_lanes<16>(key, counter, out);
}

void chacha12_eight(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                    std::uint32_t* out) {
    if (has_avx2()) {
        chacha12_eight_avx2(key, counter, out);
    } else {
        chacha12_lanes<4>(key, counter, out);
        // Four blocks fill 64 words, so the second half starts four counters and 64 words further
        // on.
        chacha12_lanes<4>(key, counter + 4, out + 64);
    }
}

}  // namespace

void Rng::refill() noexcept {
    static_assert(kBlocks == 8);
    chacha12_eight(key_, counter_, buffer_.data());
    // Moves past the blocks now buffered, so counter_ runs ahead of the words already handed out.
    counter_ += kBlocks;
    index_ = 0;
}

// Writes whole batches straight to `out` and returns how many words it wrote, which may be fewer
// than n, so the caller has to continue from there. It bypasses the buffer: any unread buffered
// words come earlier in the stream and must be consumed first. For n = 700 it returns 640 with
// AVX-512 (2 x 256 + 128) and 128 without.
std::size_t Rng::fill_whole(std::uint32_t* out, std::size_t n) noexcept {
    std::size_t done = 0;
    if (has_avx512f()) {
        for (; n - done >= 2 * kWords; done += 2 * kWords, counter_ += 2 * kBlocks)
            chacha12_sixteen_avx512(key_, counter_, out + done);
    }
    // The first batch is written whatever n is, so `out` needs room for at least kWords words.
    if (n - done >= kWords || done == 0) {
        chacha12_eight(key_, counter_, out + done);
        counter_ += kBlocks;
        done += kWords;
    }
    return done;
}

void Rng::seek(std::uint64_t word) noexcept {
    counter_ = word / 16;
    refill();
    // Must follow refill, which resets index_ to 0. Word 300 gives block 18 and index 12, since 18
    // * 16 + 12 = 300.
    index_ = static_cast<std::size_t>(word % 16);
}

void Rng::empty_range() {
    throw InternalFailure("cannot sample empty range");
}

// The bound is inclusive: up_to(9) is below(10). The largest 64-bit m is handled apart because m +
// 1 would wrap to 0, an empty range; both full-width cases take raw words directly.
std::uint64_t Rng::up_to(std::uint64_t m) noexcept {
    if (m == 0xFFFFFFFFu) return next_u32();
    if (m == ~std::uint64_t{0}) return next_u64();
    return below(m + 1);
}

// Picks k distinct values from [a, b) by reservoir sampling, using one bounded draw for each value
// after the first k. A range of at most k values is returned whole, in order and without a draw;
// otherwise the result is generally not sorted.
std::vector<std::size_t> Rng::subset(std::size_t a, std::size_t b, std::size_t k) {
    std::vector<std::size_t> reservoir;
    if (b <= a) return reservoir;
    const std::size_t len = b - a;
    if (len <= k) {
        reservoir.reserve(len);
        for (std::size_t v = a; v < b; ++v) reservoir.push_back(v);
        return reservoir;
    }
    reservoir.reserve(k);
    for (std::size_t i = 0; i < k; ++i) reservoir.push_back(a + i);
    for (std::size_t i = k; i < len; ++i) {
        // Value a + i enters with chance k / (i + 1). For a = 10, k = 2, i = 2, a draw of 1 from
        // {0, 1, 2} replaces 11 with 12, and a draw of 2 changes nothing.
        const auto j = static_cast<std::size_t>(below(i + 1));
        if (j < k) reservoir[j] = a + i;
    }
    return reservoir;
}

namespace {

// Bumped in a forked child so that its unseeded objects do not repeat the
// parent's seeds.
std::atomic<std::uint64_t> fork_generation{0};

// Only bumps a counter, as little else may be done right after a fork in a threaded process; the
// reseeding waits for the child's next entropy_seed call.
void reseed_after_fork() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t entropy_seed() {
    // Runs once, before the first seed is handed out, so no engine is in use without the fork
    // handler in place.
    static const bool registered = [] {
        run_in_fork_child(reseed_after_fork);
        return true;
    }();
    (void)registered;
    struct Entropy {
        std::mt19937_64 engine;
        std::uint64_t generation = ~std::uint64_t{0};
    };
    // One engine per thread needs no lock. Its generation starts at a value the counter does not
    // hold at first, which forces seeding on first use.
    thread_local Entropy entropy;
    const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
    if (entropy.generation != now) {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(),
                          device(), device(), device(), device()};
        entropy.engine.seed(seq);
        // Recorded only after seeding succeeds: if the device throws, the next call tries again.
        entropy.generation = now;
    }
    return entropy.engine();
}

}  // namespace

Rng build_rng(std::optional<std::uint64_t> random_seed) {
    // A given seed of 0 counts as a seed; only an absent one draws on entropy.
    return Rng::from_seed(random_seed ? *random_seed : entropy_seed());
}

}  // namespace nanpunch
