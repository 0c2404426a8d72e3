/*
 * Runs independent items on threads started for one call. forEach keeps a Run on its stack, from
 * which workers claim indices until none remain or cancel is set; the first exception is stored
 * there. The caller either works as worker 0 or waits and polls. Started threads are joined before
 * forEach returns or throws, because they refer to that stack object.
 */
#include "util/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "simd/fpenv.h"
#include "lumetra/hnsw.h"

namespace lumetra::parallel {

size_t availableThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
    // Reached when the affinity call fails, as it does if the kernel's mask is larger than
    // cpu_set_t; hardware_concurrency may itself return 0 for unknown.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

size_t resolveThreads(int requested) {
    return requested <= 0 ? availableThreads() : static_cast<size_t>(requested);
}

namespace {

// Shared state of one forEach call.
struct Run {
    Run(size_t count, const std::function<void(size_t, size_t)>& f) : n(count), body(f) {}
    size_t n;
    const std::function<void(size_t, size_t)>& body;
    std::atomic<size_t> next{0};
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable done;
    size_t running = 0;             ///< workers not yet finished (guarded by mutex)
    std::exception_ptr failure;     ///< first exception of an item (guarded by mutex)

    void work(size_t worker) {
        const FloatEnvGuard fpenv;
        try {
            while (!cancel.load(std::memory_order_relaxed)) {
                // Relaxed order is enough: the counter only hands out distinct indices. It can
                // pass n by one per worker, so 3 items and 2 workers may leave it at 5.
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) break;
                body(worker, i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            cancel.store(true);
        }
    }
};

}  // namespace

void forEach(size_t n, size_t threads, const std::function<void(size_t, size_t)>& body,
             const std::function<bool()>& stopRequested) {
    if (n == 0) return;
    const bool polled = static_cast<bool>(stopRequested);
    threads = std::max<size_t>(1, std::min(threads, n));
    Run run{n, body};
    // Worker 0 is the calling thread unless it has to poll.
    const size_t first = polled ? 0 : 1;
    std::vector<std::thread> pool;
    pool.reserve(threads - first);
    // Set before any thread starts, since a quick worker may decrement it at once.
    run.running = threads - first;
    try {
        for (size_t w = first; w < threads; ++w)
            pool.emplace_back([&run, w] {
                run.work(w);
                std::lock_guard<std::mutex> lock(run.mutex);
                if (--run.running == 0) run.done.notify_all();
            });
    } catch (...) {
        // Could not start a thread: stop the ones that did start, then report.
        run.cancel.store(true);
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            // Threads that never started will not count themselves down: with 3 planned and 1
            // started, 2 are taken off.
            run.running -= (threads - first) - pool.size();
        }
        for (std::thread& t : pool) t.join();
        throw;
    }
    bool stopped = false;
    if (!polled) {
        run.work(0);
    } else {
        std::unique_lock<std::mutex> lock(run.mutex);
        while (run.running > 0) {
            if (run.done.wait_for(lock, std::chrono::milliseconds(20), [&] { return run.running == 0; }))
                break;
            if (stopped) continue;
            // Released so that workers can finish during the check, and because the handler below
            // locks the same mutex.
            lock.unlock();
            // Stays true if the check throws, so the run is cancelled.
            bool stop = true;
            try {
                stop = stopRequested();
            } catch (...) {
                // A check that fails stops the run and is reported like an item's failure.
                std::lock_guard<std::mutex> guard(run.mutex);
                if (!run.failure) run.failure = std::current_exception();
            }
            lock.lock();
            if (stop) {
                stopped = true;
                run.cancel.store(true);
            }
        }
    }
    for (std::thread& t : pool) t.join();
    // A failure takes precedence over BuildStopped; after the joins it can be read without the
    // lock.
    if (run.failure) std::rethrow_exception(run.failure);
    if (stopped) throw BuildStopped();
}

}  // namespace lumetra::parallel
