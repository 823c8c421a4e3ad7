#pragma once

#include <chrono>
#include <cstdint>

namespace nanpunch {

// Long loops of the core call checkpoint() between steps (a pass, a block
// attempt, a planned batch of draws). When a hook is installed for the
// calling thread and at least kCheckpointInterval has passed since it last
// ran, the hook runs; it may throw to end the call (the binding layer's hook
// looks for pending signals, so Ctrl-C ends a long call). Without a hook
// (C++ tests, benchmarks) a checkpoint costs one thread-local load; with one,
// mostly a decrement.
//
// Only the calling thread of a call has a hook: in a pool task run by a
// worker a checkpoint does nothing, and in one run by the calling thread a
// hook that throws fails that task, which ends the parallel step (chunks not
// yet started are skipped). The pool itself checks between the chunks the
// calling thread runs and while it waits for its workers, so a parallel step
// ends within about one chunk.
using CheckpointHook = void (*)();

inline constexpr std::chrono::milliseconds kCheckpointInterval{20};

// Reading the clock costs about as much as a cheap loop step, so checkpoints
// that come fast read it only every `stride` calls: the stride doubles while
// the clock reads are less than an eighth of the interval apart, up to this
// bound (which also bounds how late a hook runs when steps suddenly slow
// down), and drops back to 1 when they are more than half of it apart.
inline constexpr std::uint32_t kMaxCheckpointStride = 1024;

namespace detail {
struct CheckpointState {
    CheckpointHook hook = nullptr;
    std::chrono::steady_clock::time_point last_run{};
    std::chrono::steady_clock::time_point last_read{};
    std::uint32_t stride = 1;
    std::uint32_t countdown = 1;
};
inline thread_local CheckpointState checkpoint_state;

inline void read_clock(CheckpointState& state) {
    const auto now = std::chrono::steady_clock::now();
    const auto gap = now - state.last_read;
    if (gap < kCheckpointInterval / 8) {
        if (state.stride < kMaxCheckpointStride) state.stride *= 2;
    } else if (gap > kCheckpointInterval / 2) {
        state.stride = 1;
    }
    state.last_read = now;
    state.countdown = state.stride;
    if (now - state.last_run < kCheckpointInterval) return;
    state.last_run = now;
    state.hook();
}
}  // namespace detail

inline void checkpoint() {
    auto& state = detail::checkpoint_state;
    if (state.hook == nullptr || --state.countdown != 0) return;
    detail::read_clock(state);
}

// The same for steps that are coarse and whose cost varies (the chunks of a
// parallel step, which the pool checks on the calling thread): the clock is
// read every time.
inline void checkpoint_timed() {
    auto& state = detail::checkpoint_state;
    if (state.hook == nullptr) return;
    detail::read_clock(state);
}

// Installs `hook` for the calling thread while it lives; the previous hook
// comes back afterwards.
class CheckpointScope {
public:
    explicit CheckpointScope(CheckpointHook hook) : previous_(detail::checkpoint_state) {
        const auto now = std::chrono::steady_clock::now();
        detail::checkpoint_state = {hook, now, now, 1, 1};
    }
    ~CheckpointScope() { detail::checkpoint_state = previous_; }
    CheckpointScope(const CheckpointScope&) = delete;
    CheckpointScope& operator=(const CheckpointScope&) = delete;

private:
    detail::CheckpointState previous_;
};

}  // namespace nanpunch
