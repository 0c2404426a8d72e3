#include "lumetra/hnsw.h"
#include "lumetra/messages.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <limits>
#include <stdexcept>

#include "simd/fpenv.h"
#include "util/parallel.h"
#include "simd/prefetch.h"

namespace lumetra {
namespace {

// Ids are 32-bit and size() is an int, so at most INT_MAX nodes can be held.
constexpr size_t kMaxNodes = static_cast<size_t>(INT_MAX);

// Grows capacity geometrically before anything is appended, so that an
// insertion either fails here (bad_alloc, nothing changed) or cannot fail later.
template <class T>
void growCapacity(std::vector<T>& v, size_t needed) {
    if (needed <= v.capacity()) return;
    const size_t doubled = v.capacity() > v.max_size() / 2 ? v.max_size() : v.capacity() * 2;
    v.reserve(std::max(needed, doubled));
}

bool allFinite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Ids of the first min(maxCount, size) entries of an ascending list.
template <class S>
std::vector<int> firstIds(const std::vector<S>& sorted, int maxCount) {
    const size_t count = std::min(static_cast<size_t>(std::max(maxCount, 0)), sorted.size());
    std::vector<int> out;
    out.reserve(count);
    for (size_t j = 0; j < count; ++j) out.push_back(sorted[j].id);
    return out;
}

// 1 / ln(M), the level formula's multiplier, computed in the IEEE default
// mode: under another rounding mode it could be an ulp off and move a level.
double levelMultiplier(int M) {
    const FloatEnvGuard fpenv;
    return M > 0 ? 1.0 / std::log(static_cast<double>(M)) : 0.0;
}

}  // namespace

HnswCPU::HnswCPU(int M_, int efConstruction_, unsigned seed, DistanceType distanceType_,
                 bool forceScalar_, InsertionRule insertion_)
    : M(M_),
      maxM0(M_ > 0 && M_ <= INT_MAX / 2 ? 2 * M_ : 0),
      efConstruction(efConstruction_),
      levelMult(levelMultiplier(M_)),
      entryPoint(-1),
      maxLevel(0),
      rng(seed),
      scorer(distanceType_, forceScalar_),
      dimension(0),
      insertion(insertion_) {
    if (M_ < 1) throw std::invalid_argument(msg::kMPositive);
    if (M_ > INT_MAX / 2) throw std::invalid_argument(msg::kMTooLarge);
    if (efConstruction_ < 1) throw std::invalid_argument(msg::kEfConstructionPositive);
    if (insertion_ != InsertionRule::FREE_SLOT && insertion_ != InsertionRule::REPAIR)
        throw std::invalid_argument(msg::kInsertionRule);
}

int HnswCPU::drawLevel(std::mt19937& gen) const {
    const FloatEnvGuard fpenv;
    // One generator output mapped to u in [0, 1) exactly as
    // std::uniform_real_distribution<float>(0, 1) does in libstdc++: round the
    // 32-bit word to float, scale by 2^-32, and clamp the words that round up
    // to 2^32 to the largest float below 1. Spelled out so the graph does not
    // depend on which standard library the module was built with.
    const uint32_t w = static_cast<uint32_t>(gen());
    float u = static_cast<float>(w) * 0x1p-32f;
    if (u >= 1.0f) u = 0x1.fffffep-1f;
    // With M = 1 the multiplier 1/ln(1) is infinite: a single-layer graph.
    if (M == 1) return 0;
    return static_cast<int>(-std::log(1.0 - static_cast<double>(u)) * levelMult);
}

void HnswCPU::validateEmbedding(const float* embedding, size_t length) const {
    if (length == 0) throw std::invalid_argument(msg::kEmbeddingEmpty);
    if (dimension != 0 && length != dimension)
        throw std::invalid_argument(msg::kEmbeddingDimension);
    if (!allFinite(embedding, length)) throw std::invalid_argument(msg::kEmbeddingFinite);
}

void HnswCPU::reset() {
    nodes.clear();
    links.clear();
    data.clear();
    ownContext.clearMarks();
    setDimension(0);
    entryPoint = -1;
    maxLevel = 0;
    norms.clear();
}

void HnswCPU::setDimension(size_t dim) {
    dimension = dim;
    scorer.setDimension(dim);
}

size_t HnswCPU::memoryBytes() const {
    return sizeof(*this) + nodes.capacity() * sizeof(NodeInfo) + links.capacity() * sizeof(int) +
           data.capacity() * sizeof(float) + norms.capacity() * sizeof(double) +
           ownContext.memoryBytes() + repairContext.memoryBytes() - 2 * sizeof(SearchContext) +
           (repairCandidates.capacity() + repairKept.capacity()) * sizeof(int);
}

size_t SearchContext::memoryBytes() const {
    return sizeof(*this) + visited.capacity() * sizeof(unsigned) +
           (candidateHeap.capacity() + resultHeap.capacity() + batchScored.capacity() + sorted.capacity()) *
               sizeof(ScoredEntry) +
           batchIds.capacity() * sizeof(int) + scorer.heapBytes();
}

// Every decision below is the one the exact values take: it is read off the
// intervals when they settle it, and otherwise the entries involved are
// resolved first. The heaps are keyed by interval ends (candidates by lo,
// kept ones by hi), and settleMin/settleMax make sure the entry taken off a
// top is the exact order's one, so the walk visits, admits and evicts exactly
// what it would with exact values throughout.
void HnswCPU::searchLayerEntries(SearchContext& ctx, const float* query, double queryNorm,
                                 const int* eps, size_t epCount, int ef, int level) const {
    assert(epCount >= 1 && ef >= 1);
    std::vector<unsigned>& visited = ctx.visited;
    if (visited.size() < nodes.size()) visited.resize(nodes.size(), 0u);
    if (++ctx.tag == 0) {
        // The epoch wrapped: old marks could now collide with new tags.
        std::fill(visited.begin(), visited.end(), 0u);
        ctx.tag = 1;
    }
    const unsigned tag = ctx.tag;
    const size_t rowBytes = dimension * sizeof(float);
    const int slots = getNeighborCount(level);
    const size_t width = std::max(static_cast<size_t>(slots), epCount);
    if (ctx.batchIds.size() < width) ctx.batchIds.resize(width);
    if (ctx.batchScored.size() < width) ctx.batchScored.resize(width);
    int* ids = ctx.batchIds.data();
    Scored* scored = ctx.batchScored.data();
    ScorerScratch& sc = ctx.scorer;
    const RowView view = rows();

    std::vector<Scored>& cand = ctx.candidateHeap;  // min-heap by (lo, id): nearest unexpanded on top
    std::vector<Scored>& res = ctx.resultHeap;      // max-heap by (hi, id): farthest kept on top
    cand.clear();
    res.clear();
    // The entries, each once: a repeated id is scored and kept once.
    size_t fresh = 0;
    for (size_t j = 0; j < epCount; ++j) {
        unsigned& mark = visited[static_cast<size_t>(eps[j])];
        if (mark == tag) continue;
        mark = tag;
        ids[fresh++] = eps[j];
    }
    scorer.score(sc, view, query, queryNorm, ids, fresh, scored);
    for (size_t j = 0; j < fresh; ++j) {
        cand.push_back(scored[j]);
        std::push_heap(cand.begin(), cand.end(), ByLoGreater());
        res.push_back(scored[j]);
        std::push_heap(res.begin(), res.end(), ByHiLess());
        if (static_cast<int>(res.size()) > ef) {
            scorer.settleMax(sc, view, query, res);
            std::pop_heap(res.begin(), res.end(), ByHiLess());
            res.pop_back();
        }
    }

    while (!cand.empty()) {
        scorer.settleMin(sc, view, query, cand);
        std::pop_heap(cand.begin(), cand.end(), ByLoGreater());
        Scored c = cand.back();
        cand.pop_back();
        // Stop when c is strictly farther than the farthest kept node (a
        // candidate exactly as far is still expanded). The top's hi bounds
        // every kept value, so c.lo above it settles the stop.
        if (c.lo > res.front().hi) break;
        scorer.settleMax(sc, view, query, res);
        Scored& far = res.front();
        // c itself being the farthest kept node is not farther than it (the
        // last expansion of most walks, and every step of a greedy descent).
        // Resolving the top keeps it on top: its exact value is at least its
        // lo, which lies above every other hi.
        if (c.id != far.id && scorer.exactLess(sc, view, query, far, query, c)) break;

        // Mark every new neighbour first, then score them in one batch. Marks
        // do not depend on scores, so this takes the same decisions as scoring
        // the slots one at a time.
        const int* list = getNeighborPtr(c.id, level);
        // The walk is bound by memory latency, not arithmetic: start the loads
        // of the next candidate's list and of this list's visit marks before
        // they are needed.
        if (!cand.empty()) prefetch(links.data() + nodes[static_cast<size_t>(cand.front().id)].linkOffset);
        for (int s = 0; s < slots; ++s)
            if (list[s] >= 0) prefetch(&visited[static_cast<size_t>(list[s])]);
        fresh = 0;
        for (int s = 0; s < slots; ++s) {
            const int n = list[s];
            if (n < 0) continue;  // empty slots are skipped wherever they stand
            unsigned& mark = visited[static_cast<size_t>(n)];
            if (mark == tag) continue;
            mark = tag;
            ids[fresh++] = n;
            prefetchRow(vector(n), fresh <= 2 ? rowBytes : std::min<size_t>(rowBytes, 128));
        }
        if (fresh == 0) continue;
        scorer.score(sc, view, query, queryNorm, ids, fresh, scored);

        for (size_t j = 0; j < fresh; ++j) {
            Scored e = scored[j];
            if (static_cast<int>(res.size()) >= ef) {
                // Admit into a full heap only if strictly nearer than the
                // farthest kept node, whatever the ids. Refused for sure when
                // e.lo reaches the largest hi (the common case).
                if (e.lo >= res.front().hi) continue;
                scorer.settleMax(sc, view, query, res);
                if (!scorer.exactLess(sc, view, query, e, query, res.front())) continue;
            }
            cand.push_back(e);
            std::push_heap(cand.begin(), cand.end(), ByLoGreater());
            res.push_back(e);
            std::push_heap(res.begin(), res.end(), ByHiLess());
            if (static_cast<int>(res.size()) > ef) {
                // Evict the farthest (the larger id among equal values).
                scorer.settleMax(sc, view, query, res);
                std::pop_heap(res.begin(), res.end(), ByHiLess());
                res.pop_back();
            }
        }
    }
    // The entries were kept unless evicted by nearer ones: never empty, never past ef.
    assert(!res.empty() && res.size() <= static_cast<size_t>(ef));
}

std::vector<int> HnswCPU::searchLayer(const float* query, int ep, int ef, int level) {
    const FloatEnvGuard fpenv;
    SearchContext& ctx = ownContext;
    searchLayerEntries(ctx, query, scorer.normOf(query, dimension), &ep, 1, ef, level);
    std::vector<Scored>& res = ctx.resultHeap;
    std::vector<int> out;
    out.reserve(res.size());
    while (!res.empty()) {
        scorer.settleMax(ctx.scorer, rows(), query, res);
        std::pop_heap(res.begin(), res.end(), ByHiLess());
        out.push_back(res.back().id);
        res.pop_back();
    }
    return out;
}

void HnswCPU::scoreSorted(SearchContext& ctx, const float* query, const std::vector<int>& candidates) const {
    std::vector<Scored>& scored = ctx.sorted;
    scored.resize(candidates.size());
    const RowView view = rows();
    scorer.score(ctx.scorer, view, query, scorer.normOf(query, dimension), candidates.data(), candidates.size(),
                 scored.data());
    scorer.sortExact(ctx.scorer, view, query, scored);
}

std::vector<int> HnswCPU::selectNeighbors(const float* query, const std::vector<int>& candidates,
                                          int maxCount) {
    const FloatEnvGuard fpenv;
    if (candidates.empty()) return {};
    scoreSorted(ownContext, query, candidates);
    return firstIds(ownContext.sorted, maxCount);
}

std::vector<int> HnswCPU::selectNeighborsWithHeuristic(const float* query,
                                                       const std::vector<int>& candidates,
                                                       int maxCount, int /*level*/) {
    const FloatEnvGuard fpenv;
    std::vector<int> out;
    out.reserve(static_cast<size_t>(std::max(maxCount, 0)));
    if (candidates.empty()) return out;
    scoreSorted(ownContext, query, candidates);
    heuristicFromSorted(ownContext, query, ownContext.sorted, maxCount, out);
    return out;
}

void HnswCPU::heuristicFromSorted(SearchContext& ctx, const float* query, const std::vector<Scored>& sorted,
                                  int maxCount, std::vector<int>& out) const {
    out.clear();
    if (sorted.empty()) return;
    out.push_back(sorted[0].id);
    // Kept neighbours are scored against a candidate two at a time (the
    // float pass's pair): the first kept ones are the likeliest to drop it,
    // and most dropped candidates go on the first or second, so wider batches
    // would mostly score pairs the early exit never needed.
    constexpr size_t kChunk = 2;
    Scored pair[kChunk];
    ScorerScratch& sc = ctx.scorer;
    const RowView view = rows();
    for (size_t i = 1; i < sorted.size() && static_cast<int>(out.size()) < maxCount; ++i) {
        Scored c = sorted[i];
        const float* cv = vector(c.id);
        const double cn = scorer.keepsNorms() ? norms[static_cast<size_t>(c.id)] : 0.0;
        bool keep = true;
        for (size_t start = 0; keep && start < out.size(); start += kChunk) {
            const size_t m = std::min(kChunk, out.size() - start);
            scorer.score(sc, view, cv, cn, out.data() + start, m, pair);
            // Drop c when a kept neighbour is strictly nearer to it than the
            // query is (p against c, c against the query); an equal value
            // does not drop it.
            for (size_t j = 0; keep && j < m; ++j) keep = !scorer.exactLess(sc, view, cv, pair[j], query, c);
        }
        if (keep) out.push_back(c.id);
    }
}

void HnswCPU::planInsertion(SearchContext& ctx, const float* v, size_t length, int level,
                            InsertionPlan& plan) const {
    plan.level = level;
    // The first vector of an index fixes the dimension only at its commit.
    plan.norm = scorer.normOf(v, length);
    plan.chosen.clear();
    if (entryPoint < 0) return;
    int ep = entryPoint;
    for (int lc = maxLevel; lc > level; --lc) {
        searchLayerEntries(ctx, v, plan.norm, &ep, 1, 1, lc);
        ep = ctx.resultHeap.front().id;
    }
    const int top = std::min(level, maxLevel);
    plan.chosen.resize(static_cast<size_t>(top) + 1);
    // Choose the links of every layer first. The searches read only lists of
    // existing nodes on one layer each, so they see what they would see if
    // each layer were linked before the next one down is searched.
    // The free-slot rule starts every joined layer from the same entry: nodes
    // found on one layer do not become the start of the next. The repairing
    // rule starts each layer below the first from everything the layer above
    // kept, so a walk that has already found the neighbourhood does not have
    // to find it again through one node.
    const bool repair = insertion == InsertionRule::REPAIR;
    std::vector<int> entries;  // the layer above's results, for the repairing rule
    const int* eps = &ep;
    size_t epCount = 1;
    for (int lc = top; lc >= 0; --lc) {
        searchLayerEntries(ctx, v, plan.norm, eps, epCount, efConstruction, lc);
        scorer.sortExact(ctx.scorer, rows(), v, ctx.resultHeap);
        std::vector<int>& picked = plan.chosen[static_cast<size_t>(lc)];
        picked.reserve(static_cast<size_t>(getNeighborCount(lc)));
        heuristicFromSorted(ctx, v, ctx.resultHeap, getNeighborCount(lc), picked);
        if (repair && lc > 0) {
            entries.clear();
            for (const Scored& e : ctx.resultHeap) entries.push_back(e.id);
            eps = entries.data();
            epCount = entries.size();
        }
    }
}

void HnswCPU::reserveRepairScratch() {
    // A re-selection ranks a full list plus the new node: maxM0 + 1 ids at most.
    const size_t n = static_cast<size_t>(maxM0) + 1;
    SearchContext& ctx = repairContext;
    ctx.sorted.reserve(n);
    ctx.scorer.reserve(n);
    if (repairCandidates.size() < n) repairCandidates.resize(n);
    repairKept.reserve(n);
}

void HnswCPU::repairList(int n, int level, int id) {
    const int cap = getNeighborCount(level);
    const size_t count = static_cast<size_t>(cap) + 1;
    SearchContext& ctx = repairContext;
    // Everything below stays within the room reserveRepairScratch made, so a
    // commit that repairs lists still cannot allocate or throw.
    assert(ctx.sorted.capacity() >= count && ctx.scorer.hasRoomFor(count) &&
           repairCandidates.size() >= count && repairKept.capacity() >= static_cast<size_t>(cap));
    int* list = getNeighborPtr(n, level);
    std::copy(list, list + cap, repairCandidates.begin());
    repairCandidates[static_cast<size_t>(cap)] = id;
    // Scored from the neighbour: it is the query of its own list's selection.
    const float* nv = vector(n);
    const RowView view = rows();
    ctx.sorted.resize(count);
    scorer.score(ctx.scorer, view, nv, scorer.keepsNorms() ? norms[static_cast<size_t>(n)] : 0.0,
                 repairCandidates.data(), count, ctx.sorted.data());
    scorer.sortExact(ctx.scorer, view, nv, ctx.sorted);
    heuristicFromSorted(ctx, nv, ctx.sorted, cap, repairKept);
    std::copy(repairKept.begin(), repairKept.end(), list);
    std::fill(list + repairKept.size(), list + cap, -1);
}

void HnswCPU::reserveRows(size_t rows, size_t length, const int* levels) {
    size_t slots = 0;
    for (size_t j = 0; j < rows; ++j) slots += static_cast<size_t>(maxM0) + static_cast<size_t>(levels[j]) * M;
    if (scorer.keepsNorms()) growCapacity(norms, norms.size() + rows);
    if (insertion == InsertionRule::REPAIR) reserveRepairScratch();
    growCapacity(data, data.size() + rows * length);
    growCapacity(links, links.size() + slots);
    growCapacity(nodes, nodes.size() + rows);
}

void HnswCPU::commitInsertion(const float* v, size_t length, const InsertionPlan& plan) {
    const int level = plan.level;
    const size_t block = static_cast<size_t>(maxM0) + static_cast<size_t>(level) * M;
    assert(nodes.size() < nodes.capacity() && links.size() + block <= links.capacity());
    const int id = static_cast<int>(nodes.size());
    // The first vector fixes the dimension; it is never scored before that.
    if (dimension == 0) setDimension(length);
    data.insert(data.end(), v, v + length);
    if (scorer.keepsNorms()) norms.push_back(plan.norm);
    const int64_t offset = static_cast<int64_t>(links.size());
    links.resize(links.size() + block, -1);
    nodes.push_back(NodeInfo{level, offset});

    if (entryPoint < 0) {
        entryPoint = id;
        maxLevel = level;
        return;
    }
    for (int lc = static_cast<int>(plan.chosen.size()) - 1; lc >= 0; --lc) {
        const std::vector<int>& picked = plan.chosen[static_cast<size_t>(lc)];
        const int cap = getNeighborCount(lc);
        std::copy(picked.begin(), picked.end(), getNeighborPtr(id, lc));
        // A back-link goes into the first free slot. The free-slot rule leaves
        // a full list as it is; the repairing rule re-selects it with the new
        // node among the candidates (against the list as it stands now, so a
        // batch committed in id order sees the earlier commits' repairs).
        for (const int n : picked) {
            int* list = getNeighborPtr(n, lc);
            int* freeSlot = std::find_if(list, list + cap, [](int s) { return s < 0; });
            if (freeSlot != list + cap) *freeSlot = id;
            else if (insertion == InsertionRule::REPAIR) repairList(n, lc, id);
        }
    }
    // Only a strictly higher level takes over the entry point.
    if (level > maxLevel) {
        entryPoint = id;
        maxLevel = level;
    }
}

void HnswCPU::addVector(const float* v, size_t length) {
    validateEmbedding(v, length);
    if (nodes.size() >= kMaxNodes) throw std::invalid_argument(msg::kIndexFull);

    // Level from a copy of the generator, committed only once the node is in:
    // a failed insertion leaves the level sequence where it was.
    std::mt19937 gen = rng;
    const int level = drawLevel(gen);

    // Everything that can run out of memory happens before the first write.
    reserveRows(1, length, &level);
    InsertionPlan plan;
    planInsertion(ownContext, v, length, level, plan);

    // Commit. Capacity is in place, so nothing below allocates or throws.
    rng = gen;
    commitInsertion(v, length, plan);
}

void HnswCPU::add(const std::vector<float>& embedding) {
    const FloatEnvGuard fpenv;
    addVector(embedding.data(), embedding.size());
}

void HnswCPU::reserveFor(size_t rows, size_t dim) {
    if (rows != 0 && dim > data.max_size() / rows)
        throw std::length_error("cannot create std::vector larger than max_size()");
    data.reserve(rows * dim);
    nodes.reserve(rows);
    // Expected slots: maxM0 on layer 0 plus M per upper layer, where a node
    // reaches layer l with probability M^-l: M/(M-1) upper slots on average.
    // Reserving up front keeps the store from overshooting by a doubling.
    const double upper = M > 1 ? static_cast<double>(M) / (M - 1) : 0.0;
    const double slots = static_cast<double>(rows) * (maxM0 + upper * 1.1) + M;
    if (slots < static_cast<double>(links.max_size())) links.reserve(static_cast<size_t>(slots));
}

template <class RowAt>
void HnswCPU::bulkBuild(size_t count, RowAt row, const StopCheck& stopRequested) {
    reset();
    if (count == 0) return;
    const size_t dim = row(0).second;
    if (dim == 0) throw std::invalid_argument(msg::kEmbeddingDimensionPositive);
    reserveFor(count, dim);
    // Fixed before the first add, so row 0 is checked against its own length.
    setDimension(dim);
    const size_t interval = stopCheckInterval(dim);
    try {
        for (size_t i = 0; i < count; ++i) {
            // Between two rows the graph is complete, so stopping here keeps
            // exactly what a build of rows 0..i-1 would have made.
            if (stopRequested && i % interval == 0 && stopRequested()) throw BuildStopped();
            const std::pair<const float*, size_t> r = row(i);
            addVector(r.first, r.second);
        }
    } catch (...) {
        // A refused first row leaves the index empty, and an empty index has
        // no fixed dimension.
        if (nodes.empty()) setDimension(0);
        throw;
    }
}

void HnswCPU::createFromArray(const float* rows, size_t count, size_t dim,
                              const StopCheck& stopRequested) {
    const FloatEnvGuard fpenv;
    bulkBuild(
        count, [&](size_t i) { return std::make_pair(rows + i * dim, dim); }, stopRequested);
}

void HnswCPU::validateBatch(const float* rows, size_t count, size_t dim, int numThreads,
                            bool replacing) const {
    if (numThreads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
    if (count == 0) return;
    if (dim == 0) throw std::invalid_argument(msg::kEmbeddingDimensionPositive);
    if (!replacing && dimension != 0 && dim != dimension)
        throw std::invalid_argument(msg::kEmbeddingDimension);
    if (count > kMaxNodes - (replacing ? 0 : nodes.size())) throw std::invalid_argument(msg::kIndexFull);
    if (!allFinite(rows, count * dim)) throw std::invalid_argument(msg::kEmbeddingFinite);
}

void HnswCPU::insertBatches(const float* rows, size_t count, size_t dim, size_t threads,
                            const StopCheck& stopRequested, const BatchSchedule& schedule) {
    using Clock = std::chrono::steady_clock;
    // forEach asks the stop check only while a batch takes longer than its
    // polling period, so short batches are covered by a check between
    // batches, made at most this often: the check may need the interpreter
    // lock, which costs up to a thread switch to get.
    constexpr auto kPollGap = std::chrono::milliseconds(20);
    const FloatEnvGuard fpenv;
    // One context per worker, kept across batches so the visit marks and the
    // scratch are allocated once; a plan per row of the largest batch.
    // No more workers than rows in the largest batch, nor than four per
    // usable core: more only queue behind each other.
    std::vector<SearchContext> contexts(std::min(
        {threads, 4 * parallel::availableThreads(), count, schedule.rowsAt(nodes.size() + count)}));
    std::vector<InsertionPlan> plans;
    std::vector<int> levels;
    Clock::time_point lastPoll = Clock::now();
    bool polled = false;
    for (size_t done = 0; done < count;) {
        if (stopRequested && (!polled || Clock::now() - lastPoll >= kPollGap)) {
            // Between two batches the graph is complete: stopping here keeps
            // exactly the batched build of the rows so far.
            polled = true;
            lastPoll = Clock::now();
            if (stopRequested()) throw BuildStopped();
        }
        const size_t batch = std::min(count - done, schedule.rowsAt(nodes.size()));
        const float* first = rows + done * dim;
        // Levels in id order from a copy of the generator, kept only once the
        // batch is in: a dropped batch leaves the level sequence where it was.
        std::mt19937 gen = rng;
        levels.resize(batch);
        for (int& level : levels) level = drawLevel(gen);
        // Everything that can fail (memory, a stop) happens before the first write.
        reserveRows(batch, dim, levels.data());
        if (plans.size() < batch) plans.resize(batch);
        // Plans only read the index, and each writes its own slot and its
        // worker's context, so they do not depend on which worker ran them.
        if (contexts.size() == 1) {
            // One thread: the calling one, polling between plans, so that it
            // keeps its caches instead of handing each batch to a new thread.
            for (size_t i = 0; i < batch; ++i) {
                if (stopRequested && Clock::now() - lastPoll >= kPollGap) {
                    lastPoll = Clock::now();
                    if (stopRequested()) throw BuildStopped();
                }
                planInsertion(contexts[0], first + i * dim, dim, levels[i], plans[i]);
            }
        } else {
            parallel::forEach(
                batch, contexts.size(),
                [&](size_t worker, size_t i) {
                    planInsertion(contexts[worker], first + i * dim, dim, levels[i], plans[i]);
                },
                stopRequested);
        }
        // Rows of one batch were planned without each other; linking them in
        // id order applies the back-link and entry-point rules of add.
        for (size_t i = 0; i < batch; ++i) commitInsertion(first + i * dim, dim, plans[i]);
        rng = gen;
        done += batch;
    }
}

void HnswCPU::addBatch(const float* rows, size_t count, size_t dim, int numThreads,
                       const StopCheck& stopRequested, const BatchSchedule& schedule) {
    validateBatch(rows, count, dim, numThreads, false);
    if (count == 0) return;
    if (nodes.empty()) setDimension(dim);
    try {
        insertBatches(rows, count, dim, parallel::resolveThreads(numThreads), stopRequested, schedule);
    } catch (...) {
        // An index that kept no row has no fixed dimension.
        if (nodes.empty()) setDimension(0);
        throw;
    }
}

void HnswCPU::createBatch(const float* rows, size_t count, size_t dim, int numThreads,
                          const StopCheck& stopRequested, const BatchSchedule& schedule) {
    validateBatch(rows, count, dim, numThreads, true);
    reset();
    if (count == 0) return;
    try {
        reserveFor(count, dim);
        setDimension(dim);
        insertBatches(rows, count, dim, parallel::resolveThreads(numThreads), stopRequested, schedule);
    } catch (...) {
        if (nodes.empty()) setDimension(0);
        throw;
    }
}

void HnswCPU::create(const std::vector<std::vector<float>>& embeddings) {
    const FloatEnvGuard fpenv;
    bulkBuild(
        embeddings.size(),
        [&](size_t i) { return std::make_pair(embeddings[i].data(), embeddings[i].size()); },
        StopCheck());
}

void HnswCPU::checkSearchArguments(int k, int efSearch) {
    if (k < 1) throw std::invalid_argument(msg::kKPositive);
    if (efSearch < 1) throw std::invalid_argument(msg::kEfSearchPositive);
}

void HnswCPU::checkQuery(const float* query, size_t length) const {
    if (length != dimension) throw std::invalid_argument(msg::kQueryDimension);
    if (!allFinite(query, length)) throw std::invalid_argument(msg::kQueryFinite);
}

void HnswCPU::walk(SearchContext& ctx, const float* q, int efSearch) const {
    assert(!nodes.empty() && efSearch >= 1);
    const double qNorm = scorer.normOf(q, dimension);
    int ep = entryPoint;
    for (int lc = maxLevel; lc >= 1; --lc) {
        searchLayerEntries(ctx, q, qNorm, &ep, 1, 1, lc);
        ep = ctx.resultHeap.front().id;
    }
    searchLayerEntries(ctx, q, qNorm, &ep, 1, efSearch, 0);
    // The kept entries carry the intervals (or exact values) a fresh scoring
    // would give (the arithmetic is deterministic), so ranking them directly
    // is the same as selecting the k nearest of the layer-0 candidates.
    scorer.sortExact(ctx.scorer, rows(), q, ctx.resultHeap);
}

size_t HnswCPU::answer(SearchContext& ctx, const float* q, int k, int efSearch, int64_t* ids,
                       double* distances) const {
    const size_t want = static_cast<size_t>(k);
    size_t found = 0;
    if (!nodes.empty()) {
        walk(ctx, q, efSearch);
        std::vector<Scored>& res = ctx.resultHeap;
        found = std::min(want, res.size());
        // The order is settled; the answers' values may still be intervals.
        std::vector<Scored*>& answers = ctx.scorer.settleList;
        answers.clear();
        for (size_t j = 0; j < found; ++j) answers.push_back(&res[j]);
        scorer.resolveAll(ctx.scorer, rows(), q, answers.data(), found);
        for (size_t j = 0; j < found; ++j) {
            assert(res[j].lo == res[j].hi);
            ids[j] = res[j].id;
            distances[j] = scorer.raw(res[j].lo);
        }
    }
    const double worst = worstDistance();
    for (size_t j = found; j < want; ++j) {
        ids[j] = -1;
        distances[j] = worst;
    }
    return found;
}

std::vector<int> HnswCPU::search(const std::vector<float>& query, int k, int efSearch) {
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (nodes.empty()) return {};
    checkQuery(query.data(), query.size());
    walk(ownContext, query.data(), efSearch);
    return firstIds(ownContext.resultHeap, k);
}

std::vector<HnswCPU::Neighbor> HnswCPU::search(SearchContext& ctx, const float* query, size_t length,
                                               int k, int efSearch) const {
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (nodes.empty()) return {};
    checkQuery(query, length);
    // No more answers than stored vectors, however large k is.
    const size_t want = std::min(static_cast<size_t>(k), nodes.size());
    std::vector<int64_t> ids(want);
    std::vector<double> distances(want);
    const size_t found = answer(ctx, query, static_cast<int>(want), efSearch, ids.data(), distances.data());
    std::vector<Neighbor> out(found);
    for (size_t j = 0; j < found; ++j) out[j] = Neighbor{static_cast<int>(ids[j]), distances[j]};
    return out;
}

void HnswCPU::searchBatch(const float* queries, size_t count, size_t dim, int k, int efSearch,
                          int numThreads, int64_t* ids, double* distances,
                          const StopCheck& stopRequested) const {
    // The calling thread computes too when no stop check is given (forEach
    // makes it worker 0); every other worker holds its own guard.
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (numThreads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
    const size_t width = static_cast<size_t>(k);
    if (nodes.empty()) {
        // Nothing to find: every row is padding, whatever the queries hold.
        std::fill(ids, ids + count * width, int64_t{-1});
        std::fill(distances, distances + count * width, worstDistance());
        return;
    }
    if (count == 0) return;
    // Every row is checked before the first search, so a refused batch
    // leaves nothing half done.
    for (size_t i = 0; i < count; ++i) checkQuery(queries + i * dim, dim);
    // More threads than cores only queue behind each other; far more would
    // only cost a thread and a context each, so the count is capped.
    const size_t cap = 4 * parallel::availableThreads();
    const size_t threads = std::min({parallel::resolveThreads(numThreads), count, cap});
    // forEach numbers its workers 0..threads-1, one context each.
    std::vector<SearchContext> contexts(threads);
    // Each query writes only its own output row and its worker's context, so
    // the answers are the same whichever worker takes which query.
    parallel::forEach(
        count, threads,
        [&](size_t worker, size_t i) {
            assert(worker < contexts.size() && i < count);
            answer(contexts[worker], queries + i * dim, k, efSearch, ids + i * width, distances + i * width);
        },
        stopRequested);
}

std::string HnswCPU::checkInvariants() const {
    std::ostringstream err;
    const size_t n = nodes.size();
    if (data.size() != n * dimension) err << "data holds " << data.size() << " floats, expected " << n * dimension;
    else if (ownContext.visitTag() == 0) err << "visitTag is 0";
    else if (ownContext.visitMarks().size() > n) err << "visited longer than node count";
    else if (norms.size() != (scorer.keepsNorms() ? n : 0)) err << "norms holds " << norms.size() << " entries for " << n << " nodes";
    else if ((entryPoint == -1) != (n == 0)) err << "entryPoint " << entryPoint << " with " << n << " nodes";
    else if (n == 0 && (maxLevel != 0 || dimension != 0 || !links.empty())) err << "empty index with state left";
    if (!err.str().empty()) return err.str();

    int top = -1;
    int firstTop = -1;
    int64_t expectedOffset = 0;
    for (size_t i = 0; i < n; ++i) {
        const NodeInfo& info = nodes[i];
        if (info.level < 0) return "node " + std::to_string(i) + " has a negative level";
        if (info.linkOffset != expectedOffset) return "node " + std::to_string(i) + " block is not contiguous";
        expectedOffset += maxM0 + static_cast<int64_t>(info.level) * M;
        if (info.level > top) {
            top = info.level;
            firstTop = static_cast<int>(i);
        }
    }
    if (static_cast<int64_t>(links.size()) != expectedOffset) return "link store size does not match the blocks";
    if (n > 0 && (maxLevel != top || entryPoint != firstTop))
        return "entry point is not the earliest node of the top level";

    for (size_t i = 0; i < n; ++i) {
        const int id = static_cast<int>(i);
        for (int lc = 0; lc <= nodes[i].level; ++lc) {
            const int* list = getNeighborPtr(id, lc);
            const int cap = getNeighborCount(lc);
            bool seenEmpty = false;
            for (int s = 0; s < cap; ++s) {
                const int v = list[s];
                const auto where = [&] {
                    return "node " + std::to_string(i) + " layer " + std::to_string(lc) + " slot " +
                           std::to_string(s);
                };
                if (v < 0) {
                    if (v != -1) return where() + " holds " + std::to_string(v);
                    seenEmpty = true;
                    continue;
                }
                if (seenEmpty) return where() + ": used slot after an empty one";
                if (static_cast<size_t>(v) >= n) return where() + " names a missing node";
                if (v == id) return where() + ": node lists itself";
                if (nodes[static_cast<size_t>(v)].level < lc) return where() + " names a node without that layer";
                if (std::find(list, list + s, v) != list + s) return where() + ": duplicate link";
            }
        }
    }
    return {};
}

}  // namespace lumetra
