#pragma once

#include <cstddef>
#include <vector>

namespace nanpunch {

// What the passes of a call ask of one item, known before any cell is chosen:
// which passes take a cell from an item depends only on counts. The item's
// `target` column loses `cells` cells, chosen by the values of its `driver`
// column with one sample per cell in pass order: a MAR target column and its
// driver, or an MNAR value column, which is its own driver.
//
// Equal samples (a zero's sign aside: v - 0 and v - (-0) square alike)
// choose the same cells, so while every sample equals the first only
// `sample` is kept; from the first that differs, `samples` holds every
// pass's sample. MAX and MIN add zeros, which never differ.
struct ItemPlan {
    std::size_t target = 0;
    std::size_t driver = 0;
    std::size_t cells = 0;
    std::vector<double> samples;
    double sample = 0.0;

    // One more cell, chosen with sample s (never NaN: the caller refuses a
    // NaN sample before the pass counts).
    void add(double s) {
        if (cells == 0) {
            sample = s;
        } else if (!samples.empty()) {
            samples.push_back(s);
        } else if (s != sample) {
            samples.assign(cells, sample);
            samples.push_back(s);
        }
        ++cells;
    }

    // n more cells, each with a sample equal to the one kept (while the item
    // does not vary).
    void add_repeats(std::size_t n) noexcept { cells += n; }

    // Whether the passes use more than one sample.
    [[nodiscard]] bool varies() const noexcept { return !samples.empty(); }
};

}  // namespace nanpunch
