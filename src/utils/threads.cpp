/*
 * Starts a detached POSIX thread through a chain of attribute calls, where the first failure skips
 * the remaining steps.
 */
#include "threads.hpp"

#include <limits.h>
#include <pthread.h>

#include <algorithm>

namespace nanpunch {

bool start_detached_thread(void* (*entry)(void*), void* arg, std::size_t stack_bytes) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A size below PTHREAD_STACK_MIN would make pthread_attr_setstacksize fail, so smaller
    // requests are raised to it.
    const std::size_t stack = std::max<std::size_t>(PTHREAD_STACK_MIN, stack_bytes);
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, stack) == 0;
    started = started && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    started = started && pthread_create(&thread, &attr, entry, arg) == 0;
    // Reached after a failed step too, so the attributes are released either way.
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace nanpunch
