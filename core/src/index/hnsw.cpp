// The index facade: construction and its checks, the argument checks of every
// entry, the floating-point guard, and the calls of the programming interface
// that delegate to search/ and build/.
#include "lumetra/hnsw.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "lumetra/messages.h"
#include "simd/convert.h"
#include "search/exact_scan.h"
#include "search/layer_walk.h"
#include "search/query.h"
#include "search/select.h"
#include "simd/fpenv.h"
#include "simd/prefetch.h"
#include "util/finite.h"
#include "util/worker_pool.h"

namespace lumetra {
namespace {

// Ids of the first min(maxCount, size) entries of an ascending list.
std::vector<int> firstIds(const std::vector<ScoredEntry>& sorted, int maxCount) {
    const size_t count = std::min(static_cast<size_t>(std::max(maxCount, 0)), sorted.size());
    std::vector<int> out;
    out.reserve(count);
    for (size_t j = 0; j < count; ++j) out.push_back(sorted[j].id);
    return out;
}

}  // namespace

HnswCPU::HnswCPU(int M_, int efConstruction_, unsigned seed, DistanceType distanceType_, bool forceScalar_,
                 InsertionRule insertion_, Storage storage_)
    : efConstruction(efConstruction_),
      insertion(insertion_),
      scorer(distanceType_, forceScalar_),
      levels(M_, seed),
      graph(M_),
      store(scorer.keepsNorms(), storage_) {
    if (M_ < 1) throw std::invalid_argument(msg::kMPositive);
    if (M_ > INT_MAX / 2) throw std::invalid_argument(msg::kMTooLarge);
    if (efConstruction_ < 1) throw std::invalid_argument(msg::kEfConstructionPositive);
    if (insertion_ != InsertionRule::FREE_SLOT && insertion_ != InsertionRule::REPAIR)
        throw std::invalid_argument(msg::kInsertionRule);
    if (!validStorage(static_cast<int32_t>(storage_))) throw std::invalid_argument(msg::kStorage);
}

void HnswCPU::validateEmbedding(const float* embedding, size_t length) const {
    if (length == 0) throw std::invalid_argument(msg::kEmbeddingEmpty);
    const size_t dim = store.dimension();
    if (dim != 0 && length != dim) throw std::invalid_argument(msg::kEmbeddingDimension);
    if (!allFinite(embedding, length)) throw std::invalid_argument(msg::kEmbeddingFinite);
    if (!convert::fitsStorage(store.storage(), embedding, length)) throw std::invalid_argument(msg::kEmbeddingRange);
}

void HnswCPU::reset() {
    checkWritable();
    graph.clear();
    store.clear();
    ids.clear();
    contexts.clearMarks();
    setDimension(0);
}

void HnswCPU::dropIfAllRemoved() {
    if (graph.empty() || ids.present() != 0) return;
    const size_t dim = store.dimension();
    graph.clear();
    store.clear();
    store.setDimension(dim);
    ids.clearNodes();
    contexts.clearMarks();
}

void HnswCPU::checkIdList(const int64_t* idList, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (idList[i] < 0) throw std::invalid_argument(msg::kIdRange);
    if (count > 1) {
        std::vector<int64_t> sorted(idList, idList + count);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw std::invalid_argument(msg::kIdRepeated);
    }
}

void HnswCPU::checkPresentIds(const int64_t* idList, size_t count) const {
    checkIdList(idList, count);
    for (size_t i = 0; i < count; ++i)
        if (!ids.contains(idList[i])) throw UnknownId(idList[i]);
}

void HnswCPU::remove(const int64_t* idList, size_t count) {
    checkWritable();
    checkPresentIds(idList, count);
    // The table the removals need, built now if node i still has id i: a
    // bad_alloc here changes nothing, and nothing below allocates.
    if (count != 0) ids.reserveRemovals();
    for (size_t i = 0; i < count; ++i) ids.remove(ids.find(idList[i]));
}

void HnswCPU::get(const int64_t* idList, size_t count, float* out) const {
    std::vector<int> nodes(count);
    const size_t missing = ids.findMany(idList, count, nodes.data());
    if (missing != count) throw UnknownId(idList[missing]);
    const size_t dim = store.dimension();
    // Rows are read in random order: the first lines of the row kAhead on
    // are fetched ahead (the hardware follows on within a long row).
    constexpr size_t kAhead = 8;
    const StoreView rows = store.view();
    const size_t ahead = std::min<size_t>(rows.rowBytes(), 512);
    for (size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) prefetchRow(rows.address(nodes[i + kAhead]), ahead);
        store.read(nodes[i], out + i * dim);
    }
}

void HnswCPU::presentIds(int64_t* out) const {
    const size_t n = ids.nodes();
    for (size_t i = 0; i < n; ++i)
        if (!ids.removed(static_cast<int>(i))) *out++ = ids.idOf(static_cast<int>(i));
}

void HnswCPU::setDimension(size_t dim) {
    store.setDimension(dim);
    scorer.setDimension(dim);
}

size_t HnswCPU::memoryBytes() const {
    return sizeof(*this) + graph.memoryBytes() + store.memoryBytes() + ids.memoryBytes() + contexts.memoryBytes();
}

void HnswCPU::checkSearchArguments(int k, int efSearch) {
    if (k < 1) throw std::invalid_argument(msg::kKPositive);
    if (efSearch < 1) throw std::invalid_argument(msg::kEfSearchPositive);
}

void HnswCPU::checkQuery(const float* query, size_t length) const {
    if (length != store.dimension()) throw std::invalid_argument(msg::kQueryDimension);
    if (!allFinite(query, length)) throw std::invalid_argument(msg::kQueryFinite);
}

std::vector<int> HnswCPU::searchLayer(SearchContext& ctx, const float* query, int ep, int ef, int level) const {
    const FloatEnvGuard fpenv;
    const Scoring sc = scoring(ctx);
    const Probe q = store.probe(query, store.dimension());
    search::walkLayer(graph, sc, ctx, q, &ep, 1, ef, level, search::AdmitAll());
    std::vector<ScoredEntry>& res = ctx.resultHeap;
    std::vector<int> out;
    out.reserve(res.size());
    while (!res.empty()) {
        sc.settleMax(q, res);
        std::pop_heap(res.begin(), res.end(), ByHiLess());
        out.push_back(res.back().id);
        res.pop_back();
    }
    return out;
}

std::vector<int> HnswCPU::searchLayer(const float* query, int ep, int ef, int level) {
    const ContextPool::Lease ctx = contexts.acquire();
    return searchLayer(*ctx, query, ep, ef, level);
}

std::vector<int> HnswCPU::selectNeighbors(SearchContext& ctx, const float* query,
                                          const std::vector<int>& candidates, int maxCount) const {
    const FloatEnvGuard fpenv;
    if (candidates.empty()) return {};
    search::scoreSorted(scoring(ctx), store.probe(query, store.dimension()), candidates.data(), candidates.size(),
                        ctx.sorted);
    return firstIds(ctx.sorted, maxCount);
}

std::vector<int> HnswCPU::selectNeighbors(const float* query, const std::vector<int>& candidates, int maxCount) {
    const ContextPool::Lease ctx = contexts.acquire();
    return selectNeighbors(*ctx, query, candidates, maxCount);
}

std::vector<int> HnswCPU::selectNeighborsWithHeuristic(SearchContext& ctx, const float* query,
                                                       const std::vector<int>& candidates, int maxCount) const {
    const FloatEnvGuard fpenv;
    std::vector<int> out;
    out.reserve(static_cast<size_t>(std::max(maxCount, 0)));
    if (candidates.empty()) return out;
    const Scoring sc = scoring(ctx);
    const Probe q = store.probe(query, store.dimension());
    search::scoreSorted(sc, q, candidates.data(), candidates.size(), ctx.sorted);
    search::selectDiverse(sc, q, ctx.sorted, maxCount, out);
    return out;
}

std::vector<int> HnswCPU::selectNeighborsWithHeuristic(const float* query, const std::vector<int>& candidates,
                                                       int maxCount, int /*level*/) {
    const ContextPool::Lease ctx = contexts.acquire();
    return selectNeighborsWithHeuristic(*ctx, query, candidates, maxCount);
}

std::vector<int64_t> HnswCPU::searchIds(const std::vector<float>& query, int k, int efSearch,
                                        const SearchOptions& options) {
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (graph.empty()) return {};
    checkQuery(query.data(), query.size());
    const ContextPool::Lease ctx = contexts.acquire();
    if (options.filter || options.exact) {
        std::vector<Neighbor> found = search(*ctx, query.data(), query.size(), k, efSearch, options);
        std::vector<int64_t> out(found.size());
        for (size_t j = 0; j < found.size(); ++j) out[j] = found[j].id;
        return out;
    }
    search::walkQuery(graph, scoring(*ctx), *ctx, store.probe(query.data(), query.size()), efSearch, ids);
    const std::vector<int> nodes = firstIds(ctx->resultHeap, k);
    std::vector<int64_t> out(nodes.size());
    for (size_t j = 0; j < nodes.size(); ++j) out[j] = ids.idOf(nodes[j]);
    return out;
}

std::vector<int> HnswCPU::search(const std::vector<float>& query, int k, int efSearch) {
    const std::vector<int64_t> found = searchIds(query, k, efSearch);
    // Cutting a wide id to int would answer another vector's id.
    for (const int64_t id : found)
        if (id > INT_MAX) throw std::overflow_error(msg::kIdBeyondInt);
    return std::vector<int>(found.begin(), found.end());
}

std::vector<HnswCPU::Neighbor> HnswCPU::search(SearchContext& ctx, const float* query, size_t length, int k,
                                               int efSearch, const SearchOptions& options) const {
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (graph.empty()) return {};
    checkQuery(query, length);
    // No more answers than stored vectors, however large k is.
    const size_t want = std::min(static_cast<size_t>(k), ids.present());
    if (want == 0) return {};
    std::vector<int64_t> found(want);
    std::vector<double> distances(want);
    const Probe q = store.probe(query, length);
    size_t count;
    if (options.filter || options.exact) {
        search::QueryPlan plan;
        search::planQuery(ids, options.filter, options.exact, efSearch, nullptr, plan);
        count = search::answerPlanned(graph, scoring(ctx), ctx, q, static_cast<int>(want), efSearch, ids, plan,
                                      worstDistance(), found.data(), distances.data());
    } else {
        count = search::answer(graph, scoring(ctx), ctx, q, static_cast<int>(want), efSearch, ids, worstDistance(),
                               found.data(), distances.data());
    }
    std::vector<Neighbor> out(count);
    for (size_t j = 0; j < count; ++j) out[j] = Neighbor{found[j], distances[j]};
    return out;
}

void HnswCPU::searchBatch(const float* queries, size_t count, size_t dim, int k, int efSearch, int numThreads,
                          int64_t* ids, double* distances, const StopCheck& stopRequested,
                          const SearchOptions& options, const IdSet* const* perQuery) const {
    const QueryReader read = [queries, dim](size_t row, float* out) {
        std::memcpy(out, queries + row * dim, dim * sizeof(float));
    };
    searchBatch(read, count, dim, k, efSearch, numThreads, ids, distances, stopRequested, options, perQuery);
}

void HnswCPU::searchBatch(const QueryReader& read, size_t count, size_t dim, int k, int efSearch, int numThreads,
                          int64_t* ids, double* distances, const StopCheck& stopRequested,
                          const SearchOptions& options, const IdSet* const* perQuery) const {
    // The calling thread computes too when no stop check is given (the pool
    // makes it worker 0); every other worker holds its own guard.
    const FloatEnvGuard fpenv;
    checkSearchArguments(k, efSearch);
    if (numThreads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
    // An empty index has nothing to find and its outputs no columns,
    // whatever the queries hold.
    if (graph.empty() || count == 0) return;
    // Every row is checked before the first search, so a refused batch
    // leaves nothing half done. Rows are checked as read into one row of
    // scratch: the batch is never copied whole.
    if (dim != store.dimension()) throw std::invalid_argument(msg::kQueryDimension);
    {
        std::vector<float> row(dim);
        for (size_t i = 0; i < count; ++i) {
            read(i, row.data());
            if (!allFinite(row.data(), dim)) throw std::invalid_argument(msg::kQueryFinite);
        }
    }
    const size_t width = batchWidth(k);
    if (width == 0) return;
    const StoreView rows = store.view();
    const double worst = worstDistance();
    const IdMap& idMap = this->ids;
    const bool planned = options.filter || options.exact || perQuery;
    // One plan for the whole batch unless every query has its own filter.
    search::QueryPlan shared;
    const search::Batch batch{dim, scorer.type()};
    if (planned && !perQuery)
        search::planQuery(idMap, options.filter, options.exact, efSearch, count > 1 ? &batch : nullptr, shared);
    // A scan shared by the batch runs in tiles that share a pass over the
    // rows, as many tiles as threads when there are few queries.
    const bool tiled = planned && !perQuery && shared.scan;
    const size_t maxThreads = parallel::usableThreads(numThreads, count);
    const size_t tile = tiled ? std::clamp<size_t>((count + maxThreads - 1) / maxThreads, 1, search::kScanTile) : 1;
    const size_t tasks = (count + tile - 1) / tile;
    const size_t threads = parallel::usableThreads(numThreads, tasks);
    // One leased context, one tile of query rows (and, for per-query
    // filters, one plan) per worker (the pool numbers them 0..threads-1).
    std::vector<ContextPool::Lease> leased;
    leased.reserve(threads);
    for (size_t w = 0; w < threads; ++w) leased.push_back(contexts.acquire());
    std::vector<std::vector<float>> scratch(threads, std::vector<float>(tile * dim));
    std::vector<search::QueryPlan> own(perQuery ? threads : 0);
    const int want = static_cast<int>(width);
    // The rows of task `first..last` copied into the worker's scratch and
    // checked again: a writer outside the call may have changed them since
    // the check above, and a non-finite query must never be searched.
    const auto copyRows = [&](size_t worker, size_t first, size_t last) {
        float* out = scratch[worker].data();
        for (size_t i = first; i < last; ++i) {
            float* row = out + (i - first) * dim;
            read(i, row);
            if (!allFinite(row, dim)) throw std::invalid_argument(msg::kQueryFinite);
        }
        return out;
    };
    // Each query writes only its own output row and its worker's context and
    // scratch, so the answers are the same whichever worker takes which query.
    parallel::forEach(
        tasks, threads,
        [&](size_t worker, size_t task) {
            assert(worker < leased.size() && task < tasks);
            SearchContext& ctx = *leased[worker];
            const Scoring sc(scorer, rows, ctx.scorer);
            if (tiled) {
                const size_t first = task * tile, last = std::min(count, first + tile);
                const float* copied = copyRows(worker, first, last);
                Probe probes[search::kScanTile];
                for (size_t i = first; i < last; ++i) probes[i - first] = store.probe(copied + (i - first) * dim, dim);
                search::scanAnswers(sc, ctx, probes, last - first, want, idMap, shared, worst,
                                    ids + first * width, distances + first * width, width);
                return;
            }
            const size_t i = task;
            const Probe q = store.probe(copyRows(worker, i, i + 1), dim);
            if (!planned) {
                search::answer(graph, sc, ctx, q, want, efSearch, idMap, worst, ids + i * width, distances + i * width);
                return;
            }
            const search::QueryPlan* plan = &shared;
            if (perQuery) {
                search::planQuery(idMap, perQuery[i], options.exact, efSearch, nullptr, own[worker]);
                plan = &own[worker];
            }
            search::answerPlanned(graph, sc, ctx, q, want, efSearch, idMap, *plan, worst, ids + i * width,
                                  distances + i * width);
        },
        stopRequested);
}

std::string HnswCPU::checkInvariants() const {
    const size_t n = static_cast<size_t>(graph.size());
    const SearchContext& ctx = contexts.next();
    std::ostringstream err;
    if (!store.consistent(n)) err << "the store's rows or norms do not match the " << n << " nodes";
    else if (ctx.marks.size() > n) err << "visit marks cover more nodes than the graph holds";
    else if (n == 0 && store.dimension() != 0) err << "empty index with state left";
    else if (ids.nodes() != n) err << "the id map holds " << ids.nodes() << " nodes, expected " << n;
    if (!err.str().empty()) return err.str();
    const std::string idFault = ids.checkInvariants();
    if (!idFault.empty()) return idFault;
    return graph.checkInvariants();
}

}  // namespace lumetra
