#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "checkpoint.hpp"

namespace nanpunch::pool {

// Number of threads that parallel steps use: NANPUNCH_NUM_THREADS when it
// holds a positive integer, otherwise the processors available to the process.
std::size_t thread_count();

// Runs body(begin, end) over consecutive chunks of [0, n) on the process-wide
// pool; the calling thread works too and returns once every chunk is done.
// A chunk stops at its first exception and chunks not yet started are
// skipped; once the running ones have ended, the failure of the lowest chunk
// is rethrown, so the caller sees the same error whatever the thread count.
// When the calling thread's checkpoint hook throws (Ctrl-C), the chunks
// running on the workers end at their next checkpoint and the hook's
// exception is rethrown. Calls made from inside a pool task run inline.
void for_chunks(std::size_t n, std::size_t grain,
                const std::function<void(std::size_t, std::size_t)>& body);

// Hands out the indices [0, n) one at a time to the tasks of a parallel
// step that keep per-task scratch (one task per thread, each taking the next
// index until none is left). Every claim passes a checkpoint; when the
// calling thread's throws (Ctrl-C), no further index is handed out.
class Claims {
public:
    explicit Claims(std::size_t n) noexcept : n_(n) {}

    // The next index, or n once every index is taken or the step is ending.
    std::size_t next() {
        try {
            checkpoint();
        } catch (...) {
            next_.store(n_, std::memory_order_relaxed);
            throw;
        }
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < n_ ? i : n_;
    }

private:
    std::size_t n_;
    std::atomic<std::size_t> next_{0};
};

// body(i) for every i in [0, n).
template <class F>
void parallel_for(std::size_t n, F&& body, std::size_t grain = 1) {
    for_chunks(n, grain, [&body](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// Ordered map-and-collect: result[i] = f(i), gathered in input order.
template <class F>
auto parallel_map(std::size_t n, F&& f, std::size_t grain = 1)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using T = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<T>> slots(n);
    parallel_for(n, [&](std::size_t i) { slots[i].emplace(f(i)); }, grain);
    std::vector<T> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace nanpunch::pool
