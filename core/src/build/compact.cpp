// Compaction: the removed nodes leave the graph for good.
//
// Every list of a kept node that links to a removed node is chosen again
// with the diversity heuristic, from its present links plus the present
// links the removed ones had on that layer (the routes the removed node
// offered), and filled back to its old length; lists without a removed link
// are kept as they are. Each new list is computed from the graph as it stood
// before the call, never from lists already rewritten, so this part runs on
// many threads and depends only on the index. Two passes on one thread
// follow, in node order: under the repairing rule the new links get
// back-links into free slots, and layer-0 nodes the entry point no longer
// reaches are linked again. The kept nodes keep their order (node numbers
// squeezed, ids unchanged), so the node-number tie rule of every selection
// ranks them as before.
//
// The new graph, store and id map are built beside the old ones, sized
// exactly, and swapped in at the end: a stop or bad_alloc before that leaves
// the index as it was, and the memory of the removed nodes goes back when
// the old containers are freed.
#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

#include "build/stop_poller.h"
#include "lumetra/hnsw.h"
#include "lumetra/messages.h"
#include "search/select.h"
#include "simd/fpenv.h"
#include "util/worker_pool.h"

namespace lumetra {
namespace {

// Fills `kept`, the heuristic's choice from `sorted`, back to `length` ids
// with the candidates it passed over: first those the list held before (its
// own links, back-links among them, so the nodes that chose it stay
// reachable from it), then the others, each group nearest first. `taken` is
// scratch. The choice is a subsequence of `sorted` (the heuristic walks it
// nearest first), so one pass in step with it marks the chosen ones.
void fillBack(const std::vector<ScoredEntry>& sorted, const int* own, const int* ownEnd, size_t length,
              std::vector<int>& kept, std::vector<uint8_t>& taken) {
    if (kept.size() >= length) return;
    taken.assign(sorted.size(), 0);
    for (size_t i = 0, next = 0; i < sorted.size() && next < kept.size(); ++i)
        if (sorted[i].id == kept[next]) {
            taken[i] = 1;
            ++next;
        }
    for (const bool ownPass : {true, false})
        for (size_t i = 0; i < sorted.size() && kept.size() < length; ++i) {
            if (taken[i] || (std::find(own, ownEnd, sorted[i].id) != ownEnd) != ownPass) continue;
            taken[i] = 1;
            kept.push_back(sorted[i].id);
        }
}

// An insertion gives each node it links to a back-link into a free slot; the
// links compaction chose anew get the same. In node order, on one thread, so
// the free slots go the same way every time. `from` is the graph before the
// call (old numbers), `to` the new one.
void linkBack(const LinkGraph& from, const std::vector<int>& oldOf, const std::vector<int>& newOf, LinkGraph& to) {
    std::vector<int> before;
    for (size_t j = 0; j < oldOf.size(); ++j) {
        const int u = oldOf[j];
        const int node = static_cast<int>(j);
        for (int lc = 0; lc <= from.node(u).level; ++lc) {
            const int cap = from.capacity(lc);
            const int* was = from.list(u, lc);
            // The old list under new numbers, sorted for lookups (removed nodes: -1).
            before.clear();
            for (const int* s = was; s != was + cap && *s >= 0; ++s) before.push_back(newOf[static_cast<size_t>(*s)]);
            std::sort(before.begin(), before.end());
            const int* now = to.list(node, lc);
            for (const int* s = now; s != now + cap && *s >= 0; ++s) {
                if (std::binary_search(before.begin(), before.end(), *s)) continue;
                int* theirs = to.list(*s, lc);
                int* slot = std::find(theirs, theirs + cap, -1);
                if (slot != theirs + cap && std::find(theirs, slot, node) == slot) *slot = node;
            }
        }
    }
}

// The re-selected lists need not reach every node: a node whose only
// in-links came from removed nodes is cut off when no re-selection picked it.
// This pass links each layer-0 node the entry point cannot reach from one
// that it can: from the first reached node of its own list (the entry point
// when none is), into a free slot of that node's list or, when the list is
// full, over the last link whose node another list also links to (so no node
// loses its last in-link). A replaced link can cut off a node whose other
// in-links come from cut-off nodes, so rounds repeat until everything is
// reached, a round changes nothing, or a few rounds have run. The nodes are
// taken in order, so the result depends only on the graph.
void reconnect(LinkGraph& g) {
    const size_t n = static_cast<size_t>(g.size());
    if (n == 0) return;
    const int cap = g.capacity(0);
    std::vector<uint32_t> inDegree(n, 0);
    for (size_t v = 0; v < n; ++v) {
        const int* list = g.list(static_cast<int>(v), 0);
        for (int s = 0; s < cap && list[s] >= 0; ++s) ++inDegree[static_cast<size_t>(list[s])];
    }
    std::vector<uint8_t> reached(n);
    std::vector<int> queue;
    queue.reserve(n);
    // Marks everything reachable from `from` that is not marked yet.
    const auto spread = [&](int from) {
        queue.clear();
        reached[static_cast<size_t>(from)] = 1;
        queue.push_back(from);
        for (size_t head = 0; head < queue.size(); ++head) {
            const int* list = g.list(queue[head], 0);
            for (int s = 0; s < cap && list[s] >= 0; ++s)
                if (!reached[static_cast<size_t>(list[s])]) {
                    reached[static_cast<size_t>(list[s])] = 1;
                    queue.push_back(list[s]);
                }
        }
    };
    constexpr int kRounds = 8;
    bool changed = true;
    for (int round = 0; changed && round < kRounds; ++round) {
        changed = false;
        std::fill(reached.begin(), reached.end(), 0);
        spread(g.entryPoint());
        for (size_t x = 0; x < n; ++x) {
            if (reached[x]) continue;
            const int* own = g.list(static_cast<int>(x), 0);
            const int ownLinks = static_cast<int>(std::find(own, own + cap, -1) - own);
            for (int s = 0; s <= ownLinks; ++s) {
                const int y = s < ownLinks ? own[s] : g.entryPoint();
                if (!reached[static_cast<size_t>(y)]) continue;
                int* list = g.list(y, 0);
                int slot = static_cast<int>(std::find(list, list + cap, -1) - list);
                if (slot == cap) {
                    slot = cap - 1;
                    while (slot >= 0 && inDegree[static_cast<size_t>(list[slot])] < 2) --slot;
                    if (slot < 0) continue;
                    --inDegree[static_cast<size_t>(list[slot])];
                }
                list[slot] = static_cast<int>(x);
                ++inDegree[x];
                changed = true;
                spread(static_cast<int>(x));
                break;
            }
        }
    }
}

// What a worker writes while it re-selects lists: the candidates of one list
// and the selection's scratch (in its leased context).
struct Relinker {
    const LinkGraph& from;           ///< the graph before the call
    const IdMap& ids;                ///< the removed marks: a removed node goes
    const std::vector<int>& newOf;   ///< new number of every kept node, -1 for a removed one
    const CertifiedScorer& scorer;
    const StoreView rows;            ///< the old store: lists are scored before the rows move

    /// Writes the lists of old node u into `to`'s lists of node j.
    void relink(SearchContext& ctx, std::vector<int>& candidates, std::vector<uint8_t>& taken, LinkGraph& to, int u,
                int j) const {
        const Scoring sc(scorer, rows, ctx.scorer);
        for (int lc = 0; lc <= from.node(u).level; ++lc) {
            const int cap = from.capacity(lc);
            const int* list = from.list(u, lc);
            int* out = to.list(j, lc);
            const int* end = std::find(list, list + cap, -1);
            if (std::none_of(list, end, [&](int v) { return ids.removed(v); })) {
                // Untouched: the same links under their new numbers.
                std::transform(list, end, out, [&](int v) { return newOf[static_cast<size_t>(v)]; });
                continue;
            }
            candidates.clear();
            for (const int* s = list; s != end; ++s) {
                if (!ids.removed(*s)) {
                    candidates.push_back(*s);
                    continue;
                }
                // A removed neighbour has this layer (it was listed on it);
                // its present links other than u stand in for it.
                const int* theirs = from.list(*s, lc);
                for (const int* t = theirs; t != theirs + cap && *t >= 0; ++t)
                    if (!ids.removed(*t) && *t != u) candidates.push_back(*t);
            }
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            const Probe self = sc.stored(u, ProbeSlot::kOwner);
            search::scoreSorted(sc, self, candidates.data(), candidates.size(), ctx.sorted);
            search::selectDiverse(sc, self, ctx.sorted, cap, ctx.kept);
            // The heuristic keeps few links where the candidates crowd
            // together; the list is then filled back to the length it had,
            // so it keeps the reach a removal took from it (a thinned list
            // cuts off the nodes only it reached). Never longer than it was:
            // its free slots are where later insertions put their back-links.
            fillBack(ctx.sorted, list, end, static_cast<size_t>(end - list), ctx.kept, taken);
            std::transform(ctx.kept.begin(), ctx.kept.end(), out,
                           [&](int v) { return newOf[static_cast<size_t>(v)]; });
            // The new block was filled with -1, so the slots behind the kept
            // links are already empty.
        }
    }
};

}  // namespace

void HnswCPU::compact(int numThreads, const StopCheck& stopRequested) {
    checkWritable();
    const FloatEnvGuard fpenv;
    if (numThreads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
    if (!ids.anyRemoved()) return;
    const size_t n = static_cast<size_t>(graph.size());
    const size_t kept = ids.present();
    build::StopPoller poller(stopRequested);
    poller.poll();

    // Old and new node numbers of the kept nodes.
    std::vector<int> newOf(n, -1);
    std::vector<int> oldOf;
    std::vector<uint8_t> keep(n, 0);
    oldOf.reserve(kept);
    for (size_t i = 0; i < n; ++i) {
        if (ids.removed(static_cast<int>(i))) continue;
        newOf[i] = static_cast<int>(oldOf.size());
        oldOf.push_back(static_cast<int>(i));
        keep[i] = 1;
    }

    // The new parts at their exact sizes. The blocks are appended in order,
    // so the entry point becomes the earliest kept node of the highest kept
    // level, as the graph's rule has it.
    LinkGraph nextGraph(graph.M());
    size_t slots = 0;
    for (const int u : oldOf) slots += graph.blockSlots(graph.node(u).level);
    nextGraph.reserveExact(kept, slots);
    for (const int u : oldOf) nextGraph.raiseEntry(nextGraph.append(graph.node(u).level));
    VectorStore nextStore = store.emptyLike();
    const StoreView rows = store.view();
    if (kept != 0) {
        nextStore.setDimension(store.dimension());
        nextStore.reserveExact(kept, store.dimension());
        for (const int u : oldOf) nextStore.appendStored(rows, u);
    }
    IdMap nextIds = ids.squeezed(keep);

    // The lists, on the workers: each node writes only its own block.
    const size_t workers = parallel::usableThreads(parallel::resolveThreads(numThreads), std::max<size_t>(kept, 1));
    std::vector<ContextPool::Lease> leased;
    leased.reserve(workers);
    for (size_t w = 0; w < workers; ++w) leased.push_back(contexts.acquire());
    std::vector<std::vector<int>> candidates(workers);
    std::vector<std::vector<uint8_t>> taken(workers);
    const Relinker relinker{graph, ids, newOf, scorer, rows};
    const auto relinkOne = [&](size_t worker, size_t j) {
        relinker.relink(*leased[worker], candidates[worker], taken[worker], nextGraph, oldOf[j], static_cast<int>(j));
    };
    if (workers == 1) {
        for (size_t j = 0; j < kept; ++j) {
            poller.poll();
            relinkOne(0, j);
        }
    } else {
        parallel::forEach(kept, workers, relinkOne, stopRequested);
    }

    // Then, on this thread: back-links for the new links, and every
    // layer-0 node reachable again. Under the free-slot rule the free slots
    // are left to later insertions: a full list never takes their
    // back-links, and a new node none of whose lists has room is cut off.
    if (insertion == InsertionRule::REPAIR) linkBack(graph, oldOf, newOf, nextGraph);
    reconnect(nextGraph);

    // Commit: moves only, which cannot fail. The leases go back first, so
    // that every context's marks of the old numbering are dropped.
    leased.clear();
    graph = std::move(nextGraph);
    store = std::move(nextStore);
    ids = std::move(nextIds);
    contexts.clearMarks();
    // An index that holds no row has no fixed dimension.
    if (kept == 0) setDimension(0);
    // (Nothing here may allocate: a bad_alloc after the swaps would report a
    // failure for a call that changed the index.)
    assert(static_cast<size_t>(graph.size()) == ids.nodes() && ids.present() == ids.nodes());
}

}  // namespace lumetra
