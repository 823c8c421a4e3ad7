#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "rng.hpp"
#include "utils/checkpoint.hpp"
#include "utils/pool.hpp"

namespace nanpunch {

// Reading a source's stream ahead of its draws. The stream is counter-mode,
// so any stretch of it can be computed by any task from its position alone:
// the draws of a call are made ahead, in parallel, and then consumed in
// order exactly as if they had been drawn one by one.

// The n words of `source`'s stream from word `base` on, into out[0, n),
// stretches of them read by pool tasks.
inline void read_ahead(const Rng& source, std::uint64_t base, std::uint32_t* out, std::size_t n) {
    constexpr std::size_t kChunk = std::size_t{1} << 14;
    const auto body = [&](std::size_t begin, std::size_t end) {
        Rng stream = source;
        stream.seek(base + begin);
        stream.read(out + begin, end - begin);
    };
    if (n <= kChunk) {
        body(0, n);
    } else {
        pool::for_chunks(n, kChunk, body);
    }
}

// Values made from W words each: value i of a batch is made from the W words
// at position base + W * i, which holds as long as no earlier value's draw
// was rejected (a rejected draw reads more words and moves every later
// value). Calls make(i, words) with value i's W words for i = from, from + 1,
// ... below `to`, and stops at the first i for which make returns false, its
// draw rejected: the caller makes that value one draw at a time from its
// true position, and the batch ends with it. Returns that i, or `to`.
// Called by one task per stretch of a batch.
template <std::size_t W, class Make>
std::size_t make_ahead(const Rng& source, std::uint64_t base, std::size_t from, std::size_t to,
                       Make&& make) {
    // The words are read in runs, whole buffers of the stream at a time
    // where it allows.
    constexpr std::size_t kRun = 256;
    std::array<std::uint32_t, kRun * W> words;
    Rng stream = source;
    stream.seek(base + W * from);
    for (std::size_t i = from; i < to; i += kRun) {
        checkpoint();
        const std::size_t len = std::min(kRun, to - i);
        stream.read(words.data(), len * W);
        for (std::size_t j = 0; j < len; ++j)
            if (!make(i + j, words.data() + j * W)) return i + j;
    }
    return to;
}

}  // namespace nanpunch
