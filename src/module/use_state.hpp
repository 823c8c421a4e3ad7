#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "python/py_ref.hpp"
#include "utils/fork.hpp"

namespace nanpunch::binding {

namespace detail {

inline unsigned long this_thread() noexcept {
    return static_cast<unsigned long>(pthread_self());
}

// Forks this process descends from: 0 in the process that imported the
// module, one more in each child. Of all the threads of the parent only the
// forking one goes on in the child: `survivor` is that thread, and it has
// been the forking thread for every fork since generation `survivor_since`,
// so the calls it started from that generation on are still running here.
// Written only in the child handler, while the child has a single thread.
struct ForkLineage {
    std::atomic<std::uint64_t> generation{0};
    unsigned long survivor = 0;
    std::uint64_t survivor_since = 0;
};
inline ForkLineage fork_lineage;

inline void count_fork_in_child() {
    ForkLineage& lineage = fork_lineage;
    const std::uint64_t parent = lineage.generation.load(std::memory_order_relaxed);
    const unsigned long self = this_thread();
    if (parent == 0 || lineage.survivor != self) lineage.survivor_since = parent;
    lineage.survivor = self;
    lineage.generation.store(parent + 1, std::memory_order_relaxed);
}

inline std::uint64_t current_fork_generation() {
    static const bool registered = [] {
        run_in_fork_child(count_fork_in_child);
        return true;
    }();
    (void)registered;
    return fork_lineage.generation.load(std::memory_order_relaxed);
}

// Whether a call that `owner` started in generation `generation` runs in
// this process.
inline bool call_runs_here(unsigned long owner, std::uint64_t generation,
                           std::uint64_t current) noexcept {
    return generation == current ||
           (owner == fork_lineage.survivor && generation >= fork_lineage.survivor_since);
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
// running, so there the object counts as free. The forking thread itself
// still runs its call in the child (a fork from Python code run during the
// call), so its hold stays. Thread identities are compared only together
// with the generation: a thread started in the child may reuse the identity
// of a thread of the parent.
struct UseState {
    std::atomic<long> state{0};
    std::atomic<unsigned long> owner{0};
    std::atomic<std::uint64_t> generation{0};

    // Held by a call that does not run in this process (see above).
    [[nodiscard]] bool held_by_lost_call(std::uint64_t current) const {
        return state.load(std::memory_order_relaxed) == -1 &&
               !detail::call_runs_here(owner.load(std::memory_order_relaxed),
                                       generation.load(std::memory_order_relaxed), current);
    }
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(UseState& use) : use_(use) {
        const std::uint64_t generation = detail::current_fork_generation();
        long expected = 0;
        if (!use_.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            if (!use_.held_by_lost_call(generation)) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                throw py::ErrorAlreadySet();
            }
            took_over_ = true;
        }
        use_.owner.store(detail::this_thread(), std::memory_order_relaxed);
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
        long seen = use_.state.load(std::memory_order_relaxed);
        for (;;) {
            long next = seen + 1;
            if (seen < 0) {
                if (!use_.held_by_lost_call(generation)) {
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
