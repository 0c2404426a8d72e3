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
// interpreter lock for as long as they wait. They take it back every 20 ms to
// handle pending signals, so Ctrl-C also reaches a call queued behind a long
// batch search.
#pragma once

#include <nanobind/nanobind.h>

#include "gil.h"

#include <cassert>
#include <chrono>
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
    /// Waits up to `timeout` to enter as a reader; true when it did.
    bool lockSharedFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!readable_.wait_for(guard, timeout, [&] { return !writing_ && writersWaiting_ == 0; })) return false;
        ++readers_;
        return true;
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
    /// A writer announces itself once (new readers then hold back), then
    /// waits in steps with lockFor until it enters, or gives up with abandon.
    void announceWriter() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++writersWaiting_;
    }
    bool lockFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mutex_);
        assert(writersWaiting_ > 0);
        if (!writable_.wait_for(guard, timeout, [&] { return !writing_ && readers_ == 0; })) return false;
        --writersWaiting_;
        writing_ = true;
        return true;
    }
    void abandonWriter() {
        std::lock_guard<std::mutex> guard(mutex_);
        assert(writersWaiting_ > 0);
        if (--writersWaiting_ == 0 && !writing_) readable_.notify_all();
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
    int writersWaiting_ = 0;            ///< writers announced and not yet inside
    bool writing_ = false;              ///< a writer is inside
};

namespace detail {

/// How long a waiting call sleeps between two looks at pending signals.
constexpr std::chrono::milliseconds kSignalPoll{20};

/// Calls enter(kSignalPoll) without the interpreter lock until it returns
/// true. Between two tries, with the lock held, pending signals are handled,
/// so Ctrl-C reaches a call that waits behind a long batch search: when a
/// handler raises, giveUp() runs and its exception propagates.
template <class Enter, class GiveUp>
void waitPolling(Enter enter, GiveUp giveUp) {
    for (;;) {
        bool entered;
        {
            const Unlocked unlocked;
            entered = enter(kSignalPoll);
        }
        if (entered) return;
        if (PyErr_CheckSignals() != 0) {
            giveUp();
            throw nanobind::python_error();
        }
    }
}

}  // namespace detail

/// Holds the lock for reading from construction to destruction. Constructed
/// and destroyed with the interpreter lock held; waits without it, and a
/// signal whose handler raises (Ctrl-C) ends the wait with that exception.
class ReadGuard {
public:
    explicit ReadGuard(IndexLock& lock) : lock_(lock) {
        if (!lock_.tryLockShared())
            detail::waitPolling([&](std::chrono::milliseconds t) { return lock_.lockSharedFor(t); }, [] {});
    }
    ~ReadGuard() { lock_.unlockShared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    IndexLock& lock_;
};

/// Holds the lock for writing from construction to destruction, under the
/// same rules as ReadGuard.
class WriteGuard {
public:
    explicit WriteGuard(IndexLock& lock) : lock_(lock) {
        if (lock_.tryLock()) return;
        lock_.announceWriter();
        detail::waitPolling([&](std::chrono::milliseconds t) { return lock_.lockFor(t); },
                            [&] { lock_.abandonWriter(); });
    }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    IndexLock& lock_;
};

}  // namespace lumetra::binding
