#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace nanpunch {

// One 64-byte ChaCha block (original layout: 64-bit block counter, 64-bit
// nonce) with the given number of rounds, as sixteen little-endian words.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t nonce, int rounds);

// ChaCha12 keystream generator, nonce 0, counter from 0, read as a sequence
// of 32-bit words. Blocks are produced four at a time into a buffer; the word
// sequence is the same as one block at a time.
class Rng {
public:
    static constexpr std::size_t kBlocks = 4;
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
    // Words read so far.
    [[nodiscard]] std::uint64_t position() const noexcept { return counter_ * 16 - (kWords - index_); }
    // Moves the read position to word `word` of the keystream: the stream is
    // counter-mode, so any stretch of it can be read by itself (batches of
    // draws computed in parallel).
    void seek(std::uint64_t word) noexcept;

    // Uniform double in [0, 1) with 53 random bits.
    double uniform() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    // Uniform integer in [0, n); throws InternalFailure "cannot sample empty
    // range" for n = 0. Ranges up to 2^32 use one word (two when the first
    // lands in the biased zone); larger ranges use the same method on 64-bit
    // values.
    std::uint64_t below(std::uint64_t n);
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
    std::uint32_t below32(std::uint32_t n) noexcept;
    std::uint64_t below64(std::uint64_t n) noexcept;
    void refill() noexcept;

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
