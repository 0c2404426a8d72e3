// The id map against a plain hash map through random calls, its bytes per
// node, and its growth under allocation failure; removal and update on the
// core: no new node links to a removed one, and an update that a stop or an
// allocation failure cuts short leaves the index byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/id_map.h"

#include "failing_allocator.h"

namespace {

using lumetra::HnswCPU;
using lumetra::IdMap;
using lumetra::InsertionRule;

// ---- the id map against a model ---------------------------------------------

/// What the map must say: node ids, removed marks, present id -> node, the next default id.
struct Model {
    std::vector<int64_t> ids;
    std::vector<bool> removed;
    std::unordered_map<int64_t, int> present;
    int64_t nextDefault = 0;
};

/// "" when map and model agree on every present id, on `absent` ids and on
/// every flag, and the map's own invariants hold; else the first difference.
std::string agree(const IdMap& map, const Model& m, const std::vector<int64_t>& absent) {
    const std::string own = map.checkInvariants();
    if (!own.empty()) return own;
    if (map.nodes() != m.ids.size() || map.present() != m.present.size() || map.nextDefault() != m.nextDefault)
        return "counts differ";
    bool sequential = true, increasing = true;
    for (size_t i = 0; i < m.ids.size(); ++i) {
        if (map.idOf(static_cast<int>(i)) != m.ids[i] || map.removed(static_cast<int>(i)) != m.removed[i])
            return "node " + std::to_string(i) + " differs";
        sequential = sequential && m.ids[i] == static_cast<int64_t>(i) && !m.removed[i];
        increasing = increasing && (i == 0 || m.ids[i] > m.ids[i - 1]);
    }
    if (map.sequential() != sequential || map.increasing() != increasing) return "a flag differs";
    if (map.identity() != (sequential && m.nextDefault == static_cast<int64_t>(m.ids.size())))
        return "identity() differs";
    if (!sequential && !map.hasTable()) return "no table for ids other than the node numbers";
    std::vector<int64_t> asked;
    for (const auto& [id, node] : m.present) {
        if (map.find(id) != node) return "present id " + std::to_string(id) + " not found at its node";
        asked.push_back(id);
    }
    for (const int64_t id : absent)
        if (!m.present.count(id)) {
            if (map.find(id) != -1) return "absent id " + std::to_string(id) + " found";
            asked.push_back(id);
        }
    std::vector<int> nodes(asked.size());
    const size_t missing = map.findMany(asked.data(), asked.size(), nodes.data());
    size_t firstMissing = asked.size();
    for (size_t i = 0; i < asked.size(); ++i) {
        if (nodes[i] != map.find(asked[i])) return "findMany differs from find";
        if (nodes[i] < 0 && firstMissing == asked.size()) firstMissing = i;
    }
    if (missing != firstMissing) return "findMany names the wrong first missing id";
    return "";
}

/// Random calls on a map and the model, checked after every one. Ids are
/// drawn from a small range (so the table's slots collide, probe runs wrap
/// around its end, and removed ids come back), from all 63 bits, as the next
/// node number (keeping or restoring node i at id i) and as default ids.
/// Of every 10,000 calls about `rates` remove one node, squeeze and clear
/// (the others add); the map must reach `reach` nodes. Stretches of calls
/// keep node i at id i (from an empty map until one of them ends the stretch).
struct Rates {
    unsigned remove, squeeze, clear;
};
void randomSteps(unsigned seed, size_t steps, int64_t smallRange, Rates rates, size_t reach) {
    std::mt19937_64 gen(seed);
    IdMap map;
    Model m;
    const auto coin = [&](unsigned in) { return gen() % in == 0; };
    bool keepSequence = true;
    const auto freshId = [&]() -> int64_t {
        for (;;) {
            if (keepSequence) return static_cast<int64_t>(m.ids.size());
            const unsigned kind = static_cast<unsigned>(gen() % 4);
            const int64_t id = kind == 0   ? static_cast<int64_t>(gen() >> 1)
                               : kind == 1 ? static_cast<int64_t>(m.ids.size())
                                           : static_cast<int64_t>(gen() % static_cast<uint64_t>(smallRange));
            if (!m.present.count(id)) return id;
        }
    };
    bool sawTableless = false, sawSwitch = false;
    size_t most = 0;
    for (size_t step = 0; step < steps; ++step) {
        const bool hadTable = map.hasTable();
        const size_t slotsBefore = map.tableSlots(), bytesBefore = map.memoryBytes();
        unsigned op = static_cast<unsigned>(gen() % 10000);
        // A stretch ends at random, and when default ids broke the sequence.
        if (keepSequence && (coin(40) || !map.sequential())) keepSequence = false;
        if (keepSequence && op < rates.remove + rates.squeeze) op = 10000 - 1;  // an add
        if (op >= rates.remove + rates.squeeze + rates.clear || m.present.empty()) {
            // A call that adds k rows: explicit ids, or default ids when they are free.
            const size_t k = coin(4) ? 1 + gen() % 40 : 1;
            std::vector<int64_t> add;
            bool defaults = coin(3);
            for (size_t i = 0; defaults && i < k; ++i) defaults = !m.present.count(m.nextDefault + static_cast<int64_t>(i));
            for (size_t i = 0; i < k; ++i) {
                int64_t id = defaults ? m.nextDefault + static_cast<int64_t>(i) : keepSequence ? freshId() + static_cast<int64_t>(i) : freshId();
                while (!defaults && std::find(add.begin(), add.end(), id) != add.end()) id = freshId();
                add.push_back(id);
            }
            if (coin(5)) map.reserve(k);
            else map.reserveFor(defaults ? nullptr : add.data(), k);
            for (const int64_t id : add) {
                map.append(id);
                if (defaults) map.advanceDefault(1);
                m.present[id] = static_cast<int>(m.ids.size());
                m.ids.push_back(id);
                m.removed.push_back(false);
            }
            if (defaults) m.nextDefault += static_cast<int64_t>(k);
        } else if (op < rates.remove) {
            auto it = m.present.begin();
            std::advance(it, static_cast<long>(gen() % m.present.size()));
            if (coin(2)) map.reserveRemovals();
            map.remove(it->second);
            m.removed[static_cast<size_t>(it->second)] = true;
            m.present.erase(it);
        } else if (op < rates.remove + rates.squeeze) {
            std::vector<uint8_t> keep(m.ids.size());
            Model kept;
            kept.nextDefault = m.nextDefault;
            for (size_t i = 0; i < keep.size(); ++i) {
                keep[i] = !m.removed[i] && !coin(4);
                if (!keep[i]) continue;
                kept.present[m.ids[i]] = static_cast<int>(kept.ids.size());
                kept.ids.push_back(m.ids[i]);
                kept.removed.push_back(false);
            }
            map = map.squeezed(keep);
            m = kept;
        } else {
            const bool all = coin(2);
            if (all) map.clear();
            else map.clearNodes();
            m = Model{{}, {}, {}, all ? 0 : m.nextDefault};
            keepSequence = coin(2);
        }
        most = std::max(most, map.nodes());
        sawTableless = sawTableless || (!map.hasTable() && map.nodes() > 20);
        sawSwitch = sawSwitch || (!hadTable && map.hasTable() && map.nodes() > 20);
        // Every call is checked on small maps, on large ones every call that
        // grew something and every 64th (a check reads the whole map).
        const bool grew = map.tableSlots() != slotsBefore || map.memoryBytes() > bytesBefore;
        if (map.nodes() > 1500 && !grew && step % 64 != 0) continue;
        std::vector<int64_t> absent;
        for (int j = 0; j < 8; ++j) absent.push_back(static_cast<int64_t>(gen() % static_cast<uint64_t>(smallRange)));
        absent.push_back(static_cast<int64_t>(gen() >> 1));
        absent.push_back(static_cast<int64_t>(m.ids.size()));
        if (!m.ids.empty()) absent.push_back(m.ids[gen() % m.ids.size()]);  // removed ones included
        const std::string fault = agree(map, m, absent);
        ASSERT_EQ(fault, "") << "step " << step << " op " << op;
    }
    // The walk went through both forms and from one to the other.
    EXPECT_TRUE(sawTableless);
    EXPECT_TRUE(sawSwitch);
    EXPECT_GE(most, reach);
}

TEST(IdMapModel, SmallMapsOfCollidingIds) {
    // Tens of ids in a range of 64: most share home slots in tables of 16..100 slots.
    for (unsigned seed = 1; seed <= 6; ++seed) randomSteps(seed, 3000, 64, {4000, 1000, 300}, 40);
}

TEST(IdMapModel, GrowingMapsThroughTableAndWidthChanges) {
    // Adds outnumber removals, so the map grows to thousands of nodes past
    // several table sizes and node-number widths (powers of two of the capacity).
    randomSteps(99, 8000, 1 << 20, {2500, 20, 3}, 8000);
}

TEST(IdMapModel, NodeISequenceNeedsNoTable) {
    IdMap map;
    map.reserveFor(nullptr, 1000);
    for (int i = 0; i < 1000; ++i) map.append(i), map.advanceDefault(1);
    const int64_t next[] = {1000, 1001};
    map.reserveFor(next, 2);
    for (const int64_t id : next) map.append(id);
    EXPECT_FALSE(map.hasTable());
    EXPECT_TRUE(map.sequential());
    EXPECT_EQ(map.find(1001), 1001);
    EXPECT_EQ(map.find(1002), -1);
    EXPECT_EQ(map.find(-5), -1);
    EXPECT_LE(map.memoryBytes(), 1002 * 9u);
    // The first id that breaks the sequence brings the table, reserved beforehand.
    const int64_t other = int64_t{1} << 40;
    map.reserveFor(&other, 1);
    EXPECT_TRUE(map.hasTable());
    map.append(other);
    EXPECT_EQ(map.find(other), 1002);
    EXPECT_EQ(map.find(1001), 1001);
    EXPECT_EQ(map.checkInvariants(), "");
}

/// Bytes per node of maps of n random 63-bit ids, added in `pieces` calls
/// (0: one row a call) and then with a share removed.
void expectBytesPerNode(size_t n, size_t pieces, double bound) {
    std::mt19937_64 gen(n + pieces);
    std::vector<int64_t> ids(n);
    for (int64_t& id : ids) id = static_cast<int64_t>(gen() >> 1);
    IdMap map;
    const size_t calls = pieces == 0 ? n : pieces;
    for (size_t p = 0; p < calls; ++p) {
        const size_t from = n * p / calls, to = n * (p + 1) / calls;
        map.reserveFor(ids.data() + from, to - from);
        for (size_t i = from; i < to; ++i) map.append(ids[i]);
        // Below a thousand nodes the table's least size (16 slots) and the
        // growth margins weigh more than the bound says.
        const double perNode = static_cast<double>(map.memoryBytes()) / static_cast<double>(to);
        if (to >= 1000) {
            ASSERT_LE(perNode, bound) << n << " ids in " << calls << " calls, after " << to;
        }
    }
    for (size_t i = 0; i < n / 2; ++i) map.remove(static_cast<int>(i * 2));
    EXPECT_LE(static_cast<double>(map.memoryBytes()) / static_cast<double>(n), bound);
    EXPECT_EQ(map.checkInvariants(), "");
}

TEST(IdMapModel, AtMostSixteenBytesPerNode) {
    for (const size_t n : {2000, 30000, 200000})
        for (const size_t pieces : {1, 7, 100}) expectBytesPerNode(n, pieces, 16.0);
    expectBytesPerNode(20000, 0, 16.0);
}

/// Everything a caller can read of a map, to compare before and after a failed call.
std::string snapshot(const IdMap& map) {
    std::string out = std::to_string(map.nodes()) + "/" + std::to_string(map.present()) + "/" +
                      std::to_string(map.memoryBytes()) + "/" + std::to_string(map.hasTable()) + ":";
    for (size_t i = 0; i < map.nodes(); ++i) {
        const int64_t id = map.idOf(static_cast<int>(i));
        out += std::to_string(id) + (map.removed(static_cast<int>(i)) ? "r" : "") + "@" + std::to_string(map.find(id)) + ",";
    }
    return out + map.checkInvariants();
}

/// Runs call on copies of `start` with each allocation in turn failing: a
/// failed call leaves its copy as `start` was, and some budget gets through.
template <class Call>
void expectUnchangedOnFailure(const IdMap& start, Call call) {
    // A copy holds no spare capacity: compared with a copy, not with start.
    const std::string before = snapshot(IdMap(start));
    IdMap map = start;
    const long through = failEachAllocationInTurn(
        1,
        [&] {
            map = start;
            call(map);
        },
        [&](long budget) { EXPECT_EQ(snapshot(map), before) << "allocation " << budget; });
    EXPECT_EQ(map.checkInvariants(), "");
    EXPECT_GT(through, 0) << "the call allocated nothing";
}

TEST(IdMapModel, GrowthOutOfMemoryChangesNothing) {
    IdMap sequential;
    sequential.reserveFor(nullptr, 3000);
    for (int i = 0; i < 3000; ++i) sequential.append(i), sequential.advanceDefault(1);
    std::vector<int64_t> far(500);
    for (size_t i = 0; i < far.size(); ++i) far[i] = int64_t{1} << 50 | static_cast<int64_t>(i * 7919);
    // Node i at id i: the first other id and the first removal build the table.
    expectUnchangedOnFailure(sequential, [&](IdMap& m) { m.reserveFor(far.data(), far.size()); });
    expectUnchangedOnFailure(sequential, [&](IdMap& m) { m.remove(17); });
    // A table at 4/5: one more id grows it and the node arrays.
    IdMap full;
    std::vector<int64_t> ids;
    for (int64_t i = 0; ids.size() < 4000; ++i) ids.push_back(i * 1000003 + 5);
    full.reserveFor(ids.data(), ids.size());
    for (const int64_t id : ids) full.append(id);
    const size_t slots = full.tableSlots();
    for (int64_t id = int64_t{1} << 45; 5 * (full.present() + 1) <= 4 * slots; ++id) {
        full.reserveFor(&id, 1);
        full.append(id);
    }
    ASSERT_EQ(full.tableSlots(), slots);
    ASSERT_EQ(full.checkInvariants(), "");
    const int64_t one = 42;
    expectUnchangedOnFailure(full, [&](IdMap& m) {
        m.reserveFor(&one, 1);
        EXPECT_GT(m.tableSlots(), slots);
    });
    expectUnchangedOnFailure(full, [&](IdMap& m) { m.reserve(5000); });
}

// ---- the index ----------------------------------------------------------------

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
    // Every seventh allocation of the call fails in turn, until the call gets through.
    failEachAllocationInTurn(
        7, [&] { index.update(changed.data(), changed.size(), b.data(), kDim, 1); },
        [&](long budget) { EXPECT_EQ(index.serialize(), before) << budget; });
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
    failEachAllocationInTurn(
        3, [&] { index.compact(1); }, [&](long budget) { EXPECT_EQ(index.serialize(), before) << budget; });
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

TEST(IdsRemoval, AnAddIntoAnAllRemovedIndexLeavesNoStaleMarks) {
    HnswCPU index(4, 10);
    const std::vector<float> a = rows(3, 10);
    for (size_t i = 0; i < 3; ++i) index.addWithId(a.data() + i * kDim, kDim, nullptr);
    const std::vector<int64_t> all = range(0, 3, 1);
    index.remove(all.data(), all.size());
    index.addWithId(a.data(), kDim, nullptr);
    EXPECT_EQ(index.nodeCount(), 1);
    EXPECT_EQ(index.checkInvariants(), "");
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
