// Attempts and time per attempt of MNAR's block loop, without Python.
//
// On data that already holds missing cells most attempts are rejected, and
// how many there are follows from the draws alone; what the implementation
// controls is the cost of each. This prints, per table, the tries (sets of
// four draws), the attempts, the blocks, the seconds per call and the
// nanoseconds per try and per attempt, next to the floor of a try: its four
// draws alone, made in a loop with the same draw function and ranges and
// nothing else; then the same per try in processor time (of all threads).
//
// Usage: patterns_bench [rows cols nan_percent rate width height]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/mnar/mnar.hpp"
#include "utils/pool.hpp"

namespace {

struct Case {
    std::size_t rows;
    std::size_t cols;
    double nan_share;
    double rate;
    double width = 0.5;
    double height = 0.5;
};

nanpunch::Matrix table(const Case& c) {
    nanpunch::Matrix m(c.rows, c.cols);
    nanpunch::Rng rng = nanpunch::Rng::from_seed(3);
    for (std::size_t r = 0; r < c.rows; ++r)
        for (std::size_t k = 0; k < c.cols; ++k)
            m(r, k) = rng.uniform() < c.nan_share ? std::numeric_limits<double>::quiet_NaN()
                                                  : rng.uniform();
    return m;
}

// Seconds of wall-clock and processor time (all the process's threads).
struct Seconds {
    double wall;
    double cpu;
};

struct Stopwatch {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    [[nodiscard]] Seconds read() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC};
    }
};

// Seconds per try of the floor: four draws of below_from straight from a
// source, with the ranges of the rule (column, row, then width and height
// within the table's edge and the limits, which shrink by one per try and
// start over every `per_block` tries as they do after each block).
Seconds floor_per_try(const Case& c, std::size_t tries, std::size_t per_block) {
    nanpunch::Rng rng = nanpunch::Rng::from_seed(2);
    const std::size_t start_width = nanpunch::to_count(static_cast<double>(c.cols) * c.width);
    const std::size_t start_height = nanpunch::to_count(static_cast<double>(c.rows) * c.height);
    std::size_t width_limit = start_width;
    std::size_t height_limit = start_height;
    std::size_t left = per_block;
    std::uint64_t sum = 0;
    const Stopwatch watch;
    for (std::size_t k = 0; k < tries; ++k) {
        if (--left == 0) {
            left = per_block;
            width_limit = start_width;
            height_limit = start_height;
        }
        --height_limit;
        --width_limit;
        const std::uint64_t c0 = nanpunch::below_from(rng, c.cols);
        const std::uint64_t r0 = nanpunch::below_from(rng, c.rows);
        const std::uint64_t w =
            1 + nanpunch::below_from(
                    rng, std::max<std::size_t>(1, std::min<std::size_t>(c.cols - c0, width_limit)));
        const std::uint64_t h =
            1 + nanpunch::below_from(rng, std::max<std::size_t>(
                                              1, std::min<std::size_t>(c.rows - r0, height_limit)));
        sum += (c0 ^ r0) + w * h;
    }
    const Seconds s = watch.read();
    // The sum is printed where nobody reads it, so the draws cannot be left out.
    if (sum == 42) std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum));
    const auto n = static_cast<double>(tries);
    return {s.wall / n, s.cpu / n};
}

void run(const Case& c) {
    const nanpunch::Matrix data = table(c);
    nanpunch::Matrix m = data;
    nanpunch::Rng rng = nanpunch::Rng::from_seed(1);
    const std::size_t guard = rng.below(c.cols);
    const std::size_t target = nanpunch::target_count(c.rows, c.cols, c.rate);
    const Seconds floor_before = floor_per_try(c, std::size_t{1} << 22, 1000);
    const Stopwatch watch;
    const auto counts = nanpunch::drop_blocks(m, guard, target, {c.width, c.height}, rng, {});
    const Seconds s = watch.read();
    // The floor over as many tries as the call made, at most 2^25 (a few
    // tenths of a second), the faster of two runs around the call: the
    // machine may be shared. Processor time leaves out the time the process
    // waited for a processor; with one thread it is the fairer comparison.
    const std::size_t floor_tries = std::clamp<std::size_t>(counts.tries, 1, std::size_t{1} << 25);
    const std::size_t per_block =
        std::max<std::size_t>(1, counts.tries / std::max<std::size_t>(1, counts.blocks));
    const Seconds floor_after = floor_per_try(c, floor_tries, per_block);
    const Seconds floor{std::min(floor_before.wall, floor_after.wall),
                        std::min(floor_before.cpu, floor_after.cpu)};
    const auto tries = static_cast<double>(counts.tries);
    std::printf(
        "%8zu x %-5zu nan %4.1f%% rate %.2f  tries %11zu  attempts %10zu  blocks %8zu  "
        "%8.3f s  %6.1f ns/try  %7.1f ns/attempt  floor %5.1f ns/try (%.2fx)  "
        "processor %5.1f ns/try, floor %5.1f (%.2fx)\n",
        c.rows, c.cols, 100 * c.nan_share, c.rate, counts.tries, counts.attempts, counts.blocks,
        s.wall, 1e9 * s.wall / tries, 1e9 * s.wall / static_cast<double>(counts.attempts),
        1e9 * floor.wall, s.wall / tries / floor.wall, 1e9 * s.cpu / tries, 1e9 * floor.cpu,
        s.cpu / tries / floor.cpu);
}

}  // namespace

// One blob-mode call: seconds per call.
void run_blob(const Case& c) {
    const nanpunch::Matrix data = table(c);
    nanpunch::Matrix m = data;
    auto g = nanpunch::MNAR::new_("blob", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  0.8, 1, {});
    const Stopwatch watch;
    g.drop(m, c.rate, {});
    const double s = watch.read().wall;
    std::printf("blob %8zu x %-5zu nan %4.1f%% rate %.2f  %8.3f s\n", c.rows, c.cols,
                100 * c.nan_share, c.rate, s);
}

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "blob") {
        run_blob({std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
                  std::atof(argv[4]) / 100, std::atof(argv[5])});
        return 0;
    }
    std::vector<Case> cases;
    for (int i = 1; i + 5 < argc; i += 6)
        cases.push_back({std::strtoul(argv[i], nullptr, 10), std::strtoul(argv[i + 1], nullptr, 10),
                         std::atof(argv[i + 2]) / 100, std::atof(argv[i + 3]),
                         std::atof(argv[i + 4]), std::atof(argv[i + 5])});
    if (cases.empty())
        cases = {{20000, 12, 0.01, 0.2},       {40000, 12, 0.01, 0.2},
                 {100000, 10, 0.01, 0.2},      {200000, 10, 0.01, 0.2},
                 {1000000, 10, 0.01, 0.2},     {40000, 12, 0.01, 0.2, 0.1, 0.1},
                 {40000, 12, 0.01, 0.2, 1, 1}, {100, 100, 0.5, 0.6},
                 {200, 200, 0.5, 0.6}};
    std::printf("%zu threads (NANPUNCH_NUM_THREADS); the floor runs on one\n",
                nanpunch::pool::thread_count());
    for (const Case& c : cases) run(c);
}
