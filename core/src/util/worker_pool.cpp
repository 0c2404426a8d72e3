// The persistent worker pool (util/worker_pool.h): jobs posted by callers,
// served by detached threads that wait between calls.
#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <thread>

#include "lumetra/hnsw.h"
#include "simd/fpenv.h"

namespace lumetra::parallel {

size_t availableThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

size_t resolveThreads(int requested) {
    return requested <= 0 ? availableThreads() : static_cast<size_t>(requested);
}

size_t usableThreads(size_t requested, size_t items) {
    return std::max<size_t>(1, std::min({requested, items, 4 * availableThreads()}));
}

namespace {

// One forEach call as the pool sees it. Lives on the caller's stack; the
// caller does not leave until no pool thread is inside it (Call below).
struct Job {
    size_t n = 0;
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t threads = 0;             ///< workers the call runs on, the caller's included
    std::atomic<size_t> next{0};    ///< next item to claim
    std::atomic<bool> cancel{false};
    // Guarded by the pool's mutex:
    size_t nextWorker = 0;          ///< number of the next worker to join
    size_t active = 0;              ///< pool threads inside the job
    bool open = true;               ///< pool threads may still join
    std::exception_ptr failure;     ///< first exception of an item
    std::condition_variable left;   ///< signalled when a pool thread leaves
    Job* queued = nullptr;          ///< the next job in the pool's queue

    bool wantsWorkers() const { return open && nextWorker < threads; }
    bool finished() const { return (next.load() >= n || cancel.load()) && active == 0; }
};

class Pool {
public:
    std::mutex mutex;
    std::condition_variable wake;  ///< a job was posted
    size_t threads = 0;            ///< threads started (they never end)

    // The jobs that still want workers, oldest first: a list through the
    // jobs themselves, so that posting one allocates nothing (a caller that
    // must not fail halfway posts after prepareWorkers and cannot fail).
    bool queueEmpty() const { return first_ == nullptr; }
    Job& front() const { return *first_; }
    void pushBack(Job& job) {
        job.queued = nullptr;
        if (last_) last_->queued = &job;
        else first_ = &job;
        last_ = &job;
    }
    /// Takes job out of the queue if it is there.
    void remove(Job& job) {
        Job* before = nullptr;
        for (Job* j = first_; j; before = j, j = j->queued) {
            if (j != &job) continue;
            (before ? before->queued : first_) = j->queued;
            if (last_ == j) last_ = before;
            j->queued = nullptr;
            return;
        }
    }

    /// At least `count` threads; std::system_error when one cannot start
    /// (those that did stay).
    void ensure(size_t count, std::unique_lock<std::mutex>& lock) {
        while (threads < count) {
            // Pool threads take no signals: they belong to the thread that
            // runs the interpreter (or whoever else handles them).
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            ++threads;
        }
        (void)lock;
    }

    static void runItems(Job& job, size_t worker) {
        while (!job.cancel.load(std::memory_order_relaxed)) {
            const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job.n) break;
            (*job.body)(worker, i);
        }
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queueEmpty(); });
            Job& job = front();
            const size_t worker = job.nextWorker++;
            ++job.active;
            if (!job.wantsWorkers()) remove(job);
            lock.unlock();
            {
                const FloatEnvGuard fpenv;
                try {
                    runItems(job, worker);
                } catch (...) {
                    std::lock_guard<std::mutex> failed(mutex);
                    if (!job.failure) job.failure = std::current_exception();
                    job.cancel.store(true);
                }
            }
            lock.lock();
            --job.active;
            job.left.notify_all();
        }
    }

    Job* first_ = nullptr;
    Job* last_ = nullptr;
};

// The process's pool: made on first use and never destroyed, so that no
// thread is destroyed joinable at exit and none waits on a destroyed mutex.
// A forked child has none of the parent's threads, so it drops the parent's
// pool (leaked: its mutex may be held by a thread the child does not have)
// and makes its own.
std::atomic<Pool*> gPool{nullptr};
std::once_flag gForkHook;

Pool& pool() {
    std::call_once(gForkHook, [] {
        pthread_atfork(
            [] {
                if (Pool* p = gPool.load()) p->mutex.lock();
            },
            [] {
                if (Pool* p = gPool.load()) p->mutex.unlock();
            },
            [] { gPool.store(nullptr); });
    });
    Pool* p = gPool.load();
    if (!p) {
        Pool* made = new Pool();
        if (gPool.compare_exchange_strong(p, made)) p = made;
        else delete made;
    }
    return *p;
}

// The caller's side of a job: posts it, and on every way out (return,
// exception, a runtime-forced unwind of the thread) closes it and waits
// until no pool thread is inside, since the job and what its items write
// live in the caller's frames.
class Call {
public:
    Call(Pool& pool, Job& job) : pool_(pool), job_(job) {}
    void post(size_t helpers) {
        std::unique_lock<std::mutex> lock(pool_.mutex);
        pool_.ensure(helpers, lock);
        pool_.pushBack(job_);
        posted_ = true;
        pool_.wake.notify_all();
    }
    /// Blocks until the job is finished or `period` passed; true when finished.
    bool waitFinished(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(pool_.mutex);
        return job_.left.wait_for(lock, period, [&] { return job_.finished(); });
    }
    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(pool_.mutex);
        if (!job_.failure) job_.failure = e;
        job_.cancel.store(true);
    }
    ~Call() {
        std::unique_lock<std::mutex> lock(pool_.mutex);
        job_.open = false;
        if (posted_) pool_.remove(job_);
        // An unfinished job ends here (an exception or an unwind on the
        // caller's side): its workers finish their current item only.
        if (job_.next.load() < job_.n) job_.cancel.store(true);
        job_.left.wait(lock, [&] { return job_.active == 0; });
    }

private:
    Pool& pool_;
    Job& job_;
    bool posted_ = false;
};

}  // namespace

void prepareWorkers(size_t threads) {
    if (threads <= 1) return;
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.ensure(threads - 1, lock);
}

size_t poolThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.threads;
}

void forEach(size_t n, size_t threads, const std::function<void(size_t, size_t)>& body,
             const std::function<bool()>& stopRequested) {
    if (n == 0) return;
    const bool polled = static_cast<bool>(stopRequested);
    threads = std::max<size_t>(1, std::min(threads, n));
    Job job;
    job.n = n;
    job.body = &body;
    job.threads = threads;
    // Worker 0 is the calling thread unless it has to poll.
    job.nextWorker = polled ? 0 : 1;
    Pool& p = pool();
    bool stopped = false;
    {
        Call call(p, job);
        if (job.nextWorker < threads) call.post(threads - job.nextWorker);
        if (!polled) {
            try {
                Pool::runItems(job, 0);
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
                call.fail(std::current_exception());
            }
        }
        while (!call.waitFinished(std::chrono::milliseconds(20))) {
            if (!polled || stopped) continue;
            bool stop = true;
            try {
                stop = stopRequested();
            } catch (const abi::__forced_unwind&) {
                // The runtime is ending this thread (an interpreter that
                // finalised while the call ran): ~Call waits for the workers.
                throw;
            } catch (...) {
                // A check that fails stops the run and is reported like an item's failure.
                call.fail(std::current_exception());
            }
            if (stop) {
                stopped = true;
                job.cancel.store(true);
            }
        }
    }
    if (job.failure) std::rethrow_exception(job.failure);
    if (stopped) throw BuildStopped();
}

}  // namespace lumetra::parallel
