// The HNSW index: a layered proximity graph over float32 vectors.
//
// HnswCPU is a facade over parts it owns by value: the graph (LinkGraph), the
// vectors (VectorStore), the certified scorer, the level generator and a pool
// of search contexts. The algorithms live beside their concept (search/,
// build/ under core/src); this class checks arguments, holds the floating-
// point guard of every entry and keeps the index's programming interface.
// Everything is deterministic: the only randomness is the level generator,
// seeded once at construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumetra/batch_schedule.h"
#include "lumetra/distance.h"
#include "lumetra/id_map.h"
#include "lumetra/id_set.h"
#include "lumetra/link_graph.h"
#include "lumetra/messages.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"
#include "lumetra/vector_store.h"

namespace lumetra {

/// Thrown by a bulk build that its stop check ended. The rows inserted before
/// the check asked to stop stay, exactly as a refused row leaves them.
class BuildStopped : public std::runtime_error {
public:
    BuildStopped() : std::runtime_error("build stopped on request") {}
};

/// Thrown for an id that no present vector holds (the caller's KeyError).
class UnknownId : public std::out_of_range {
public:
    explicit UnknownId(int64_t missing)
        : std::out_of_range("id " + std::to_string(missing) + " is not in the index"), id(missing) {}
    int64_t id;  ///< the id asked for
};

/// Thrown by a call that would change an index mapped read-only from its file.
class ReadOnlyIndex : public std::runtime_error {
public:
    ReadOnlyIndex() : std::runtime_error(msg::kMappedReadOnly) {}
};

/// How load() holds the file's content.
enum class LoadMode : int32_t {
    /// Read into the index's own memory; the file is closed after the load.
    COPY = 0,
    /// Mapped read-only: the link store and the vectors are read in place
    /// from the mapping (shared between the processes that map the file),
    /// everything else is rebuilt in memory, and the index refuses every
    /// change with ReadOnlyIndex. A copy of it owns its data and is writable.
    MAP = 1,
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

/// What a search may answer and how it looks for it.
struct SearchOptions {
    /// Only ids in this set may be answered (null: every present vector).
    /// Ids of the set that are not in the index are ignored.
    const IdSet* filter = nullptr;
    /// Score every vector that may be answered instead of walking the graph:
    /// the true k nearest, whatever ef_search.
    bool exact = false;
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
    /// std::overflow_error when an answer's id is above INT_MAX (HnswCPU::searchIds
    /// gives such ids whole).
    virtual std::vector<int> search(const std::vector<float>& query, int k, int efSearch) = 0;
    /// Number of stored vectors (the present ones: removed ones do not count).
    virtual int size() const = 0;
};

class HnswCPU : public HnswIndex {
public:
    /// One record per stored vector.
    using NodeInfo = LinkGraph::NodeInfo;
    /// Asked now and then during a bulk build whether to stop; true stops it.
    using StopCheck = std::function<bool()>;

    /// Throws std::invalid_argument for M < 1, M > 1073741823 (2*M must fit an int) or ef_construction < 1.
    /// Throws std::invalid_argument for an insertion rule or a storage outside its enumeration.
    /// `storage` is the element type the rows are kept in; a row is rounded to
    /// it once, on insertion, and every distance is exact over the stored values.
    explicit HnswCPU(int M = 16, int efConstruction = 200, unsigned seed = 42,
                     DistanceType distanceType = DistanceType::L2, bool forceScalar = false,
                     InsertionRule insertion = InsertionRule::FREE_SLOT, Storage storage = Storage::FLOAT32);
    HnswCPU(const HnswCPU&) = default;
    HnswCPU(HnswCPU&&) = default;
    HnswCPU& operator=(const HnswCPU&) = default;
    HnswCPU& operator=(HnswCPU&&) = default;
    ~HnswCPU() override = default;

    void create(const std::vector<std::vector<float>>& embeddings) override;
    void add(const std::vector<float>& embedding) override;
    std::vector<int> search(const std::vector<float>& query, int k, int efSearch) override;
    int size() const override { return static_cast<int>(ids.present()); }
    /// Nodes in the graph: the present vectors and the removed ones kept as routes.
    int nodeCount() const { return graph.size(); }

    // ---- the callers' ids ---------------------------------------------------
    //
    // Every vector has an id, a non-negative int64. A row added without one
    // gets the next default id: the number of rows added (by add, addBatch,
    // create) before it since the last create. A call that gives ids checks
    // them all before anything changes: each in 0..INT64_MAX, none twice in
    // the call, none (default ids included) held by a present vector.

    /// add() under `id` (null: the next default id).
    void addWithId(const float* embedding, size_t length, const int64_t* id);
    /// True when a present vector has `id`.
    bool contains(int64_t id) const { return ids.contains(id); }
    /// The stored vectors of ids[0..count) into out (count * dimension floats),
    /// bit for bit; UnknownId for the first id not present, nothing written.
    void get(const int64_t* idList, size_t count, float* out) const;
    /// The ids of the present vectors in node order (insertion order), size() of them.
    void presentIds(int64_t* out) const;
    /// Takes the vectors of ids[0..count) out of every later answer. Refuses
    /// an id out of range or repeated (invalid_argument), then one not
    /// present (UnknownId), before anything changes. The nodes stay in the
    /// graph as routes until compact().
    void remove(const int64_t* idList, size_t count);
    /// Replaces the vectors of ids[0..count) by the rows (count x dim), as
    /// remove() and then a batched insertion of the rows under the same ids,
    /// whole or not at all: a refusal, a stop (BuildStopped) or bad_alloc
    /// leaves the index as it was. The default id does not move.
    void update(const int64_t* idList, size_t count, const float* rows, size_t dim, int numThreads,
                const StopCheck& stopRequested = {}, const BatchSchedule& schedule = BatchSchedule());
    /// Drops the removed nodes for good: every list that linked to one is
    /// chosen again with the diversity heuristic from its present links plus
    /// the removed nodes' present links on that layer, the entry point and
    /// top layer move when their node went, node numbers close up (ids and
    /// the insertion order of ids() unchanged) and the removed nodes' memory
    /// is freed. The lists are computed on numThreads threads (0: every core
    /// the process may use) from the graph as it stood before the call, so
    /// the result never depends on numThreads. Nothing removed: nothing
    /// changes. A stop (BuildStopped, polled as addBatch polls) or bad_alloc
    /// leaves the index as it was; invalid_argument for a negative numThreads.
    void compact(int numThreads, const StopCheck& stopRequested = {});
    /// search() with the callers' 64-bit ids, under `options`.
    std::vector<int64_t> searchIds(const std::vector<float>& query, int k, int efSearch,
                                   const SearchOptions& options = {});
    /// The id map, read-only.
    const IdMap& idMap() const { return ids; }

    /// create() for `count` rows of `dim` floats stored row-major at `rows`, without
    /// a table of row vectors in between. Same checks, same graph, same state after
    /// a refused row (the rows before it stay).
    ///
    /// `stopRequested`, when set, is called before row 0 and then before every
    /// stopCheckInterval(dim)-th row; when it returns true the build throws
    /// BuildStopped, keeping the rows before that one as a refused row would.
    void createFromArray(const float* rows, size_t count, size_t dim,
                         const StopCheck& stopRequested = {}, const int64_t* rowIds = nullptr);

    /// One answer of a search: a stored id and its raw metric value against
    /// the query (squared L2, dot product or cosine similarity), bit for bit
    /// what computeDistance returns for the pair.
    struct Neighbor {
        int64_t id;
        double distance;
    };

    /// search() on the caller's context: the same ids in the same order, each
    /// with its exact raw value. Reads the index and writes only ctx, so
    /// threads with a context each may call it at once. Same checks and
    /// messages as search(); `length` is the query's float count.
    ///
    /// With a filter, only present vectors whose ids are in it are answered,
    /// min(k, their number) of them: below scanLimit qualifying vectors they
    /// are all scored (the exact answers), above it the graph is walked with
    /// breadth max(ef, k) through the qualifying nodes and their neighbours'
    /// lists, and a walk that strands short of k answers while more qualify
    /// is redone as a scan. With `exact`, every vector that may be answered is
    /// scored. Equal values always go to the smaller id.
    std::vector<Neighbor> search(SearchContext& ctx, const float* query, size_t length, int k,
                                 int efSearch, const SearchOptions& options = {}) const;

    /// Where searchBatch reads its queries: writes row `row` of the batch as
    /// `dim` floats to `out`. Called from every worker thread at once, each
    /// with an `out` of its own; the rows it reads may be written meanwhile
    /// by threads outside the call, so it copies (never references) them.
    using QueryReader = std::function<void(size_t row, float* out)>;

    /// Columns of searchBatch's outputs for k: min(k, size()), so a huge k
    /// costs no more memory than the vectors present; 0 for k < 1 and for
    /// an index that holds no vector.
    size_t batchWidth(int k) const {
        return k < 1 ? 0 : std::min(static_cast<size_t>(k), ids.present());
    }

    /// search(ctx, ...) for `count` queries of `dim` floats, on numThreads
    /// threads (0: every core the process may run on; never more than the
    /// queries, nor than four per such core), one context per thread. Row i
    /// of the (count, batchWidth(k)) outputs `ids` and `distances` holds the
    /// answers to query i, padded with id -1 and worstDistance(). Every
    /// argument is checked before any search starts: k, efSearch, numThreads
    /// (>= 0), then, unless the index is empty (nothing to write), the
    /// dimension and every value of every query. Answers do not depend on
    /// numThreads.
    ///
    /// `read` supplies the rows. Each worker copies the rows it searches into
    /// scratch of its own (at most 256 rows) and searches the copy, so
    /// the caller's rows may be read in place while others write them: a row
    /// found non-finite there, after the checks passed, refuses the batch
    /// with the same invalid_argument (the outputs are then partly written).
    ///
    /// `stopRequested`, when set, is polled on the calling thread about every
    /// 20 ms while worker threads search; once it returns true the running
    /// queries finish, no new one starts and BuildStopped is thrown (the
    /// outputs are then partly written).
    ///
    /// `options` hold for every query; `perQuery`, when given, is a filter
    /// for each query (count pointers, null for none) in place of
    /// options.filter. Exact scans share one pass over the rows between
    /// queries of one filter, so a filter the whole batch shares is scanned
    /// up to a larger count (search::sharedScanLimit) than a single search's:
    /// a batch may answer exactly where one search walks.
    void searchBatch(const QueryReader& read, size_t count, size_t dim, int k, int efSearch, int numThreads,
                     int64_t* ids, double* distances, const StopCheck& stopRequested = {},
                     const SearchOptions& options = {}, const IdSet* const* perQuery = nullptr) const;
    /// searchBatch() of `count` rows of `dim` floats stored row-major at `queries`.
    void searchBatch(const float* queries, size_t count, size_t dim, int k, int efSearch,
                     int numThreads, int64_t* ids, double* distances,
                     const StopCheck& stopRequested = {}, const SearchOptions& options = {},
                     const IdSet* const* perQuery = nullptr) const;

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
                  const StopCheck& stopRequested = {}, const BatchSchedule& schedule = BatchSchedule(),
                  const int64_t* rowIds = nullptr);
    /// Replaces the whole content by a batched insertion of the rows: the
    /// rows are checked first (a refused row leaves the old content), then
    /// the index is reset and built as addBatch builds. No rows: emptied.
    void createBatch(const float* rows, size_t count, size_t dim, int numThreads,
                     const StopCheck& stopRequested = {}, const BatchSchedule& schedule = BatchSchedule(),
                     const int64_t* rowIds = nullptr);

    // Read accessors.
    size_t getDimension() const { return store.dimension(); }
    int getM() const { return graph.M(); }
    int getEfConstruction() const { return efConstruction; }
    DistanceType getDistanceType() const { return scorer.type(); }
    InsertionRule getInsertion() const { return insertion; }
    bool getForceScalar() const { return scorer.forceScalar(); }
    Storage getStorage() const { return store.storage(); }
    int getEntryPoint() const { return graph.entryPoint(); }
    int getMaxLevel() const { return graph.maxLevel(); }
    int getMaxM0() const { return graph.maxM0(); }
    double getLevelMult() const { return levels.multiplier(); }
    /// Walks begun and visit marks of the context the next call takes from the
    /// pool: for a program that uses the index from one thread, the one that
    /// add, create, search, searchLayer and the selection calls use.
    uint64_t getVisitWalks() const { return contexts.next().marks.walks(); }
    const VisitMarks& visitMarks() const { return contexts.next().marks; }
    /// The level generator, for checking how far it has advanced.
    const std::mt19937& generator() const { return levels.rng; }
    const NodeInfo& node(int id) const { return graph.node(id); }
    const ArrayVector<int>& linkStore() const { return graph.slots(); }
    /// Row id in place; only for float32 storage (readVector() reads any).
    const float* vector(int id) const { return store.row(id); }
    /// The stored values of row id as float32 (dimension floats to out).
    void readVector(int id, float* out) const { store.read(id, out); }
    /// The parts, read-only.
    const LinkGraph& links() const { return graph; }
    const VectorStore& vectors() const { return store; }
    /// Bytes the index holds in its containers (capacity, not size).
    size_t memoryBytes() const;

    /// Slots of one list on `level`: maxM0 on layer 0, M on every other layer.
    int getNeighborCount(int level) const { return graph.capacity(level); }
    /// First slot of node id's list on `level`. Unchecked: 0 <= id < size() and
    /// 0 <= level <= node(id).level. Valid until the link store next grows.
    int* getNeighborPtr(int id, int level) { return graph.list(id, level); }
    const int* getNeighborPtr(int id, int level) const { return graph.list(id, level); }

    /// Ranking value of a against b (dimension floats each): the raw metric for
    /// L2, its exact negation for INNER_PRODUCT and COSINE, so that smaller
    /// always ranks nearer and the most similar vectors come first.
    double distance(const float* a, const float* b) const { return scorer.exactRank(a, b, store.dimension()); }

    /// Throws std::invalid_argument for an empty embedding, a length other than
    /// a fixed dimension, a NaN/infinite component, or a component outside the
    /// storage type's finite range (checked in that order).
    void validateEmbedding(const std::vector<float>& embedding) const {
        validateEmbedding(embedding.data(), embedding.size());
    }
    void validateEmbedding(const float* embedding, size_t length) const;

    /// Level for a new node; advances the generator by exactly one output.
    int sampleLevel() { return levels.draw(levels.rng); }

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
    // The same three on the caller's context: they read the index only.
    std::vector<int> searchLayer(SearchContext& ctx, const float* query, int ep, int ef, int level) const;
    std::vector<int> selectNeighbors(SearchContext& ctx, const float* query, const std::vector<int>& candidates,
                                     int maxCount) const;
    std::vector<int> selectNeighborsWithHeuristic(SearchContext& ctx, const float* query,
                                                  const std::vector<int>& candidates, int maxCount) const;

    /// Writes the build's instruction-set line to standard output.
    void printInfo() const { printSimdInfo(); }

    /// Checks the graph invariants; returns a description of the first one
    /// broken, or an empty string when the store is consistent.
    std::string checkInvariants() const;

    // Keeping an index (index_file.cpp; the format and its errors are in
    // lumetra/index_file.h). A loaded index equals the saved one in content,
    // parameters and the generator's future levels.
    /// Called when a signal interrupted a system call of save() or load() (EINTR),
    /// before the call is retried; throwing from it abandons the save or load.
    using InterruptCheck = std::function<void()>;
    /// Writes the index to `path` atomically: a temporary file beside it, flushed
    /// to disk, then renamed over it. A symbolic link at `path` is followed (a
    /// chain too) and the file it names is replaced, the link kept. Temporary
    /// files that killed saves to the same file left behind are removed first.
    /// Throws std::system_error on an OS failure, leaving any previous file and
    /// the index as they were.
    void save(const std::string& path, const InterruptCheck& onInterrupt = {}) const;
    /// Reads an index written by save(); a pipe or other stream is read to its end.
    /// std::system_error when the file cannot be read; IndexFileError (an
    /// std::invalid_argument) when it is not a valid index. Every check runs
    /// in either mode before the index is returned; a mapped load needs a
    /// regular file (mmap's error otherwise) and the file must not be
    /// truncated or written in place while the index lives (a save, which
    /// renames a new file over it, leaves the mapped one as it was).
    static HnswCPU load(const std::string& path, const InterruptCheck& onInterrupt = {},
                        LoadMode mode = LoadMode::COPY);
    /// Whether the index reads its file in place (LoadMode::MAP) and so refuses changes.
    bool mapped() const { return mapping.file != nullptr; }
    /// The bytes save() writes, in memory.
    size_t serializedSize() const;
    void serializeInto(unsigned char* out, size_t size) const;  ///< size must be serializedSize()
    std::vector<unsigned char> serialize() const;
    /// The index `size` bytes at `bytes` hold; the same checks as load().
    static HnswCPU deserialize(const unsigned char* bytes, size_t size);

private:
    friend class IndexFile;

    /// The mapped file the graph's slots and the store's rows are read from
    /// while it is set. A copy owns its data, so a copy of this is unset.
    struct Mapping {
        std::shared_ptr<const void> file;
        Mapping() = default;
        Mapping(const Mapping&) {}
        Mapping& operator=(const Mapping&) {
            file.reset();
            return *this;
        }
        Mapping(Mapping&&) = default;
        Mapping& operator=(Mapping&&) = default;
    };
    /// Throws ReadOnlyIndex for a mapped index: the first check of every call that changes it.
    void checkWritable() const {
        if (mapped()) throw ReadOnlyIndex();
    }

    /// The scorer over the current store, with ctx's scratch.
    Scoring scoring(SearchContext& ctx) const { return Scoring(scorer, store.view(), ctx.scorer); }
    /// Throws the refusals of search() for k and efSearch.
    static void checkSearchArguments(int k, int efSearch);
    /// Throws the refusals of search() for a query on a non-empty index.
    void checkQuery(const float* query, size_t length) const;
    /// The argument checks of addBatch/createBatch, in their order; `replacing`
    /// for createBatch, whose rows need not match the current dimension.
    void validateBatch(const float* rows, size_t count, size_t dim, int numThreads, bool replacing) const;
    /// The row length of rows widened to be scored: `length` for a 16-bit store, 0 for float32.
    size_t widenDim(size_t length) const;
    /// Fixes the dimension and the scorer's float bound that goes with it.
    void setDimension(size_t dim);
    /// An index that kept no row has no fixed dimension (after a refused or stopped build).
    void forgetDimensionIfEmpty();
    /// Makes room for `rows` more rows whose levels are `levels`, and for
    /// ctx's commit scratch, so that the commits that follow cannot fail;
    /// throws bad_alloc with nothing changed.
    void reserveRows(SearchContext& ctx, size_t rows, size_t length, const int* levels);
    /// reserveRows() for rows that take the ids rowIds[0..rows) (null: the
    /// next default ids), so that the id map builds no table for ids that
    /// keep node i at id i.
    void reserveRows(SearchContext& ctx, size_t rows, size_t length, const int* levels, const int64_t* rowIds);
    /// One checked row appended by the rules of add, on ctx, under *id
    /// (null: the next default id).
    void addVector(SearchContext& ctx, const float* v, size_t length, const int64_t* id);
    /// The batches of a checked call, appended as nodes nodeCount() on, row i
    /// under rowIds[i] (null: default ids); `advancesDefault` for add and
    /// create, whose rows move the next default id.
    void insertBatches(const float* rows, size_t count, size_t dim, size_t threads,
                       const StopCheck& stopRequested, const BatchSchedule& schedule, const int64_t* rowIds,
                       bool advancesDefault);
    /// The refusals of ids given for `count` new rows (null: the default ids
    /// from nextDefault on; `replacing` for create, which empties the index first).
    void checkNewIds(const int64_t* rowIds, size_t count, bool replacing) const;
    /// The refusals every list of ids a caller gives shares: each in range, none twice.
    static void checkIdList(const int64_t* idList, size_t count);
    /// The refusals of ids that must be present: range, repeats, then presence.
    void checkPresentIds(const int64_t* idList, size_t count) const;
    /// An insertion into a graph whose every node is removed could reach
    /// nothing it may link to: the nodes are dropped first (the dimension,
    /// the generator and the next default id stay).
    void dropIfAllRemoved();
    /// The bulk build both create() forms share: reset, size the stores for
    /// `count` rows of the length of row 0, then add the rows in order.
    /// `row(i)` gives row i as (first float, length).
    template <class RowAt>
    void bulkBuild(size_t count, RowAt row, const StopCheck& stopRequested, const int64_t* rowIds);

    int efConstruction;       ///< candidate-list breadth used by insertion
    InsertionRule insertion;  ///< how add/create link a new node
    /// Metric, force_scalar and the float bound of the dimension: every
    /// distance decision of the graph goes through it.
    CertifiedScorer scorer;
    LevelGenerator levels;    ///< the level formula and its generator, seeded once and never reseeded
    LinkGraph graph;          ///< node records, link slots, entry point and top layer
    VectorStore store;        ///< the vectors, with their norms where the scorer keeps them
    IdMap ids;                ///< the callers' id of every node, the removed marks and the id lookup
    /// Scratch of every call: searches and insertion planning lease a
    /// context each, so the read path writes no member.
    mutable ContextPool contexts;
    Mapping mapping;          ///< the file the parts read in place; unset for an index that owns its data
};

}  // namespace lumetra
