// Compaction: the removed nodes leave the graph for good.
//
// Every list of a kept node that links to a removed node is chosen again
// with the diversity heuristic, from its present links plus the present
// links the removed ones had on that layer (the routes the removed node
// offered). Lists without a removed link are kept as they are. Each new list
// is computed from the graph as it stood before the call, never from lists
// already rewritten, so the result depends only on the index: not on the
// thread count nor on which worker took which node. The kept nodes keep
// their order (node numbers squeezed, ids unchanged), so the node-number tie
// rule of every selection ranks them as before.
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

// Appends to `kept`, the heuristic's choice from `sorted`, the nearest
// candidates it passed over, until it holds `length` ids or none are left. The
// choice is a subsequence of `sorted` (it walks it nearest first), so one
// pass in step with it tells chosen from passed over.
void fillNearest(const std::vector<ScoredEntry>& sorted, int length, std::vector<int>& kept) {
    const size_t chosen = kept.size();
    size_t next = 0;  // the first chosen id not yet met in `sorted`
    for (const ScoredEntry& e : sorted) {
        if (kept.size() >= static_cast<size_t>(length)) return;
        if (next < chosen && kept[next] == e.id) {
            ++next;
            continue;
        }
        kept.push_back(e.id);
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
    void relink(SearchContext& ctx, std::vector<int>& candidates, LinkGraph& to, int u, int j) const {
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
            const Probe self = sc.stored(u);
            search::scoreSorted(sc, self, candidates.data(), candidates.size(), ctx.sorted);
            search::selectDiverse(sc, self, ctx.sorted, cap, ctx.kept);
            // The heuristic keeps few links where the candidates crowd
            // together; the list is then filled back to the length it had
            // with the nearest candidates it passed over, so it keeps the
            // reach a removal took from it (a thinned list would cut off the
            // nodes only it reached). Never longer than it was: its free
            // slots are where later insertions put their back-links.
            fillNearest(ctx.sorted, static_cast<int>(end - list), ctx.kept);
            std::transform(ctx.kept.begin(), ctx.kept.end(), out,
                           [&](int v) { return newOf[static_cast<size_t>(v)]; });
            // The new block was filled with -1, so the slots behind the kept
            // links are already empty.
        }
    }
};

}  // namespace

void HnswCPU::compact(int numThreads, const StopCheck& stopRequested) {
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
    VectorStore nextStore(store.keepsNorms());
    const StoreView rows = store.view();
    if (kept != 0) {
        nextStore.setDimension(store.dimension());
        nextStore.reserveExact(kept, store.dimension());
        for (const int u : oldOf) nextStore.append(rows.probe(u));
    }
    IdMap nextIds = ids.squeezed(keep);

    // The lists, on the workers: each node writes only its own block.
    const size_t workers = parallel::usableThreads(parallel::resolveThreads(numThreads), std::max<size_t>(kept, 1));
    std::vector<ContextPool::Lease> leased;
    leased.reserve(workers);
    for (size_t w = 0; w < workers; ++w) leased.push_back(contexts.acquire());
    std::vector<std::vector<int>> candidates(workers);
    const Relinker relinker{graph, ids, newOf, scorer, rows};
    const auto relinkOne = [&](size_t worker, size_t j) {
        relinker.relink(*leased[worker], candidates[worker], nextGraph, oldOf[j], static_cast<int>(j));
    };
    if (workers == 1) {
        for (size_t j = 0; j < kept; ++j) {
            poller.poll();
            relinkOne(0, j);
        }
    } else {
        parallel::forEach(kept, workers, relinkOne, stopRequested);
    }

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
    assert(checkInvariants().empty());
}

}  // namespace lumetra
