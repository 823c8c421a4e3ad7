#include "gauss.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "generators/common/read_ahead.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/total_order.hpp"
#include "generators/utils/column_blocks.hpp"
#include "generators/utils/radix_sort.hpp"
#include "generators/utils/smallest.hpp"
#include "utils/checkpoint.hpp"
#include "utils/pool.hpp"

namespace nanpunch {

double Gauss::sample(Rng& rng) const noexcept {
    double u1 = rng.uniform();
    while (u1 < kRejectBelow) u1 = rng.uniform();
    const double u2 = rng.uniform();
    return from_uniforms(u1, u2);
}

double Gauss::from_uniforms(double u1, double u2) const noexcept {
    return ((std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * 6.283185307179586)) * std_dev) + center;
}

namespace {

// The quantile rule on a column given as total-order keys (reordered in
// place). Only the quantile position(s) and the two ends of the sorted column
// are needed, so a selection stands in for the full sort: equal keys are
// identical values, so the result is the same.
Transformed transform_keys(std::uint64_t* keys, std::size_t n, double q) {
    const std::size_t k = to_count(std::floor(static_cast<double>(n) * q));
    const auto [lo, hi] = std::minmax_element(keys, keys + n);
    const double smallest = from_total_order_key(*lo);
    const double largest = from_total_order_key(*hi);
    double quantile;
    if (k >= n) {
        quantile = largest;
    } else {
        std::uint64_t* kth = keys + k;
        std::nth_element(keys, kth, keys + n);
        if (n % 2 == 1 || k == 0) {
            quantile = from_total_order_key(*kth);
        } else {
            const double below = from_total_order_key(*std::max_element(keys, kth));
            quantile = (below + from_total_order_key(*kth)) * 0.5;
        }
    }
    return {quantile, smallest, largest};
}

// Tall columns are read straight from the row-major matrix, several at once,
// instead of being gathered one by one (each gather reads every row of the
// matrix). A histogram of the keys tells which buckets hold the
// order statistics the rule reads; only their keys are collected and
// selected among. The statistics are exact, so the result is the same as
// transform_keys gives.
constexpr std::size_t kRowMajorRows = std::size_t{1} << 16;
// Columns one call of transform_rows takes at most.
constexpr std::size_t kMostWidth = 8;

// A column's keys are counted in buckets over the range its evenly spaced
// rows span.
constexpr std::size_t kRangeBuckets = RangeBuckets::kCount;

// Each column's bucketing, and the buckets of positions `low_position` and
// `k` (from `first` to `last`), guessed from evenly spaced rows with a
// margin, so that the keys near them are collected in the same pass as the
// histogram. With k at or past the last row no bucket is wanted.
struct Guess {
    std::vector<RangeBuckets> buckets;
    std::vector<std::size_t> first;
    std::vector<std::size_t> last;
};
Guess guess_buckets(const Matrix& matrix, const std::size_t* columns, std::size_t width,
                    std::size_t low_position, std::size_t k) {
    const std::size_t rows = matrix.rows();
    Guess guess{std::vector<RangeBuckets>(width), std::vector<std::size_t>(width, kRangeBuckets),
                std::vector<std::size_t>(width, 0)};
    if (k >= rows) return guess;
    constexpr std::size_t kSample = 4096;
    constexpr std::size_t kMargin = 128;
    std::vector<std::uint64_t> sample(kSample);
    for (std::size_t j = 0; j < width; ++j) {
        for (std::size_t i = 0; i < kSample; ++i)
            sample[i] = total_order_key(matrix(i * (rows / kSample), columns[j]));
        std::sort(sample.begin(), sample.end());
        guess.buckets[j] = RangeBuckets::over(sample.front(), sample.back());
        const std::size_t at_low = low_position * kSample / rows;
        const std::size_t at_high = k * kSample / rows;
        guess.first[j] = guess.buckets[j](sample[at_low > kMargin ? at_low - kMargin : 0]);
        guess.last[j] = guess.buckets[j](sample[std::min(kSample - 1, at_high + kMargin)]);
    }
    return guess;
}

// Adds every task's histograms, lowest and highest keys into the first task's.
void merge_counts(std::vector<std::vector<std::uint32_t>>& histograms,
                  std::vector<std::vector<std::uint64_t>>& lows,
                  std::vector<std::vector<std::uint64_t>>& highs, std::size_t width) {
    const std::size_t tasks = histograms.size();
    std::vector<std::uint32_t>& histogram = histograms[0];
    for (std::size_t t = 1; t < tasks; ++t)
        for (std::size_t i = 0; i < histogram.size(); ++i) histogram[i] += histograms[t][i];
    for (std::size_t t = 1; t < tasks; ++t) {
        for (std::size_t j = 0; j < width; ++j) {
            lows[0][j] = std::min(lows[0][j], lows[t][j]);
            highs[0][j] = std::max(highs[0][j], highs[t][j]);
        }
    }
}

// The buckets of positions `low_position` and `k` in a column's histogram,
// and how many keys lie below the first.
std::tuple<std::size_t, std::size_t, std::size_t> find_buckets(const std::uint32_t* h,
                                                               std::size_t low_position,
                                                               std::size_t k) {
    const BucketCut first = cut_at(h, low_position);
    return {first.bucket, cut_at(h, k, first).bucket, first.below};
}

// Position `at` of column j's collected keys (spread over the tasks' parts),
// as a value; with `mean_of_two`, the mean of it and the position before.
double select_quantile(const std::vector<std::vector<std::vector<std::uint64_t>>>& parts,
                       std::size_t j, std::size_t at, bool mean_of_two) {
    std::vector<std::uint64_t> group;
    for (const auto& part : parts) group.insert(group.end(), part[j].begin(), part[j].end());
    const auto kth = group.begin() + static_cast<std::ptrdiff_t>(at);
    std::nth_element(group.begin(), kth, group.end());
    double quantile = from_total_order_key(*kth);
    if (mean_of_two) {
        const double before = from_total_order_key(*std::max_element(group.begin(), kth));
        quantile = (before + quantile) * 0.5;
    }
    return quantile;
}

// Rows [r0, r1) of the columns counted into one task's histogram (width
// columns of kRangeBuckets), lowest and highest keys, and the keys of each
// column's guessed buckets collected.
void count_stretch(const Matrix& matrix, const std::size_t* columns, std::size_t width,
                   const Guess& guess, std::size_t r0, std::size_t r1, std::uint32_t* histogram,
                   std::vector<std::uint64_t>& lows, std::vector<std::uint64_t>& highs,
                   std::vector<std::vector<std::uint64_t>>& collected) {
    const std::size_t cols = matrix.cols();
    // Everything the loop reads is copied into locals whose address never
    // escapes, so that storing a collected key does not make the compiler
    // read it all again.
    std::array<std::size_t, kMostWidth> column{};
    std::array<std::uint32_t*, kMostWidth> counts{};
    // A key is collected when top - from[j] <= span[j] (unsigned): the
    // buckets from[j] to from[j] + span[j], or none when from[j] is the
    // largest count.
    std::array<std::size_t, kMostWidth> from{};
    std::array<std::size_t, kMostWidth> span{};
    std::array<std::uint64_t, kMostWidth> low{};
    std::array<std::uint64_t, kMostWidth> high{};
    std::array<RangeBuckets, kMostWidth> bucket{};
    for (std::size_t j = 0; j < width; ++j) {
        column[j] = columns[j];
        bucket[j] = guess.buckets[j];
        counts[j] = histogram + j * kRangeBuckets;
        const bool wanted = guess.first[j] <= guess.last[j];
        from[j] = wanted ? guess.first[j] : ~std::size_t{0};
        span[j] = wanted ? guess.last[j] - guess.first[j] : 0;
        low[j] = lows[j];
        high[j] = highs[j];
    }
    const double* data = matrix.data();
    // Every key is written to its column's buffer and kept there only
    // when its bucket is wanted, without a branch; a row adds at most one
    // key to each buffer, which is emptied every kRun rows.
    constexpr std::size_t kRun = 128;
    std::array<std::array<std::uint64_t, kRun>, kMostWidth> buffer;
    std::array<std::size_t, kMostWidth> held{};
    for (std::size_t run = r0; run < r1; run += kRun) {
        const std::size_t end = std::min(r1, run + kRun);
        for (std::size_t r = run; r < end; ++r) {
            const double* row = data + r * cols;
            for (std::size_t j = 0; j < width; ++j) {
                const std::uint64_t x = total_order_key(row[column[j]]);
                const std::size_t top = bucket[j](x);
                ++counts[j][top];
                low[j] = std::min(low[j], x);
                high[j] = std::max(high[j], x);
                buffer[j][held[j]] = x;
                held[j] += static_cast<std::size_t>(top - from[j] <= span[j]);
            }
        }
        for (std::size_t j = 0; j < width; ++j) {
            collected[j].insert(collected[j].end(), buffer[j].begin(),
                                buffer[j].begin() + static_cast<std::ptrdiff_t>(held[j]));
            held[j] = 0;
        }
    }
    std::copy_n(low.begin(), width, lows.begin());
    std::copy_n(high.begin(), width, highs.begin());
}

// Stretches of rows are shared out among tasks: every task counts its
// stretches into a histogram of its own, the histograms are added up, and
// the keys of the buckets needed are collected the same way. Which task
// collects a key changes nothing: equal keys are equal values, so the
// selected statistics are the same in any order. (Called from a pool task,
// the tasks run one after the other on its thread.)
void transform_rows(const Matrix& matrix, const std::size_t* columns, std::size_t width, double q,
                    double variance, std::vector<Gauss>& components) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    constexpr std::size_t kStretch = std::size_t{1} << 14;
    const std::size_t stretches = (rows + kStretch - 1) / kStretch;
    const std::size_t tasks = std::min(stretches, pool::thread_count());
    // body(t, first row, end row) for every stretch, t being the task.
    const auto for_stretches = [&](auto&& body) {
        pool::Claims claims(stretches);
        pool::parallel_for(tasks, [&](std::size_t t) {
            for (std::size_t s = claims.next(); s < stretches; s = claims.next())
                body(t, s * kStretch, std::min(rows, (s + 1) * kStretch));
        });
    };

    const std::size_t k = to_count(std::floor(static_cast<double>(rows) * q));
    // The rule reads position k, and for an even count above zero also k - 1.
    const std::size_t low_position = (rows % 2 == 0 && k > 0) ? k - 1 : k;
    // The buckets of those positions are guessed from evenly spaced rows, so
    // that the keys near them are collected in the same pass as the
    // histogram. A column whose histogram shows the guess missed is collected
    // again in a second pass.
    const Guess guess = guess_buckets(matrix, columns, width, low_position, k);
    const std::vector<RangeBuckets>& buckets = guess.buckets;

    std::vector<std::vector<std::uint32_t>> histograms(tasks);
    std::vector<std::vector<std::uint64_t>> lows(tasks);
    std::vector<std::vector<std::uint64_t>> highs(tasks);
    std::vector<std::vector<std::vector<std::uint64_t>>> parts(
        tasks, std::vector<std::vector<std::uint64_t>>(width));
    for (std::size_t t = 0; t < tasks; ++t) {
        histograms[t].assign(width * kRangeBuckets, 0);
        lows[t].assign(width, ~std::uint64_t{0});
        highs[t].assign(width, 0);
    }
    for_stretches([&](std::size_t t, std::size_t r0, std::size_t r1) {
        count_stretch(matrix, columns, width, guess, r0, r1, histograms[t].data(), lows[t],
                      highs[t], parts[t]);
    });
    merge_counts(histograms, lows, highs, width);
    const std::vector<std::uint32_t>& histogram = histograms[0];

    std::vector<std::size_t> first(width, kRangeBuckets);
    std::vector<std::size_t> last(width, 0);
    std::vector<std::size_t> below(width, 0);
    if (k < rows) {
        std::vector<char> again(width, 0);
        for (std::size_t j = 0; j < width; ++j) {
            const std::uint32_t* h = histogram.data() + j * kRangeBuckets;
            std::tie(first[j], last[j], below[j]) = find_buckets(h, low_position, k);
            if (first[j] >= guess.first[j] && last[j] <= guess.last[j]) {
                // The collected keys are those of the guessed buckets.
                below[j] = 0;
                for (std::size_t g = 0; g < guess.first[j]; ++g) below[j] += h[g];
            } else {
                again[j] = 1;
                for (std::size_t t = 0; t < tasks; ++t) parts[t][j] = {};
            }
        }
        if (std::find(again.begin(), again.end(), 1) != again.end()) {
            for_stretches([&](std::size_t t, std::size_t r0, std::size_t r1) {
                for (std::size_t r = r0; r < r1; ++r) {
                    const double* row = matrix.data() + r * cols;
                    for (std::size_t j = 0; j < width; ++j) {
                        if (again[j] == 0) continue;
                        const std::uint64_t x = total_order_key(row[columns[j]]);
                        const std::size_t top = buckets[j](x);
                        if (top >= first[j] && top <= last[j]) parts[t][j].push_back(x);
                    }
                }
            });
        }
        pool::parallel_for(width, [&](std::size_t j) {
            const double quantile = select_quantile(parts, j, k - below[j], rows % 2 == 0 && k > 0);
            const double spread =
                from_total_order_key(highs[0][j]) - from_total_order_key(lows[0][j]);
            components[columns[j]] = Gauss{quantile, variance * spread};
        });
        return;
    }
    for (std::size_t j = 0; j < width; ++j) {
        const double largest = from_total_order_key(highs[0][j]);
        components[columns[j]] =
            Gauss{largest, variance * (largest - from_total_order_key(lows[0][j]))};
    }
}

}  // namespace

Transformed transform(std::vector<double> values, double q) {
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
    return transform_keys(keys.data(), keys.size(), q);
}

std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix,
                                    const std::vector<std::size_t>& columns) {
    const std::size_t rows = matrix.rows();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Gauss> components(matrix.cols(), Gauss{nan, nan});
    if (rows == 0) return components;
    // Runs of consecutive columns are gathered together.
    const std::size_t width = column_block_width(rows, columns.size());
    // The row-major road reads the whole matrix twice per task (a task takes
    // its thread's share of the columns, at most 8); gathering reads it once
    // per block of columns. The cheaper road is taken.
    const std::size_t per_task = std::clamp<std::size_t>(
        (columns.size() + pool::thread_count() - 1) / pool::thread_count(), 1, kMostWidth);
    const std::size_t tasks = (columns.size() + per_task - 1) / per_task;
    const std::size_t gathers = (columns.size() + width - 1) / width;
    if (rows >= kRowMajorRows && rows < 0xFFFFFFFFu && columns.size() < 2 * pool::thread_count()) {
        // Too few columns to keep every thread busy: the rows are split.
        for (std::size_t begin = 0; begin < columns.size(); begin += kMostWidth)
            transform_rows(matrix, columns.data() + begin,
                           std::min(kMostWidth, columns.size() - begin), mean, variance,
                           components);
        return components;
    }
    if (rows >= kRowMajorRows && rows < 0xFFFFFFFFu && 2 * tasks < gathers) {
        pool::parallel_for(tasks, [&](std::size_t t) {
            const std::size_t begin = t * per_task;
            const std::size_t share = std::min(per_task, columns.size() - begin);
            transform_rows(matrix, columns.data() + begin, share, mean, variance, components);
        });
        return components;
    }
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (first column, width)
    for (std::size_t i = 0; i < columns.size();) {
        std::size_t w = 1;
        while (w < width && i + w < columns.size() && columns[i + w] == columns[i] + w) ++w;
        blocks.emplace_back(columns[i], w);
        i += w;
    }
    // One task per thread takes the next block until none is left, reusing
    // its buffer.
    pool::Claims claims(blocks.size());
    pool::parallel_for(std::min(blocks.size(), pool::thread_count()), [&](std::size_t) {
        const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(rows * width);
        for (;;) {
            const std::size_t b = claims.next();
            if (b >= blocks.size()) return;
            const auto [c0, w] = blocks[b];
            gather_columns(matrix, c0, w, keys.get());
            for (std::size_t j = 0; j < w; ++j) {
                std::uint64_t* column = keys.get() + j * rows;
                for (std::size_t r = 0; r < rows; ++r)
                    column[r] = total_order_key(std::bit_cast<double>(column[r]));
                const Transformed t = transform_keys(column, rows, mean);
                components[c0 + j] = Gauss{t.quantile, variance * (t.largest - t.smallest)};
            }
        }
    });
    return components;
}

std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix) {
    std::vector<std::size_t> all(matrix.cols());
    for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
    return get_distribution(mean, variance, matrix, all);
}

double draw_sample(const Gauss& component, Rng& rng, double reject_below) noexcept {
    // The draws of Gauss::sample. sqrt(-2 ln u1) x cos(...) is finite for
    // every u1 the loop accepts, so its product with a zero spread is a zero
    // and the sum is the centre.
    double u1 = rng.uniform();
    while (u1 < reject_below) u1 = rng.uniform();
    const double u2 = rng.uniform();
    if (component.std_dev == 0.0) return component.center;
    return component.from_uniforms(u1, u2);
}

namespace {

constexpr std::size_t kSampleWords = 4;  // two uniforms of two words each
constexpr std::size_t kFeedChunk = 4096;
constexpr std::size_t kFeedMinBatch = 1024;
constexpr std::size_t kFeedMaxBatch = std::size_t{1} << 16;

}  // namespace

SampleFeed::SampleFeed(std::vector<Gauss> cycle, Rng& rng, std::size_t expected,
                       double reject_below)
    : cycle_(std::move(cycle)),
      rng_(rng),
      reject_below_(reject_below),
      // A few values are drawn one by one; many are computed ahead on the
      // pool, zero spreads too (their words still have to be read, to find
      // the rare rejected u1 that moves every later value).
      direct_(expected > 0 && expected < kFeedMinBatch),
      expected_(expected),
      base_(rng.position()) {}

SampleFeed::~SampleFeed() {
    if (!direct_) rng_.seek(taken_end());
}

std::uint64_t SampleFeed::taken_end() const noexcept {
    if (at_ == size_ && slow_end_) return *slow_end_;
    return base_ + kSampleWords * at_;
}

void SampleFeed::refill() {
    // The batch is moved on before anything can throw, so an interrupted
    // refill leaves the feed at the end of the values taken.
    base_ = taken_end();
    offset_ = (offset_ + at_) % cycle_.size();
    at_ = 0;
    size_ = 0;
    slow_end_.reset();
    std::size_t n;
    if (produced_ < expected_) {
        n = std::min(expected_ - produced_, kFeedMaxBatch);
    } else {
        n = std::clamp(last_ * 2, kFeedMinBatch, kFeedMaxBatch);
    }
    n = std::max<std::size_t>(n, 1);
    batch_.resize(n);
    // Each chunk reports its first rejected u1 (or its end): from there on
    // the positions of the batch are off.
    const std::size_t chunks = (n + kFeedChunk - 1) / kFeedChunk;
    std::vector<std::size_t> stops(chunks);
    const std::size_t m = cycle_.size();
    pool::for_chunks(n, kFeedChunk, [&](std::size_t begin, std::size_t end) {
        // u1 from a value's first two words, u2 from the next two. What the
        // loop reads is copied into locals, so that storing a value does not
        // make the compiler read the members again.
        std::size_t c = (offset_ + begin) % m;
        const Gauss* cycle = cycle_.data();
        double* out = batch_.data();
        const double reject_below = reject_below_;
        stops[begin / kFeedChunk] = make_ahead<kSampleWords>(
            rng_, base_, begin, end, [&](std::size_t i, const std::uint32_t* w) {
                const double u1 = Rng::uniform_from(w);
                if (u1 < reject_below) return false;
                const double u2 = Rng::uniform_from(w + 2);
                const Gauss& g = cycle[c];
                out[i] = g.std_dev != 0.0 ? g.from_uniforms(u1, u2) : g.center;
                if (++c == m) c = 0;
                return true;
            });
    });
    std::size_t stop = n;
    for (std::size_t i = 0; i < chunks && stop == n; ++i)
        if (stops[i] < std::min(n, (i + 1) * kFeedChunk)) stop = stops[i];
    if (stop < n) {
        Rng words = rng_;
        words.seek(base_ + kSampleWords * stop);
        batch_[stop] = draw_sample(cycle_[(offset_ + stop) % m], words, reject_below_);
        slow_end_ = words.position();
        n = stop + 1;
    }
    size_ = n;
    last_ = n;
    produced_ += n;
}

std::vector<double> get_samples(const std::vector<Gauss>& components,
                                const std::vector<std::size_t>& indices, Rng& rng) {
    std::vector<double> samples;
    samples.reserve(indices.size());
    for (const std::size_t i : indices) samples.push_back(components[i].sample(rng));
    return samples;
}

}  // namespace nanpunch
