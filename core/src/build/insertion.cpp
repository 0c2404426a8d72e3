// Planning and committing one insertion under either rule (build/insertion.h).
#include "build/insertion.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "search/layer_walk.h"
#include "search/query.h"
#include "search/select.h"

namespace lumetra::build {

void planInsertion(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const InsertionRules& rules,
                   const Probe& v, int level, InsertionPlan& plan, const uint64_t* removed) {
    plan.level = level;
    plan.norm = v.norm;
    plan.chosen.clear();
    if (g.empty()) return;
    const int ep = search::descend(g, sc, ctx, v, level);
    const int top = std::min(level, g.maxLevel());
    plan.chosen.resize(static_cast<size_t>(top) + 1);
    // Choose the links of every layer first. The walks read only lists of
    // existing nodes on one layer each, so they see what they would see if
    // each layer were linked before the next one down is searched.
    // The free-slot rule starts every joined layer from the same entry: nodes
    // found on one layer do not become the start of the next. The repairing
    // rule starts each layer below the first from everything the layer above
    // kept, so a walk that has already found the neighbourhood does not have
    // to find it again through one node.
    const bool repair = rules.rule == InsertionRule::REPAIR;
    std::vector<int> entries;  // the layer above's results, for the repairing rule
    const int* eps = &ep;
    size_t epCount = 1;
    for (int lc = top; lc >= 0; --lc) {
        if (removed)
            search::walkLayer(g, sc, ctx, v, eps, epCount, rules.efConstruction, lc,
                              search::AdmitIf<search::Present>{search::Present{removed}});
        else
            search::walkLayer(g, sc, ctx, v, eps, epCount, rules.efConstruction, lc, search::AdmitAll());
        sc.sortExact(v, ctx.resultHeap);
        std::vector<int>& picked = plan.chosen[static_cast<size_t>(lc)];
        picked.reserve(static_cast<size_t>(g.capacity(lc)));
        search::selectDiverse(sc, v, ctx.resultHeap, g.capacity(lc), picked);
        // A layer that kept nothing (every node reached removed) leaves the
        // next one to start where this one did.
        if (repair && lc > 0 && !ctx.resultHeap.empty()) {
            entries.clear();
            for (const ScoredEntry& e : ctx.resultHeap) entries.push_back(e.id);
            eps = entries.data();
            epCount = entries.size();
        }
    }
}

void reserveCommit(SearchContext& ctx, const LinkGraph& g, InsertionRule rule, size_t widenDim) {
    if (rule != InsertionRule::REPAIR) return;
    // A re-selection ranks a full list plus the new node: maxM0 + 1 ids at most.
    const size_t n = static_cast<size_t>(g.maxM0()) + 1;
    ctx.sorted.reserve(n);
    ctx.scorer.reserve(n, widenDim);
    if (ctx.listCandidates.size() < n) ctx.listCandidates.resize(n);
    ctx.kept.reserve(n);
}

namespace {

// Most leading entries a list's `selected` count records; a shorter count
// than the true one is still true (any leading part of such entries is).
constexpr size_t kMostSelected = UINT8_MAX;

// Repairing rule, full list of node n on `level`: re-selects it with the
// heuristic over its links plus node id, ranked from n, and writes the kept
// ids from the first slot on, -1 behind them; returns how many it kept.
// The first `settled` links are a selection's choice from n (linkBack).
// Allocates nothing.
size_t repairList(LinkGraph& g, const Scoring& sc, SearchContext& ctx, int n, int level, int id, size_t settled) {
    const int cap = g.capacity(level);
    const size_t count = static_cast<size_t>(cap) + 1;
    // Everything below stays within the room reserveCommit made, so a commit
    // that repairs lists still cannot allocate or throw.
    assert(ctx.sorted.capacity() >= count && ctx.scorer.hasRoomFor(count, sc.rows().widens() ? sc.rows().dim : 0) && ctx.listCandidates.size() >= count &&
           ctx.kept.capacity() >= static_cast<size_t>(cap));
    assert(settled <= static_cast<size_t>(cap));
    int* list = g.list(n, level);
    std::copy(list, list + cap, ctx.listCandidates.begin());
    ctx.listCandidates[static_cast<size_t>(cap)] = id;
    // Scored from the neighbour: it is the query of its own list's selection.
    const Probe from = sc.stored(n, ProbeSlot::kOwner);
    search::scoreSorted(sc, from, ctx.listCandidates.data(), count, ctx.sorted);
    // The candidates are in ctx.sorted now: listCandidates is free scratch.
    if (settled == 0) search::selectDiverse(sc, from, ctx.sorted, cap, ctx.kept);
    else search::selectDiverseSettled(sc, from, ctx.sorted, cap, list, settled, ctx.listCandidates.data(), ctx.kept);
    std::copy(ctx.kept.begin(), ctx.kept.end(), list);
    std::fill(list + ctx.kept.size(), list + cap, -1);
    return ctx.kept.size();
}

}  // namespace

int appendNode(LinkGraph& g, VectorStore& store, const float* v, size_t length, const InsertionPlan& plan) {
    assert(store.dimension() == length);
    (void)length;
    store.append(Probe{v, plan.norm});
    const int id = g.append(plan.level);
    for (size_t lc = 0; lc < plan.chosen.size(); ++lc)
        std::copy(plan.chosen[lc].begin(), plan.chosen[lc].end(), g.list(id, static_cast<int>(lc)));
    return id;
}

void linkBack(LinkGraph& g, const Scoring& sc, SearchContext& ctx, InsertionRule rule, int n, int level, int id,
              uint8_t* selected) {
    const int cap = g.capacity(level);
    int* list = g.list(n, level);
    // A back-link goes into the first free slot, behind the selected ones.
    // The free-slot rule leaves a full list as it is; the repairing rule
    // re-selects it with the new node among the candidates, against the list
    // as it stands now (the earlier back-links' repairs included).
    int* freeSlot = std::find_if(list, list + cap, [](int s) { return s < 0; });
    if (freeSlot != list + cap) {
        assert(!selected || static_cast<size_t>(freeSlot - list) >= *selected);
        *freeSlot = id;
        return;
    }
    if (rule != InsertionRule::REPAIR) return;
    const size_t kept = repairList(g, sc, ctx, n, level, id, selected ? *selected : 0);
    if (selected) *selected = static_cast<uint8_t>(std::min(kept, kMostSelected));
}

uint8_t selectedOf(InsertionRule rule, const InsertionPlan& plan) {
    if (rule != InsertionRule::REPAIR || plan.chosen.empty()) return 0;
    // Planning chose the list with the heuristic from the row's probe, whose
    // values and norm are the ones the store keeps (VectorStore::incoming),
    // so it is a selection's choice from the stored node as well.
    return static_cast<uint8_t>(std::min(plan.chosen[0].size(), kMostSelected));
}

void commitInsertion(LinkGraph& g, VectorStore& store, const CertifiedScorer& scorer, SearchContext& ctx,
                     InsertionRule rule, const float* v, size_t length, const InsertionPlan& plan) {
    const int id = appendNode(g, store, v, length, plan);
    const Scoring sc(scorer, store.view(), ctx.scorer);
    for (int lc = static_cast<int>(plan.chosen.size()) - 1; lc >= 0; --lc)
        for (const int n : plan.chosen[static_cast<size_t>(lc)]) linkBack(g, sc, ctx, rule, n, lc, id);
    g.raiseEntry(id);
}

}  // namespace lumetra::build
