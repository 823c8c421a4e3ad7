/*
 * Keeps a table of callbacks that one pthread_atfork hook runs in each forked child, in order of
 * registration.
 */
#include "fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace nanpunch {
namespace {

// A handful of parts register; a fixed table needs no allocation in the child.
constexpr std::size_t kMostHandlers = 16;
std::array<ForkChildHandler, kMostHandlers> handlers{};
std::atomic<std::size_t> registered{0};
std::mutex registering;

// Takes no lock: `registering` may have been held at the fork by a thread the child does not have.
void run_handlers_in_child() {
    const std::size_t n = registered.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) handlers[i]();
}

}  // namespace

void run_in_fork_child(ForkChildHandler handler) {
    static const bool installed = [] {
        pthread_atfork(nullptr, nullptr, run_handlers_in_child);
        return true;
    }();
    (void)installed;
    const std::lock_guard lock(registering);
    const std::size_t n = registered.load(std::memory_order_relaxed);
    if (n == kMostHandlers) throw std::logic_error("too many fork handlers");
    handlers[n] = handler;
    // Stored after the slot is filled, so a child never counts an entry that is still null.
    registered.store(n + 1, std::memory_order_release);
}

}  // namespace nanpunch
