#pragma once

#include <cstddef>

namespace nanpunch {

// Starts a detached thread running entry(arg) with a stack of `stack_bytes`
// (so that its size does not follow `ulimit -s`, which may be huge). False
// when the system refuses the thread (out of processes, threads or address
// space): callers go on with the threads they have.
bool start_detached_thread(void* (*entry)(void*), void* arg, std::size_t stack_bytes) noexcept;

}  // namespace nanpunch
