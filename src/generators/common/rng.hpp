#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace nanpunch {

// Uniform integer in [0, n), n >= 1, from a source of 32-bit words (anything
// with next_u32 and next_u64): a widening multiply, with a second word only
// when the first lands in the biased zone. Ranges up to 2^32 use words,
// larger ranges the same method on 64-bit values. Rng::below uses it, and so
// do readers of the keystream that compute its words ahead.
template <class Words>
[[gnu::noinline]] std::uint64_t below_from_rest(Words& words, std::uint64_t n,
                                                std::uint64_t first) noexcept {
    if (n < (std::uint64_t{1} << 32)) {
        // The first word's product landed in the biased zone: a second word
        // decides whether the result is one higher.
        const auto n32 = static_cast<std::uint32_t>(n);
        auto result = static_cast<std::uint32_t>(first >> 32);
        const auto lo = static_cast<std::uint32_t>(first);
        const auto h =
            static_cast<std::uint32_t>((static_cast<std::uint64_t>(words.next_u32()) * n32) >> 32);
        if (static_cast<std::uint32_t>(lo + h) < lo) ++result;
        return result;
    }
    if (n == (std::uint64_t{1} << 32)) return words.next_u32();
    using u128 = unsigned __int128;
    const u128 m = static_cast<u128>(words.next_u64()) * n;
    auto result = static_cast<std::uint64_t>(m >> 64);
    const auto lo = static_cast<std::uint64_t>(m);
    if (lo > 0 - n) {
        const auto h = static_cast<std::uint64_t>((static_cast<u128>(words.next_u64()) * n) >> 64);
        if (lo + h < lo) ++result;
    }
    return result;
}

template <class Words>
[[gnu::always_inline]] inline std::uint64_t below_from(Words& words, std::uint64_t n) noexcept {
    if (n < (std::uint64_t{1} << 32)) [[likely]] {
        const auto n32 = static_cast<std::uint32_t>(n);
        const std::uint64_t m = static_cast<std::uint64_t>(words.next_u32()) * n32;
        if (static_cast<std::uint32_t>(m) <= static_cast<std::uint32_t>(0u - n32)) [[likely]]
            return m >> 32;
        return below_from_rest(words, n, m);
    }
    return below_from_rest(words, n, 0);
}

// One 64-byte ChaCha block (original layout: 64-bit block counter, 64-bit
// nonce) with the given number of rounds, as sixteen little-endian words.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t nonce, int rounds);

// ChaCha12 keystream generator, nonce 0, counter from 0, read as a sequence
// of 32-bit words. Blocks are produced eight at a time into a buffer, one
// block per vector lane; the word sequence is the same as one block at a
// time.
class Rng {
public:
    static constexpr std::size_t kBlocks = 8;
    static constexpr std::size_t kWords = 16 * kBlocks;

    explicit Rng(const std::array<std::uint32_t, 8>& key) noexcept : key_(key) {}

    // The PCG32 expansion of a 64-bit seed into the 256-bit key.
    static Rng from_seed(std::uint64_t seed) noexcept;

    std::uint32_t next_u32() noexcept {
        if (index_ == kWords) refill();
        return buffer_[index_++];
    }
    // First word is the low half, second word the high half.
    std::uint64_t next_u64() noexcept {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }
    // The next n words, as n calls of next_u32 would return them.
    void read(std::uint32_t* out, std::size_t n) noexcept {
        while (n > 0) {
            if (index_ == kWords && n >= kWords) {
                // Whole buffers of words go straight to `out`.
                const std::size_t k = fill_whole(out, n);
                out += k;
                n -= k;
                continue;
            }
            if (index_ == kWords) refill();
            const std::size_t k = std::min(n, kWords - index_);
            std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(index_), k, out);
            index_ += k;
            out += k;
            n -= k;
        }
    }
    // Words read so far.
    [[nodiscard]] std::uint64_t position() const noexcept {
        return counter_ * 16 - (kWords - index_);
    }
    // Moves the read position to word `word` of the keystream: the stream is
    // counter-mode, so any stretch of it can be read by itself (batches of
    // draws computed in parallel).
    void seek(std::uint64_t word) noexcept;

    // Uniform double in [0, 1) with 53 random bits.
    double uniform() noexcept { return uniform_from(next_u64()); }
    // The uniform double of a 64-bit value (readers of words in bulk use it).
    static double uniform_from(std::uint64_t bits) noexcept {
        return static_cast<double>(bits >> 11) * 0x1.0p-53;
    }
    // The uniform double of two words as next_u64 reads them, low half first.
    static double uniform_from(const std::uint32_t* words) noexcept {
        return uniform_from(words[0] | std::uint64_t{words[1]} << 32);
    }

    // Uniform integer in [0, n) (below_from); throws InternalFailure "cannot
    // sample empty range" for n = 0.
    std::uint64_t below(std::uint64_t n) {
        if (n == 0) empty_range();
        return below_from(*this, n);
    }
    // Uniform integer in [0, m]; when m + 1 does not fit the word size the
    // result is simply the next word (or 64-bit value).
    std::uint64_t up_to(std::uint64_t m) noexcept;

    // k distinct values of [a, b) in reservoir order; the whole range, in
    // order and without draws, when it holds at most k values.
    std::vector<std::size_t> subset(std::size_t a, std::size_t b, std::size_t k);

    // Forward Fisher-Yates: for i = 1 .. n-1 swap i with a uniform j in [0, i].
    template <class T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = 1; i < items.size(); ++i) {
            const auto j = static_cast<std::size_t>(up_to(i));
            std::swap(items[i], items[j]);
        }
    }

private:
    [[noreturn]] static void empty_range();
    void refill() noexcept;
    // The next words into `out`, a whole number of buffers (at least one,
    // at most n words), the buffer left spent; returns how many.
    std::size_t fill_whole(std::uint32_t* out, std::size_t n) noexcept;

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, kWords> buffer_{};
    std::size_t index_ = kWords;
};

// The random source of a generator object: seeded from random_seed when
// given, otherwise from a fresh 64-bit value of the calling thread's
// entropy-seeded generator.
Rng build_rng(std::optional<std::uint64_t> random_seed);

}  // namespace nanpunch
