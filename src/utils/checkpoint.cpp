#include "checkpoint.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

#include "fork.hpp"
#include "threads.hpp"

namespace nanpunch::detail {
namespace {

// The clock's thread advances checkpoint_clock every interval while at least
// one scope with a hook is alive, and sleeps otherwise. Its state lives for
// the process (never destroyed, so a sleeping thread never outlives it).
struct Clock {
    std::mutex mutex;
    std::condition_variable wake;
    std::size_t scopes = 0;
    bool running = false;
};

Clock* shared_clock = new Clock;

// Scopes with a hook alive on this thread: a forked child keeps those of the
// thread that forked, the only one it has.
thread_local std::size_t scopes_here = 0;

void* tick(void* arg) {
    auto* clock = static_cast<Clock*>(arg);
    for (;;) {
        {
            std::unique_lock lock(clock->mutex);
            clock->wake.wait(lock, [clock] { return clock->scopes > 0; });
        }
        std::this_thread::sleep_for(kCheckpointInterval);
        checkpoint_clock.fetch_add(1, std::memory_order_relaxed);
    }
}

void forget_clock_in_child() {
    // The child has no clock thread, and its lock may have been held by a
    // thread that does not exist there: start afresh (lazily).
    shared_clock = new Clock;
    shared_clock->scopes = scopes_here;
}

}  // namespace

void tick_if_due() noexcept {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t seen = last.load(std::memory_order_relaxed);
    if (now - seen >= std::chrono::nanoseconds(kCheckpointInterval).count() &&
        last.compare_exchange_strong(seen, now, std::memory_order_relaxed))
        checkpoint_clock.fetch_add(1, std::memory_order_relaxed);
}

void run_hook(CheckpointState& state) {
    state.seen = checkpoint_clock.load(std::memory_order_relaxed);
    try {
        state.hook();
    } catch (...) {
        state.tripped = true;
        throw;
    }
}

void start_clock() {
    static const bool registered = [] {
        run_in_fork_child(forget_clock_in_child);
        return true;
    }();
    (void)registered;
    Clock* clock = shared_clock;
    std::lock_guard lock(clock->mutex);
    if (!clock->running && !clock_missing.load(std::memory_order_relaxed)) {
        // The thread only sleeps and counts: a small stack will do, which
        // also spares processes short of address space. Without the thread a
        // call still runs; its checkpoints read the time.
        clock->running = start_detached_thread(tick, clock, 64 << 10);
        if (!clock->running) clock_missing.store(true, std::memory_order_relaxed);
    }
    ++scopes_here;
    if (clock->scopes++ == 0) clock->wake.notify_one();
}

void stop_clock() noexcept {
    Clock* clock = shared_clock;
    std::lock_guard lock(clock->mutex);
    --scopes_here;
    if (clock->scopes > 0) --clock->scopes;
}

}  // namespace nanpunch::detail
