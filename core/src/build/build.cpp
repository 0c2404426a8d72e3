// The index's building entry points: add, create (row by row) and the
// batched insertion. Each checks everything that can be refused, makes room
// for what it will append, plans and then commits (build/insertion.h), so a
// refused row, a stop or bad_alloc leaves a graph that a build of the kept
// rows alone would have made.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "build/batch_links.h"
#include "build/insertion.h"
#include "build/stop_poller.h"
#include "lumetra/hnsw.h"
#include "lumetra/messages.h"
#include "simd/convert.h"
#include "simd/fpenv.h"
#include "util/finite.h"
#include "util/worker_pool.h"

namespace lumetra {
namespace {

// Ids are 32-bit and size() is an int, so at most INT_MAX nodes can be held.
constexpr size_t kMaxNodes = static_cast<size_t>(INT_MAX);

// Runs body; when it throws, calls rollback first. Every build that fixes the
// dimension before its first row goes through this: an index that kept no
// row has no fixed dimension, whatever stopped the build.
template <class Body, class Rollback>
void unwindingWith(Rollback rollback, Body body) {
    try {
        body();
    } catch (...) {
        rollback();
        throw;
    }
}

}  // namespace

void HnswCPU::forgetDimensionIfEmpty() {
    if (graph.empty()) setDimension(0);
}

size_t HnswCPU::widenDim(size_t length) const { return store.storage() == Storage::FLOAT32 ? 0 : length; }

void HnswCPU::reserveRows(SearchContext& ctx, size_t rows, size_t length, const int* rowLevels) {
    build::reserveCommit(ctx, graph, insertion, widenDim(length));
    store.growFor(rows, length);
    graph.growFor(rows, rowLevels);
    ids.reserve(rows);
}

void HnswCPU::reserveRows(SearchContext& ctx, size_t rows, size_t length, const int* rowLevels,
                          const int64_t* rowIds) {
    build::reserveCommit(ctx, graph, insertion, widenDim(length));
    store.growFor(rows, length);
    graph.growFor(rows, rowLevels);
    ids.reserveFor(rowIds, rows);
}

void HnswCPU::addVector(SearchContext& ctx, const float* v, size_t length, const int64_t* id) {
    validateEmbedding(v, length);
    if (static_cast<size_t>(graph.size()) >= kMaxNodes) throw std::invalid_argument(msg::kIndexFull);
    // The callers drop an all-removed graph before they lease ctx.
    assert(graph.empty() || ids.present() != 0);

    // Level from a copy of the generator, committed only once the node is in:
    // a failed insertion leaves the level sequence where it was.
    std::mt19937 gen = levels.rng;
    const int level = levels.draw(gen);

    // Everything that can run out of memory happens before the first write.
    reserveRows(ctx, 1, length, &level, id);
    build::InsertionPlan plan;
    ctx.incoming.resize(widenDim(length));
    build::planInsertion(graph, scoring(ctx), ctx, {insertion, efConstruction},
                         store.incoming(v, length, ctx.incoming.data()), level, plan,
                         ids.anyRemoved() ? ids.removedData() : nullptr);

    // Commit. Capacity is in place, so nothing below allocates or throws.
    // The first vector fixes the dimension; it is never scored before that.
    if (store.dimension() == 0) setDimension(length);
    levels.rng = gen;
    build::commitInsertion(graph, store, scorer, ctx, insertion, v, length, plan);
    ids.append(id ? *id : ids.nextDefault());
    ids.advanceDefault(1);
}

void HnswCPU::add(const std::vector<float>& embedding) { addWithId(embedding.data(), embedding.size(), nullptr); }

void HnswCPU::addWithId(const float* embedding, size_t length, const int64_t* id) {
    checkWritable();
    const FloatEnvGuard fpenv;
    // The row's own checks come first, as for add without an id.
    validateEmbedding(embedding, length);
    checkNewIds(id, 1, false);
    // Before the context is leased: dropping the nodes clears the marks of
    // the idle contexts only, and a leased one would keep marks for nodes
    // that are gone.
    dropIfAllRemoved();
    const ContextPool::Lease ctx = contexts.acquire();
    addVector(*ctx, embedding, length, id);
}

void HnswCPU::checkNewIds(const int64_t* rowIds, size_t count, bool replacing) const {
    if (!rowIds) {
        // Default ids cannot repeat, but an explicit id may hold one.
        if (!replacing)
            for (size_t i = 0; i < count; ++i)
                if (ids.contains(ids.nextDefault() + static_cast<int64_t>(i))) throw std::invalid_argument(msg::kIdTaken);
        return;
    }
    checkIdList(rowIds, count);
    if (!replacing)
        for (size_t i = 0; i < count; ++i)
            if (ids.contains(rowIds[i])) throw std::invalid_argument(msg::kIdTaken);
}

template <class RowAt>
void HnswCPU::bulkBuild(size_t count, RowAt row, const StopCheck& stopRequested, const int64_t* rowIds) {
    checkNewIds(rowIds, count, true);
    reset();
    if (count == 0) return;
    const size_t dim = row(0).second;
    if (dim == 0) throw std::invalid_argument(msg::kEmbeddingDimensionPositive);
    store.reserveExact(count, dim);
    graph.reserveFor(count);
    ids.reserveFor(rowIds, count);
    // Fixed before the first add, so row 0 is checked against its own length.
    setDimension(dim);
    const size_t interval = stopCheckInterval(dim);
    const ContextPool::Lease ctx = contexts.acquire();
    unwindingWith([&] { forgetDimensionIfEmpty(); }, [&] {
        for (size_t i = 0; i < count; ++i) {
            // Between two rows the graph is complete, so stopping here keeps
            // exactly what a build of rows 0..i-1 would have made.
            if (stopRequested && i % interval == 0 && stopRequested()) throw BuildStopped();
            const std::pair<const float*, size_t> r = row(i);
            addVector(*ctx, r.first, r.second, rowIds ? rowIds + i : nullptr);
        }
    });
}

void HnswCPU::createFromArray(const float* rows, size_t count, size_t dim, const StopCheck& stopRequested,
                              const int64_t* rowIds) {
    checkWritable();
    const FloatEnvGuard fpenv;
    bulkBuild(
        count, [&](size_t i) { return std::make_pair(rows + i * dim, dim); }, stopRequested, rowIds);
}

void HnswCPU::create(const std::vector<std::vector<float>>& embeddings) {
    checkWritable();
    const FloatEnvGuard fpenv;
    bulkBuild(
        embeddings.size(),
        [&](size_t i) { return std::make_pair(embeddings[i].data(), embeddings[i].size()); }, StopCheck(), nullptr);
}

void HnswCPU::validateBatch(const float* rows, size_t count, size_t dim, int numThreads, bool replacing) const {
    if (numThreads < 0) throw std::invalid_argument(msg::kNumThreadsNegative);
    if (count == 0) return;
    if (dim == 0) throw std::invalid_argument(msg::kEmbeddingDimensionPositive);
    if (!replacing && store.dimension() != 0 && dim != store.dimension())
        throw std::invalid_argument(msg::kEmbeddingDimension);
    if (count > kMaxNodes - (replacing ? 0 : static_cast<size_t>(graph.size())))
        throw std::invalid_argument(msg::kIndexFull);
    if (!allFinite(rows, count * dim)) throw std::invalid_argument(msg::kEmbeddingFinite);
    if (!convert::fitsStorage(store.storage(), rows, count * dim)) throw std::invalid_argument(msg::kEmbeddingRange);
}

void HnswCPU::insertBatches(const float* rows, size_t count, size_t dim, size_t threads,
                            const StopCheck& stopRequested, const BatchSchedule& schedule, const int64_t* rowIds,
                            bool advancesDefault) {
    const FloatEnvGuard fpenv;
    dropIfAllRemoved();
    // The id map's room for the whole call at once: its arrays then hold
    // exactly the rows a large call adds, and its table is sized once.
    ids.reserveFor(rowIds, count);
    // One context per worker, kept across batches so the visit marks and the
    // scratch are allocated once; a plan per row of the largest batch. No
    // more workers than rows in the largest batch (nor than the pool's cap
    // per usable core): more only queue behind each other.
    const size_t workers =
        parallel::usableThreads(threads, std::min(count, schedule.rowsAt(static_cast<size_t>(graph.size()) + count)));
    std::vector<ContextPool::Lease> leased;
    leased.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        leased.push_back(contexts.acquire());
        leased.back()->incoming.resize(widenDim(dim));
    }
    std::vector<build::InsertionPlan> plans;
    std::vector<int> rowLevels;
    build::BatchLinks links;
    // Under the repairing rule, per node: the leading layer-0 links known to
    // be a selection's choice from it (build::linkBack), for the nodes this
    // call adds; 0 (nothing known) for the ones before it.
    const bool repair = insertion == InsertionRule::REPAIR;
    std::vector<uint8_t> selected;
    if (repair) selected.reserve(static_cast<size_t>(graph.size()) + count);
    const build::InsertionRules rules{insertion, efConstruction};
    build::StopPoller poller(stopRequested);
    for (size_t done = 0; done < count;) {
        // Between two batches the graph is complete: stopping here keeps
        // exactly the batched build of the rows so far.
        poller.poll();
        const size_t batch = std::min(count - done, schedule.rowsAt(static_cast<size_t>(graph.size())));
        const float* first = rows + done * dim;
        // Levels in id order from a copy of the generator, kept only once the
        // batch is in: a dropped batch leaves the level sequence where it was.
        std::mt19937 gen = levels.rng;
        rowLevels.resize(batch);
        for (int& level : rowLevels) level = levels.draw(gen);
        // Everything that can fail (memory, a stop) happens before the first write.
        reserveRows(*leased[0], batch, dim, rowLevels.data(), rowIds ? rowIds + done : nullptr);
        if (plans.size() < batch) plans.resize(batch);
        const StoreView view = store.view();
        // Read after the map's room is made: growing it may move the marks.
        const uint64_t* removed = ids.anyRemoved() ? ids.removedData() : nullptr;
        const auto plan = [&](size_t worker, size_t i) {
            SearchContext& ctx = *leased[worker];
            const float* v = first + i * dim;
            build::planInsertion(graph, Scoring(scorer, view, ctx.scorer), ctx, rules,
                                 store.incoming(v, dim, ctx.incoming.data()), rowLevels[i], plans[i], removed);
        };
        // Plans only read the index, and each writes its own slot and its
        // worker's context, so they do not depend on which worker ran them.
        if (workers == 1) {
            // One thread: the calling one, polling between plans, so that it
            // keeps its caches instead of handing each batch to another thread.
            for (size_t i = 0; i < batch; ++i) {
                poller.poll();
                plan(0, i);
            }
        } else {
            parallel::forEach(batch, workers, plan, stopRequested);
        }

        // The commit's room, before its first write: the back-links grouped
        // by the list they go into, every worker's re-selection scratch, the
        // pool's threads and the linking job itself.
        const int firstId = graph.size();
        links.group(plans, batch, firstId, static_cast<size_t>(firstId));
        for (ContextPool::Lease& ctx : leased) build::reserveCommit(*ctx, graph, insertion, widenDim(dim));
        // A few chunks per worker, claimed as they come: groups differ in
        // cost (a re-selection against a free slot).
        const size_t chunks = std::min(links.groups(), workers * 8);
        const size_t linkers = std::min(workers, chunks);
        parallel::prepareWorkers(linkers);
        if (repair) selected.resize(static_cast<size_t>(firstId) + batch, 0);  // within the reserved room
        uint8_t* const selectedLinks = repair ? selected.data() : nullptr;
        const std::function<void(size_t, size_t)> link = [&, selectedLinks](size_t worker, size_t chunk) {
            SearchContext& ctx = *leased[worker];
            const Scoring sc(scorer, store.view(), ctx.scorer);
            for (size_t g = links.chunkStart(chunk, chunks), end = links.chunkStart(chunk + 1, chunks); g < end; ++g) {
                const int n = links.target(g);
                for (const build::BatchLinks::Link* l = links.begin(g); l != links.end(g); ++l)
                    build::linkBack(graph, sc, ctx, insertion, n, l->level, l->from,
                                    l->level == 0 && selectedLinks ? selectedLinks + n : nullptr);
            }
        };

        // Commit: nothing below allocates or throws, and nothing stops it
        // (the linking job has no stop check), so the batch goes in whole.
        // The rows and their own lists first, in id order.
        for (size_t i = 0; i < batch; ++i) {
            const int id = build::appendNode(graph, store, first + i * dim, dim, plans[i]);
            if (repair) selected[static_cast<size_t>(id)] = build::selectedOf(insertion, plans[i]);
        }
        // The back-links, one group per list's node, groups side by side:
        // each group applies the back-links into its node's lists in id
        // order, which is what linking the rows one by one in id order does
        // to them (build/batch_links.h).
        if (linkers <= 1) {
            for (size_t c = 0; c < chunks; ++c) link(0, c);
        } else {
            parallel::forEach(chunks, linkers, link);
        }
        // The entry point and the ids in id order: only a strictly higher
        // level takes the entry, as when each row is linked on its own.
        for (size_t i = 0; i < batch; ++i) {
            graph.raiseEntry(firstId + static_cast<int>(i));
            ids.append(rowIds ? rowIds[done + i] : ids.nextDefault());
            if (advancesDefault) ids.advanceDefault(1);
        }
        levels.rng = gen;
        done += batch;
    }
}

void HnswCPU::addBatch(const float* rows, size_t count, size_t dim, int numThreads, const StopCheck& stopRequested,
                       const BatchSchedule& schedule, const int64_t* rowIds) {
    checkWritable();
    validateBatch(rows, count, dim, numThreads, false);
    checkNewIds(rowIds, count, false);
    if (count == 0) return;
    if (graph.empty()) setDimension(dim);
    unwindingWith([&] { forgetDimensionIfEmpty(); }, [&] {
        insertBatches(rows, count, dim, parallel::resolveThreads(numThreads), stopRequested, schedule, rowIds, true);
    });
}

void HnswCPU::createBatch(const float* rows, size_t count, size_t dim, int numThreads,
                          const StopCheck& stopRequested, const BatchSchedule& schedule, const int64_t* rowIds) {
    checkWritable();
    validateBatch(rows, count, dim, numThreads, true);
    checkNewIds(rowIds, count, true);
    reset();
    if (count == 0) return;
    unwindingWith([&] { forgetDimensionIfEmpty(); }, [&] {
        store.reserveExact(count, dim);
        graph.reserveFor(count);
        setDimension(dim);
        insertBatches(rows, count, dim, parallel::resolveThreads(numThreads), stopRequested, schedule, rowIds, true);
    });
}

void HnswCPU::update(const int64_t* idList, size_t count, const float* rows, size_t dim, int numThreads,
                     const StopCheck& stopRequested, const BatchSchedule& schedule) {
    checkWritable();
    validateBatch(rows, count, dim, numThreads, false);
    checkPresentIds(idList, count);
    if (count == 0) return;
    // Whole or not at all: the parts a failed update would leave changed are
    // copied first (a copy that fails changes nothing). The store is only
    // appended to, so cutting it back restores it, unless every vector goes
    // and the insertion drops the removed nodes first: then it is copied too.
    const bool allGo = count == ids.present();
    LinkGraph graphBefore = graph;
    IdMap idsBefore = ids;
    VectorStore storeBefore = allGo ? store : store.emptyLike();
    const std::mt19937 rngBefore = levels.rng;
    const size_t nodesBefore = static_cast<size_t>(graph.size());
    try {
        for (size_t i = 0; i < count; ++i) ids.remove(ids.find(idList[i]));
        insertBatches(rows, count, dim, parallel::resolveThreads(numThreads), stopRequested, schedule, idList, false);
    } catch (...) {
        graph = std::move(graphBefore);
        ids = std::move(idsBefore);
        if (allGo) store = std::move(storeBefore);
        else store.truncate(nodesBefore);
        levels.rng = rngBefore;
        contexts.clearMarks();
        throw;
    }
}

}  // namespace lumetra
