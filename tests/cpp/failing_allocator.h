// Allocation failure on demand, for the tests that check what a call leaves
// when memory runs out: while gAllocBudget is non-negative, each operator new
// takes one from it and the one that finds it at zero throws bad_alloc (one
// failure per arming). It replaces the global allocator of the binary that
// includes it, so exactly one file of a test binary may include it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gAllocBudget{-1};
}  // namespace

// GCC's check pairs free() with the operator new it inlines, not knowing this
// one calls malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    long budget = gAllocBudget.load(std::memory_order_relaxed);
    while (budget >= 0) {
        if (gAllocBudget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) {
            if (budget == 0) {
                gAllocBudget.store(-1);
                throw std::bad_alloc();
            }
            break;
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

/// Runs call() with allocation 0, step, 2 * step, ... of it failing in turn
/// until one run gets through, calling unchanged(budget) after each failed
/// run (where it checks that the failure changed nothing). Returns the budget
/// of the run that got through.
template <class Call, class Check>
long failEachAllocationInTurn(long step, Call call, Check unchanged) {
    for (long budget = 0;; budget += step) {
        gAllocBudget.store(budget);
        try {
            call();
        } catch (const std::bad_alloc&) {
            gAllocBudget.store(-1);
            unchanged(budget);
            continue;
        }
        gAllocBudget.store(-1);
        return budget;
    }
}
