#include "pool.hpp"

#include "checkpoint.hpp"
#include "fork.hpp"
#include "threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nanpunch::pool {
namespace {

thread_local bool in_task = false;

// Thrown by a worker's checkpoint once the step it works for is ending.
struct Stopped {};

// A step whose workers were lost in a fork (see Pool::lose_workers).
constexpr const char* kLostStep =
    "a parallel step lost its worker threads: the process was forked while they ran it";

std::size_t processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

std::size_t configured_threads() {
    if (const char* env = std::getenv("NANPUNCH_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v <= 1024) return static_cast<std::size_t>(v);
    }
    return processors_available();
}

// One job at a time. Several threads may start parallel steps at once (calls
// on different generators from several Python threads): the first one gets
// the workers, the others run their step on their own thread, which gives
// the same results. Nested calls from tasks run inline as well.
class Pool {
public:
    // Starts up to threads - 1 workers. A worker the system refuses (out of
    // processes, threads or address space) ends the starting: the pool keeps
    // the workers it has, which changes no result, only the speed.
    explicit Pool(std::size_t threads) {
        while (workers_ + 1 < threads && start_detached_thread(run_worker, this, kWorkerStack))
            ++workers_;
    }

    // Never destroyed: the pool lives for the process (and is abandoned,
    // not joined, in a forked child whose copy has no threads).
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] std::size_t threads() const noexcept { return workers_ + 1; }

    // Runs chunk(i) for every i in [0, chunks) on the workers and the calling
    // thread, or returns false at once when another job holds the workers.
    // The calling thread passes checkpoints between its chunks and while it
    // waits for the workers; when one throws, chunks not yet started are
    // skipped and the exception is rethrown once the running ones are done.
    bool try_run(std::size_t chunks, const std::function<void(std::size_t)>& chunk) {
        const std::unique_lock job(job_, std::try_to_lock);
        if (!job.owns_lock()) return false;
        const Stepping stepping(this);
        {
            std::lock_guard lock(mutex_);
            chunk_ = &chunk;
            chunks_ = chunks;
            next_.store(0, std::memory_order_relaxed);
            ending_.store(false, std::memory_order_relaxed);
            active_ = workers_;
            ++generation_;
        }
        wake_.notify_all();
        std::exception_ptr stop;
        const auto check = [&] {
            try {
                checkpoint();
            } catch (...) {
                stop = std::current_exception();
                end_early();
            }
        };
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= chunks_) break;
            run_task(i);
            check();
        }
        std::unique_lock lock(mutex_);
        while (active_ != 0 && !lost_) {
            if (done_.wait_for(lock, kCheckpointInterval) == std::cv_status::timeout && !stop) {
                lock.unlock();
                check();
                lock.lock();
            }
        }
        chunk_ = nullptr;
        if (lost_) throw std::runtime_error(kLostStep);
        if (stop) std::rethrow_exception(stop);
        return true;
    }

    // In a forked child: the pool whose step the forking thread was running
    // loses its workers.
    static void lose_workers_of_step() noexcept {
        if (stepping_ != nullptr) stepping_->lose_workers();
    }

    // Chunks not yet started are not run. Chunks start in index order, so
    // every chunk below one that failed has started and still reports its
    // own failure.
    void skip_rest() noexcept { next_.store(chunks_, std::memory_order_relaxed); }

    // The step is being interrupted: no chunk starts any more, and the
    // workers' running chunks end at their next checkpoint.
    void end_early() noexcept {
        ending_.store(true, std::memory_order_relaxed);
        skip_rest();
    }

private:
    // In a forked child, on the thread that forked: Python code it ran at a
    // checkpoint of this pool's step forked the process. The workers are not
    // in the child, and neither are the chunks they were running, so the
    // step cannot be completed: it ends with an error instead of waiting for
    // them, and the calling thread's task (which may be waiting for one of
    // their chunks) ends at its next checkpoint. The locks they may have held
    // are made anew.
    void lose_workers() noexcept {
        new (&mutex_) std::mutex;
        new (&wake_) std::condition_variable;
        new (&done_) std::condition_variable;
        if (active_ == 0) return;
        lost_ = true;
        end_early();
        detail::checkpoint_state.hook = [] { throw std::runtime_error(kLostStep); };
        detail::checkpoint_state.seen = detail::checkpoint_clock.load() - 1;
    }

    // The pool whose step the calling thread runs, while it does.
    static thread_local Pool* stepping_;

    void run_task(std::size_t i) {
        in_task = true;
        detail::checkpoint_state.tripped = false;
        (*chunk_)(i);
        in_task = false;
    }

    class Stepping {
    public:
        explicit Stepping(Pool* pool) noexcept : previous_(std::exchange(stepping_, pool)) {}
        ~Stepping() { stepping_ = previous_; }
        Stepping(const Stepping&) = delete;
        Stepping& operator=(const Stepping&) = delete;

    private:
        Pool* previous_;
    };

    static void worker_hook() {
        if (worker_of->ending_.load(std::memory_order_relaxed)) throw Stopped{};
    }

    static void* run_worker(void* pool) {
        static_cast<Pool*>(pool)->work();
        return nullptr;
    }

    [[noreturn]] void work() {
        worker_of = this;
        detail::checkpoint_state.hook = worker_hook;
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
            }
            for (;;) {
                const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
                if (i >= chunks_) break;
                run_task(i);
            }
            {
                std::lock_guard lock(mutex_);
                if (--active_ == 0) done_.notify_one();
            }
        }
    }

    // The stack of a worker, whatever `ulimit -s` says (a huge one would
    // exhaust a limited address space after a few threads).
    static constexpr std::size_t kWorkerStack = std::size_t{8} << 20;

    std::size_t workers_ = 0;
    std::mutex job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* chunk_ = nullptr;
    std::size_t chunks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> ending_{false};
    std::size_t active_ = 0;
    std::size_t generation_ = 0;
    bool lost_ = false;  // set in a forked child only

    static thread_local Pool* worker_of;
};

thread_local Pool* Pool::worker_of = nullptr;
thread_local Pool* Pool::stepping_ = nullptr;

Pool* shared_pool = nullptr;
std::mutex pool_mutex;

void forget_pool_in_child() {
    // The child has only the forking thread: the old pool's workers are gone
    // and its locks may be held, so abandon it and build a new one lazily.
    Pool::lose_workers_of_step();
    shared_pool = nullptr;
    new (&pool_mutex) std::mutex;
}

Pool& get_pool() {
    std::lock_guard lock(pool_mutex);
    if (shared_pool == nullptr) {
        static const bool registered = [] {
            run_in_fork_child(forget_pool_in_child);
            return true;
        }();
        (void)registered;
        shared_pool = new Pool(configured_threads());
    }
    return *shared_pool;
}

}  // namespace

std::size_t thread_count() {
    return get_pool().threads();
}

void for_chunks(std::size_t n, std::size_t grain,
                const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (n + grain - 1) / grain;
    if (chunks == 1 || in_task) {
        body(0, n);
        return;
    }
    // On the calling thread alone, chunk by chunk in order: the first
    // failure is the lowest one.
    const auto inline_run = [&] {
        for (std::size_t begin = 0; begin < n; begin += grain) {
            body(begin, std::min(n, begin + grain));
            checkpoint();
        }
    };
    Pool& pool = get_pool();
    if (pool.threads() == 1) {
        inline_run();
        return;
    }
    std::vector<std::exception_ptr> failures(chunks);
    std::atomic<bool> failed{false};
    // The calling thread's hook threw inside one of its chunks: that
    // exception ends the step, ahead of the chunks it cut short.
    std::exception_ptr interrupt;
    const bool ran = pool.try_run(chunks, [&](std::size_t i) {
        const std::size_t begin = i * grain;
        const std::size_t end = std::min(n, begin + grain);
        try {
            body(begin, end);
        } catch (const Stopped&) {
            failed.store(true, std::memory_order_relaxed);
        } catch (...) {
            failures[i] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
            if (checkpoint_tripped()) {
                interrupt = failures[i];
                pool.end_early();
            } else {
                pool.skip_rest();
            }
        }
    });
    if (!ran) {
        inline_run();
        return;
    }
    if (interrupt) std::rethrow_exception(interrupt);
    if (failed.load(std::memory_order_relaxed)) {
        for (auto& f : failures)
            if (f) std::rethrow_exception(f);
    }
}

}  // namespace nanpunch::pool
