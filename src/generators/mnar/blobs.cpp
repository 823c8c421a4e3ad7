// Blobs of missing cells grown around random centres (MNAR BLOB).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "cell_set.hpp"
#include "generators/common/errors.hpp"
#include "generators/common/read_ahead.hpp"
#include "generators/utils/gauss.hpp"
#include "mnar.hpp"
#include "utils/checkpoint.hpp"
#include "utils/nan_bits.hpp"
#include "utils/pool.hpp"
#include "utils/send_ptr.hpp"

namespace nanpunch {
namespace {

// No row, column or distance; the cell set's searches answer with the same.
constexpr std::size_t kNone = CellSet::kNoColumn;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The ring search around the drawn cell (row, col): rings of growing
// distance d < cols are visited (rows ascending; the ring's first and last
// rows whole, the rows between at their two end columns) and the first cell
// that is neither in the set nor a guard cell is taken. Every cell of ring d
// nearer than d (rings clipped by the table's edge repeat such cells) lies on
// an earlier ring and was found taken there, so the result is the free cell
// at the smallest Chebyshev distance D, the first of those in row-major order
// (the ring's visiting order). D is found by searching rows outward from
// `row`, each for its nearest free column, until the row distance alone
// reaches the best distance so far; free cells are found a bitmap word at a
// time.
std::optional<std::uint64_t> ring_search(const CellSet& set, const std::vector<Guard>& guards,
                                         std::size_t rows, std::size_t cols, std::size_t row,
                                         std::size_t col) {
    const std::size_t limit = cols - 1;
    std::size_t best = kNone;
    for (std::size_t k = 0; k <= limit && (best == kNone || k < best); ++k) {
        checkpoint();
        if (set.tracks_rows()) {
            // Rows without a free column offer nothing: go straight to the
            // nearest distance at which either side has a row with one.
            const std::size_t up = k <= row ? set.open_row_up(row - k) : kNone;
            const std::size_t down = row + k < rows ? set.open_row_down(row + k, rows) : kNone;
            const std::size_t next =
                std::min(up == kNone ? kNone : row - up, down == kNone ? kNone : down - row);
            if (next == kNone || next > limit || (best != kNone && next >= best)) break;
            k = next;
        }
        for (int side = 0; side < 2; ++side) {
            std::size_t rr;
            if (side == 0) {
                if (k > row) continue;
                rr = row - k;
            } else {
                if (k == 0 || row + k >= rows) continue;
                rr = row + k;
            }
            // Only a column nearer than the best distance can improve it.
            const std::size_t bound = best == kNone ? limit : best - 1;
            const std::size_t hi = std::min(col + bound, cols - 1);
            const std::size_t lo = col >= bound ? col - bound : 0;
            std::size_t dist = kNone;
            if (set.dense()) {
                const std::size_t dist = set.nearest_free(rr, col, lo, hi, guards[rr]);
                if (dist != kNone) best = std::min(best, std::max(k, dist));
                continue;
            }
            const std::size_t right = set.first_free(rr, col, hi, guards[rr]);
            if (right != kNone) dist = right - col;
            const std::size_t left_lo = dist == kNone ? lo : (col >= dist ? col - dist : 0);
            if (dist != 0) {
                const std::size_t left = set.last_free(rr, left_lo, col, guards[rr]);
                if (left != kNone) dist = std::min(dist, col - left);
            }
            if (dist != kNone) best = std::min(best, std::max(k, dist));
        }
    }
    if (best == kNone) return std::nullopt;
    const std::size_t d = best;
    const auto is_free = [&](std::size_t rr, std::size_t cc) {
        return guards[rr] != cc && !set.contains(static_cast<std::uint64_t>(rr) * cols + cc);
    };
    const std::size_t r_hi = std::min(row + d, rows - 1);
    for (std::size_t rr = row >= d ? row - d : 0; rr <= r_hi; ++rr) {
        if (set.tracks_rows()) {
            rr = set.open_row_down(rr, rows);
            if (rr > r_hi) break;
        }
        std::size_t cc = kNone;
        if (rr + d == row || rr == row + d) {
            cc =
                set.first_free(rr, col >= d ? col - d : 0, std::min(col + d, cols - 1), guards[rr]);
        } else if (col >= d && is_free(rr, col - d)) {
            cc = col - d;
        } else if (col + d < cols && is_free(rr, col + d)) {
            cc = col + d;
        }
        if (cc != kNone) return static_cast<std::uint64_t>(rr) * cols + cc;
    }
    throw InternalFailure("ring search lost its cell");
}

// A drawn point that cannot join the blob (a guard cell or a missing cell).
constexpr std::uint64_t kRejected = ~std::uint64_t{0};
// A point's draws: two Gaussian samples of two uniforms of two words each.
constexpr std::size_t kPointWords = 8;

// One growing blob. Its private source is read in batches: the draws of many
// points are computed ahead, in parallel, from their positions in the
// counter-mode stream (every point takes kPointWords words unless a u1 is
// rejected, which is detected and handled exactly), then consumed in order.
struct BlobGrowth {
    Gauss col_component;
    Gauss row_component;
    Rng source;
    std::uint64_t position = 0;  // words of the source consumed so far
    std::size_t size;
    CellSet set;
    std::size_t fruitless = 0;
    bool done = false;
    // The current batch: one key (or kRejected) per point; the last point
    // ends at word `batch_end` when it was computed one draw at a time.
    std::vector<std::uint64_t> batch;
    std::optional<std::uint64_t> batch_end;
    std::size_t points = 0;  // points consumed, for the batch estimate
    std::size_t consumed = 0;

    // A u1 or v1 below this is redrawn (kRejectBelow; tests raise it, to make
    // rejections frequent).
    double reject_below;

    BlobGrowth(std::size_t rows, std::size_t cols, std::size_t centre_col, std::size_t centre_row,
               std::size_t size_, std::uint64_t seed, double reject_below_ = kRejectBelow)
        : col_component{static_cast<double>(centre_col), 0.05 * static_cast<double>(cols)},
          row_component{static_cast<double>(centre_row), 0.25 * static_cast<double>(rows)},
          source(Rng::from_seed(seed)),
          size(size_),
          set(rows, cols, size_),
          done(size_ == 0),
          reject_below(reject_below_) {}
};

// Cells a drawn point cannot take (guard cells and missing cells), one bit
// per cell in row-major order: the draws land all over a large table, and a
// bit per cell stays in cache where the matrix and the guard list do not.
std::vector<std::uint64_t> blocked_cells(const Matrix& matrix, const std::vector<Guard>& guards) {
    const std::size_t cols = matrix.cols();
    const std::uint64_t cells = static_cast<std::uint64_t>(matrix.rows()) * cols;
    std::vector<std::uint64_t> bits((cells + 63) / 64, 0);
    pool::for_chunks(bits.size(), 256, [&](std::size_t begin, std::size_t end) {
        const std::uint64_t first = static_cast<std::uint64_t>(begin) * 64;
        const std::uint64_t last =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(end) * 64, cells);
        const double* values = matrix.data();
        for (std::size_t w = begin; w < end; ++w)
            bits[w] = nan_bits(values + w * 64, 1, std::min<std::uint64_t>(cells - w * 64, 64));
        for (std::size_t r = static_cast<std::size_t>(first / cols); r * cols < last; ++r) {
            const std::uint64_t k = static_cast<std::uint64_t>(r) * cols + guards[r];
            if (k >= first && k < last) bits[k >> 6] |= std::uint64_t{1} << (k & 63);
        }
    });
    return bits;
}

// The cell a drawn point falls on.
std::uint64_t point_cell(const Matrix& matrix, double x, double y) noexcept {
    const std::size_t cols = matrix.cols();
    const std::size_t column = std::min(to_count(x), cols - 1);
    const std::size_t row = std::min(to_count(y), matrix.rows() - 1);
    return static_cast<std::uint64_t>(row) * cols + column;
}

// The point's key: its cell, or kRejected for a blocked cell.
std::uint64_t unless_blocked(const std::vector<std::uint64_t>& blocked,
                             std::uint64_t cell) noexcept {
    return (blocked[cell >> 6] >> (cell & 63) & 1) != 0 ? kRejected : cell;
}

// Points [from, to) of the blob's batch, point i made from the words at
// position + kPointWords x i: u1 and u2 of its column, then v1 and v2 of its
// row, two words each. Returns the first point that rejects a u1 or v1, or
// `to`.
std::size_t fill_points(BlobGrowth& blob, const Matrix& matrix,
                        const std::vector<std::uint64_t>& blocked, std::size_t from,
                        std::size_t to) {
    const std::size_t stop = make_ahead<kPointWords>(
        blob.source, blob.position, from, to, [&](std::size_t i, const std::uint32_t* w) {
            const double u1 = Rng::uniform_from(w);
            if (u1 < blob.reject_below) return false;
            const double v1 = Rng::uniform_from(w + 4);
            if (v1 < blob.reject_below) return false;
            blob.batch[i] =
                point_cell(matrix, blob.col_component.from_uniforms(u1, Rng::uniform_from(w + 2)),
                           blob.row_component.from_uniforms(v1, Rng::uniform_from(w + 6)));
            return true;
        });
    // The points land all over the table, whose blocked bits outgrow the
    // cache on tall tables: once the cells are known, each point's word is
    // loaded some points ahead of its test.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = from; i < stop; ++i) {
        if (i + kAhead < stop) __builtin_prefetch(&blocked[blob.batch[i + kAhead] >> 6]);
        blob.batch[i] = unless_blocked(blocked, blob.batch[i]);
    }
    return stop;
}

// Point p drawn one draw at a time (rejections included); the batch ends with it.
// Both components have a spread, so draw_sample evaluates their transforms.
void finish_with_slow_point(BlobGrowth& blob, const Matrix& matrix,
                            const std::vector<std::uint64_t>& blocked, std::size_t p) {
    Rng rng = blob.source;
    rng.seek(blob.position + kPointWords * p);
    const double x = draw_sample(blob.col_component, rng, blob.reject_below);
    const double y = draw_sample(blob.row_component, rng, blob.reject_below);
    blob.batch.resize(p + 1);
    blob.batch[p] = unless_blocked(blocked, point_cell(matrix, x, y));
    blob.batch_end = rng.position();
}

std::size_t patience(std::size_t rows, std::size_t cols) {
    return std::max<std::size_t>(std::size_t{1} << 16, 4 * (rows + cols));
}

// Consumes the batch's points in order, as the growth loop draws them: a
// rejected point is a fruitless draw, a new cell joins the set, a cell
// already in the set starts a ring search.
void consume(BlobGrowth& blob, const Matrix& matrix, const std::vector<Guard>& guards) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t give_up = patience(rows, cols);
    std::size_t i = 0;
    for (; i < blob.batch.size(); ++i) {
        checkpoint();
        if (blob.set.count() >= blob.size || blob.fruitless >= give_up) break;
        // Points are read ahead: their set words early, and for a point that
        // looks taken (it will start a ring search) its row's guard entry.
        if (i + 32 < blob.batch.size()) blob.set.prefetch(blob.batch[i + 32]);
        if (i + 8 < blob.batch.size()) {
            const std::uint64_t ahead = blob.batch[i + 8];
            if (ahead != kRejected && blob.set.contains(ahead))
                __builtin_prefetch(&guards[static_cast<std::size_t>(ahead / cols)]);
        }
        const std::uint64_t key = blob.batch[i];
        if (key == kRejected) {
            ++blob.fruitless;
            continue;
        }
        if (blob.set.insert(key)) {
            blob.fruitless = 0;
            continue;
        }
        const auto found =
            ring_search(blob.set, guards, rows, cols, static_cast<std::size_t>(key / cols),
                        static_cast<std::size_t>(key % cols));
        if (found) {
            blob.set.insert(*found);
            blob.fruitless = 0;
        } else {
            ++blob.fruitless;
        }
    }
    blob.done = blob.set.count() >= blob.size || blob.fruitless >= give_up;
    blob.position = blob.batch_end && i == blob.batch.size() ? *blob.batch_end
                                                             : blob.position + kPointWords * i;
    blob.points += i;
    blob.batch.clear();
    blob.batch_end.reset();
}

// Points to compute for the blob's next batch: what the cells still missing
// are expected to take at the rate seen so far, plus a margin. At most 2^19
// points (4 MB) a batch: on 1M x 10 the three default blobs then hold 0.16 of
// the input in batches rather than 0.3, for a call about as fast.
std::size_t batch_size(const BlobGrowth& blob) {
    constexpr std::size_t kMax = std::size_t{1} << 19;
    const std::size_t need = blob.size - blob.set.count();
    double per_cell = 1.0;
    if (blob.set.count() > 0)
        per_cell = static_cast<double>(blob.points) / static_cast<double>(blob.set.count());
    else if (blob.points > 0)
        per_cell = static_cast<double>(blob.points);
    const double want = static_cast<double>(need) * per_cell * 1.05 + 64.0;
    return want >= static_cast<double>(kMax) ? kMax : static_cast<std::size_t>(want);
}

// Grows every blob to its size (or gives it up), in rounds: each round
// computes a batch of points for every unfinished blob, the chunks of all
// batches spread over the pool, then consumes each blob's batch, the blobs
// in parallel.
void grow_blobs(std::vector<BlobGrowth>& blobs, const Matrix& matrix,
                const std::vector<Guard>& guards, const std::vector<std::uint64_t>& blocked) {
    constexpr std::size_t kChunk = 2048;
    struct Chunk {
        std::size_t blob;
        std::size_t from;
        std::size_t to;
    };
    // Ring searches reach at most cols - 1 rows away, so on narrow tables
    // stepping over full rows saves less than keeping track of them costs.
    if (matrix.cols() >= 32)
        for (BlobGrowth& blob : blobs) blob.set.track_rows(guards);
    for (;;) {
        checkpoint();
        std::vector<std::size_t> active;
        std::vector<Chunk> chunks;
        // Loops over the blobs pass checkpoints: n_blobs has no bound.
        for (std::size_t b = 0; b < blobs.size(); ++b) {
            checkpoint();
            if (blobs[b].done) continue;
            active.push_back(b);
            const std::size_t n = batch_size(blobs[b]);
            blobs[b].batch.resize(n);
            for (std::size_t from = 0; from < n; from += kChunk)
                chunks.push_back({b, from, std::min(n, from + kChunk)});
        }
        if (active.empty()) return;
        std::vector<std::size_t> stops(chunks.size());
        pool::parallel_for(chunks.size(), [&](std::size_t i) {
            const Chunk& ch = chunks[i];
            stops[i] = fill_points(blobs[ch.blob], matrix, blocked, ch.from, ch.to);
        });
        // A rejected u1 shifts every later point of its blob: the batch ends
        // with that point, drawn one draw at a time.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            checkpoint();
            BlobGrowth& blob = blobs[chunks[i].blob];
            if (stops[i] < chunks[i].to && !blob.batch_end)
                finish_with_slow_point(blob, matrix, blocked, stops[i]);
        }
        pool::parallel_for(active.size(),
                           [&](std::size_t i) { consume(blobs[active[i]], matrix, guards); });
    }
}

// The cells of the grown blobs, written into the table once every blob has
// grown (a blob's growth reads which cells were missing before the call).
// The bitmaps of dense blobs that are kept alive are read in place; every
// other blob's cells are gathered in one bitmap over the table.
class BlobCells {
public:
    explicit BlobCells(const Matrix& matrix)
        : words_((static_cast<std::uint64_t>(matrix.rows()) * matrix.cols() + 63) / 64) {}

    // `kept` blobs live until write(); the cells of the others are copied.
    void add(const BlobGrowth& blob, bool kept) {
        if (blob.set.count() == 0) return;
        if (blob.set.dense() && kept) {
            dense_.push_back(blob.set.words().data());
            return;
        }
        if (gathered_.empty()) gathered_.assign(words_, 0);
        if (blob.set.dense()) {
            const std::vector<std::uint64_t>& words = blob.set.words();
            for (std::size_t w = 0; w < words_; ++w) gathered_[w] |= words[w];
            return;
        }
        blob.set.for_each(
            [&](std::uint64_t key) { gathered_[key >> 6] |= std::uint64_t{1} << (key & 63); });
    }

    // Writes NaN into every cell, a word range of the table per task, so no
    // two tasks write the same cell. Straight from the table's bitmap, not
    // through blank_rows: turning the bitmap into each column's rows first
    // made a 1M x 10 call 6-10 % slower.
    void write(Matrix& matrix) const {
        if (dense_.empty() && gathered_.empty()) return;
        const SendPtr<double> storage(matrix.data());
        pool::for_chunks(words_, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t w = begin; w < end; ++w) {
                std::uint64_t bits = gathered_.empty() ? 0 : gathered_[w];
                for (const std::uint64_t* d : dense_) bits |= d[w];
                for (; bits != 0; bits &= bits - 1)
                    storage[(static_cast<std::uint64_t>(w) << 6) + std::countr_zero(bits)] = kNan;
            }
        });
    }

private:
    std::size_t words_;
    std::vector<const std::uint64_t*> dense_;
    std::vector<std::uint64_t> gathered_;
};

}  // namespace

std::vector<Cell> grow_blob(const Matrix& matrix, const std::vector<Guard>& guards,
                            std::size_t centre_col, std::size_t centre_row, std::size_t size,
                            std::uint64_t seed, double reject_below) {
    std::vector<BlobGrowth> blobs;
    blobs.emplace_back(matrix.rows(), matrix.cols(), centre_col, centre_row, size, seed,
                       reject_below);
    grow_blobs(blobs, matrix, guards, blocked_cells(matrix, guards));
    std::vector<Cell> cells;
    cells.reserve(blobs[0].set.count());
    const std::size_t cols = matrix.cols();
    blobs[0].set.for_each([&](std::uint64_t key) {
        cells.push_back(
            Cell{static_cast<std::size_t>(key / cols), static_cast<std::size_t>(key % cols)});
    });
    return cells;
}

void MNAR::drop_blobs(Matrix& matrix, const std::vector<Guard>& guards, std::size_t target,
                      const WarnSink& sink) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::size_t n_blobs = mode.n_blobs;
    // Blobs start only on eligible cells: with none, or with no blob at all,
    // nothing can be removed.
    bool eligible = false;
    for (std::size_t r = 0; r < rows && !eligible; ++r)
        for (std::size_t c = 0; c < cols && !eligible; ++c)
            eligible = guards[r] != c && !std::isnan(matrix(r, c));
    if (n_blobs == 0 || !eligible) {
        warn(sink, shortfall_message(0, target));
        return;
    }

    // All draws from the object's source happen here, in blob order.
    struct Plan {
        std::size_t col;
        std::size_t row;
        std::size_t size;
        std::uint64_t seed;
    };
    std::vector<Plan> plans;
    plans.reserve(n_blobs);
    std::size_t rem = target;
    for (std::size_t i = 0; i < n_blobs; ++i) {
        checkpoint();
        const auto col = static_cast<std::size_t>(rng.below(cols));
        const auto row = static_cast<std::size_t>(rng.below(rows));
        const std::size_t size =
            i + 1 == n_blobs ? rem
                             : static_cast<std::size_t>(rng.up_to(std::max<std::size_t>(rem, 1)));
        rem = size > rem ? 0 : rem - size;
        plans.push_back({col, row, size, rng.next_u64()});
    }

    // The blobs grow from private sources, each on its own, so they can grow
    // in groups: a group's growth state is let go once its cells are
    // gathered, which bounds the memory, and the time an interrupted call
    // takes to let go of it, whatever n_blobs is.
    constexpr std::size_t kGroup = std::size_t{1} << 16;
    const std::vector<std::uint64_t> blocked = blocked_cells(matrix, guards);
    BlobCells cells(matrix);
    std::vector<BlobGrowth> blobs;
    // A single group lives until the write: its dense bitmaps are read there.
    const bool kept = n_blobs <= kGroup;
    // A cell in two blobs is counted twice (and written once). The sizes add
    // up to at least the target, so the target is reached unless a blob was
    // given up.
    std::size_t removed = 0;
    bool short_blob = false;
    for (std::size_t first = 0; first < n_blobs; first += kGroup) {
        blobs.clear();
        const std::size_t last = std::min(n_blobs, first + kGroup);
        blobs.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            checkpoint();
            const Plan& plan = plans[i];
            blobs.emplace_back(rows, cols, plan.col, plan.row, plan.size, plan.seed);
        }
        grow_blobs(blobs, matrix, guards, blocked);
        for (const BlobGrowth& blob : blobs) {
            checkpoint();
            removed += blob.set.count();
            short_blob = short_blob || blob.set.count() < blob.size;
            cells.add(blob, kept);
        }
    }
    cells.write(matrix);
    if (short_blob && removed < target) warn(sink, shortfall_message(removed, target));
}

}  // namespace nanpunch
