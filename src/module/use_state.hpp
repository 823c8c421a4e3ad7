#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "colcodec/src/python/py_ref.hpp"

namespace nanpunch::binding {

namespace detail {

// Counts the forks this process descends from (0 in the process that
// imported the module, +1 in every child).
inline std::atomic<std::uint64_t> fork_generation{0};

inline void count_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

inline std::uint64_t current_fork_generation() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, count_fork_in_child);
        return true;
    }();
    (void)registered;
    return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace detail

// Free (0), shared by n text representations (n > 0) or held by one call (-1).
//
// A call releases the interpreter lock while the generator works, so another
// Python thread can find the object busy; the state is taken and given back
// with atomic exchanges, so the invariant (one call, or any number of text
// representations, never both) does not depend on the lock.
//
// A call records which thread holds the object and in which fork generation.
// A child forked while another thread was inside a call has no such call
// running, so a hold by another thread from an earlier generation counts as
// free there. The forking thread itself still runs its call in the child (a
// fork from Python code run during the call), so its hold stays.
struct UseState {
    std::atomic<long> state{0};
    std::atomic<unsigned long> owner{0};
    std::atomic<std::uint64_t> generation{0};

    // Held by a call that does not run in this process (see above).
    [[nodiscard]] bool held_by_lost_call(std::uint64_t current, unsigned long self) const {
        return state.load(std::memory_order_relaxed) == -1 &&
               generation.load(std::memory_order_relaxed) != current &&
               owner.load(std::memory_order_relaxed) != self;
    }
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(UseState& use) : use_(use) {
        const std::uint64_t generation = detail::current_fork_generation();
        const unsigned long self = PyThread_get_thread_ident();
        long expected = 0;
        if (!use_.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            if (!use_.held_by_lost_call(generation, self)) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                throw py::ErrorAlreadySet();
            }
            took_over_ = true;
        }
        use_.owner.store(self, std::memory_order_relaxed);
        use_.generation.store(generation, std::memory_order_relaxed);
    }
    ~ExclusiveUse() { use_.state.store(0, std::memory_order_release); }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    // True when the object was held by a call lost in a fork: whatever that
    // call left in the object is half done.
    [[nodiscard]] bool took_over_lost_call() const noexcept { return took_over_; }

private:
    UseState& use_;
    bool took_over_ = false;
};

class SharedUse {
public:
    explicit SharedUse(UseState& use) : use_(use) {
        const std::uint64_t generation = detail::current_fork_generation();
        const unsigned long self = PyThread_get_thread_ident();
        long seen = use_.state.load(std::memory_order_relaxed);
        for (;;) {
            long next = seen + 1;
            if (seen < 0) {
                if (!use_.held_by_lost_call(generation, self)) {
                    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                    throw py::ErrorAlreadySet();
                }
                next = 1;
            }
            if (use_.state.compare_exchange_weak(seen, next, std::memory_order_acquire)) break;
        }
    }
    ~SharedUse() { use_.state.fetch_sub(1, std::memory_order_release); }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    UseState& use_;
};

}  // namespace nanpunch::binding
