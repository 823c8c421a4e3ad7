// MAR's driver choice against its floor, without Python.
//
// The choice needs, for every (target, candidate) pair, the sum over the rows
// of the products of their centred values, each sum in row order, and then a
// square root and a division per pair. The floor is exactly that arithmetic
// and nothing else: the block kernels the driver choice uses (multiplies and
// adds in vector registers, then square roots and divisions), run on the
// pool over every target x candidate block on data already centred and laid
// out, with no running best, no centring and no copy of the table. It also
// prints the multiply-adds per nanosecond the floor reaches, to set against
// the processor's peak. This prints, per shape, the floor and choose_pairs
// on the same table (every fourth column a target), and their ratio.
//
// Usage: mar_floor [rows cols]...   (default: 1000 20000 and 2 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "generators/common/rng.hpp"
#include "generators/mar/block_covariances.hpp"
#include "generators/mar/mar.hpp"
#include "utils/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernels over nt targets (column after column) and nc candidates (in
// blocks of kLanes, interleaved by row), in tiles of 32 targets that share
// each block while it is in cache, four targets at a time, tiles on the pool;
// returns a checksum so that nothing is optimised away.
double floor_pass(const std::vector<double>& t_values, const std::vector<double>& c_values,
                  std::size_t rows, std::size_t nt, std::size_t blocks) {
    using namespace nanpunch;
    constexpr std::size_t kTile = 32;
    const BlockKernels& kernels = block_kernels();
    const std::vector<double> squares(blocks * kLanes, 1.0);
    const std::size_t tiles = (nt + kTile - 1) / kTile;
    std::vector<double> sums(tiles, 0.0);
    pool::parallel_for(tiles, [&](std::size_t tile) {
        const double t_squares[kSubTargets] = {1.0, 1.0, 1.0, 1.0};
        double acc = 0.0;
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t s0 = tile * kTile; s0 < std::min(nt, (tile + 1) * kTile);
                 s0 += kSubTargets) {
                const double* t[kSubTargets];
                for (std::size_t q = 0; q < kSubTargets; ++q) t[q] = &t_values[(s0 + q) * rows];
                double cov[kSubTargets][kLanes];
                double strength[kSubTargets][kLanes];
                kernels.covariances(t, &c_values[b * rows * kLanes], rows, cov);
                kernels.strengths(cov, t_squares, &squares[b * kLanes], strength);
                acc += strength[0][0];
            }
        }
        sums[tile] = acc;
    });
    double total = 0.0;
    for (const double s : sums) total += s;
    return total;
}

void run(std::size_t rows, std::size_t cols) {
    using namespace nanpunch;
    Rng rng = Rng::from_seed(5);
    Matrix matrix(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            matrix(r, c) = static_cast<double>(rng.below(1000000)) / 1000.0;
    std::vector<std::size_t> targets;
    std::vector<std::size_t> candidates;
    for (std::size_t c = 0; c < cols; ++c) (c % 4 == 0 ? targets : candidates).push_back(c);
    const std::size_t nt = targets.size() / kSubTargets * kSubTargets;
    const std::size_t blocks = (candidates.size() + kLanes - 1) / kLanes;
    std::vector<double> t_values(nt * rows);
    std::vector<double> c_values(blocks * rows * kLanes, 0.0);
    for (std::size_t i = 0; i < nt; ++i)
        for (std::size_t r = 0; r < rows; ++r) t_values[i * rows + r] = matrix(r, targets[i]);
    for (std::size_t j = 0; j < candidates.size(); ++j)
        for (std::size_t r = 0; r < rows; ++r)
            c_values[((j / kLanes) * rows + r) * kLanes + j % kLanes] = matrix(r, candidates[j]);

    double floor = 1e300;
    double check = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto start = Clock::now();
        check += floor_pass(t_values, c_values, rows, nt, blocks);
        floor = std::min(floor, seconds_since(start));
    }
    double choice = 1e300;
    std::size_t drivers = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto start = Clock::now();
        const auto pairs = choose_pairs(matrix, targets, candidates);
        choice = std::min(choice, seconds_since(start));
        drivers += pairs.size();
    }
    const double multiply_adds =
        static_cast<double>(nt) * static_cast<double>(blocks * kLanes) * static_cast<double>(rows);
    std::printf(
        "%8zu x %-7zu %6zu targets x %6zu candidates  floor %7.3f s (%.2f multiply-adds "
        "per ns)  choose_pairs %7.3f s  ratio %5.2f  (%s, %zu threads; %g %zu)\n",
        rows, cols, targets.size(), candidates.size(), floor, multiply_adds / floor * 1e-9, choice,
        choice / floor, has_avx2() ? "AVX2" : "plain", pool::thread_count(), check, drivers);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argc % 2 == 1) {
        for (int i = 1; i + 1 < argc; i += 2)
            run(std::strtoull(argv[i], nullptr, 10), std::strtoull(argv[i + 1], nullptr, 10));
        return 0;
    }
    run(1000, 20000);
    run(2, 100000);
    return 0;
}
