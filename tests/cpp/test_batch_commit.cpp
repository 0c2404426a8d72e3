// The batched insertion's commit (back-links grouped by target node and
// applied side by side) against the plain serial commit of the same batches:
// each batch's rows linked one by one in id order, every back-link into its
// list as it stands then, with the reference model's double-loop heuristic
// for the repairing rule's re-selections. At M 4 most lists are full, so most
// back-links re-select; with removed nodes among the links and 16-bit storage
// too. The suite is named Batch... so that the ThreadSanitizer stage runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumetra/hnsw.h"
#include "reference.h"

namespace {

using lumetra::BatchSchedule;
using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::InsertionRule;
using lumetra::Storage;
using lumetra_test::Graph;

// Clustered rows whose values a 16-bit float holds only roughly.
std::vector<float> clusteredRows(size_t n, size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
    std::vector<float> centres(6 * dim);
    for (float& c : centres) c = centre(gen);
    std::vector<float> out(n * dim);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = gen() % 6;
        for (size_t k = 0; k < dim; ++k) out[i * dim + k] = centres[c * dim + k] + noise(gen);
    }
    return out;
}

// The index as a plain graph, its rows as the store holds them (16-bit
// storage read back widened), so that the reference scores what it scores.
Graph storedSnapshot(const HnswCPU& index) {
    Graph g = lumetra_test::emptyGraph(index.getDistanceType(), index.getM());
    g.maxM0 = index.getMaxM0();
    g.dim = index.getDimension();
    g.entry = index.getEntryPoint();
    g.maxLevel = index.getMaxLevel();
    std::vector<float> row(g.dim);
    for (int id = 0; id < index.nodeCount(); ++id) {
        const int level = index.node(id).level;
        g.levels.push_back(level);
        index.readVector(id, row.data());
        g.data.insert(g.data.end(), row.begin(), row.end());
        g.lists.emplace_back();
        for (int l = 0; l <= level; ++l) {
            const int* p = index.getNeighborPtr(id, l);
            g.lists.back().emplace_back(p, p + index.getNeighborCount(l));
        }
    }
    return g;
}

// The serial commit of the rows from firstId on in id order onto `before`:
// each row's own lists as `after` holds them (only its own commit writes
// them), then its back-links layer by layer: the first free slot, else under
// the repairing rule the list chosen again from its node among its links and
// the new row. Returns how many lists were re-selected.
int serialCommit(Graph& g, const Graph& after, int firstId, InsertionRule rule) {
    int repaired = 0;
    for (int id = firstId; id < after.size(); ++id) {
        g.levels.push_back(after.levels[id]);
        g.data.insert(g.data.end(), after.vec(id), after.vec(id) + after.dim);
        g.lists.push_back(after.lists[id]);
        if (g.entry < 0) g.dim = after.dim;
        for (size_t lc = 0; lc < g.lists[id].size(); ++lc)
            for (const int n : g.lists[id][lc]) {
                if (n < 0) break;
                std::vector<int>& list = g.lists[static_cast<size_t>(n)][lc];
                const auto slot = std::find_if(list.begin(), list.end(), [](int x) { return x < 0; });
                if (slot != list.end()) {
                    *slot = id;
                } else if (rule == InsertionRule::REPAIR) {
                    std::vector<int> candidates = list;
                    candidates.push_back(id);
                    const std::vector<int> kept =
                        lumetra_test::referenceHeuristic(g, g.vec(n), candidates, g.cap(static_cast<int>(lc)));
                    std::fill(list.begin(), list.end(), -1);
                    std::copy(kept.begin(), kept.end(), list.begin());
                    ++repaired;
                }
            }
        if (g.entry < 0 || g.levels[id] > g.maxLevel) {
            g.entry = id;
            g.maxLevel = g.levels[id];
        }
    }
    return repaired;
}

// Equal lists, entry point and rows, else where they first differ.
std::string listsDiffer(const Graph& got, const Graph& want) { return lumetra_test::difference(got, want); }

TEST(BatchCommit, EqualsTheSerialCommitOfTheSameBatches) {
    // Batches grow to the cap of 24 rows within the first hundred rows.
    BatchSchedule schedule;
    schedule.divisor = 3;
    schedule.cap = 24;
    const size_t dim = 6, head = 30, n = 630;
    const std::vector<float> rows = clusteredRows(n, dim, 17);
    const struct {
        InsertionRule rule;
        Storage storage;
        bool removes;  // remove a fifth of the head before the batches
    } table[] = {
        {InsertionRule::FREE_SLOT, Storage::FLOAT32, false}, {InsertionRule::FREE_SLOT, Storage::FLOAT16, true},
        {InsertionRule::REPAIR, Storage::FLOAT32, false},    {InsertionRule::REPAIR, Storage::FLOAT32, true},
        {InsertionRule::REPAIR, Storage::FLOAT16, false},    {InsertionRule::REPAIR, Storage::FLOAT16, true},
    };
    for (const auto& c : table) {
        const bool repair = c.rule == InsertionRule::REPAIR;
        SCOPED_TRACE(std::string(repair ? "repair" : "free slot") +
                     (c.storage == Storage::FLOAT16 ? " float16" : " float32") + (c.removes ? " removed" : ""));
        // The head row by row, then one batch per call, each checked
        // against the serial commit onto the graph before it.
        const auto start = [&] {
            HnswCPU index(4, 16, 5, DistanceType::L2, false, c.rule, c.storage);
            index.createFromArray(rows.data(), head, dim);
            if (c.removes) {
                std::vector<int64_t> gone;
                for (int64_t id = 1; id < static_cast<int64_t>(head); id += 5) gone.push_back(id);
                index.remove(gone.data(), gone.size());
            }
            return index;
        };
        HnswCPU stepped = start();
        int repaired = 0;
        for (size_t at = head; at < n;) {
            const size_t batch = std::min(n - at, schedule.rowsAt(at));
            Graph want = storedSnapshot(stepped);
            stepped.addBatch(rows.data() + at * dim, batch, dim, 3, {}, schedule);
            ASSERT_EQ(stepped.checkInvariants(), "");
            const Graph got = storedSnapshot(stepped);
            repaired += serialCommit(want, got, static_cast<int>(at), c.rule);
            ASSERT_EQ(listsDiffer(got, want), "") << "batch from row " << at;
            at += batch;
        }
        if (repair) {
            EXPECT_GT(repaired, 400) << "many back-links re-select a list";
        }
        // One call for all the batches (the selection state it carries from
        // batch to batch included) gives the same graph on any thread count.
        for (const int threads : {1, 4}) {
            HnswCPU whole = start();
            whole.addBatch(rows.data() + head * dim, n - head, dim, threads, {}, schedule);
            EXPECT_EQ(listsDiffer(storedSnapshot(whole), storedSnapshot(stepped)), "") << threads << " threads";
            EXPECT_EQ(whole.linkStore(), stepped.linkStore());
        }
    }
}

}  // namespace
