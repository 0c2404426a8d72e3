// The worker threads of the batch calls (searches, batched insertion).
//
// Threads are started once, when a call first needs them, grown to the
// largest number a call asks for, and kept waiting between calls, so a
// batched build of a million rows does not start and join threads thousands
// of times. They are detached from the start and the pool is never
// destroyed: a process that exits while a call runs leaves them, and nothing
// is ever destroyed joinable. A forked child starts its own threads on its
// first call.
//
// Work items are indices 0..n-1 claimed from a shared counter, so which
// thread runs an item varies from run to run; callers make every item's
// result independent of that (each item writes only its own output slot and
// its worker's own context), which is what keeps answers and graphs the same
// for every thread count.
#pragma once

#include <cstddef>
#include <functional>

namespace lumetra::parallel {

/// Threads the process may run on: the size of its CPU affinity mask (not the
/// machine's core count), at least 1.
size_t availableThreads();

/// The thread count a call asked for: 0 means availableThreads(), a positive
/// value is taken as it is. Negative values are the caller's to refuse.
size_t resolveThreads(int requested);

/// Workers worth running for `items` items when `requested` (resolved) were
/// asked for: never more than the items, nor than four per usable core (more
/// only queue behind each other and cost a context each); at least 1.
size_t usableThreads(size_t requested, size_t items);

/// Runs body(worker, i) for every i in [0, n), on `threads` workers numbered
/// 0..threads-1 (never more workers than items). Each worker runs in the
/// IEEE default floating-point mode (FloatEnvGuard).
///
/// The calling thread takes part as worker 0 when `stopRequested` is empty.
/// Otherwise it runs no items: it polls `stopRequested` about every 20 ms
/// (so a check that needs the caller's thread, such as one that asks the
/// interpreter for pending signals, runs there) and, once it returns true,
/// lets each worker finish its current item, starts no new one, and throws
/// BuildStopped after all workers have left the call.
///
/// The first exception an item throws (bad_alloc, say) stops the others the
/// same way and is rethrown on the calling thread once every worker is done.
/// However the call ends, no worker still runs one of its items when it
/// returns or unwinds (a thread ended by the runtime while it polls included).
void forEach(size_t n, size_t threads, const std::function<void(size_t worker, size_t i)>& body,
             const std::function<bool()>& stopRequested = {});

/// Starts the pool threads that forEach on `threads` workers without a stop
/// check runs on (std::system_error when one cannot start). After it, such
/// a forEach whose items throw nothing neither allocates nor throws, and
/// nothing can stop it before every item has run: a caller that must not be
/// cut off halfway (one that commits writes) prepares before its first write.
void prepareWorkers(size_t threads);

/// Threads the pool holds now (they persist across calls); for tests.
size_t poolThreads();

}  // namespace lumetra::parallel
