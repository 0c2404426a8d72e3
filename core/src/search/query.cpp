// The query (search/query.h): descent, layer-0 walk and the exact answers.
#include "search/query.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "search/exact_scan.h"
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

// Sorts the walk's kept entries and orders equal values by caller id.
void sortKept(const Scoring& sc, const Probe& q, std::vector<ScoredEntry>& res, const IdMap& ids) {
    sc.sortExact(q, res);
    if (!ids.increasing()) orderTiesById(sc, q, res, ids);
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
    sortKept(sc, q, ctx.resultHeap, ids);
}

namespace {

// The first min(want, sorted.size()) entries of `sorted` (ascending in the
// exact order) as answers with exact raw values, padded to `want`.
size_t writeAnswers(const Scoring& sc, const Probe& q, std::vector<ScoredEntry>& sorted, size_t want,
                    const IdMap& idMap, double worst, int64_t* ids, double* distances) {
    const size_t found = std::min(want, sorted.size());
    // The order is settled; the answers' values may still be intervals.
    std::vector<ScoredEntry*>& answers = sc.scratch().settleList;
    answers.clear();
    for (size_t j = 0; j < found; ++j) answers.push_back(&sorted[j]);
    sc.resolveAll(q, answers.data(), found);
    for (size_t j = 0; j < found; ++j) {
        assert(sorted[j].lo == sorted[j].hi);
        ids[j] = idMap.idOf(sorted[j].id);
        distances[j] = sc.raw(sorted[j].lo);
    }
    for (size_t j = found; j < want; ++j) {
        ids[j] = -1;
        distances[j] = worst;
    }
    return found;
}

// Node n qualifies: a bit of a resolved filter.
struct InBits {
    const uint64_t* bits;
    bool operator()(int n) const { return IdMap::markedIn(bits, n); }
};

// Node n qualifies: its id is in the set (and, with removals, it is present).
template <bool kRemovals>
struct InSet {
    const uint64_t* removed;
    const int64_t* idOf;
    const IdSet* set;
    bool operator()(int n) const {
        if (kRemovals && IdMap::markedIn(removed, n)) return false;
        return set->contains(idOf[static_cast<size_t>(n)]);
    }
};

// The present nodes whose ids are in `set`, in id order (the set is sorted).
void presentNodes(const IdMap& ids, const IdSet& set, std::vector<int>& out) {
    const std::vector<int64_t>& sorted = set.sorted();
    out.resize(sorted.size());
    ids.findMany(sorted.data(), sorted.size(), out.data());
    out.erase(std::remove(out.begin(), out.end(), -1), out.end());
}

// The descent and a filtered walk of layer 0 from where it arrived and from
// the plan's seeds, so that a query whose neighbourhood the filter excludes
// starts inside the regions that qualify as well.
template <class Qualifies>
bool walkPlanned(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int ef,
                 const QueryPlan& plan, const Qualifies& qualifies, size_t budget) {
    std::vector<int>& eps = ctx.entries;
    eps.assign(1, descend(g, sc, ctx, q, 0));
    eps.insert(eps.end(), plan.seeds.begin(), plan.seeds.end());
    return walkLayer(g, sc, ctx, q, eps.data(), eps.size(), ef, 0, AdmitFiltered<Qualifies>{qualifies, budget});
}

// Seeds per walk: enough that a filter of a few dozen clusters has one in
// most of them, few enough to cost nothing next to the walk.
constexpr size_t kSeeds = 32;

// Up to kSeeds present nodes of ids spread evenly over the set's sorted ids.
void pickSeeds(const IdMap& ids, const IdSet& set, std::vector<int>& seeds) {
    seeds.clear();
    const std::vector<int64_t>& sorted = set.sorted();
    const size_t n = sorted.size();
    const size_t count = std::min(n, kSeeds);
    for (size_t j = 0; j < count; ++j) {
        const int node = ids.find(sorted[j * n / count]);
        if (node >= 0) seeds.push_back(node);
    }
}

}  // namespace

size_t answer(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
              const IdMap& idMap, double worst, int64_t* ids, double* distances) {
    walkQuery(g, sc, ctx, q, ef, idMap);
    return writeAnswers(sc, q, ctx.resultHeap, static_cast<size_t>(k), idMap, worst, ids, distances);
}

// Measured (benchmarks/filtered.py, bench_filtered): at ef 50 a walk and a
// scan cost the same near 11,000 to 12,600 qualifying vectors of 1M x 128
// and 4,200 to 5,500 of 300k x 384, but there a walk finds only 0.4 to 0.8
// of the true ten (a walk holds up once about a tenth of the index
// qualifies). The limit lies above the crossing, 2x at 128 dimensions and
// 3x to 5x at 384: answers up to it are exact, at two to five times a
// walk's cost at worst.
size_t scanLimit(int ef) {
    constexpr size_t kPerEf = 400;
    return kPerEf * static_cast<size_t>(ef);
}

// A batch's one filter is scanned in tiles of queries that share each pass
// over the rows, and an L2 scan drops most rows after one float dot product
// (simd/kernels.h, scanL2): per query that costs a fraction of a lone scan,
// while a walk costs the same alone or in a batch. Measured on batches of
// 300 queries on one thread at ef 50: scan and walk cost the same near
// 110,000 qualifying vectors of 400k x 128 and near 35,000 of 200k x 384
// (answers exact where the walk found 0.993 to 0.997 of them); the scan's
// cost grows with the dimension, the walk's more slowly.
size_t sharedScanLimit(int ef, size_t dim, DistanceType type) {
    if (type != DistanceType::L2 || dim == 0) return scanLimit(ef);
    constexpr size_t kPerEfAt128 = 2000;
    return std::max(scanLimit(ef), kPerEfAt128 * 128 / dim * static_cast<size_t>(ef));
}

void planQuery(const IdMap& ids, const IdSet* set, bool exact, int ef, const Batch* shared, QueryPlan& plan) {
    plan.set = set;
    plan.nodes.clear();
    plan.bits.clear();
    plan.seeds.clear();
    plan.scan = exact;
    if (!set) {
        plan.qualifying = ids.present();
        return;
    }
    plan.qualifying = set->size();
    if (exact || plan.qualifying <= scanLimit(ef)) {
        presentNodes(ids, *set, plan.nodes);
        plan.qualifying = plan.nodes.size();
        plan.scan = true;
        return;
    }
    pickSeeds(ids, *set, plan.seeds);
    if (!shared) return;
    std::vector<int>& nodes = plan.nodes;
    presentNodes(ids, *set, nodes);
    plan.qualifying = nodes.size();
    if (plan.qualifying <= sharedScanLimit(ef, shared->dim, shared->type)) {
        plan.scan = true;
        return;
    }
    plan.bits.assign((ids.nodes() + 63) / 64, 0);
    for (const int n : nodes) plan.bits[static_cast<size_t>(n) >> 6] |= uint64_t{1} << (static_cast<unsigned>(n) & 63);
    std::vector<int>().swap(nodes);
}

namespace {

// The scan of one tile under a plan: its set's present nodes (resolved by
// planQuery), or every present node.
void scanTile(const Scoring& sc, SearchContext& ctx, const Probe* queries, size_t count, size_t k,
              const IdMap& idMap, const QueryPlan& plan) {
    const size_t nodeCount = idMap.nodes();
    if (plan.set) {
        scanNearest(sc, ctx.scan, queries, count, k, plan.nodes.data(), plan.nodes.size(), nodeCount, AdmitAll(),
                    idMap);
    } else if (idMap.anyRemoved()) {
        scanNearest(sc, ctx.scan, queries, count, k, nullptr, 0, nodeCount, Present{idMap.removedData()}, idMap);
    } else {
        scanNearest(sc, ctx.scan, queries, count, k, nullptr, 0, nodeCount, AdmitAll(), idMap);
    }
}

}  // namespace

void scanAnswers(const Scoring& sc, SearchContext& ctx, const Probe* queries, size_t count, int k,
                 const IdMap& idMap, const QueryPlan& plan, double worst, int64_t* ids, double* distances,
                 size_t stride) {
    assert(plan.scan && count >= 1 && count <= kScanTile);
    const size_t want = static_cast<size_t>(k);
    const size_t keep = std::min(want, plan.qualifying);
    if (keep == 0) {
        // Nothing may be answered: every row is padding.
        for (size_t t = 0; t < count; ++t) {
            std::fill(ids + t * stride, ids + t * stride + want, int64_t{-1});
            std::fill(distances + t * stride, distances + t * stride + want, worst);
        }
        return;
    }
    scanTile(sc, ctx, queries, count, keep, idMap, plan);
    for (size_t t = 0; t < count; ++t)
        writeAnswers(sc, queries[t], ctx.scan.queries[t].kept, want, idMap, worst, ids + t * stride,
                     distances + t * stride);
}

size_t answerPlanned(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const Probe& q, int k, int ef,
                     const IdMap& idMap, const QueryPlan& plan, double worst, int64_t* ids, double* distances) {
    const size_t want = static_cast<size_t>(k);
    if (plan.scan) {
        scanAnswers(sc, ctx, &q, 1, k, idMap, plan, worst, ids, distances, want);
        return std::min(want, plan.qualifying);
    }
    // Neither a filter nor exact (a query of a batch without its own filter): the plain walk.
    if (!plan.set) return answer(g, sc, ctx, q, k, ef, idMap, worst, ids, distances);
    // Room for k answers whatever ef is: the walk is the only pass.
    const int breadth = static_cast<int>(std::max(static_cast<size_t>(ef), std::min(want, plan.qualifying)));
    // A walk that scores as many nodes as qualify costs more than scoring
    // just those: it gives up there and the scan answers.
    const size_t budget = plan.qualifying;
    bool walked;
    if (!plan.bits.empty()) walked = walkPlanned(g, sc, ctx, q, breadth, plan, InBits{plan.bits.data()}, budget);
    else if (idMap.anyRemoved())
        walked = walkPlanned(g, sc, ctx, q, breadth, plan, InSet<true>{idMap.removedData(), idMap.idData(), plan.set},
                             budget);
    else
        walked = walkPlanned(g, sc, ctx, q, breadth, plan, InSet<false>{nullptr, idMap.idData(), plan.set}, budget);
    std::vector<ScoredEntry>& res = ctx.resultHeap;
    if (!walked || (res.size() < want && res.size() < plan.qualifying)) {
        // Over budget, or stranded, or fewer qualify than the set holds:
        // count them, and scan them unless the walk already holds them all.
        std::vector<int>& nodes = ctx.scan.nodes;
        presentNodes(idMap, *plan.set, nodes);
        if (!walked || nodes.size() > res.size()) {
            const size_t keep = std::min(want, nodes.size());
            if (keep == 0) {
                res.clear();  // none qualifies: only padding
                return writeAnswers(sc, q, res, want, idMap, worst, ids, distances);
            }
            scanNearest(sc, ctx.scan, &q, 1, keep, nodes.data(), nodes.size(), idMap.nodes(), AdmitAll(), idMap);
            return writeAnswers(sc, q, ctx.scan.queries[0].kept, want, idMap, worst, ids, distances);
        }
    }
    sortKept(sc, q, res, idMap);
    return writeAnswers(sc, q, res, want, idMap, worst, ids, distances);
}

}  // namespace lumetra::search
