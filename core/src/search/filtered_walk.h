// The layer-0 walk of a filtered query.
//
// Only nodes that qualify (present, and in the caller's set) are scored,
// kept or expanded. A qualifying node whose list holds few qualifying links
// would strand the walk when the set is small: every path out of it leads
// through nodes that do not qualify. So when fewer than kTwoHopBelow of a
// node's links qualify, the walk also looks at the lists of the links that do
// not, and takes the qualifying nodes found there as if they were linked
// directly. A node that does not qualify is never scored: the cost of a step
// is one distance per qualifying node reached, whatever the selectivity.
//
// The decisions are the exact values' (the intervals settle what they can,
// the rest is resolved), as in the unfiltered walk, so answers do not depend
// on threads or on the kernel set.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

#include "lumetra/link_graph.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"
#include "search/layer_walk.h"
#include "simd/prefetch.h"

namespace lumetra::search {

/// A node's list with fewer qualifying links than this (counting visited
/// ones) is widened by its neighbours' lists. Measured on clustered data at
/// M = 16: widening every list below half of layer 0's 32 slots kept
/// recall@10 at 10 % selectivity within 0.005 of the 50 % one.
inline int twoHopBelow(int slots) { return slots / 2; }

/// Walks layer 0 of g from `ep` with breadth ef, keeping at most ef
/// qualifying nodes in ctx.resultHeap (a max-heap by hi). `qualifies(node)`
/// decides which nodes may be answered; `ep` is scored and expanded whether
/// or not it qualifies (it is where the descent arrived), and so are the
/// qualifying `seeds`.
///
/// A node whose list and widened lists hold no qualifying node at all lies
/// in a region the filter excludes (a cluster of other tenants, say): its
/// links are then scored and walked as routes, kept as candidates but never
/// answered, so the walk can cross the region towards qualifying ones.
/// Crossing costs distances; once the walk has scored `budget` nodes it
/// gives up and returns false (scoring the qualifying nodes outright is then
/// the cheaper way). True when it ended by its stop rule.
template <class Qualifies>
__attribute__((noinline)) bool walkFiltered(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q,
                                            int ep, const std::vector<int>& seeds, int ef, const Qualifies& qualifies,
                                            size_t budget) {
    assert(ef >= 1);
    // A node's mark means: scored, or (one that does not qualify) its list
    // already looked through.
    const unsigned tag = freshEpoch(ctx, static_cast<size_t>(g.size()));
    unsigned* visited = ctx.visited.data();
    const int slots = g.capacity(0);
    const int widenBelow = twoHopBelow(slots);
    // One step scores at most the list and every list it widens to.
    const size_t width = static_cast<size_t>(slots) * (static_cast<size_t>(slots) + 1);
    if (ctx.batchIds.size() < width) ctx.batchIds.resize(width);
    if (ctx.batchScored.size() < width) ctx.batchScored.resize(width);
    int* ids = ctx.batchIds.data();
    ScoredEntry* scored = ctx.batchScored.data();
    const size_t cap = static_cast<size_t>(ef);
    const size_t rowBytes = sc.rows().rowBytes();
    size_t spent = 1;

    std::vector<ScoredEntry>& cand = ctx.candidateHeap;
    std::vector<ScoredEntry>& res = ctx.resultHeap;
    cand.clear();
    res.clear();
    const auto keep = [&](const ScoredEntry& e) {
        res.push_back(e);
        std::push_heap(res.begin(), res.end(), ByHiLess());
        if (res.size() > cap) {
            sc.settleMax(q, res);
            std::pop_heap(res.begin(), res.end(), ByHiLess());
            res.pop_back();
        }
    };
    // The entries: where the descent arrived, and qualifying nodes spread
    // over the set, so that a query whose neighbourhood the filter excludes
    // starts inside the regions that qualify as well.
    size_t entries = 0;
    visited[static_cast<size_t>(ep)] = tag;
    ids[entries++] = ep;
    for (const int n : seeds) {
        if (visited[static_cast<size_t>(n)] == tag || entries == width) continue;
        visited[static_cast<size_t>(n)] = tag;
        ids[entries++] = n;
    }
    spent = entries;
    sc.score(q, ids, entries, scored);
    for (size_t j = 0; j < entries; ++j) {
        cand.push_back(scored[j]);
        std::push_heap(cand.begin(), cand.end(), ByLoGreater());
        if (qualifies(scored[j].id)) keep(scored[j]);
    }

    while (!cand.empty()) {
        sc.settleMin(q, cand);
        std::pop_heap(cand.begin(), cand.end(), ByLoGreater());
        ScoredEntry c = cand.back();
        cand.pop_back();
        // Until ef qualifying nodes are kept the walk goes on; then it stops
        // at the first candidate strictly farther than the farthest kept.
        if (res.size() >= cap) {
            if (c.lo > res.front().hi) break;
            sc.settleMax(q, res);
            ScoredEntry& far = res.front();
            if (c.id != far.id && sc.less(q, far, q, c)) break;
        }

        const int* list = g.list(c.id, 0);
        if (!cand.empty()) prefetch(g.list(cand.front().id, 0));
        for (int s = 0; s < slots; ++s)
            if (list[s] >= 0) prefetch(&visited[static_cast<size_t>(list[s])]);
        size_t fresh = 0;
        // Qualifying nodes in the list and in the lists it widens to,
        // visited ones included: none means an excluded region.
        int qualifying = 0;
        for (int s = 0; s < slots; ++s) {
            const int n = list[s];
            if (n < 0 || !qualifies(n)) continue;
            ++qualifying;
            unsigned& mark = visited[static_cast<size_t>(n)];
            if (mark == tag) continue;
            mark = tag;
            ids[fresh++] = n;
            prefetchRow(sc.rows().row(n), fresh <= 2 ? rowBytes : std::min<size_t>(rowBytes, 128));
        }
        // The non-qualifying links this step looks through: the routes, if
        // nothing qualifies within two links.
        std::vector<int>& passed = ctx.passed;
        passed.clear();
        if (qualifying < widenBelow) {
            for (int s = 0; s < slots; ++s) {
                const int n = list[s];
                if (n < 0 || qualifies(n)) continue;
                unsigned& mark = visited[static_cast<size_t>(n)];
                if (mark == tag) continue;  // its list was looked through already
                mark = tag;
                passed.push_back(n);
                const int* far = g.list(n, 0);
                for (int t = 0; t < slots; ++t) {
                    const int m = far[t];
                    if (m < 0 || !qualifies(m)) continue;
                    ++qualifying;
                    unsigned& seen = visited[static_cast<size_t>(m)];
                    if (seen == tag) continue;
                    seen = tag;
                    ids[fresh++] = m;
                    prefetchRow(sc.rows().row(m), std::min<size_t>(rowBytes, 128));
                }
            }
        }
        size_t routes = 0;
        if (qualifying == 0)
            for (const int n : passed) ids[fresh + routes++] = n;
        const size_t total = fresh + routes;
        assert(total <= width);
        if (total == 0) continue;
        spent += total;
        if (spent > budget) return false;
        sc.score(q, ids, total, scored);
        for (size_t j = 0; j < total; ++j) {
            ScoredEntry e = scored[j];
            if (res.size() >= cap) {
                if (e.lo >= res.front().hi) continue;
                sc.settleMax(q, res);
                if (!sc.less(q, e, q, res.front())) continue;
            }
            cand.push_back(e);
            std::push_heap(cand.begin(), cand.end(), ByLoGreater());
            if (j < fresh) keep(e);
        }
    }
    assert(res.size() <= cap);
    return true;
}

}  // namespace lumetra::search
