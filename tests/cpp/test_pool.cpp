// The worker pool and its checkpoints.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "colcodec/src/lib/label_encode.hpp"
#include "generators/common/removal.hpp"
#include "generators/common/rng.hpp"
#include "generators/common/total_order.hpp"
#include "generators/mar/block_covariances.hpp"
#include "generators/mar/mar.hpp"
#include "generators/mar/mar_items.hpp"
#include "generators/mnar/mnar.hpp"
#include "generators/utils/gauss.hpp"
#include "generators/utils/radix_sort.hpp"
#include "utils/checkpoint.hpp"
#include "utils/float_text.hpp"
#include "utils/pool.hpp"

#include "harness.hpp"

using core_test::check;

using core_test::hook_runs;
using core_test::Stop;
using core_test::stop_at_third_run;

// Exercises parallel steps from start to failure: results keep input order, the lowest failing
// index is the one reported, and a failure or a throwing hook ends the work early. Steps started
// by several threads must not mix, and a step caught in a fork must fail in the child rather than
// hang. Tests that interrupt work reset the shared hook_runs before they open a CheckpointScope,
// and the scope closes before the outcome is checked.
CORE_TEST(test_pool) {
    using namespace nanpunch;
    const auto squares = pool::parallel_map(1000, [](std::size_t i) { return i * i; });
    bool ordered = squares.size() == 1000;
    for (std::size_t i = 0; i < squares.size(); ++i) ordered = ordered && squares[i] == i * i;
    check(ordered, "parallel_map keeps input order");
    std::string message;
    try {
        // Both 17 and 60 throw, and either may do so first in time, yet the caller must see the
        // message of 17.
        pool::parallel_for(100, [](std::size_t i) {
            if (i == 17 || i == 60) throw std::runtime_error("failed at " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    check(message == "failed at 17", "the lowest failing index is rethrown");
    std::atomic<int> ran{0};
    try {
        pool::parallel_for(2000, [&ran](std::size_t i) {
            ++ran;
            if (i == 5) throw std::runtime_error("stop");
            // The pause keeps the other items slow enough for the failure at index 5 to be noticed
            // while work is still left; without it all 2000 could run first.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    } catch (const std::runtime_error&) {
    }
    check(ran < 2000, "chunks after a failure are skipped");
}

// Jobs started by several threads at once (calls on different generators
// from several Python threads) each get all their items, in order.
CORE_TEST(test_pool_concurrent_jobs) {
    using namespace nanpunch;
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // Each thread writes only its own element of wrong, so no lock is needed, and t is
        // captured by value because the loop goes on changing it.
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 50; ++round) {
                const auto out =
                    pool::parallel_map(3000, [t](std::size_t i) { return i * (t + 1); }, 7);
                for (std::size_t i = 0; i < out.size(); ++i) wrong[t] += out[i] != i * (t + 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    check(wrong == std::vector<int>(4, 0), "concurrent parallel steps keep their own results");
}

// A hook that throws ends a parallel step between chunks (not after all of
// them) and ends a removal loop between passes.
CORE_TEST(test_checkpoint_hook_ends_the_work) {
    using namespace nanpunch;
    std::atomic<int> chunks_run{0};
    bool stopped = false;
    hook_runs = 0;
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            pool::parallel_for(400, [&](std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++chunks_run;
            });
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped && chunks_run < 400, "a throwing hook ends a parallel step early");

    // Chunks already running on the workers end at their next checkpoint
    // too, however long they would have run.
    hook_runs = 0;
    stopped = false;
    // Plain ints suffice: each task counts in its own element, and the counts are read only after
    // the step has ended.
    std::vector<int> steps(2, 0);
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            pool::parallel_for(2, [&](std::size_t task) {
                // A task that ignored the stop would sleep through all 4000 rounds, at least four
                // seconds, and its count would fail the check.
                for (int i = 0; i < 4000; ++i) {
                    checkpoint();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ++steps[task];
                }
            });
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped && steps[0] < 4000 && steps[1] < 4000,
          "a throwing hook cuts short the chunks running on every thread");

    hook_runs = 0;
    stopped = false;
    Matrix data(2000000, 4);  // long enough for several checkpoint intervals
    Rng fill = Rng::from_seed(8);
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = fill.uniform();
    MNAR generator = MNAR::new_("GM", 0.5, 0.3, std::nullopt, std::nullopt, 0.8, 1, {});
    {
        const CheckpointScope scope(stop_at_third_run);
        try {
            generator.drop(data, 0.5, {});
        } catch (const Stop&) {
            stopped = true;
        }
    }
    check(stopped, "a throwing hook ends a removal");
}

namespace {
// Holds -1 before a fork, 0 in the child and the child's process id in the parent. A failed fork
// leaves -1, so the next hook run tries again.
pid_t forked = -1;
void fork_once() {
    if (forked == -1) forked = fork();
}
}  // namespace

// A hook that forks while the workers run the step's chunks (a signal
// handler's fork, in the binding): the child has none of the workers, and
// its step ends with an error instead of waiting for them.
CORE_TEST(test_step_lost_in_a_fork_fails_in_the_child) {
    using namespace nanpunch;
    if (pool::thread_count() < 2) return;
    int out[2];
    if (pipe(out) != 0) return;
    forked = -1;
    // After the fork each process has its own copy, which stays "finished" unless its own step
    // throws.
    std::string outcome = "finished";
    {
        const CheckpointScope scope(fork_once);
        try {
            pool::parallel_for(32, [](std::size_t) {
                for (int i = 0; i < 100; ++i) {
                    checkpoint();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
    }
    // The child reports through the pipe and leaves with _exit, so it neither runs the remaining
    // tests nor flushes output buffers copied from the parent.
    if (forked == 0) {
        const ssize_t written = write(out[1], outcome.data(), outcome.size());
        _exit(written < 0 ? 1 : 0);
    }
    // With the parent's write end closed, a child that dies silently ends the wait at once instead
    // of after the full 30 seconds.
    close(out[1]);
    std::string child;
    pollfd ready{out[0], POLLIN, 0};
    if (forked > 0 && poll(&ready, 1, 30000) == 1) {
        char text[200];
        const ssize_t n = read(out[0], text, sizeof(text));
        if (n > 0) child.assign(text, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (forked > 0) {
        // No text may mean a child that still hangs; killing it first keeps waitpid from blocking
        // forever.
        if (child.empty()) kill(forked, SIGKILL);
        waitpid(forked, nullptr, 0);
    }
    check(outcome == "finished", "the parent's step finishes");
    check(child.rfind("a parallel step lost its worker threads", 0) == 0,
          "the child's step fails instead of waiting: " + child);
}
