// Removal and update on the core: no new node links to a removed one, and an
// update that a stop or an allocation failure cuts short leaves the index
// byte for byte as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "lumetra/hnsw.h"

// Allocation failure on demand: while gAllocBudget is non-negative, each
// operator new takes one from it and the one that finds it at zero throws
// bad_alloc. Only this test binary replaces the global allocator.
namespace {
std::atomic<long> gAllocBudget{-1};
}  // namespace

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

namespace {

using lumetra::HnswCPU;
using lumetra::InsertionRule;

constexpr size_t kDim = 8;

std::vector<float> rows(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> out(n * kDim);
    for (float& x : out) x = d(gen);
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; i += step) out.push_back(i);
    return out;
}

class Ids : public ::testing::TestWithParam<InsertionRule> {};

TEST_P(Ids, NewNodesNeverLinkToRemovedOnes) {
    HnswCPU index(6, 40, 5, lumetra::DistanceType::L2, false, GetParam());
    const std::vector<float> a = rows(600, 1), b = rows(400, 2);
    index.addBatch(a.data(), 600, kDim, 2);
    const std::vector<int64_t> gone = range(0, 600, 2);
    index.remove(gone.data(), gone.size());
    index.addBatch(b.data(), 200, kDim, 2);
    for (size_t i = 200; i < 400; ++i) index.addWithId(b.data() + i * kDim, kDim, nullptr);
    ASSERT_EQ(index.checkInvariants(), "");
    for (int node = 600; node < index.nodeCount(); ++node)
        for (int l = 0; l <= index.node(node).level; ++l) {
            const int* list = index.getNeighborPtr(node, l);
            for (int s = 0; s < index.getNeighborCount(l); ++s)
                if (list[s] >= 0) {
                    ASSERT_FALSE(index.idMap().removed(list[s])) << node << " links " << list[s];
                }
        }
}

TEST_P(Ids, AStoppedUpdateChangesNothing) {
    HnswCPU index(6, 40, 5, lumetra::DistanceType::COSINE, false, GetParam());
    const std::vector<float> a = rows(800, 3), b = rows(300, 4);
    index.addBatch(a.data(), 800, kDim, 2);
    const std::vector<int64_t> gone = range(0, 800, 5);
    index.remove(gone.data(), gone.size());
    const std::vector<unsigned char> before = index.serialize();
    const std::vector<int64_t> changed = range(1, 800, 5);
    // 160 rows are several batches (25 rows each): the stop comes after some have been linked.
    for (int allowed : {0, 1, 3}) {
        // The build asks at most every 20 ms: a check that takes longer is asked between every two batches.
        int asked = 0;
        const auto stop = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return asked++ >= allowed;
        };
        EXPECT_THROW(index.update(changed.data(), changed.size(), b.data(), kDim, 2, stop), lumetra::BuildStopped);
        EXPECT_GT(asked, allowed);
        EXPECT_EQ(index.serialize(), before) << allowed;
        EXPECT_EQ(index.checkInvariants(), "");
    }
}

TEST_P(Ids, AnUpdateOutOfMemoryChangesNothing) {
    HnswCPU index(6, 40, 5, lumetra::DistanceType::L2, false, GetParam());
    const std::vector<float> a = rows(400, 5), b = rows(100, 6);
    index.addBatch(a.data(), 400, kDim, 1);
    const std::vector<int64_t> changed = range(0, 400, 4);
    const std::vector<unsigned char> before = index.serialize();
    // Every allocation of the call fails once in turn, until the call gets through.
    for (long budget = 0;; budget += 7) {
        gAllocBudget.store(budget);
        try {
            index.update(changed.data(), changed.size(), b.data(), kDim, 1);
        } catch (const std::bad_alloc&) {
            gAllocBudget.store(-1);
            ASSERT_EQ(index.serialize(), before) << budget;
            continue;
        }
        gAllocBudget.store(-1);
        break;
    }
    EXPECT_NE(index.serialize(), before);
    EXPECT_EQ(index.checkInvariants(), "");
    EXPECT_EQ(index.size(), 400);
}

// Compaction: the kept nodes in their order, their lists linking kept nodes
// only, the entry point on the earliest kept node of the top kept layer, and
// the same bytes for every thread count.
TEST_P(Ids, CompactionKeepsThePresentNodesInOrder) {
    HnswCPU index(5, 30, 9, lumetra::DistanceType::L2, false, GetParam());
    const std::vector<float> a = rows(900, 7);
    index.addBatch(a.data(), 900, kDim, 2);
    // The entry point and every other node of the top layer go, so the top moves down.
    std::vector<int64_t> gone = range(0, 900, 3);
    for (int node = 0; node < index.nodeCount(); ++node)
        if (index.node(node).level == index.getMaxLevel() && node % 3 != 0) gone.push_back(node);
    index.remove(gone.data(), gone.size());
    std::vector<int64_t> presentBefore(static_cast<size_t>(index.size()));
    index.presentIds(presentBefore.data());
    const int topBefore = index.getMaxLevel();

    std::vector<unsigned char> bytes;
    for (int threads : {1, 2, 8}) {
        HnswCPU copy = index;
        copy.compact(threads);
        ASSERT_EQ(copy.checkInvariants(), "");
        if (bytes.empty()) bytes = copy.serialize();
        EXPECT_EQ(copy.serialize(), bytes) << threads;
    }
    index.compact(0);
    EXPECT_EQ(index.nodeCount(), index.size());
    EXPECT_FALSE(index.idMap().anyRemoved());
    EXPECT_LT(index.getMaxLevel(), topBefore);
    std::vector<int64_t> presentAfter(static_cast<size_t>(index.size()));
    index.presentIds(presentAfter.data());
    EXPECT_EQ(presentAfter, presentBefore);
    for (int node = 0; node < index.nodeCount(); ++node) {
        const std::vector<float> row(index.vector(node), index.vector(node) + kDim);
        const size_t was = static_cast<size_t>(index.idMap().idOf(node));
        EXPECT_TRUE(std::equal(row.begin(), row.end(), a.begin() + static_cast<long>(was * kDim))) << node;
    }
}

TEST_P(Ids, AStoppedOrOutOfMemoryCompactionChangesNothing) {
    HnswCPU index(6, 40, 5, lumetra::DistanceType::COSINE, false, GetParam());
    const std::vector<float> a = rows(3000, 8);
    index.addBatch(a.data(), 3000, kDim, 2);
    const std::vector<int64_t> gone = range(0, 3000, 4);
    index.remove(gone.data(), gone.size());
    const std::vector<unsigned char> before = index.serialize();
    // On one thread the check is asked between nodes once 20 ms have passed
    // since the last ask, so a check that takes 25 ms is asked at every node:
    // the stop comes at the start, after one node and after many. (The
    // threaded path hands the same check to the worker pool; the Python
    // suite stops it with a real Ctrl-C.)
    for (int allowed : {0, 1, 40}) {
        int asked = 0;
        const auto stop = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return asked++ >= allowed;
        };
        EXPECT_THROW(index.compact(1, stop), lumetra::BuildStopped);
        EXPECT_EQ(asked, allowed + 1);
        EXPECT_EQ(index.serialize(), before) << allowed;
        EXPECT_EQ(index.checkInvariants(), "");
    }
    for (long budget = 0;; budget += 3) {
        gAllocBudget.store(budget);
        try {
            index.compact(1);
        } catch (const std::bad_alloc&) {
            gAllocBudget.store(-1);
            ASSERT_EQ(index.serialize(), before) << budget;
            continue;
        }
        gAllocBudget.store(-1);
        break;
    }
    EXPECT_EQ(index.nodeCount(), 2250);
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(IdsCompaction, EverythingRemovedEmptiesTheIndexAndKeepsTheNextDefaultId) {
    HnswCPU index(4, 20);
    const std::vector<float> a = rows(50, 9);
    index.addBatch(a.data(), 50, kDim, 1);
    const std::vector<int64_t> all = range(0, 50, 1);
    index.remove(all.data(), all.size());
    index.compact(2);
    EXPECT_EQ(index.nodeCount(), 0);
    EXPECT_EQ(index.getDimension(), 0u);
    EXPECT_EQ(index.checkInvariants(), "");
    // A new dimension is taken, and the default ids go on.
    const std::vector<float> wide(3, 1.0f);
    index.addWithId(wide.data(), wide.size(), nullptr);
    EXPECT_EQ(index.idMap().idOf(0), 50);
}

TEST(IdsSearch, AnIdBeyondIntIsRefusedByTheIntSearch) {
    HnswCPU index(4, 20);
    const std::vector<float> v(kDim, 1.0f);
    const int64_t wide = int64_t{1} << 40;
    index.addWithId(v.data(), kDim, &wide);
    EXPECT_THROW(index.search(v, 1, 10), std::overflow_error);
    EXPECT_EQ(index.searchIds(v, 1, 10), std::vector<int64_t>{wide});
}

INSTANTIATE_TEST_SUITE_P(Rules, Ids, ::testing::Values(InsertionRule::FREE_SLOT, InsertionRule::REPAIR));

}  // namespace
