// Releasing the interpreter lock around native work, and taking it back.
//
// A thread that asks for the lock while the interpreter finalises (a daemon
// thread inside a batch call when the program exits) is ended by the runtime
// with pthread_exit, which unwinds its stack. That unwind cannot pass through
// this module: the guards on the way would have to take the lock again, and
// destructors may not let it through, so the process would abort. Such a
// thread therefore stops where it asked and waits for the process to end, as
// later interpreters block it themselves. Nothing it holds is freed, which
// is what finalisation leaves of a running thread anyway.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

namespace lumetra::binding {

[[noreturn]] inline void parkForever() noexcept {
    for (;;) pause();
}

/// The interpreter lock released for the guard's scope.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() {
        try {
            PyEval_RestoreThread(state_);
        } catch (const abi::__forced_unwind&) {
            parkForever();
        }
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

/// The interpreter lock held for the guard's scope, from a thread that does
/// not hold it (a batch call's stop check).
class Locked {
public:
    Locked() {
        try {
            state_ = PyGILState_Ensure();
        } catch (const abi::__forced_unwind&) {
            parkForever();
        }
    }
    ~Locked() { PyGILState_Release(state_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace lumetra::binding
