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

void walkQuery(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int ef) {
    assert(!g.empty() && ef >= 1);
    const int ep = descend(g, sc, ctx, q, 0);
    walkLayer(g, sc, ctx, q, &ep, 1, ef, 0, AdmitAll());
    // The kept entries carry the intervals (or exact values) a fresh scoring
    // would give (the arithmetic is deterministic), so ranking them directly
    // is the same as selecting the k nearest of the layer-0 candidates.
    sc.sortExact(q, ctx.resultHeap);
}

size_t answer(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
              double worst, int64_t* ids, double* distances) {
    const size_t want = static_cast<size_t>(k);
    walkQuery(g, sc, ctx, q, ef);
    std::vector<ScoredEntry>& res = ctx.resultHeap;
    const size_t found = std::min(want, res.size());
    // The order is settled; the answers' values may still be intervals.
    std::vector<ScoredEntry*>& answers = sc.scratch().settleList;
    answers.clear();
    for (size_t j = 0; j < found; ++j) answers.push_back(&res[j]);
    sc.resolveAll(q, answers.data(), found);
    for (size_t j = 0; j < found; ++j) {
        assert(res[j].lo == res[j].hi);
        ids[j] = res[j].id;
        distances[j] = sc.raw(res[j].lo);
    }
    for (size_t j = found; j < want; ++j) {
        ids[j] = -1;
        distances[j] = worst;
    }
    return found;
}

}  // namespace lumetra::search
