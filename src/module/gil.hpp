#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "python/py_gil.hpp"

namespace nanpunch::binding {

using py::Locked;
using py::Unlocked;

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
