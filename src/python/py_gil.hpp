#pragma once

// Giving up and taking back the interpreter lock around work that touches no
// Python object. Shared by the conversion (which prepares large buffers
// without the lock) and the call slots (which run the core without it).
//
// Taking the lock back can end the thread: at interpreter exit CPython ends
// a daemon thread that asks for the lock with pthread_exit, whose forced
// unwind runs up through every frame of the call. That happens here and in
// any Python code a call runs (the thread lets others run there and asks for
// the lock again). So no frame between Python and the slot may be noexcept
// (the unwind would abort the process), every catch (...) on that way
// rethrows it, and the destructors it runs must not touch Python objects:
// see py::detail::lock_lost and interpreter_gone.
#include <utility>

#include "py_ref.hpp"
#include "utils/checkpoint.hpp"

namespace py {

namespace detail {
// The thread state the calling thread gave up with Unlocked, while it has.
inline thread_local PyThreadState* released_state = nullptr;

// Set on a thread that the interpreter ended while it took the lock back.
inline thread_local bool ended_by_interpreter = false;

inline void take_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // C code throws nothing else than the forced unwind of a thread the
        // interpreter ends: it must go on (swallowing it aborts the
        // process), without releasing references on its way.
        ended_by_interpreter = true;
        interpreter_gone.store(true, std::memory_order_relaxed);
        throw;
    }
}
}  // namespace detail

// Releases the interpreter lock while it lives, so that other Python threads
// run while the core works on its own copy of the data. Nothing in its scope
// may touch a Python object except through Locked.
class Unlocked {
public:
    Unlocked() noexcept : previous_(detail::released_state) {
        detail::released_state = PyEval_SaveThread();
    }
    // No state to take back when a Locked inside this scope was ended by the
    // interpreter: the thread is unwinding without the lock.
    ~Unlocked() noexcept(false) {
        PyThreadState* state = std::exchange(detail::released_state, previous_);
        if (state != nullptr) detail::take_back(state);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* previous_;
};

// Holds the interpreter lock while it lives: takes it back when the calling
// thread gave it up with Unlocked (a warning or a signal check in the middle
// of the core's work) and gives it up again afterwards; does nothing when the
// thread holds it already.
class Locked {
public:
    Locked() : state_(std::exchange(detail::released_state, nullptr)) {
        if (state_ != nullptr) detail::take_back(state_);
    }
    // A thread ended inside the scope has no lock to give up.
    ~Locked() {
        if (state_ != nullptr && !detail::lock_lost()) detail::released_state = PyEval_SaveThread();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyThreadState* state_;
};

// The rule for borrowed pointers: no borrowed PyObject* (nor a pointer into
// a Python object's buffer that Python code could replace) lives across a
// point where Python code can run. Such points are: a checkpoint (it runs
// the pending signal handlers, and a running handler lets other Python
// threads take the lock), PyObject_Str and PyObject_Repr (they check for
// signals first), a warning, Unlocked and Locked, any call of a Python
// callable or attribute, and the creation of an object the cycle collector
// tracks (a collection runs finalizers). Hold a reference, copy what is
// needed into C++ first, or keep such points out of the way.
//
// While a NoPythonAtCheckpoints lives, the calling thread's checkpoints run
// no Python code: work that reads borrowed pointers (on the pool, say) runs
// in one; a signal that arrives meanwhile is handled at the first
// checkpoint after it.
class NoPythonAtCheckpoints {
public:
    NoPythonAtCheckpoints() : scope_(nullptr) {}

private:
    nanpunch::CheckpointScope scope_;
};

}  // namespace py
