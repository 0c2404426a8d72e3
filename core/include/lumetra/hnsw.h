// The HNSW index: a layered proximity graph over float32 vectors.
//
// All per-node state lives in flat vectors addressed by node id (the insertion
// order number), so adding a node costs amortised appends and finding a
// neighbour list is a few integer operations. Everything is deterministic: the
// only randomness is the level generator, seeded once at construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumetra/distance.h"
#include "lumetra/scorer.h"

namespace lumetra {

/// Thrown by a bulk build that its stop check ended. The rows inserted before
/// the check asked to stop stay, exactly as a refused row leaves them.
class BuildStopped : public std::runtime_error {
public:
    BuildStopped() : std::runtime_error("build stopped on request") {}
};

/// How insertion links a new node into the graph, chosen when the index is built.
enum class InsertionRule : int32_t {
    /// One descent entry point serves every joined layer; back-links go only
    /// into free slots and a full list is never re-pruned.
    FREE_SLOT = 0,
    /// Each joined layer is searched from the layer above's results, and a
    /// back-link into a full list re-selects that list with the heuristic.
    REPAIR = 1,
};

/// Everything one walk of the graph writes: visit marks and scratch. A search
/// or an insertion's planning step reads the index and writes only its
/// context, so threads that each own a context can search one index at once.
/// Contents mean nothing between calls; only the visit marks carry over,
/// which is what keeps a fresh epoch cheap.
class SearchContext {
public:
    SearchContext() = default;
    /// Visit marks: node i is visited in the running walk exactly when
    /// visited[i] == visitTag. May be shorter than the index (grown lazily
    /// with zeros); cleared only when visitTag wraps.
    const std::vector<unsigned>& visitMarks() const { return visited; }
    unsigned visitTag() const { return tag; }
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;
    /// Drops the marks (the index they were made for was emptied).
    void clearMarks() {
        visited.clear();
        tag = 1;
    }

private:
    friend class HnswCPU;
    std::vector<unsigned> visited;
    unsigned tag = 1;  ///< current visit epoch, never 0
    std::vector<ScoredEntry> candidateHeap;  ///< min-heap by (lo, id) of nodes still to expand
    std::vector<ScoredEntry> resultHeap;     ///< max-heap by (hi, id) of the ef nearest kept
    std::vector<int> batchIds;               ///< neighbours scored in one batch
    std::vector<ScoredEntry> batchScored;    ///< their intervals
    std::vector<ScoredEntry> sorted;         ///< candidates of a selection, in the exact order
    ScorerScratch scorer;                    ///< the certified scorer's own scratch
};

/// Where the batched insertion cuts its rows into batches. The batch that
/// starts at id s holds rowsAt(s) rows (fewer only at the end of a call):
/// a function of the id alone, never of the thread count or of how many
/// rows a call brings, so that the graph is the same for every thread
/// count and a build stopped after some batches equals a build of the
/// rows of those batches. Early batches are small because the first rows
/// shape the upper layers; a batch stays below 1/divisor of the graph it
/// is planned against, so it changes that graph little.
struct BatchSchedule {
    size_t divisor = 32;  ///< a batch holds at most 1/divisor as many rows as precede it (>= 1)
    size_t cap = 256;     ///< most rows in one batch (>= 1); 1 gives the row-by-row build
    size_t rowsAt(size_t start) const {
        return std::min(std::max<size_t>(cap, 1), std::max<size_t>(1, start / std::max<size_t>(divisor, 1)));
    }
};

/// The operations every index offers.
class HnswIndex {
public:
    virtual ~HnswIndex() = default;
    /// Replaces the whole content by `embeddings`; row i gets id i.
    virtual void create(const std::vector<std::vector<float>>& embeddings) = 0;
    /// Stores one vector under the next id.
    virtual void add(const std::vector<float>& embedding) = 0;
    /// Ids of up to k stored vectors nearest to `query`, nearest first.
    virtual std::vector<int> search(const std::vector<float>& query, int k, int efSearch) = 0;
    /// Number of stored vectors.
    virtual int size() const = 0;
};

class HnswCPU : public HnswIndex {
public:
    /// One record per stored vector.
    struct NodeInfo {
        int32_t level;       ///< top layer of the node; it has a list on each layer 0..level
        int64_t linkOffset;  ///< position in `links` of the node's first slot (64-bit: the store may pass 2^31 slots)
    };

    /// Throws std::invalid_argument for M < 1, M > 1073741823 (2*M must fit an int) or ef_construction < 1.
    /// Throws std::invalid_argument for an insertion rule outside the enumeration.
    explicit HnswCPU(int M = 16, int efConstruction = 200, unsigned seed = 42,
                     DistanceType distanceType = DistanceType::L2, bool forceScalar = false,
                     InsertionRule insertion = InsertionRule::FREE_SLOT);
    HnswCPU(const HnswCPU&) = default;
    HnswCPU(HnswCPU&&) = default;
    HnswCPU& operator=(const HnswCPU&) = default;
    HnswCPU& operator=(HnswCPU&&) = default;
    ~HnswCPU() override = default;

    void create(const std::vector<std::vector<float>>& embeddings) override;
    void add(const std::vector<float>& embedding) override;
    std::vector<int> search(const std::vector<float>& query, int k, int efSearch) override;
    int size() const override { return static_cast<int>(nodes.size()); }

    /// Asked now and then during a bulk build whether to stop; true stops it.
    using StopCheck = std::function<bool()>;

    /// create() for `count` rows of `dim` floats stored row-major at `rows`, without
    /// a table of row vectors in between. Same checks, same graph, same state after
    /// a refused row (the rows before it stay).
    ///
    /// `stopRequested`, when set, is called before row 0 and then before every
    /// stopCheckInterval(dim)-th row; when it returns true the build throws
    /// BuildStopped, keeping the rows before that one as a refused row would.
    void createFromArray(const float* rows, size_t count, size_t dim,
                         const StopCheck& stopRequested = {});

    /// One answer of a search: a stored id and its raw metric value against
    /// the query (squared L2, dot product or cosine similarity), bit for bit
    /// what computeDistance returns for the pair.
    struct Neighbor {
        int id;
        double distance;
    };

    /// search() on the caller's context: the same ids in the same order, each
    /// with its exact raw value. Reads the index and writes only ctx, so
    /// threads with a context each may call it at once. Same checks and
    /// messages as search(); `length` is the query's float count.
    std::vector<Neighbor> search(SearchContext& ctx, const float* query, size_t length, int k,
                                 int efSearch) const;

    /// search(ctx, ...) for `count` queries of `dim` floats stored row-major at
    /// `queries`, on numThreads threads (0: every core the process may run
    /// on; never more than the queries, nor than four per such core), one
    /// context per thread. Row i of the (count, k) outputs `ids` and
    /// `distances` holds the answers to query i, padded with id -1 and
    /// worstDistance(). Every argument is checked before any search starts:
    /// k, efSearch, numThreads (>= 0), then, unless the index is empty (all
    /// rows padded), the dimension and every value of every query. Answers do
    /// not depend on numThreads.
    ///
    /// `stopRequested`, when set, is polled on the calling thread about every
    /// 20 ms while worker threads search; once it returns true the running
    /// queries finish, no new one starts and BuildStopped is thrown (the
    /// outputs are then partly written).
    void searchBatch(const float* queries, size_t count, size_t dim, int k, int efSearch,
                     int numThreads, int64_t* ids, double* distances,
                     const StopCheck& stopRequested = {}) const;

    /// Raw value of the padding of a row with fewer than k answers: one that
    /// no pair can be worse than (+inf for L2, -inf for the similarities).
    double worstDistance() const { return scorer.metric().worst; }

    /// Rows between two stop checks of a bulk build of `dim`-float rows. An
    /// insertion's cost grows with the row length (its distances dominate), so
    /// a fixed number of floats' worth of rows keeps the time between checks
    /// to tens of milliseconds at any dimension (10 rows at 1536), and at small
    /// dimensions the check still comes every 256 rows. One check per many
    /// insertions costs nothing measurable.
    static size_t stopCheckInterval(size_t dim) {
        constexpr size_t kFloatsPerCheck = size_t{1} << 14;
        constexpr size_t kMaxRows = 256;
        if (dim == 0) return kMaxRows;
        return std::max<size_t>(1, std::min(kMaxRows, kFloatsPerCheck / dim));
    }

    /// Batched insertion: appends `count` rows of `dim` floats (row-major at
    /// `rows`) as ids size() onwards. Within a batch the levels are drawn in id
    /// order from the generator, every row's descent, layer searches and
    /// neighbour selection run on `numThreads` threads (0: every core the
    /// process may use; never more than four per such core, nor than the
    /// rows of a batch) against the graph as it stood before the batch, and
    /// the rows are then linked in id order by the rules of add. The result
    /// depends on the rows, the index and the schedule, never on numThreads.
    ///
    /// Every row is checked before anything changes; a refused row (or a
    /// negative numThreads) leaves the index as it was. `stopRequested`, when
    /// set, is asked before the first batch, between batches and about every
    /// 20 ms while one is planned; true ends the call with BuildStopped. The
    /// rows of finished batches stay and the running batch is dropped, which
    /// is what a batched insertion of just the kept rows gives; the same holds
    /// after bad_alloc.
    void addBatch(const float* rows, size_t count, size_t dim, int numThreads,
                  const StopCheck& stopRequested = {}, const BatchSchedule& schedule = BatchSchedule());
    /// Replaces the whole content by a batched insertion of the rows: the
    /// rows are checked first (a refused row leaves the old content), then
    /// the index is reset and built as addBatch builds. No rows: emptied.
    void createBatch(const float* rows, size_t count, size_t dim, int numThreads,
                     const StopCheck& stopRequested = {}, const BatchSchedule& schedule = BatchSchedule());

    // Read accessors.
    size_t getDimension() const { return dimension; }
    int getM() const { return M; }
    int getEfConstruction() const { return efConstruction; }
    DistanceType getDistanceType() const { return scorer.type(); }
    InsertionRule getInsertion() const { return insertion; }
    bool getForceScalar() const { return scorer.forceScalar(); }
    int getEntryPoint() const { return entryPoint; }
    int getMaxLevel() const { return maxLevel; }
    int getMaxM0() const { return maxM0; }
    double getLevelMult() const { return levelMult; }
    /// Visit epoch and marks of the index's own context, the one that
    /// add, create, search, searchLayer and the selection calls use.
    unsigned getVisitTag() const { return ownContext.visitTag(); }
    /// The level generator, for checking how far it has advanced.
    const std::mt19937& generator() const { return rng; }
    const NodeInfo& node(int id) const { return nodes[static_cast<size_t>(id)]; }
    const std::vector<int>& linkStore() const { return links; }
    const std::vector<unsigned>& visitMarks() const { return ownContext.visitMarks(); }
    const float* vector(int id) const { return data.data() + static_cast<size_t>(id) * dimension; }
    /// Bytes the index holds in its containers (capacity, not size).
    size_t memoryBytes() const;

    /// Slots of one list on `level`: maxM0 on layer 0, M on every other layer.
    int getNeighborCount(int level) const { return level == 0 ? maxM0 : M; }
    /// First slot of node id's list on `level`. Unchecked: 0 <= id < size() and
    /// 0 <= level <= node(id).level. Valid until `links` next grows.
    int* getNeighborPtr(int id, int level) { return links.data() + slotPosition(id, level); }
    const int* getNeighborPtr(int id, int level) const { return links.data() + slotPosition(id, level); }

    /// Ranking value of a against b (dimension floats each): the raw metric for
    /// L2, its exact negation for INNER_PRODUCT and COSINE, so that smaller
    /// always ranks nearer and the most similar vectors come first.
    double distance(const float* a, const float* b) const { return scorer.exactRank(a, b, dimension); }

    /// Throws std::invalid_argument for an empty embedding, a length other than
    /// a fixed dimension, or a NaN/infinite component (checked in that order).
    void validateEmbedding(const std::vector<float>& embedding) const {
        validateEmbedding(embedding.data(), embedding.size());
    }
    void validateEmbedding(const float* embedding, size_t length) const;

    /// Level for a new node; advances `rng` by exactly one output.
    int sampleLevel() { return drawLevel(rng); }

    /// Back to the empty state. Keeps parameters, capacity and the generator's
    /// position (it is never reseeded).
    void reset();

    /// Best-first search of one layer from `ep` with breadth `ef` (>= 1). Returns
    /// between 1 and ef ids in descending (value, id) order: the nearest last.
    std::vector<int> searchLayer(const float* query, int ep, int ef, int level);
    /// Ids of the min(maxCount, n) candidates nearest to query, nearest first.
    std::vector<int> selectNeighbors(const float* query, const std::vector<int>& candidates,
                                     int maxCount);
    /// Single-pass diversity rule: walking the candidates nearest first, keep one
    /// unless a neighbour kept before it is strictly nearer to it than the query
    /// is. At most maxCount ids, in the order kept. `level` does not matter.
    std::vector<int> selectNeighborsWithHeuristic(const float* query,
                                                  const std::vector<int>& candidates,
                                                  int maxCount, int level);

    /// Writes the build's instruction-set line to standard output.
    void printInfo() const { printSimdInfo(); }

    /// Checks the graph invariants; returns a description of the first one
    /// broken, or an empty string when the store is consistent.
    std::string checkInvariants() const;

    // Keeping an index (index_file.cpp; the format and its errors are in
    // lumetra/index_file.h). A loaded index equals the saved one in content,
    // parameters and the generator's future levels.
    /// Writes the index to `path` atomically: a temporary file beside it, flushed
    /// to disk, then renamed over it. Throws std::system_error on an OS failure,
    /// leaving any previous file and the index as they were.
    void save(const std::string& path) const;
    /// Reads an index written by save(). std::system_error when the file cannot
    /// be read; IndexFileError (an std::invalid_argument) when it is not a valid index.
    static HnswCPU load(const std::string& path);
    /// The bytes save() writes, in memory.
    size_t serializedSize() const;
    void serializeInto(unsigned char* out, size_t size) const;  ///< size must be serializedSize()
    std::vector<unsigned char> serialize() const;
    /// The index `size` bytes at `bytes` hold; the same checks as load().
    static HnswCPU deserialize(const unsigned char* bytes, size_t size);

private:
    friend class IndexFile;

    /// What insertion decided for one new node before anything is written:
    /// its level and, for each layer it joins that already exists, the ids
    /// its list there starts with. Planning only reads the index.
    struct InsertionPlan {
        int level = 0;
        double norm = 0.0;                      ///< normUp of the vector where norms are kept
        std::vector<std::vector<int>> chosen;   ///< chosen[l]: the list on layer l, l <= min(level, maxLevel)
    };

    /// Planning step of inserting v (`length` floats, the index's dimension
    /// once it has one) at `level` against the graph as it stands: the greedy
    /// descent, the layer searches and the neighbour selection. Writes only
    /// ctx and plan.
    void planInsertion(SearchContext& ctx, const float* v, size_t length, int level,
                       InsertionPlan& plan) const;
    /// Writing step: appends v as the next id with the plan's lists, writes the
    /// back-links and moves the entry point. The caller has reserved capacity
    /// (reserveRows), so nothing here allocates or throws.
    void commitInsertion(const float* v, size_t length, const InsertionPlan& plan);
    /// Makes room for `rows` more rows whose levels are `levels`, so that the
    /// commits that follow cannot fail; throws bad_alloc with nothing changed.
    void reserveRows(size_t rows, size_t length, const int* levels);

    /// Throws the refusals of search() for k and efSearch.
    static void checkSearchArguments(int k, int efSearch);
    /// Throws the refusals of search() for a query on a non-empty index.
    void checkQuery(const float* query, size_t length) const;
    /// The descent and the layer-0 walk for a checked query on a non-empty
    /// index, leaving the kept entries of layer 0 in ctx.resultHeap sorted
    /// ascending in the exact order.
    void walk(SearchContext& ctx, const float* query, int efSearch) const;
    /// walk() and the first min(k, kept) answers with exact raw values into
    /// ids[0..k) and distances[0..k), padded; returns the number of answers.
    size_t answer(SearchContext& ctx, const float* query, int k, int efSearch, int64_t* ids,
                  double* distances) const;
    /// Room for every buffer repairList uses, so the commit that calls it
    /// cannot allocate; throws bad_alloc with nothing changed.
    void reserveRepairScratch();
    /// Repairing rule, full list of node n on `level`: re-selects it with the
    /// heuristic over its links plus node id, ranked from n, and writes the
    /// kept ids from the first slot on, -1 behind them. Allocates nothing.
    void repairList(int n, int level, int id);


    /// Best-first search of one layer from the entry ids eps[0..epCount) with
    /// breadth ef (>= 1), leaving the kept entries in ctx.resultHeap (a max-heap
    /// by hi). Every entry is scored and kept as if found by the walk; with
    /// more entries than ef, the farthest are evicted in the exact order.
    void searchLayerEntries(SearchContext& ctx, const float* query, double queryNorm,
                            const int* eps, size_t epCount, int ef, int level) const;

    using Scored = ScoredEntry;

    /// The stored rows as the scorer reads them; valid until the stores grow.
    RowView rows() const { return RowView{data.data(), norms.data(), dimension}; }
    int64_t slotPosition(int id, int level) const {
        const int64_t base = nodes[static_cast<size_t>(id)].linkOffset;
        return level == 0 ? base : base + maxM0 + static_cast<int64_t>(level - 1) * M;
    }
    int drawLevel(std::mt19937& gen) const;
    /// Fixes the dimension and the scorer's float bound that goes with it.
    void setDimension(size_t dim);
    /// Every candidate scored, sorted in the exact order, into ctx.sorted.
    void scoreSorted(SearchContext& ctx, const float* query, const std::vector<int>& candidates) const;
    /// The heuristic on scored candidates sorted in the exact order; kept ids go to `out`.
    void heuristicFromSorted(SearchContext& ctx, const float* query, const std::vector<Scored>& sorted,
                             int maxCount, std::vector<int>& out) const;
    /// The argument checks of addBatch/createBatch, in their order; `replacing`
    /// for createBatch, whose rows need not match the current dimension.
    void validateBatch(const float* rows, size_t count, size_t dim, int numThreads, bool replacing) const;
    /// The batches of a checked call, appended from id size() on.
    void insertBatches(const float* rows, size_t count, size_t dim, size_t threads,
                       const StopCheck& stopRequested, const BatchSchedule& schedule);
    void addVector(const float* v, size_t length);
    void reserveFor(size_t rows, size_t dim);
    /// The bulk build both create() forms share: reset, size the stores for
    /// `count` rows of the length of row 0, then add the rows in order.
    /// `row(i)` gives row i as (first float, length).
    template <class RowAt>
    void bulkBuild(size_t count, RowAt row, const StopCheck& stopRequested);

    int M;                  ///< link capacity of a node on each layer >= 1
    int maxM0;              ///< link capacity on layer 0: 2 * M
    int efConstruction;     ///< candidate-list breadth used by insertion
    double levelMult;       ///< 1 / ln(M), multiplier of the level formula
    /// nodes[i] is the record of node i; nodes.size() is the number of stored vectors.
    std::vector<NodeInfo> nodes;
    /// Flat store of link slots. Node i owns maxM0 + level * M consecutive slots from
    /// nodes[i].linkOffset: layer 0 first, then M slots per layer 1..level. Blocks are
    /// appended in id order. A slot holds a node id or -1 (empty); the used slots of a
    /// list always form its beginning.
    std::vector<int> links;
    /// Embeddings, row-major: node i occupies data[i * dimension, (i + 1) * dimension).
    std::vector<float> data;
    int entryPoint;         ///< earliest-added node of the highest level; -1 when empty
    int maxLevel;           ///< highest level of any node (0 when empty)
    std::mt19937 rng;       ///< level generator, seeded once and never reseeded
    /// Metric, force_scalar and the float bound of the dimension: every
    /// distance decision of the graph goes through it.
    CertifiedScorer scorer;
    size_t dimension;       ///< length of every stored vector; 0 until the first one fixes it
    InsertionRule insertion;  ///< how add/create link a new node
    /// norms[i]: Euclidean norm of row i, rounded up, kept where the scorer
    /// keeps norms (the similarities' float32 bounds need them); empty otherwise.
    std::vector<double> norms;
    /// The context of the calls that take none: add, create, search,
    /// searchLayer and the selection calls.
    SearchContext ownContext;
    /// Scratch of the repairing commit's re-selections, sized by
    /// reserveRepairScratch before a commit; unused by the free-slot rule.
    SearchContext repairContext;
    std::vector<int> repairCandidates;  ///< a full list plus the new node: maxM0 + 1 ids
    std::vector<int> repairKept;        ///< the re-selection's choice, at most maxM0 ids
};

}  // namespace lumetra
