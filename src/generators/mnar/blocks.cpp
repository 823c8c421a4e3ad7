// Rectangular blocks of missing cells (MNAR BLOCK).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "generators/common/errors.hpp"
#include "generators/common/read_ahead.hpp"
#include "generators/utils/missing_reach.hpp"
#include "generators/utils/successor_bits.hpp"
#include "mnar.hpp"
#include "utils/checkpoint.hpp"
#include "utils/pool.hpp"
#include "utils/send_ptr.hpp"

namespace nanpunch {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Writes NaN into rows [r0, r0 + h) x columns [c0, c0 + w), a row's run of
// adjacent cells at a time. Not through blank_rows: setting the block's rows
// column by column and writing them cell by cell made a 1M x 10 call about
// a fifth slower.
void blank_block(Matrix& matrix, std::size_t r0, std::size_t h, std::size_t c0, std::size_t w) {
    const SendPtr<double> storage(matrix.data());
    const std::size_t cols = matrix.cols();
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 15) / w);
    pool::for_chunks(h, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = r0 + begin; r < r0 + end; ++r) {
            double* row = &storage[r * cols + c0];
            std::fill(row, row + w, kNan);
        }
    });
}

// The words of a source's stream from its position on, computed ahead in
// growing batches on the pool (the stream is counter-mode, so every task
// reads its own stretch). Draws made through it are the source's own draws;
// when the feed ends the source moves past the words read. Readers call
// ensure(k) before reading up to k words, so that reading is a plain load.
class WordFeed {
public:
    explicit WordFeed(Rng& rng) : rng_(rng), end_(rng.position()) {}
    ~WordFeed() { rng_.seek(end_ - (words_.size() - next_)); }
    WordFeed(const WordFeed&) = delete;
    WordFeed& operator=(const WordFeed&) = delete;

    void ensure(std::size_t k) {
        while (words_.size() - next_ < k) fill();
    }
    // A hot loop reads the words through a pointer: begin() is the next
    // word, end() the end of those computed; commit(p) marks the words
    // before p as read.
    [[nodiscard]] const std::uint32_t* begin() const noexcept { return words_.data() + next_; }
    [[nodiscard]] const std::uint32_t* end() const noexcept {
        return words_.data() + words_.size();
    }
    void commit(const std::uint32_t* p) noexcept {
        next_ = static_cast<std::size_t>(p - words_.data());
    }
    std::uint32_t next_u32() noexcept { return words_[next_++]; }
    std::uint64_t next_u64() noexcept {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }

private:
    [[gnu::noinline]] void fill() {
        constexpr std::size_t kMaxBatch = std::size_t{1} << 20;
        const std::size_t n = batch_;
        batch_ = std::min(2 * batch_, kMaxBatch);
        // Unread words move to the front; the new ones follow them.
        const std::size_t kept = words_.size() - next_;
        std::copy(words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end(),
                  words_.begin());
        words_.resize(kept + n);
        read_ahead(rng_, end_, words_.data() + kept, n);
        end_ += n;
        next_ = 0;
    }

    Rng& rng_;
    std::uint64_t end_;  // stream position after the last word computed
    std::vector<std::uint32_t> words_;
    std::size_t next_ = 0;
    std::size_t batch_ = 256;
};

// Words read through a pointer into a WordFeed's computed words.
struct FeedCursor {
    const std::uint32_t* p;
    std::uint32_t next_u32() noexcept { return *p++; }
    std::uint64_t next_u64() noexcept {
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }
};

// Once both size limits of a pass have wrapped, a try's draws no longer
// depend on them: try k after the cursor reads words 4k .. 4k+3 unless one of
// its draws lands in a biased zone (then it reads more and every later try
// moves). Until the next accepted block, which tries pass, and which are
// redrawn for their size or rejected for a conflict, depends only on the
// words, so stretches of tries are screened on the pool; the first try that
// passes (or reads more than four words) is then made as usual.
class TryScreen {
public:
    struct Skip {
        std::size_t tries;      // tries screened before the first one that stops
        std::size_t conflicts;  // of those, the ones rejected for a conflict
        bool stopped;           // whether a try stopped the screen
    };

    TryScreen(std::size_t rows, std::size_t cols, std::size_t guard,
              const std::vector<const std::uint64_t*>& row_bits,
              const std::vector<SuccessorBits>& missing) noexcept
        : rows_(rows), cols_(cols), guard_(guard), row_bits_(row_bits), missing_(missing) {}

    // Screens tries [0, n) of `words` (4n words) for the blocks that fit
    // `remaining`.
    Skip screen(const std::uint32_t* words, std::size_t n, std::size_t remaining) const {
        constexpr std::size_t kInline = 512;
        constexpr std::size_t kChunk = 4096;
        const std::size_t head = std::min(n, kInline);
        Skip skip = run(words, 0, head, remaining);
        if (skip.stopped || head == n) return skip;
        const std::size_t chunks = (n - head + kChunk - 1) / kChunk;
        std::vector<Skip> found(chunks, Skip{0, 0, false});
        // Chunks after one that stopped are not needed; the ones before it
        // always run to their end.
        std::atomic<std::size_t> first_stop{kNone};
        pool::parallel_for(chunks, [&](std::size_t i) {
            if (first_stop.load(std::memory_order_relaxed) < i) return;
            const std::size_t from = head + i * kChunk;
            found[i] = run(words, from, std::min(n, from + kChunk), remaining);
            if (!found[i].stopped) return;
            std::size_t seen = first_stop.load(std::memory_order_relaxed);
            while (i < seen && !first_stop.compare_exchange_weak(seen, i)) {
            }
        });
        for (const Skip& part : found) {
            skip.tries += part.tries;
            skip.conflicts += part.conflicts;
            if (part.stopped) {
                skip.stopped = true;
                break;
            }
        }
        return skip;
    }

    // Whether block (c0, r0, w, h) meets the guard column or a missing
    // cell. Every row shares the guard column, so the guard test is whether
    // the block's columns include it; the missing test asks each column for
    // a missing row within the block's rows. Rows within two adjacent words
    // are read directly from the row bits.
    [[nodiscard]] bool conflict(std::size_t c0, std::size_t r0, std::size_t w,
                                std::size_t h) const noexcept {
        if (c0 <= guard_ && guard_ < c0 + w) return true;
        const std::size_t last = r0 + h - 1;
        const std::size_t w0 = r0 >> 6;
        const std::size_t w1 = last >> 6;
        if (w1 - w0 <= 1) {
            const std::uint64_t from = ~std::uint64_t{0} << (r0 & 63);
            const std::uint64_t to = ~std::uint64_t{0} >> (63 - (last & 63));
            const std::uint64_t first_mask = w0 == w1 ? from & to : from;
            const std::uint64_t second_mask = w0 == w1 ? 0 : to;
            for (std::size_t c = c0; c < c0 + w; ++c) {
                const std::uint64_t* bits = row_bits_[c];
                if (((bits[w0] & first_mask) | (bits[w1] & second_mask)) != 0) return true;
            }
            return false;
        }
        for (std::size_t c = c0; c < c0 + w; ++c)
            if (missing_[c].any(r0, r0 + h)) return true;
        return false;
    }

private:
    // Tries [from, to): counts them up to the first one that passes or reads
    // more than four words.
    Skip run(const std::uint32_t* words, std::size_t from, std::size_t to,
             std::size_t remaining) const noexcept {
        const auto cols = static_cast<std::uint32_t>(cols_);
        const auto rows = static_cast<std::uint32_t>(rows_);
        std::size_t conflicts = 0;
        for (std::size_t k = from; k < to; ++k) {
            const std::uint32_t* q = words + 4 * k;
            // The draws of below_from, with the wrapped limits: the widths
            // and heights reach to the table's edge.
            const std::uint64_t mc = static_cast<std::uint64_t>(q[0]) * cols;
            const std::uint64_t mr = static_cast<std::uint64_t>(q[1]) * rows;
            const auto c0 = static_cast<std::uint32_t>(mc >> 32);
            const auto r0 = static_cast<std::uint32_t>(mr >> 32);
            const std::uint32_t nw = cols - c0;
            const std::uint32_t nh = rows - r0;
            const std::uint64_t mw = static_cast<std::uint64_t>(q[2]) * nw;
            const std::uint64_t mh = static_cast<std::uint64_t>(q[3]) * nh;
            const bool biased = (static_cast<std::uint32_t>(mc) > 0u - cols) |
                                (static_cast<std::uint32_t>(mr) > 0u - rows) |
                                (static_cast<std::uint32_t>(mw) > 0u - nw) |
                                (static_cast<std::uint32_t>(mh) > 0u - nh);
            const std::size_t w = 1 + static_cast<std::size_t>(mw >> 32);
            const std::size_t h = 1 + static_cast<std::size_t>(mh >> 32);
            // Most tries are settled without a branch on their outcome: by
            // their size, the guard column, or the block's first column in
            // the words of its first and last rows.
            const std::size_t last = r0 + h - 1;
            const std::size_t w0 = r0 >> 6;
            const std::size_t w1 = last >> 6;
            const std::uint64_t head = ~std::uint64_t{0} << (r0 & 63);
            const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (last & 63));
            const std::uint64_t* bits = row_bits_[c0];
            const std::uint64_t hit =
                (bits[w0] & (w0 == w1 ? head & tail : head)) | (bits[w1] & (w0 == w1 ? 0 : tail));
            const bool fits = h * w <= remaining;
            const bool seen = (c0 <= guard_ && guard_ < c0 + w) | (hit != 0);
            conflicts += static_cast<std::size_t>(fits & seen);
            if ((biased | (fits & !seen)) != 0) [[unlikely]] {
                // A try whose draws read more words is made as usual, so it
                // is not counted here.
                if (biased)
                    return {k - from, conflicts - static_cast<std::size_t>(fits & seen), true};
                if (!conflict(c0, r0, w, h)) return {k - from, conflicts, true};
                ++conflicts;
            }
        }
        return {to - from, conflicts, false};
    }

    std::size_t rows_;
    std::size_t cols_;
    std::size_t guard_;
    const std::vector<const std::uint64_t*>& row_bits_;
    const std::vector<SuccessorBits>& missing_;
};

// Whether a try's block meets a missing cell (or the guard column), and the
// missing cells kept up to date as blocks are placed.
//
// Most attempts on data holding missing cells meet one: with the reach of
// each cell to the next missing one in its column, that is one load of the
// block's first row, without the walks through the bitsets' levels that cost
// a cache miss or a mispredicted branch each. The table (two bytes a cell)
// is built once the tries outnumber an eighth of the cells, so that calls
// with few tries do not pay for it.
class BlockChecks {
public:
    BlockChecks(std::size_t rows, std::size_t cols, std::size_t guard,
                std::vector<SuccessorBits>& missing, const TryScreen& screen)
        : rows_(rows),
          cols_(cols),
          guard_(guard),
          missing_(missing),
          screen_(screen),
          build_after_(rows * cols / 8) {}

    // Ctrl-C, and the reach table once the tries have become many.
    void poll(std::size_t tries_made) {
        checkpoint();
        if (!reach_ && tries_made >= build_after_) {
            reach_.emplace(missing_);
            reach_->insert(0, rows_, guard_, 1);  // the guard column meets every block
        }
    }

    [[nodiscard]] bool conflict(std::size_t c0, std::size_t r0, std::size_t w,
                                std::size_t h) const {
        if (reach_) {
            const MissingReach::Meets seen = reach_->meets(r0, h, c0, w);
            if (seen != MissingReach::Meets::unknown) return seen == MissingReach::Meets::yes;
        }
        return screen_.conflict(c0, r0, w, h);
    }

    // Loads the reach of a later try's first row into the cache; its column
    // and row are that try's first two words (unless a draw in between reads
    // more, and then the load is only wasted).
    void prefetch(const std::uint32_t* later) const noexcept {
        if (!reach_) return;
        reach_->prefetch((static_cast<std::uint64_t>(later[1]) * rows_) >> 32,
                         (static_cast<std::uint64_t>(later[0]) * cols_) >> 32);
    }

    void placed(std::size_t r0, std::size_t h, std::size_t c0, std::size_t w) {
        for (std::size_t c = c0; c < c0 + w; ++c) missing_[c].insert(r0, r0 + h);
        if (reach_) reach_->insert(r0, h, c0, w);
    }

private:
    std::size_t rows_;
    std::size_t cols_;
    std::size_t guard_;
    std::vector<SuccessorBits>& missing_;
    const TryScreen& screen_;
    std::size_t build_after_;
    std::optional<MissingReach> reach_;
};

}  // namespace

BlockCounts drop_blocks(Matrix& matrix, std::size_t guard, std::size_t target,
                        std::pair<double, double> block_size, Rng& rng, const WarnSink& sink) {
    MissingMap map;
    return drop_blocks(matrix, guard, target, block_size, rng, sink, map);
}

BlockCounts drop_blocks(Matrix& matrix, std::size_t guard, std::size_t target,
                        std::pair<double, double> block_size, Rng& rng, const WarnSink& sink,
                        MissingMap& map) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const auto [width_fraction, height_fraction] = block_size;
    if (!map.describes(rows, cols)) map = MissingMap::of(matrix);
    std::vector<SuccessorBits> missing = pool::parallel_map(
        cols, [&](std::size_t c) { return SuccessorBits(std::move(map.columns[c]), rows); });
    map.known = false;
    // The map handed back with the blocks in, when the loop ends.
    const auto ended = [&](BlockCounts counts) {
        for (std::size_t c = 0; c < cols; ++c)
            map.columns[c].assign(missing[c].bits(), missing[c].bits() + missing[c].words());
        map.known = true;
        return counts;
    };
    // A 1 x 1 block on any eligible cell (neither missing nor in the guard
    // column) is always accepted, so passes can only stall once none is left.
    std::size_t left = 0;
    for (std::size_t c = 0; c < cols; ++c)
        if (c != guard) left += rows - missing[c].count();

    // Close to exhaustion a call makes millions of tries of four draws each,
    // so the words are computed ahead on the pool and read through a local
    // cursor; the counters stay in locals too, so that the loop keeps them
    // in registers.
    WordFeed words(rng);
    std::vector<const std::uint64_t*> row_bits(cols);
    for (std::size_t c = 0; c < cols; ++c) row_bits[c] = missing[c].bits();
    // Screening needs the draws of a try to be single words.
    const bool screening = rows < (std::size_t{1} << 32) && cols < (std::size_t{1} << 32);
    const TryScreen screen(rows, cols, guard, row_bits, missing);
    BlockChecks checks(rows, cols, guard, missing, screen);
    // The try 16 ahead has its reach loaded while this one is checked.
    constexpr std::ptrdiff_t kAheadWords = 4 * 16;
    constexpr std::size_t kWrapped = std::numeric_limits<std::size_t>::max() / 2;
    constexpr std::size_t kMaxScreen = std::size_t{1} << 17;
    constexpr std::ptrdiff_t kScreenWords = 4 * 4096;
    std::size_t tries = 0;
    std::size_t attempts = 0;
    std::size_t blocks = 0;
    std::size_t removed = 0;
    while (removed < target) {
        if (left == 0) {
            warn(sink, shortfall_message(removed, target));
            return ended({tries, attempts, blocks});
        }
        const std::size_t remaining = target - removed;
        std::size_t width_limit = to_count(static_cast<double>(cols) * width_fraction);
        std::size_t height_limit = to_count(static_cast<double>(rows) * height_fraction);
        std::size_t c0 = 0;
        std::size_t r0 = 0;
        std::size_t w = 0;
        std::size_t h = 0;
        FeedCursor cursor{words.begin()};
        const std::uint32_t* end = words.end();
        for (;;) {
            --height_limit;  // every attempt, the first one included (wraps at 0)
            ++attempts;
            for (;;) {
                if (screening && width_limit > kWrapped && height_limit > kWrapped) {
                    // Tries screened out count as made, one attempt more for
                    // each conflict; the try that stopped the screen is made
                    // below.
                    if (end - cursor.p < kScreenWords + 16) {
                        words.commit(cursor.p);
                        words.ensure(kScreenWords + 16);
                        cursor.p = words.begin();
                        end = words.end();
                    }
                    const auto n = std::min<std::size_t>(
                        kMaxScreen, static_cast<std::size_t>(end - cursor.p - 16) / 4);
                    const TryScreen::Skip skip = screen.screen(cursor.p, n, remaining);
                    const std::size_t before = tries;
                    tries += skip.tries;
                    attempts += skip.conflicts;
                    width_limit -= skip.conflicts;
                    height_limit -= skip.conflicts;
                    cursor.p += 4 * skip.tries;
                    if ((before >> 10) != (tries >> 10)) {
                        words.commit(cursor.p);
                        checks.poll(tries);
                    }
                    if (!skip.stopped) continue;
                }
                // Four draws of at most two 64-bit values each.
                ++tries;
                if (((tries & 1023) == 0) | (end - cursor.p < 16)) [[unlikely]] {
                    words.commit(cursor.p);
                    if ((tries & 1023) == 0) checks.poll(tries);
                    words.ensure(16 + kAheadWords);
                    cursor.p = words.begin();
                    end = words.end();
                }
                if (screening && end - cursor.p > kAheadWords + 1)
                    checks.prefetch(cursor.p + kAheadWords);
                c0 = static_cast<std::size_t>(below_from(cursor, cols));
                r0 = static_cast<std::size_t>(below_from(cursor, rows));
                w = 1 + static_cast<std::size_t>(below_from(
                            cursor, std::max<std::size_t>(1, std::min(cols - c0, width_limit))));
                h = 1 + static_cast<std::size_t>(below_from(
                            cursor, std::max<std::size_t>(1, std::min(rows - r0, height_limit))));
                // A block larger than what remains is redrawn with the same
                // limits; its guard test would be discarded, so it is skipped.
                if (h * w <= remaining) break;
            }
            if (!checks.conflict(c0, r0, w, h)) break;
            --width_limit;
        }
        words.commit(cursor.p);
        blank_block(matrix, r0, h, c0, w);
        checks.placed(r0, h, c0, w);
        ++blocks;
        removed += h * w;
        left -= h * w;
    }
    return ended({tries, attempts, blocks});
}

void MNAR::drop_blocks(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                       const WarnSink& sink, MissingMap& missing) {
    // fix() draws one guard column for every row in BLOCK mode; the loop
    // runs only with a positive target, so there is at least one row.
    nanpunch::drop_blocks(matrix, guards.front(), target, mode.block_size, rng, sink, missing);
}

}  // namespace nanpunch
