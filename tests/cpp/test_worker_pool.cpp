// The persistent worker pool: threads outlive a call and serve the next one,
// every item runs once on a worker numbered below the call's thread count,
// failures and stops end a call only after its workers left it, and calls
// from several threads at once share the pool without mixing their items.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumetra/hnsw.h"
#include "util/worker_pool.h"

#include "failing_allocator.h"

namespace {

using lumetra::parallel::forEach;
using lumetra::parallel::poolThreads;

// The kernel's ids of every thread of this process.
std::set<std::string> processThreads() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// Runs n items on `threads` workers, counting each item and checking its worker number.
void countItems(size_t n, size_t threads, std::vector<std::atomic<int>>& seen, std::atomic<bool>& badWorker) {
    forEach(n, threads, [&](size_t worker, size_t i) {
        if (worker >= threads) badWorker = true;
        seen[i].fetch_add(1);
    });
}

TEST(WorkerPool, ThreadsPersistAcrossCalls) {
    const size_t n = 2000;
    std::vector<std::atomic<int>> seen(n);
    std::atomic<bool> badWorker{false};
    countItems(n, 6, seen, badWorker);
    const size_t pooled = poolThreads();
    const std::set<std::string> afterFirst = processThreads();
    ASSERT_GE(pooled, 5u) << "a six-thread call holds five helpers besides the caller";
    for (int call = 0; call < 5; ++call) countItems(n, 6, seen, badWorker);
    EXPECT_EQ(poolThreads(), pooled) << "no thread is started for a call the pool can already serve";
    EXPECT_EQ(processThreads(), afterFirst) << "the same threads serve every call";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 6) << "item " << i;
    EXPECT_FALSE(badWorker);
    // A larger request grows the pool, and the threads stay.
    countItems(n, pooled + 3, seen, badWorker);
    EXPECT_GE(poolThreads(), pooled + 2);
    EXPECT_FALSE(badWorker);
}

TEST(WorkerPool, PreparedCallWithoutStopCheckAllocatesNothing) {
    // More workers than the pool holds: prepareWorkers starts the missing
    // threads, and the calls after it (a commit that must not fail halfway)
    // get through with every allocation failing, hundreds of them so that a
    // job queue growing in blocks would need a new block.
    const size_t threads = poolThreads() + 3;
    lumetra::parallel::prepareWorkers(threads);
    EXPECT_GE(poolThreads(), threads - 1) << "the caller is the last worker";
    // Each worker's first item waits (a second at most) until every worker
    // has joined, so that the pool's threads, not the caller, take each job
    // off the queue.
    std::atomic<size_t> joined{0};
    std::atomic<size_t> ran{0};
    const std::function<void(size_t, size_t)> body = [&](size_t worker, size_t) {
        const size_t bit = size_t{1} << worker;
        const size_t all = (size_t{1} << threads) - 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if ((joined.fetch_or(bit) & bit) == 0)
            while (joined.load() != all && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ran.fetch_add(1);
    };
    gAllocBudget.store(0);
    try {
        for (int call = 0; call < 300; ++call) {
            joined.store(0);
            forEach(16, threads, body);
        }
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "a call allocated";
    }
    EXPECT_EQ(gAllocBudget.exchange(-1), 0) << "a call allocated";
    EXPECT_EQ(ran.load(), 300u * 16);
}

TEST(WorkerPool, FirstFailureIsRethrownAfterEveryWorkerLeft) {
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    try {
        forEach(10000, 4, [&](size_t, size_t i) {
            running.fetch_add(1);
            if (i == 37) {
                running.fetch_sub(1);
                throw std::runtime_error("item 37");
            }
            std::this_thread::yield();
            running.fetch_sub(1);
        });
        FAIL() << "the failure was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 37");
    }
    if (running.load() != 0) overlap = true;
    EXPECT_FALSE(overlap) << "a worker still ran an item after the call returned";
}

TEST(WorkerPool, StopCheckEndsTheCallWithBuildStopped) {
    std::atomic<size_t> done{0};
    std::atomic<int> checks{0};
    EXPECT_THROW(forEach(
                     1u << 30, 3,
                     [&](size_t, size_t) {
                         std::this_thread::sleep_for(std::chrono::microseconds(50));
                         done.fetch_add(1);
                     },
                     [&] { return ++checks >= 2; }),
                 lumetra::BuildStopped);
    const size_t after = done.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done.load(), after) << "no item runs once the call has ended";
    EXPECT_GE(checks.load(), 2);
}

TEST(WorkerPool, CallsFromSeveralThreadsKeepTheirOwnItems) {
    constexpr int kCallers = 4;
    constexpr size_t kItems = 3000;
    std::vector<std::vector<std::atomic<int>>> seen(kCallers);
    for (auto& s : seen) s = std::vector<std::atomic<int>>(kItems);
    std::atomic<bool> badWorker{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 3; ++round) countItems(kItems, 3 + c, seen[c], badWorker);
        });
    for (std::thread& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c)
        for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[c][i].load(), 3) << "caller " << c << " item " << i;
    EXPECT_FALSE(badWorker);
}

}  // namespace
