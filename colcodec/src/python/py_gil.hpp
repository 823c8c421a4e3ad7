#pragma once

// Giving up and taking back the interpreter lock around work that touches no
// Python object. Shared by the conversion (which prepares large buffers
// without the lock) and the call slots (which run the core without it).
#include <utility>

#include "py_ref.hpp"

namespace py {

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

}  // namespace py
