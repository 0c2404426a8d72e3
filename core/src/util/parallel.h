// A small pool of worker threads for the batch calls (searches, batched
// insertion). Work items are indices 0..n-1 claimed from a shared counter, so
// which thread runs an item varies from run to run; callers make every item's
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

/// Runs body(worker, i) for every i in [0, n), on `threads` workers numbered
/// 0..threads-1 (never more workers than items). Each worker runs in the
/// IEEE default floating-point mode (FloatEnvGuard).
///
/// The calling thread takes part as worker 0 when `stopRequested` is empty.
/// Otherwise it runs no items: it polls `stopRequested` about every 20 ms
/// (so a check that needs the caller's thread, such as one that asks the
/// interpreter for pending signals, runs there) and, once it returns true,
/// lets each worker finish its current item, starts no new one, and throws
/// BuildStopped after all workers have ended.
///
/// The first exception an item throws (bad_alloc, say) stops the others the
/// same way and is rethrown on the calling thread once every worker is done.
void forEach(size_t n, size_t threads, const std::function<void(size_t worker, size_t i)>& body,
             const std::function<bool()>& stopRequested = {});

}  // namespace lumetra::parallel
