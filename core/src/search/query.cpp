// The query (search/query.h): descent, layer-0 walk and the exact answers.
#include "search/query.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "search/layer_walk.h"

namespace lumetra::search {

int descend(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int downTo) {
    assert(!g.empty());
    int ep = g.entryPoint();
    for (int lc = g.maxLevel(); lc > downTo; --lc) {
        walkLayer(g, sc, ctx, q, &ep, 1, 1, lc, AdmitAll());
        ep = ctx.resultHeap.front().id;
    }
    return ep;
}

namespace {

// Reorders the runs of equal exact values in `res` (sorted ascending by
// (value, node)) by the callers' ids. Two entries can be equal only if their
// intervals overlap, so only overlapping neighbours are resolved.
void orderTiesById(const Scoring& sc, const Probe& q, std::vector<ScoredEntry>& res, const IdMap& ids) {
    std::vector<ScoredEntry*>& pending = sc.scratch().settleList;
    size_t j = 0;
    while (j + 1 < res.size()) {
        if (res[j].hi < res[j + 1].lo) {
            ++j;
            continue;
        }
        // A run of entries whose intervals chain together.
        size_t end = j + 1;
        while (end + 1 < res.size() && res[end].hi >= res[end + 1].lo) ++end;
        pending.clear();
        for (size_t i = j; i <= end; ++i) pending.push_back(&res[i]);
        sc.resolveAll(q, pending.data(), pending.size());
        std::sort(res.begin() + static_cast<std::ptrdiff_t>(j), res.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                  [&](const ScoredEntry& a, const ScoredEntry& b) {
                      assert(a.lo == a.hi && b.lo == b.hi);
                      if (a.lo != b.lo) return a.lo < b.lo;
                      return ids.idOf(a.id) < ids.idOf(b.id);
                  });
        j = end + 1;
    }
}

}  // namespace

void walkQuery(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int ef, const IdMap& ids) {
    assert(!g.empty() && ef >= 1);
    assert(ids.nodes() == static_cast<size_t>(g.size()));
    const int ep = descend(g, sc, ctx, q, 0);
    // Removed nodes stay as routes: the walk passes through them and keeps
    // going until it holds ef present ones (or has seen all it can reach).
    if (ids.anyRemoved()) walkLayer(g, sc, ctx, q, &ep, 1, ef, 0, AdmitIf<Present>{Present{ids.removedData()}});
    else walkLayer(g, sc, ctx, q, &ep, 1, ef, 0, AdmitAll());
    // The kept entries carry the intervals (or exact values) a fresh scoring
    // would give (the arithmetic is deterministic), so ranking them directly
    // is the same as selecting the k nearest of the layer-0 candidates.
    sc.sortExact(q, ctx.resultHeap);
    if (!ids.increasing()) orderTiesById(sc, q, ctx.resultHeap, ids);
}

size_t answer(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
              const IdMap& idMap, double worst, int64_t* ids, double* distances) {
    const size_t want = static_cast<size_t>(k);
    walkQuery(g, sc, ctx, q, ef, idMap);
    std::vector<ScoredEntry>& res = ctx.resultHeap;
    const size_t found = std::min(want, res.size());
    // The order is settled; the answers' values may still be intervals.
    std::vector<ScoredEntry*>& answers = sc.scratch().settleList;
    answers.clear();
    for (size_t j = 0; j < found; ++j) answers.push_back(&res[j]);
    sc.resolveAll(q, answers.data(), found);
    for (size_t j = 0; j < found; ++j) {
        assert(res[j].lo == res[j].hi);
        ids[j] = idMap.idOf(res[j].id);
        distances[j] = sc.raw(res[j].lo);
    }
    for (size_t j = found; j < want; ++j) {
        ids[j] = -1;
        distances[j] = worst;
    }
    return found;
}

}  // namespace lumetra::search
