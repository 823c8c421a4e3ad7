// Attempts and time per attempt of MNAR's block loop, without Python.
//
// On data that already holds missing cells most attempts are rejected, and
// how many there are follows from the draws alone; what the implementation
// controls is the cost of each. This prints, per table, the tries (sets of
// four draws), the attempts, the blocks, the seconds per call and the
// nanoseconds per try and per attempt.
//
// Usage: patterns_bench [rows cols nan_percent rate width height]...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "generators/common/removal.hpp"
#include "generators/mnar/mnar.hpp"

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

void run(const Case& c) {
    const nanpunch::Matrix data = table(c);
    nanpunch::Matrix m = data;
    nanpunch::Rng rng = nanpunch::Rng::from_seed(1);
    const std::size_t guard = rng.below(c.cols);
    const std::size_t target = nanpunch::target_count(c.rows, c.cols, c.rate);
    const auto t0 = std::chrono::steady_clock::now();
    const auto counts = nanpunch::drop_blocks(m, guard, target, {c.width, c.height}, rng, {});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "%8zu x %-5zu nan %4.1f%% rate %.2f  tries %11zu  attempts %10zu  blocks %8zu  "
        "%8.3f s  %6.1f ns/try  %7.1f ns/attempt\n",
        c.rows, c.cols, 100 * c.nan_share, c.rate, counts.tries, counts.attempts, counts.blocks, s,
        1e9 * s / static_cast<double>(counts.tries),
        1e9 * s / static_cast<double>(counts.attempts));
}

}  // namespace

// One blob-mode call: seconds per call.
void run_blob(const Case& c) {
    const nanpunch::Matrix data = table(c);
    nanpunch::Matrix m = data;
    auto g = nanpunch::MNAR::new_("blob", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  0.8, 1, {});
    const auto t0 = std::chrono::steady_clock::now();
    g.drop(m, c.rate, {});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    for (const Case& c : cases) run(c);
}
