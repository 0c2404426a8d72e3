// The readers-writer lock of one index object in the extension module, and
// the guards the bindings take it with.
//
// Searches only read the index (each on its own search context), so any
// number may run at once; add and create write it and run alone. A writer
// that waits keeps new readers out, so a stream of batch searches cannot
// starve it.
//
// The lock is held together with the interpreter lock in two orders: a writer
// holds both for its whole call, and a batch search holds the index lock and
// takes the interpreter lock now and then to ask for pending signals. So no
// thread may wait for the index lock while holding the interpreter lock: the
// guards below first try without waiting and, when that fails, release the
// interpreter lock for as long as they wait.
#pragma once

#include <nanobind/nanobind.h>

#include <cassert>
#include <condition_variable>
#include <mutex>

namespace lumetra::binding {

class IndexLock {
public:
    IndexLock() = default;
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;

    bool tryLockShared() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writing_ || writersWaiting_ > 0) return false;
        ++readers_;
        return true;
    }
    void lockShared() {
        std::unique_lock<std::mutex> guard(mutex_);
        readable_.wait(guard, [&] { return !writing_ && writersWaiting_ == 0; });
        ++readers_;
    }
    void unlockShared() {
        std::lock_guard<std::mutex> guard(mutex_);
        assert(readers_ > 0 && !writing_);
        if (--readers_ == 0) writable_.notify_one();
    }

    bool tryLock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writing_ || readers_ > 0) return false;
        writing_ = true;
        return true;
    }
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++writersWaiting_;
        writable_.wait(guard, [&] { return !writing_ && readers_ == 0; });
        --writersWaiting_;
        writing_ = true;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        assert(writing_ && readers_ == 0);
        writing_ = false;
        // The next writer first (it was waiting, so new readers held back);
        // the readers when no writer waits.
        if (writersWaiting_ > 0) writable_.notify_one();
        else readable_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable readable_;  ///< signalled when readers may enter
    std::condition_variable writable_;  ///< signalled when a writer may enter
    int readers_ = 0;                   ///< searches inside
    int writersWaiting_ = 0;            ///< writers blocked in lock()
    bool writing_ = false;              ///< a writer is inside
};

/// Holds the lock for reading from construction to destruction. Constructed
/// and destroyed with the interpreter lock held; waits without it.
class ReadGuard {
public:
    explicit ReadGuard(IndexLock& lock) : lock_(lock) {
        if (!lock_.tryLockShared()) {
            nanobind::gil_scoped_release unlocked;
            lock_.lockShared();
        }
    }
    ~ReadGuard() { lock_.unlockShared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    IndexLock& lock_;
};

/// Holds the lock for writing from construction to destruction. Constructed
/// and destroyed with the interpreter lock held; waits without it.
class WriteGuard {
public:
    explicit WriteGuard(IndexLock& lock) : lock_(lock) {
        if (!lock_.tryLock()) {
            nanobind::gil_scoped_release unlocked;
            lock_.lock();
        }
    }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    IndexLock& lock_;
};

}  // namespace lumetra::binding
