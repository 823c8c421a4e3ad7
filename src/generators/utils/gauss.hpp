#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "generators/common/rng.hpp"
#include "utils/matrix.hpp"

namespace nanpunch {

// A u1 below this is redrawn: its logarithm would be too large.
inline constexpr double kRejectBelow = 1e-17;

// One normal distribution. std_dev is used as a plain multiplier: zero,
// negative, infinite and NaN values are not rejected.
struct Gauss {
    double center;
    double std_dev;

    // Cosine form of the Box-Muller transform; consumes two uniform floats
    // (plus one for every rejected u1 below kRejectBelow).
    [[nodiscard]] double sample(Rng& rng) const noexcept;
    // The value sample() returns for the uniforms u1 (> 0) and u2; batches of
    // draws computed ahead use it too, so every draw shares this arithmetic.
    [[nodiscard]] double from_uniforms(double u1, double u2) const noexcept;
};

struct Transformed {
    double quantile;
    double smallest;
    double largest;
};

// Reads the quantile at position q of `values` in the IEEE total order (by
// selection, with the result of a full sort) together with the smallest and
// largest value. A position at or beyond the
// end reads the largest value. `values` must not be empty.
Transformed transform(std::vector<double> values, double q);

// One component per column: center = quantile at `mean`, std_dev =
// `variance` x (largest - smallest). Columns are processed on the pool.
// A column without values (no rows) gets a NaN component.
std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix);

// The same, computing only the components of `columns` (the others are NaN
// and must not be sampled): MAR samples its target columns only.
std::vector<Gauss> get_distribution(double mean, double variance, const Matrix& matrix,
                                    const std::vector<std::size_t>& columns);

// A sample for selection: Gauss::sample, except that a component without
// spread consumes the same draws and yields its centre without evaluating
// the transform (the result differs at most in the sign of a zero, which no
// distance (v - s)^2 tells apart). `reject_below` is the bound under which
// a u1 is redrawn; only tests raise it, to make rejections frequent.
double draw_sample(const Gauss& component, Rng& rng, double reject_below = kRejectBelow) noexcept;

// The values successive draw_sample calls would give for a repeating cycle
// of components (draw j uses cycle[j % cycle.size()]), computed ahead in
// batches on the pool: draw j of a batch is read from word base + 4j of the
// stream, which holds until a u1 is rejected. The draw that meets one is
// computed alone from its true position and ends the batch; the next batch
// starts after it. While the feed lives nothing else may draw from `rng`;
// once it is gone (also on an exception), `rng` stands just after the last
// value taken, as if the draws had been made one by one.
//
// When the caller expects only a few values (a positive count below a
// batch), the feed simply draws them one by one.
class SampleFeed {
public:
    // `expected` is how many values the caller will likely take: the first
    // batches are sized by it, and later ones grow from a small size.
    SampleFeed(std::vector<Gauss> cycle, Rng& rng, std::size_t expected,
               double reject_below = kRejectBelow);
    ~SampleFeed();
    SampleFeed(const SampleFeed&) = delete;
    SampleFeed& operator=(const SampleFeed&) = delete;

    double next() {
        if (direct_) {
            const double s = draw_sample(cycle_[offset_], rng_, reject_below_);
            if (++offset_ == cycle_.size()) offset_ = 0;
            return s;
        }
        if (at_ == size_) refill();
        return batch_[at_++];
    }

    // Whether values come in batches; only then do next_span and give_back
    // work.
    [[nodiscard]] bool batched() const noexcept { return !direct_; }

    // The next values of the current batch, at least one and at most `most`
    // (the batch is refilled first when used up), taken as by as many next().
    std::span<const double> next_span(std::size_t most) {
        if (at_ == size_) refill();
        const std::size_t n = std::min(most, size_ - at_);
        const double* first = batch_.data() + at_;
        at_ += n;
        return {first, n};
    }

    // Puts back the last n values of the latest span, as if never taken.
    void give_back(std::size_t n) noexcept { at_ -= n; }

private:
    // Word position just after the last value taken.
    [[nodiscard]] std::uint64_t taken_end() const noexcept;
    void refill();

    std::vector<Gauss> cycle_;
    Rng& rng_;
    double reject_below_;
    bool direct_;
    std::size_t expected_;
    std::size_t produced_ = 0;  // values in batches so far
    std::size_t last_ = 0;      // size of the previous batch
    // The current batch: values [0, size_) of which at_ are taken; value 0
    // uses cycle_[offset_] and starts at word base_; when the last value was
    // computed alone, slow_end_ is where it ended.
    std::vector<double> batch_;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t base_;
    std::optional<std::uint64_t> slow_end_;
};

// One sample per index, drawn in list order from the component of that column.
std::vector<double> get_samples(const std::vector<Gauss>& components,
                                const std::vector<std::size_t>& indices, Rng& rng);

}  // namespace nanpunch
