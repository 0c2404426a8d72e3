// The one walk of a graph layer, shared by queries and by insertion planning.
//
// Best-first search from a set of entries with breadth ef, over a scorer and
// an admission rule. The rule says which visited nodes may enter the result
// list. Under AdmitAll and AdmitIf every visited node is scored and may be
// expanded, so a walk passes through nodes it does not return (removed ones);
// with AdmitAll the rule compiles away. Under AdmitFiltered (a caller's
// filter) only admitted nodes are scored: the walk widens thin lists and
// crosses excluded regions instead (search/filtered_step.h).
//
// Every decision is the one the exact values take: it is read off the
// intervals when they settle it, and otherwise the entries involved are
// resolved first. The heaps are keyed by interval ends (candidates by lo,
// kept ones by hi), and settleMin/settleMax make sure the entry taken off a
// top is the exact order's one, so the walk visits, admits and evicts exactly
// what it would with exact values throughout.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

#include "lumetra/link_graph.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"
#include "search/filtered_step.h"
#include "simd/prefetch.h"

namespace lumetra::search {

/// The admission rule that takes every node.
struct AdmitAll {
    static constexpr bool kAdmitsAll = true;
    static constexpr bool kScoresAdmittedOnly = false;
    bool operator()(int) const { return true; }
};

/// An admission rule from any predicate on ids (kAdmitsAll false): a walk
/// that only returns the nodes it accepts.
template <class Pred>
struct AdmitIf {
    static constexpr bool kAdmitsAll = false;
    static constexpr bool kScoresAdmittedOnly = false;
    Pred pred;
    bool operator()(int id) const { return pred(id); }
};

/// The rule of a filtered query: only nodes the predicate accepts are
/// returned, and, unlike AdmitIf, only they are scored (a filter may exclude
/// most of the graph). The walk gives up once it has scored `budget` nodes.
template <class Pred>
struct AdmitFiltered {
    static constexpr bool kAdmitsAll = false;
    static constexpr bool kScoresAdmittedOnly = true;
    Pred pred;
    size_t budget;
    bool operator()(int id) const { return pred(id); }
};

/// Walks `level` of g from the entry ids eps[0..epCount) with breadth ef
/// (>= 1), leaving the kept (admitted) entries in ctx.resultHeap, a max-heap
/// by hi, at most ef of them. Every entry is scored and treated as if found
/// by the walk; with more admitted entries than ef the farthest are evicted
/// in the exact order. Under AdmitAll the result is never empty. Returns
/// false when an AdmitFiltered walk ran out of budget (its result is then
/// partial), true otherwise.
// Kept out of line: inlined into a caller with several walks (insertion
// planning) it compiled to about 2 % more instructions per walk than on its own.
template <class Admit>
__attribute__((noinline)) bool walkLayer(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, const int* eps,
               size_t epCount, int ef, int level, const Admit& admit) {
    assert(epCount >= 1 && ef >= 1);
    VisitMarks& marks = ctx.marks;
    marks.begin(static_cast<size_t>(g.size()));
    const size_t rowBytes = sc.rows().rowBytes();
    const double* const norms = sc.rows().norms;
    const int slots = g.capacity(level);
    // One step scores at most a list, or under a filter a list and every
    // list it widens to.
    const size_t stepWidth = Admit::kScoresAdmittedOnly ? filteredStepWidth(slots) : static_cast<size_t>(slots);
    const size_t width = std::max(stepWidth, epCount);
    if (ctx.batchIds.size() < width) ctx.batchIds.resize(width);
    if (ctx.batchScored.size() < width) ctx.batchScored.resize(width);
    int* ids = ctx.batchIds.data();
    ScoredEntry* scored = ctx.batchScored.data();
    const size_t cap = static_cast<size_t>(ef);

    std::vector<ScoredEntry>& cand = ctx.candidateHeap;  // min-heap by (lo, id): nearest unexpanded on top
    std::vector<ScoredEntry>& res = ctx.resultHeap;      // max-heap by (hi, id): farthest kept on top
    cand.clear();
    res.clear();
    // Keeps e, evicting the farthest kept entry (the larger id among equal
    // values) when that makes more than ef.
    const auto keep = [&](const ScoredEntry& e) {
        res.push_back(e);
        std::push_heap(res.begin(), res.end(), ByHiLess());
        if (res.size() > cap) {
            sc.settleMax(q, res);
            std::pop_heap(res.begin(), res.end(), ByHiLess());
            res.pop_back();
        }
    };
    // The entries, each once: a repeated id is scored and kept once.
    size_t fresh = 0;
    for (size_t j = 0; j < epCount; ++j) {
        if (marks.visit(eps[j])) ids[fresh++] = eps[j];
    }
    sc.score(q, ids, fresh, scored);
    size_t spent = fresh;
    for (size_t j = 0; j < fresh; ++j) {
        cand.push_back(scored[j]);
        std::push_heap(cand.begin(), cand.end(), ByLoGreater());
        if (admit(scored[j].id)) keep(scored[j]);
    }

    while (!cand.empty()) {
        sc.settleMin(q, cand);
        std::pop_heap(cand.begin(), cand.end(), ByLoGreater());
        ScoredEntry c = cand.back();
        cand.pop_back();
        // A walk that admits every node stops when c is strictly farther than
        // the farthest kept node (one exactly as far is still expanded). A
        // walk that refuses some keeps going until its list is full: the
        // nodes it passes through are not the ones it must return.
        if (Admit::kAdmitsAll || res.size() >= cap) {
            // The top's hi bounds every kept value, so c.lo above it settles the stop.
            if (c.lo > res.front().hi) break;
            sc.settleMax(q, res);
            ScoredEntry& far = res.front();
            // c itself being the farthest kept node is not farther than it
            // (the last expansion of most walks, and every step of a greedy
            // descent). Resolving the top keeps it on top: its exact value is
            // at least its lo, which lies above every other hi.
            if (c.id != far.id && sc.less(q, far, q, c)) break;
        }

        const int* list = g.list(c.id, level);
        if constexpr (Admit::kScoresAdmittedOnly) {
            if (!cand.empty()) prefetch(g.list(cand.front().id, level));
            fresh = filteredStep(g, level, list, marks, admit, sc.rows(), ctx.passed, ids);
            spent += fresh;
            if (spent > admit.budget) return false;
        } else {
            // Mark every new neighbour first, then score them in one batch. Marks
            // do not depend on scores, so this takes the same decisions as
            // scoring the slots one at a time.
            // The walk is bound by memory latency, not arithmetic: start the
            // load of the next candidate's list before it is needed. (The
            // visit marks, a bit a node, stay in cache.)
            if (!cand.empty()) prefetch(g.list(cand.front().id, 0));
            fresh = 0;
            for (int s = 0; s < slots; ++s) {
                const int n = list[s];
                if (n < 0) continue;  // empty slots are skipped wherever they stand
                if (!marks.visit(n)) continue;
                ids[fresh++] = n;
                prefetchRow(sc.rows().address(n), fresh <= 2 ? rowBytes : std::min<size_t>(rowBytes, 128));
                // The norm is the one load of a scored row outside the row.
                if (norms) prefetch(norms + n);
            }
        }
        if (fresh == 0) continue;
        sc.score(q, ids, fresh, scored);

        for (size_t j = 0; j < fresh; ++j) {
            ScoredEntry e = scored[j];
            if (res.size() >= cap) {
                // Into a full list only if strictly nearer than the farthest
                // kept node, whatever the ids. Refused for sure when e.lo
                // reaches the largest hi (the common case).
                if (e.lo >= res.front().hi) continue;
                sc.settleMax(q, res);
                if (!sc.less(q, e, q, res.front())) continue;
            }
            cand.push_back(e);
            std::push_heap(cand.begin(), cand.end(), ByLoGreater());
            if (admit(e.id)) keep(e);
        }
    }
    // The entries were kept unless evicted by nearer ones: never past ef, and
    // under AdmitAll never empty.
    assert(res.size() <= cap && (!Admit::kAdmitsAll || !res.empty()));
    (void)spent;
    return true;
}

}  // namespace lumetra::search
