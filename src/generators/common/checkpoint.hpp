#pragma once

#include <chrono>

namespace nanpunch {

// Long loops of the core call checkpoint() on the calling thread between
// steps (a pass, a block attempt, a planned batch of draws), never inside a
// pool task. When a hook is installed for the calling thread and at least
// kCheckpointInterval has passed since it last ran, the hook runs; it may
// throw to end the call (the binding layer's hook looks for pending signals,
// so Ctrl-C ends a long call). Without a hook (C++ tests, benchmarks) a
// checkpoint costs one thread-local load.
using CheckpointHook = void (*)();

inline constexpr std::chrono::milliseconds kCheckpointInterval{20};

namespace detail {
struct CheckpointState {
    CheckpointHook hook = nullptr;
    std::chrono::steady_clock::time_point last{};
};
inline thread_local CheckpointState checkpoint_state;
}  // namespace detail

inline void checkpoint() {
    auto& state = detail::checkpoint_state;
    if (state.hook == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - state.last < kCheckpointInterval) return;
    state.last = now;
    state.hook();
}

// Installs `hook` for the calling thread while it lives; the previous hook
// comes back afterwards.
class CheckpointScope {
public:
    explicit CheckpointScope(CheckpointHook hook) : previous_(detail::checkpoint_state) {
        detail::checkpoint_state = {hook, std::chrono::steady_clock::now()};
    }
    ~CheckpointScope() { detail::checkpoint_state = previous_; }
    CheckpointScope(const CheckpointScope&) = delete;
    CheckpointScope& operator=(const CheckpointScope&) = delete;

private:
    detail::CheckpointState previous_;
};

}  // namespace nanpunch
