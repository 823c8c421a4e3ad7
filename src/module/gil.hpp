#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "colcodec/src/python/py_ref.hpp"

namespace nanpunch::binding {

namespace detail {
// The thread state the calling thread gave up with Unlocked, while it has.
inline thread_local PyThreadState* released_state = nullptr;
}  // namespace detail

// Releases the interpreter lock while it lives, so that other Python threads
// run while the core works on its own copy of the data. Nothing in its scope
// may touch a Python object except through Locked.
class Unlocked {
public:
    Unlocked() noexcept : previous_(detail::released_state) {
        detail::released_state = PyEval_SaveThread();
    }
    ~Unlocked() { PyEval_RestoreThread(std::exchange(detail::released_state, previous_)); }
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
    Locked() noexcept : state_(std::exchange(detail::released_state, nullptr)) {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    ~Locked() {
        if (state_ != nullptr) detail::released_state = PyEval_SaveThread();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyThreadState* state_;
};

// The checkpoint hook of a call: runs pending signal handlers (Ctrl-C raises
// KeyboardInterrupt) with the lock held briefly; a handler's exception ends
// the call.
inline void check_signals() {
    const Locked locked;
    if (PyErr_CheckSignals() < 0) throw py::ErrorAlreadySet();
}

// Signal handlers run only on the interpreter's main thread, which is the
// process's first thread (also in a forked child, whose only thread has the
// process id as its thread id); other threads need no signal checks.
inline bool on_main_thread() noexcept {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace nanpunch::binding
