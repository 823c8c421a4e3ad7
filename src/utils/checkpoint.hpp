#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nanpunch {

// Long loops of the core call checkpoint() between steps (a pass, a block
// attempt, a row of a gather, a point of a blob). When a hook is installed
// for the calling thread, the hook runs at the first checkpoint after each
// tick of a process-wide clock that advances every kCheckpointInterval while
// any hook is installed; it may throw to end the call (the binding layer's
// hook looks for pending signals, so Ctrl-C ends a long call). A checkpoint
// costs one thread-local load without a hook (C++ tests, benchmarks) and one
// more relaxed atomic load with one, whatever the cost of the steps between
// them: a loop whose steps turn slow is still checked every tick.
//
// The pool's workers carry a hook of their own that throws once the step
// they work for is ending (its calling thread's hook threw, or the step
// failed), so checkpoints in a task cut a long task short on every thread.
using CheckpointHook = void (*)();

inline constexpr std::chrono::milliseconds kCheckpointInterval{20};

namespace detail {
struct CheckpointState {
    CheckpointHook hook = nullptr;
    std::uint32_t seen = 0;
    // Set when the hook threw: the exception ending the work is the hook's.
    bool tripped = false;
};
inline thread_local CheckpointState checkpoint_state;
inline std::atomic<std::uint32_t> checkpoint_clock{0};
// Set when the clock's thread could not be started (a process out of
// threads or address space): checkpoints then read the time themselves.
inline std::atomic<bool> clock_missing{false};

void run_hook(CheckpointState& state);
void tick_if_due() noexcept;
void start_clock();
void stop_clock() noexcept;
}  // namespace detail

inline void checkpoint() {
    auto& state = detail::checkpoint_state;
    if (state.hook == nullptr) return;
    if (detail::checkpoint_clock.load(std::memory_order_relaxed) == state.seen) {
        if (!detail::clock_missing.load(std::memory_order_relaxed)) return;
        detail::tick_if_due();
        if (detail::checkpoint_clock.load(std::memory_order_relaxed) == state.seen) return;
    }
    detail::run_hook(state);
}

// Whether the exception now ending the calling thread's work was thrown by
// its checkpoint hook.
inline bool checkpoint_tripped() noexcept {
    return detail::checkpoint_state.tripped;
}

// Installs `hook` for the calling thread while it lives (and keeps the clock
// running when it is not null); the previous hook comes back afterwards.
class CheckpointScope {
public:
    explicit CheckpointScope(CheckpointHook hook)
        : previous_(detail::checkpoint_state), clocked_(hook != nullptr) {
        if (clocked_) detail::start_clock();
        detail::checkpoint_state = {hook, detail::checkpoint_clock.load(std::memory_order_relaxed),
                                    false};
    }
    ~CheckpointScope() {
        if (clocked_) detail::stop_clock();
        detail::checkpoint_state = previous_;
    }
    CheckpointScope(const CheckpointScope&) = delete;
    CheckpointScope& operator=(const CheckpointScope&) = delete;

private:
    detail::CheckpointState previous_;
    bool clocked_;
};

}  // namespace nanpunch
