// libFuzzer harness for the index core.
//
// The input bytes become the parameters of one index and a sequence of calls
// on it: add, create, createFromArray, the batched addBatch/createBatch,
// search, reset, copies, moves and round trips through the index file's
// bytes, the calls that take the callers' ids (addWithId, the id lists of the
// bulk calls, remove, update, compact, searchIds, get, contains,
// presentIds), plus direct checks of the metric functions. Every call is
// checked against a plain model of what it must do:
//   - the graph invariants hold after every call (checkInvariants());
//   - the present vectors are the model's: a map of id -> vector bits with
//     the insertion order (an updated id moves last) and the next default
//     id; presentIds, size, contains and get agree with it after every call;
//   - a call is refused exactly when the argument checks say so, with the
//     exact message, in the order the core checks them;
//   - a refused call leaves the index as it was (contents, ids, removed
//     marks, link store, entry point, the generator's position and the saved
//     bytes), except that a refused create keeps the rows before the refused
//     one, built exactly as reset() followed by one add per row would build
//     them;
//   - an accepted add appends one node whose level is the next level the
//     generator would have drawn, and (under the free-slot insertion rule)
//     never changes a link that was set;
//   - while nothing is removed, every graph built, one add at a time or in
//     bulk, is the graph the plain reference insertion (tests/support/
//     reference.h) builds from the same rows and levels, list for list,
//     under either insertion rule; the reference knows no removed nodes, so
//     once some are, the removal rules are checked directly: no new node
//     links to a removed one, a removal changes nothing but the marks, an
//     update is a removal and then a batched insertion under the same ids;
//   - a batched call gives the same index on 1, 2, 3 and 5 threads, and it is
//     the reference batch insertion's (each batch's rows linked against the
//     graph before the batch); a refused one changes nothing; an update on
//     1, 2 and 3 threads and a compaction on 1, 2 and 3 threads save to the
//     same bytes;
//   - a compaction keeps the present nodes in their order with their ids,
//     levels and vectors, leaves no removed node, moves the entry point to
//     the earliest kept node of the top kept layer, keeps an upper-layer list
//     that linked no removed node and re-selects one that did exactly as the
//     diversity heuristic does from its candidates; a stopped one changes
//     nothing;
//   - a search changes nothing, and returns distinct ids of present vectors,
//     at most min(k, ef, size) of them, ordered by (ranking value, caller
//     id); on a small index whose every present node layer 0 reaches from
//     any start of the walk, with ef >= nodeCount, the exact k nearest;
//   - distances on the fast path have the bits of a plain double loop;
//   - the whole sequence of calls, run once with the default distance path
//     and once with force_scalar, gives the same graphs, ids, levels and
//     answers after every call.
// Any other exception is a bug and escapes, which libFuzzer reports as a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "simd/kernels.h"
#include "lumetra/distance.h"
#include "lumetra/hnsw.h"
#include "lumetra/id_set.h"
#include "reference.h"
#include "search/query.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;

// Bounds that keep one input fast and its allocations small. The largest M
// that builds a graph is 64; larger accepted values only meet refused calls
// (a real insertion would allocate 2*M slots).
constexpr int kMaxBuildM = 64;
constexpr size_t kMaxDim = 16;
constexpr size_t kMaxDistanceDim = 40;
constexpr size_t kMaxBatch = 19;  // two groups of eight lanes and a partial one
constexpr size_t kMaxRows = 32;
constexpr int kMaxNodes = 160;
constexpr int kMaxOps = 64;
constexpr int kLevelsProbed = 4;
// Nodes up to which a search with ef >= nodeCount is checked against the
// exact scan (a reachability walk from every possible start per query).
constexpr int kMaxExactNodes = 48;
// Ids per call of remove and update.
constexpr size_t kMaxIdList = 24;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_index: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

using lumetra_test::bits;
using lumetra_test::referenceMetric;

bool allFinite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// ---- input decoding ---------------------------------------------------------

// Mostly small integers, so that ties and duplicate vectors are common; then
// the values at the edges of float arithmetic; rarely a non-finite value or an
// arbitrary bit pattern.
float value(FuzzedDataProvider& in) {
    static const float kEdges[] = {
        0.0f,     -0.0f,   1e-30f,  -1e-30f, 3e38f,   -3e38f, FLT_MIN, -FLT_MIN,
        std::numeric_limits<float>::denorm_min(), FLT_MAX, -FLT_MAX, 0.5f,
        -0.25f,   1e10f,   -7.5f,   1.0f / 3.0f,
    };
    static const float kNonFinite[] = {
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    };
    const uint8_t sel = in.ConsumeIntegral<uint8_t>();
    if (sel < 144) return static_cast<float>(static_cast<int>(sel % 7) - 3);
    if (sel < 240) return kEdges[sel % (sizeof kEdges / sizeof kEdges[0])];
    if (sel < 250) return kNonFinite[sel % 4];
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::vector<float> vectorOf(FuzzedDataProvider& in, size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = value(in);
    return v;
}

// The index's own dimension most of the time, anything in 0..kMaxDim otherwise.
size_t dimensionFor(FuzzedDataProvider& in, const HnswCPU& idx) {
    if (idx.getDimension() != 0 && in.ConsumeIntegralInRange(0, 7) < 6) return idx.getDimension();
    return in.ConsumeIntegralInRange<size_t>(0, kMaxDim);
}

// The batching of a batched call: any divisor and cap in small ranges.
lumetra::BatchSchedule scheduleFor(FuzzedDataProvider& in) {
    lumetra::BatchSchedule schedule;
    schedule.divisor = in.ConsumeIntegralInRange<size_t>(1, 8);
    schedule.cap = in.ConsumeIntegralInRange<size_t>(1, 24);
    return schedule;
}

// k, ef_search: the bounds and the values around 1, or a small count.
int countArg(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: return -1;
        case 1: return 0;
        case 2: return INT_MIN;
        case 3: return INT_MAX;
        case 4: return 1;
        case 5: return 1000000;
        default: return in.ConsumeIntegralInRange(1, 64);
    }
}

DistanceType metricArg(FuzzedDataProvider& in) {
    static const int32_t kMetrics[] = {0, 1, 2, 0, 1, 2, 7, -1, 3, INT_MAX};
    return static_cast<DistanceType>(in.PickValueInArray(kMetrics));
}

// ---- the model --------------------------------------------------------------

// What the index must hold; two indexes in equal snapshots answer every later
// call alike.
struct Snapshot {
    int size = 0;       // present vectors
    int nodeCount = 0;  // nodes, the removed ones kept as routes included
    size_t dimension = 0;
    int entryPoint = 0;
    int maxLevel = 0;
    std::vector<int> links;
    std::vector<std::pair<int32_t, int64_t>> nodes;  // (level, linkOffset)
    std::vector<uint32_t> data;                      // bit patterns: -0 and 0 differ
    std::vector<int64_t> ids;                        // the caller's id of every node
    std::vector<uint8_t> removed;                    // removed marks of every node
    int64_t nextDefault = 0;
    std::vector<int> nextLevels;                     // what the generator draws next

    std::string differenceFrom(const Snapshot& o) const {
        if (size != o.size) return "size " + std::to_string(size) + " vs " + std::to_string(o.size);
        if (nodeCount != o.nodeCount)
            return "node count " + std::to_string(nodeCount) + " vs " + std::to_string(o.nodeCount);
        if (dimension != o.dimension)
            return "dimension " + std::to_string(dimension) + " vs " + std::to_string(o.dimension);
        if (entryPoint != o.entryPoint)
            return "entry point " + std::to_string(entryPoint) + " vs " + std::to_string(o.entryPoint);
        if (maxLevel != o.maxLevel)
            return "max level " + std::to_string(maxLevel) + " vs " + std::to_string(o.maxLevel);
        if (nodes != o.nodes) return "node records differ";
        if (links != o.links) return "link stores differ";
        if (data != o.data) return "embeddings differ";
        if (ids != o.ids) return "node ids differ";
        if (removed != o.removed) return "removed marks differ";
        if (nextDefault != o.nextDefault)
            return "next default id " + std::to_string(nextDefault) + " vs " + std::to_string(o.nextDefault);
        if (nextLevels != o.nextLevels) return "generator positions differ";
        return "";
    }
};

Snapshot snapshot(const HnswCPU& idx) {
    Snapshot s;
    s.size = idx.size();
    s.nodeCount = idx.nodeCount();
    s.dimension = idx.getDimension();
    s.entryPoint = idx.getEntryPoint();
    s.maxLevel = idx.getMaxLevel();
    s.links.assign(idx.linkStore().begin(), idx.linkStore().end());
    const lumetra::IdMap& map = idx.idMap();
    for (int i = 0; i < s.nodeCount; ++i) {
        s.nodes.emplace_back(idx.node(i).level, idx.node(i).linkOffset);
        const float* row = idx.vector(i);
        for (size_t j = 0; j < s.dimension; ++j) s.data.push_back(bits(row[j]));
        s.ids.push_back(map.idOf(i));
        s.removed.push_back(map.removed(i) ? 1 : 0);
    }
    s.nextDefault = map.nextDefault();
    HnswCPU probe(idx);
    for (int i = 0; i < kLevelsProbed; ++i) s.nextLevels.push_back(probe.sampleLevel());
    return s;
}

// The state of a graph whose every node is removed once an insertion has
// dropped them: no nodes, the dimension, the generator and the next default
// id kept.
Snapshot dropped(const Snapshot& s) {
    Snapshot e = s;
    e.nodeCount = 0;
    e.entryPoint = -1;
    e.maxLevel = 0;
    e.links.clear();
    e.nodes.clear();
    e.data.clear();
    e.ids.clear();
    e.removed.clear();
    return e;
}

void requireSame(const Snapshot& expected, const Snapshot& actual, const std::string& context) {
    const std::string d = expected.differenceFrom(actual);
    require(d.empty(), context + ": " + d);
}

// A state and its saved bytes: what a refused call must leave exactly.
struct Saved {
    Snapshot state;
    std::vector<unsigned char> bytes;
};

Saved saved(const HnswCPU& idx) { return Saved{snapshot(idx), idx.serialize()}; }

void requireUnchanged(const Saved& before, const HnswCPU& idx, const std::string& context) {
    requireSame(before.state, snapshot(idx), context);
    require(idx.serialize() == before.bytes, context + ": the saved bytes changed");
}

void requireInvariants(const HnswCPU& idx, const std::string& context) {
    const std::string broken = idx.checkInvariants();
    require(broken.empty(), context + ": invariant broken: " + broken);
    if (idx.getM() == 1) {
        // 1/ln(1) has no value: an index with M = 1 is a single layer.
        require(idx.getMaxLevel() == 0, context + ": M = 1 index has a level above 0");
    }
}

// The text an unknown id is refused with (UnknownId, the caller's KeyError).
std::string unknownId(int64_t id) { return "id " + std::to_string(id) + " is not in the index"; }

// Runs one call; returns the message of a std::invalid_argument or of an
// UnknownId, nothing when it returned normally. Every other exception is a bug.
template <class Call>
std::optional<std::string> outcome(Call&& call, const char* what) {
    try {
        call();
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    } catch (const lumetra::UnknownId& e) {
        const std::string text = e.what();
        require(text == unknownId(e.id), std::string(what) + ": UnknownId's text does not name its id");
        return text;
    } catch (const std::exception& e) {
        fail(std::string(what) + ": unexpected " + typeid(e).name() + ": " + e.what());
    }
}

void requireOutcome(const std::optional<std::string>& expected, const std::optional<std::string>& got,
                    const char* what) {
    if (expected == got) return;
    fail(std::string(what) + ": expected " + (expected ? "\"" + *expected + "\"" : "success") + ", got " +
         (got ? "\"" + *got + "\"" : "success"));
}

void requireOutcome(const char* expected, const std::optional<std::string>& got, const char* what) {
    requireOutcome(expected ? std::optional<std::string>(expected) : std::nullopt, got, what);
}

bool sameValue(double a, double b) {
    // NaN payloads are not part of the contract; every other bit is.
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

// ---- the calls ---------------------------------------------------------------

struct Params {
    int M;
    int ef;
    unsigned seed;
    DistanceType type;
    bool forceScalar;  // not decoded: every input runs with both values
    /// The seed's lowest bit, so that the rule takes no byte of its own and
    /// the corpus keeps its meaning.
    lumetra::InsertionRule insertion;
};

bool similarity(DistanceType t) {
    return t == DistanceType::INNER_PRODUCT || t == DistanceType::COSINE;
}

class Session {
public:
    Session(const Params& p, FuzzedDataProvider& in) : p_(p), in_(in), idx_(p.M, p.ef, p.seed, p.type, p.forceScalar, p.insertion) {}

    // One digest per call of the graph, ids and generator state, and one per
    // search answer: the record two runs of the same calls must share.
    const std::vector<uint64_t>& transcript() const { return transcript_; }

    void run() {
        checkFresh();
        for (int op = 0; op < kMaxOps && in_.remaining_bytes() > 0; ++op) {
            const int call = in_.ConsumeIntegralInRange(0, 22);
            if (trace_) std::fprintf(stderr, "call %d: %s (%d present of %d nodes)\n", op, callName(call),
                                     idx_.size(), idx_.nodeCount());
            switch (call) {
                case 0: case 1: case 2: add(); break;
                case 14: batched(); break;
                case 3: create(); break;
                case 4: createFromArray(); break;
                case 5: case 6: search(); break;
                case 7: filteredSearch(); break;
                case 8: reset(); break;
                case 9: copies(); break;
                case 10: distances(); break;
                case 11: addSameToCopy(); break;
                case 15: case 16: addWithId(); break;
                case 17: case 18: remove(); break;
                case 19: update(); break;
                case 20: compact(); break;
                case 21: createFromArrayWithIds(); break;
                default: generated(); break;
            }
            const std::string context = "after call " + std::to_string(op);
            requireInvariants(idx_, context);
            checkModel(context);
            recordState();
        }
    }

private:
    static const char* callName(int call) {
        static const char* const kNames[] = {
            "add", "add", "add", "create", "createFromArray", "search", "search", "filteredSearch", "reset", "copies",
            "distances", "addSameToCopy", "generated", "generated", "batched", "addWithId", "addWithId",
            "remove", "remove", "update", "compact", "createFromArrayWithIds", "generated",
        };
        return kNames[call];
    }

    // FNV-1a over 64-bit words.
    static uint64_t mix(uint64_t h, uint64_t word) {
        for (int b = 0; b < 8; ++b) h = (h ^ ((word >> (8 * b)) & 0xff)) * 1099511628211ull;
        return h;
    }

    void recordState() {
        uint64_t h = 14695981039346656037ull;
        h = mix(h, static_cast<uint64_t>(idx_.size()));
        h = mix(h, static_cast<uint64_t>(idx_.nodeCount()));
        h = mix(h, idx_.getDimension());
        h = mix(h, static_cast<uint64_t>(idx_.getEntryPoint()));
        h = mix(h, static_cast<uint64_t>(idx_.getMaxLevel()));
        h = mix(h, idx_.getVisitWalks());
        const lumetra::IdMap& map = idx_.idMap();
        for (int i = 0; i < idx_.nodeCount(); ++i) {
            h = mix(h, static_cast<uint64_t>(idx_.node(i).level));
            h = mix(h, static_cast<uint64_t>(map.idOf(i)));
            h = mix(h, map.removed(i) ? 1u : 0u);
        }
        h = mix(h, static_cast<uint64_t>(map.nextDefault()));
        for (const int slot : idx_.linkStore()) h = mix(h, static_cast<uint64_t>(slot));
        // The generator's next output stands for its position.
        std::mt19937 probe = idx_.generator();
        h = mix(h, probe());
        transcript_.push_back(h);
    }

    void recordAnswer(const std::vector<int64_t>& ids) {
        uint64_t h = mix(14695981039346656037ull, ids.size());
        for (const int64_t id : ids) h = mix(h, static_cast<uint64_t>(id));
        transcript_.push_back(h);
    }

    // ---- the model of the present vectors ----------------------------------

    bool present(int64_t id) const { return rows_.count(id) != 0; }
    const float* rowOf(int64_t id) const { return rows_.at(id).data(); }

    void modelAppend(int64_t id, const float* v, size_t dim) {
        require(!present(id), "model: id appended twice");
        order_.push_back(id);
        rows_[id] = std::vector<float>(v, v + dim);
    }
    void modelErase(int64_t id) {
        order_.erase(std::find(order_.begin(), order_.end(), id));
        rows_.erase(id);
    }
    void modelClear() {
        order_.clear();
        rows_.clear();
        nextDefault_ = 0;
    }

    // The index holds what the model does: the present ids in order, their
    // vectors bit for bit, and nothing under any other id.
    void checkModel(const std::string& context) {
        require(idx_.size() == static_cast<int>(order_.size()),
                context + ": size " + std::to_string(idx_.size()) + ", the model holds " +
                    std::to_string(order_.size()));
        require(idx_.nodeCount() >= idx_.size(), context + ": fewer nodes than present vectors");
        require(idx_.idMap().nextDefault() == nextDefault_, context + ": next default id " +
                                                                std::to_string(idx_.idMap().nextDefault()) +
                                                                ", the model's " + std::to_string(nextDefault_));
        std::vector<int64_t> got(order_.size());
        idx_.presentIds(got.data());
        require(got == order_, context + ": presentIds differs from the model's insertion order");
        const size_t dim = idx_.getDimension();
        for (const int64_t id : order_) require(idx_.contains(id), context + ": a present id is not contained");
        if (!order_.empty()) {
            std::vector<float> out(order_.size() * dim);
            idx_.get(order_.data(), order_.size(), out.data());
            for (size_t i = 0; i < order_.size(); ++i) {
                const std::vector<float>& row = rows_.at(order_[i]);
                require(row.size() == dim, context + ": a present vector has another length");
                for (size_t j = 0; j < dim; ++j)
                    require(bits(out[i * dim + j]) == bits(row[j]), context + ": get returned other bits");
            }
        }
        // Ids no present vector holds: the edges, the next default id and
        // those of the removed nodes. get refuses the first of them, even
        // behind a present one, and writes nothing.
        std::vector<int64_t> absent = {-1, INT64_MIN, INT64_MAX, nextDefault_, int64_t{INT_MAX} + 1};
        const lumetra::IdMap& map = idx_.idMap();
        for (int i = 0; i < idx_.nodeCount(); ++i)
            if (map.removed(i)) absent.push_back(map.idOf(i));
        for (const int64_t id : absent) {
            if (present(id)) continue;
            require(!idx_.contains(id), context + ": contains(" + std::to_string(id) + ") of an absent id");
            std::vector<int64_t> asked;
            if (!order_.empty()) asked.push_back(order_.front());
            asked.push_back(id);
            std::vector<float> out(asked.size() * dim, 7.0f);
            int64_t refused = 0;
            try {
                idx_.get(asked.data(), asked.size(), out.data());
            } catch (const lumetra::UnknownId& e) {
                refused = e.id == id ? 1 : -1;
            }
            require(refused == 1, context + ": get of absent id " + std::to_string(id) + " not refused with it");
            for (const float x : out) require(x == 7.0f, context + ": a refused get wrote");
        }
    }

    // ---- ids for the calls that take them ----------------------------------

    // One id: the next default id, a present one (taken), one a removed node
    // held (free again unless an update gave it back), small ones, the edges
    // of the range and beyond it on both sides.
    int64_t idArg() {
        switch (in_.ConsumeIntegralInRange(0, 11)) {
            case 0: return nextDefault_;
            case 1: case 2:
                if (!order_.empty()) return order_[in_.ConsumeIntegralInRange<size_t>(0, order_.size() - 1)];
                return nextDefault_;
            case 3: {
                const lumetra::IdMap& map = idx_.idMap();
                std::vector<int64_t> gone;
                for (int i = 0; i < idx_.nodeCount(); ++i)
                    if (map.removed(i)) gone.push_back(map.idOf(i));
                if (!gone.empty()) return gone[in_.ConsumeIntegralInRange<size_t>(0, gone.size() - 1)];
                return nextDefault_ + 1;
            }
            case 4: return -1;
            case 5: return INT64_MIN;
            case 6: return INT64_MAX;
            case 7: return int64_t{INT_MAX} + 1;  // the first id the int search cannot return
            case 8: return INT_MAX;
            default: return in_.ConsumeIntegralInRange<int64_t>(0, 40);
        }
    }

    // Ids for `count` new rows: a run from a base with a step (up, down, or
    // across INT_MAX), now and then with a few entries replaced by idArg()
    // (a repeat, a taken, a negative one).
    std::vector<int64_t> idListFor(size_t count) {
        static const int64_t kSteps[] = {1, 1, 2, 7, -1, -3};
        const int64_t step = in_.PickValueInArray(kSteps);
        int64_t base = 0;
        switch (in_.ConsumeIntegralInRange(0, 3)) {
            case 0: base = nextDefault_; break;
            case 1: base = int64_t{INT_MAX} - 2; break;
            case 2: base = INT64_MAX - 8 * static_cast<int64_t>(kMaxNodes); break;
            default: base = in_.ConsumeIntegralInRange<int64_t>(0, 4096); break;
        }
        // A falling run starts high enough to stay non-negative.
        if (step < 0) base += 3 * static_cast<int64_t>(count);
        std::vector<int64_t> out(count);
        for (size_t i = 0; i < count; ++i) out[i] = base + step * static_cast<int64_t>(i);
        const int spoils = count == 0 ? 0 : in_.ConsumeIntegralInRange(0, 3) / 2;
        for (int s = 0; s < spoils; ++s) out[in_.ConsumeIntegralInRange<size_t>(0, count - 1)] = idArg();
        return out;
    }

    // The refusals of ids given for `count` new rows, in their order: the
    // range, a repeat within the call, then one a present vector holds
    // (`replacing`: the call empties the index first, so none is taken).
    // Without ids the rows take the default ids, which a present vector may
    // hold already.
    const char* newIdsRefusal(const int64_t* ids, size_t count, bool replacing) const {
        if (!ids) {
            if (!replacing)
                for (size_t i = 0; i < count; ++i)
                    if (present(nextDefault_ + static_cast<int64_t>(i))) return "id is already in the index";
            return nullptr;
        }
        for (size_t i = 0; i < count; ++i)
            if (ids[i] < 0) return "ids must be in 0..9223372036854775807";
        std::vector<int64_t> sorted(ids, ids + count);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return "ids must not repeat within one call";
        if (!replacing)
            for (size_t i = 0; i < count; ++i)
                if (present(ids[i])) return "id is already in the index";
        return nullptr;
    }

    // The refusals of ids that must be present (remove, update): the range,
    // a repeat, then the first one not present.
    std::optional<std::string> presentIdsRefusal(const std::vector<int64_t>& ids) const {
        for (const int64_t id : ids)
            if (id < 0) return std::string("ids must be in 0..9223372036854775807");
        std::vector<int64_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return std::string("ids must not repeat within one call");
        for (const int64_t id : ids)
            if (!present(id)) return unknownId(id);
        return std::nullopt;
    }

    // Ids for remove and update: a stride through the present ones, all of
    // them, or single picks, now and then spoiled by a repeat or idArg().
    std::vector<int64_t> presentIdList() {
        std::vector<int64_t> out;
        const int mode = in_.ConsumeIntegralInRange(0, 3);
        if (mode == 0 || order_.empty()) {
            const size_t count = in_.ConsumeIntegralInRange<size_t>(0, 4);
            for (size_t i = 0; i < count; ++i) out.push_back(idArg());
            return out;
        }
        if (mode == 3) {
            out = order_;
        } else {
            const size_t start = in_.ConsumeIntegralInRange<size_t>(0, order_.size() - 1);
            const size_t stride = in_.ConsumeIntegralInRange<size_t>(1, 5);
            const size_t count = in_.ConsumeIntegralInRange<size_t>(1, kMaxIdList);
            for (size_t i = start; i < order_.size() && out.size() < count; i += stride) out.push_back(order_[i]);
            // Not in insertion order now and then: the order of a call's ids
            // is the order of an update's new nodes.
            if (in_.ConsumeBool()) std::reverse(out.begin(), out.end());
        }
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0: out.push_back(out[in_.ConsumeIntegralInRange<size_t>(0, out.size() - 1)]); break;
            case 1: out[in_.ConsumeIntegralInRange<size_t>(0, out.size() - 1)] = idArg(); break;
            default: break;
        }
        return out;
    }

    // ---- graph checks -------------------------------------------------------

    // The index must hold the reference graph `model`, and its generator must
    // stand where the reference levels do.
    void requireModel(const lumetra_test::Graph& model, const lumetra_test::ReferenceLevels& levels,
                      const std::string& context) {
        const std::string d = lumetra_test::difference(lumetra_test::snapshot(idx_), model);
        require(d.empty(), context + ": differs from the reference insertion: " + d);
        require(idx_.generator() == levels.gen, context + ": generator is not where the reference levels are");
    }

    // The reference insertion knows no removed nodes: it models an insertion
    // while nothing is removed, or into a graph whose every node is removed
    // (the insertion drops them first); otherwise there is none.
    std::optional<lumetra_test::Graph> referenceBase() const {
        if (!idx_.idMap().anyRemoved()) return lumetra_test::snapshot(idx_);
        if (idx_.size() == 0) return lumetra_test::emptyGraph(p_.type, p_.M);
        return std::nullopt;
    }

    // The node the next insertion appends: every node is dropped first when
    // all of them are removed.
    int nextNode() const { return idx_.size() == 0 ? 0 : idx_.nodeCount(); }

    // An insertion never chooses a removed node: no list of the nodes from
    // `first` on links one.
    void requireNoLinksToRemoved(int first, const std::string& context) const {
        const lumetra::IdMap& map = idx_.idMap();
        for (int node = first; node < idx_.nodeCount(); ++node)
            for (int l = 0; l <= idx_.node(node).level; ++l) {
                const int* list = idx_.getNeighborPtr(node, l);
                for (int s = 0; s < idx_.getNeighborCount(l); ++s)
                    require(list[s] < 0 || !map.removed(list[s]),
                            context + ": new node " + std::to_string(node) + " links removed node " +
                                std::to_string(list[s]) + " on layer " + std::to_string(l));
            }
    }

    // A graph is only ever built with a small M; with the larger accepted
    // values every insertion is refused or skipped before it would allocate.
    bool canBuild() const { return p_.M <= kMaxBuildM; }

    void checkFresh() {
        require(idx_.getM() == p_.M && idx_.getEfConstruction() == p_.ef && idx_.getDistanceType() == p_.type,
                "constructor parameters not kept");
        require(idx_.getMaxM0() == 2 * p_.M, "layer-0 capacity is not 2*M");
        require(idx_.getNeighborCount(0) == 2 * p_.M && idx_.getNeighborCount(1) == p_.M &&
                    idx_.getNeighborCount(-1) == p_.M,
                "getNeighborCount");
        require(idx_.size() == 0 && idx_.nodeCount() == 0 && idx_.getDimension() == 0 &&
                    idx_.getEntryPoint() == -1 && idx_.getMaxLevel() == 0 && idx_.getVisitWalks() == 0 &&
                    idx_.idMap().nextDefault() == 0,
                "a new index is not empty");
        requireInvariants(idx_, "new index");
    }

    // The argument checks of add, in their order: empty, dimension, finite;
    // then the id (the next default one without an id): its range, and that
    // no present vector holds it.
    const char* addRefusal(const float* v, size_t n, const int64_t* id) const {
        if (n == 0) return "embedding must not be empty";
        if (idx_.getDimension() != 0 && n != idx_.getDimension()) return "embedding dimension does not match index";
        if (!allFinite(v, n)) return "embedding must be finite";
        return newIdsRefusal(id, 1, false);
    }

    void add() { addOne(vectorOf(in_, dimensionFor(in_, idx_)), nullptr, "add"); }

    void addWithId() {
        const std::vector<float> v = vectorOf(in_, dimensionFor(in_, idx_));
        if (in_.ConsumeIntegralInRange(0, 5) == 0) {
            addOne(v, nullptr, "addWithId without an id");
            return;
        }
        const int64_t id = idArg();
        addOne(v, &id, "addWithId");
    }

    // One add (under *id, or the next default id), checked against the
    // snapshots around it, the reference insertion while it applies and the
    // model of the ids.
    void addOne(const std::vector<float>& v, const int64_t* id, const char* what) {
        const char* refusal = addRefusal(v.data(), v.size(), id);
        if (!refusal && (!canBuild() || idx_.nodeCount() >= kMaxNodes)) return;
        const Saved before = saved(idx_);
        std::optional<lumetra_test::Graph> model = referenceBase();
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        const int node = nextNode();
        const std::optional<std::string> got = outcome(
            [&] {
                if (id) idx_.addWithId(v.data(), v.size(), id);
                else idx_.add(v);
            },
            what);
        requireOutcome(refusal, got, what);
        if (refusal) {
            requireUnchanged(before, idx_, std::string("refused ") + what);
            return;
        }
        const int64_t given = id ? *id : nextDefault_;
        checkAppended(before.state, snapshot(idx_), v, given);
        requireNoLinksToRemoved(node, what);
        // From whatever graph the calls before left, the new node's links and
        // every back-link are the reference insertion's.
        if (model) {
            lumetra_test::referenceAdd(*model, v, levels.next(), p_.ef, p_.insertion);
            requireModel(*model, levels, what);
        }
        modelAppend(given, v.data(), v.size());
        ++nextDefault_;
    }

    // The effects of one accepted add under `id`, from the snapshots around it.
    void checkAppended(const Snapshot& state, const Snapshot& after, const std::vector<float>& v, int64_t id) {
        // Into a graph of removed nodes only, the add drops them first.
        const Snapshot before = state.nodeCount > 0 && state.size == 0 ? dropped(state) : state;
        const int node = before.nodeCount;
        require(after.nodeCount == node + 1 && after.size == before.size + 1, "add did not append exactly one node");
        require(after.dimension == v.size(), "add did not fix the dimension");
        require(after.ids.back() == id && !after.removed.back(), "add did not store the node under its id");
        require(after.nextDefault == before.nextDefault + 1, "add did not move the next default id by one");
        require(std::equal(before.ids.begin(), before.ids.end(), after.ids.begin()) &&
                    std::equal(before.removed.begin(), before.removed.end(), after.removed.begin()),
                "add changed the ids or marks of other nodes");
        for (size_t j = 0; j < v.size(); ++j)
            require(after.data[static_cast<size_t>(node) * v.size() + j] == bits(v[j]), "add stored other values");
        require(std::equal(before.data.begin(), before.data.end(), after.data.begin()), "add changed stored rows");
        require(std::equal(before.nodes.begin(), before.nodes.end(), after.nodes.begin()), "add changed node records");
        // The new node takes the next level of the running sequence, and the
        // generator moves on by exactly that one draw.
        require(after.nodes.back().first == before.nextLevels[0], "new node's level is not the next draw");
        require(std::equal(before.nextLevels.begin() + 1, before.nextLevels.end(), after.nextLevels.begin()),
                "add advanced the generator by other than one draw");
        // Under the free-slot rule slots are only ever filled: a set link is
        // never changed or emptied. (A repaired list is checked against the
        // reference insertion instead.)
        if (p_.insertion == lumetra::InsertionRule::FREE_SLOT)
            for (size_t s = 0; s < before.links.size(); ++s)
                if (before.links[s] >= 0) require(after.links[s] == before.links[s], "add changed a set link");
        const int level = after.nodes.back().first;
        if (node == 0 || level > before.maxLevel)
            require(after.entryPoint == node && after.maxLevel == level, "higher node did not take the entry point");
        else
            require(after.entryPoint == before.entryPoint && after.maxLevel == before.maxLevel,
                    "entry point moved without a higher level");
    }

    // The rows a create keeps, and the message it must end with.
    static std::pair<size_t, const char*> createPlan(const std::vector<const float*>& rows,
                                                     const std::vector<size_t>& lengths) {
        if (rows.empty()) return {0, nullptr};
        if (lengths[0] == 0) return {0, "embedding dimension must be positive"};
        for (size_t i = 0; i < rows.size(); ++i) {
            if (lengths[i] == 0) return {i, "embedding must not be empty"};
            if (lengths[i] != lengths[0]) return {i, "embedding dimension does not match index"};
            if (!allFinite(rows[i], lengths[i])) return {i, "embedding must be finite"};
        }
        return {rows.size(), nullptr};
    }

    // A create is reset() and one add per row, stopping at the first refused
    // row: the reference insertion of the kept rows into an empty graph, with
    // levels continuing from the generator's position before the call. The
    // kept rows hold ids[0..kept) (null: 0..kept-1), and the next default id
    // counts them.
    void checkCreate(const HnswCPU& before, const std::vector<const float*>& rows,
                     const std::vector<size_t>& lengths, size_t kept, const char* what,
                     const int64_t* ids = nullptr) {
        lumetra_test::Graph model = lumetra_test::emptyGraph(p_.type, p_.M);
        lumetra_test::ReferenceLevels levels(before.generator(), p_.M);
        for (size_t i = 0; i < kept; ++i) lumetra_test::referenceAdd(model, rows[i], lengths[i], levels.next(), p_.ef, p_.insertion);
        requireModel(model, levels, what);
        modelClear();
        for (size_t i = 0; i < kept; ++i) modelAppend(ids ? ids[i] : static_cast<int64_t>(i), rows[i], lengths[i]);
        nextDefault_ = static_cast<int64_t>(kept);
    }

    void create() {
        const size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxRows);
        const size_t dim = in_.ConsumeIntegralInRange<size_t>(0, kMaxDim);
        std::vector<std::vector<float>> table;
        for (size_t i = 0; i < count; ++i) {
            // Now and then a row of another length: refused unless it is the first.
            const size_t len = in_.ConsumeIntegralInRange(0, 15) == 0 ? in_.ConsumeIntegralInRange<size_t>(0, kMaxDim) : dim;
            table.push_back(vectorOf(in_, len));
        }
        std::vector<const float*> rows;
        std::vector<size_t> lengths;
        for (const auto& r : table) {
            rows.push_back(r.data());
            lengths.push_back(r.size());
        }
        const auto [kept, refusal] = createPlan(rows, lengths);
        // Sizing the store for the rows happens before any row is checked, so a
        // large M only meets the refusals that come before it.
        if (!canBuild() && !(table.empty() || table[0].empty())) return;
        const HnswCPU before(idx_);
        const std::optional<std::string> got = outcome([&] { idx_.create(table); }, "create");
        requireOutcome(refusal, got, "create");
        checkCreate(before, rows, lengths, kept, "create");
    }

    void createFromArray() {
        const size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxRows);
        const size_t dim = in_.ConsumeIntegralInRange<size_t>(0, kMaxDim);
        const std::vector<float> flat = vectorOf(in_, count * dim);
        std::vector<const float*> rows;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < count; ++i) {
            rows.push_back(flat.data() + i * dim);
            lengths.push_back(dim);
        }
        auto [kept, refusal] = createPlan(rows, lengths);
        if (!canBuild() && count != 0 && dim != 0) return;
        // Now and then with a stop check, asked before row 0 (after the
        // dimension check, before row 0 is looked at) and before every
        // interval-th row after it.
        const int stopMode = in_.ConsumeIntegralInRange(0, 3);  // 0: stop, 1: never stop, else no check
        int polls = 0;
        HnswCPU::StopCheck stop;
        if (stopMode < 2) stop = [&] { return ++polls, stopMode == 0; };
        const bool polled = stopMode < 2 && count != 0 && dim != 0;
        const bool stops = polled && stopMode == 0;
        const HnswCPU before(idx_);
        bool stopped = false;
        const std::optional<std::string> got = outcome(
            [&] {
                try {
                    idx_.createFromArray(flat.data(), count, dim, stop);
                } catch (const lumetra::BuildStopped&) {
                    stopped = true;
                }
            },
            "createFromArray");
        require(stopped == stops, "createFromArray: a stop check was not obeyed");
        const size_t interval = HnswCPU::stopCheckInterval(dim);
        // Polled before rows 0, interval, 2 * interval, ... of those it reached.
        const size_t reached = refusal ? kept + 1 : count;
        const size_t expectedPolls = stops ? 1 : polled ? (reached + interval - 1) / interval : 0;
        require(static_cast<size_t>(polls) == expectedPolls,
                "createFromArray: stop check asked " + std::to_string(polls) + " times");
        if (stops) {
            kept = 0;
            refusal = nullptr;
        }
        requireOutcome(refusal, got, "createFromArray");
        checkCreate(before, rows, lengths, kept, "createFromArray");
    }

    // createFromArray under the callers' ids: the ids are checked first
    // (range, repeats; none is taken, the index is emptied), and a refused
    // list changes nothing; after them the rows as without ids, each kept
    // row under its id.
    void createFromArrayWithIds() {
        const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        const size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxRows);
        const size_t dim = in_.ConsumeIntegralInRange(0, 7) == 0 ? 0 : in_.ConsumeIntegralInRange<size_t>(1, kMaxDim);
        const std::vector<int64_t> ids = idListFor(count);
        std::mt19937 gen(seed);
        std::vector<float> flat(count * dim);
        for (float& x : flat) x = static_cast<float>(static_cast<int>(gen() % 5) - 2);
        if (!flat.empty() && in_.ConsumeIntegralInRange(0, 3) == 0)
            flat[in_.ConsumeIntegralInRange<size_t>(0, flat.size() - 1)] = std::numeric_limits<float>::infinity();
        std::vector<const float*> rows;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < count; ++i) {
            rows.push_back(flat.data() + i * dim);
            lengths.push_back(dim);
        }
        const char* idRefusal = newIdsRefusal(ids.data(), count, true);
        const auto [kept, refusal] = createPlan(rows, lengths);
        if (!idRefusal && !canBuild() && count != 0 && dim != 0) return;
        const Saved before = saved(idx_);
        const HnswCPU beforeIndex(idx_);
        const std::optional<std::string> got =
            outcome([&] { idx_.createFromArray(flat.data(), count, dim, {}, ids.data()); }, "createFromArray with ids");
        if (idRefusal) {
            requireOutcome(idRefusal, got, "createFromArray with ids");
            requireUnchanged(before, idx_, "createFromArray with refused ids");
            return;
        }
        requireOutcome(refusal, got, "createFromArray with ids");
        checkCreate(beforeIndex, rows, lengths, kept, "createFromArray with ids", ids.data());
    }

    // Many rows from a few bytes: a generator seeded from the input fills
    // them, so that deep graphs with full neighbour lists are reached without
    // long inputs. The palettes range from a handful of small integers (exact
    // duplicates and ties everywhere) to spread-out values.
    void generated() {
        const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        const size_t count = in_.ConsumeIntegralInRange<size_t>(1, kMaxNodes);
        const size_t dim = idx_.getDimension() != 0 && in_.ConsumeBool()
                               ? idx_.getDimension()
                               : in_.ConsumeIntegralInRange<size_t>(1, kMaxDim);
        const int palette = in_.ConsumeIntegralInRange(0, 3);
        const bool asAdds = in_.ConsumeBool();
        std::mt19937 gen(seed);
        std::vector<float> flat(count * dim);
        for (float& x : flat) {
            switch (palette) {
                case 0: x = static_cast<float>(static_cast<int>(gen() % 3) - 1); break;
                case 1: x = static_cast<float>(static_cast<int>(gen() % 9) - 4); break;
                case 2: x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen); break;
                default: {
                    static const float kMix[] = {0.0f, -0.0f, 1e-30f, 3e38f, -3e38f, 1.0f, -1.0f, 2.5f};
                    x = kMix[gen() % 8];
                }
            }
        }
        if (!canBuild()) return;
        if (!asAdds) {
            std::vector<const float*> rows;
            std::vector<size_t> lengths;
            for (size_t i = 0; i < count; ++i) {
                rows.push_back(flat.data() + i * dim);
                lengths.push_back(dim);
            }
            const HnswCPU before(idx_);
            const std::optional<std::string> got =
                outcome([&] { idx_.createFromArray(flat.data(), count, dim); }, "createFromArray");
            requireOutcome(nullptr, got, "generated createFromArray");
            checkCreate(before, rows, lengths, count, "generated createFromArray");
            return;
        }
        // The reference follows along and is compared once at the end: a set
        // link never changes, so a difference on the way would remain. With
        // removed nodes in the graph there is none; the new nodes' links are
        // checked instead.
        std::optional<lumetra_test::Graph> model = referenceBase();
        const int first = nextNode();
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        size_t added = 0;
        for (size_t i = 0; i < count && idx_.nodeCount() < kMaxNodes; ++i, ++added) {
            const std::vector<float> v(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
            const char* refusal = addRefusal(v.data(), v.size(), nullptr);
            const std::optional<std::string> got = outcome([&] { idx_.add(v); }, "add");
            requireOutcome(refusal, got, "generated add");
            if (refusal) break;
            modelAppend(nextDefault_++, v.data(), v.size());
            if (!model) continue;
            lumetra_test::referenceAdd(*model, v, levels.next(), p_.ef, p_.insertion);
            // A repaired list can change again later, so a difference is
            // looked for after every add there.
            if (p_.insertion == lumetra::InsertionRule::REPAIR) requireModel(*model, levels, "generated add");
        }
        // Removed nodes are only dropped by an insertion that takes place.
        if (added == 0) return;
        if (model) requireModel(*model, levels, "generated adds");
        else requireNoLinksToRemoved(first, "generated adds");
    }

    // addBatch or createBatch of rows from a seeded generator (sometimes with
    // one bad value, a wrong length or a negative thread count, sometimes
    // under a list of ids), on a small schedule so that several batches of
    // several rows occur. Run on 1, 2, 3 and 5 threads from copies of one
    // state, which must all end alike.
    void batched() {
        const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        const bool create = in_.ConsumeBool();
        size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxNodes);
        if (!create) count = std::min(count, static_cast<size_t>(kMaxNodes - idx_.nodeCount()));
        const size_t dim = dimensionFor(in_, idx_);
        const lumetra::BatchSchedule schedule = scheduleFor(in_);
        const int palette = in_.ConsumeIntegralInRange(0, 2);
        const int spoil = in_.ConsumeIntegralInRange(0, 7);  // 0: a non-finite value, 1: negative threads
        const size_t spoiledAt = count * dim == 0 ? 0 : in_.ConsumeIntegralInRange<size_t>(0, count * dim - 1);
        std::optional<std::vector<int64_t>> rowIds;
        if (in_.ConsumeIntegralInRange(0, 2) == 0) rowIds = idListFor(count);
        const int64_t* ids = rowIds ? rowIds->data() : nullptr;
        std::mt19937 gen(seed);
        std::vector<float> flat(count * dim);
        for (float& x : flat)
            x = palette == 0 ? static_cast<float>(static_cast<int>(gen() % 3) - 1)
                : palette == 1 ? static_cast<float>(static_cast<int>(gen() % 9) - 4)
                               : std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
        if (spoil == 0 && !flat.empty()) flat[spoiledAt] = std::numeric_limits<float>::quiet_NaN();
        const int threadsFirst = spoil == 1 ? -1 : 1;

        // The rows' checks come first, then the ids'.
        const char* refusal = nullptr;
        if (threadsFirst < 0) refusal = "num_threads must not be negative";
        else if (count == 0) refusal = nullptr;
        else if (dim == 0) refusal = "embedding dimension must be positive";
        else if (!create && idx_.getDimension() != 0 && dim != idx_.getDimension())
            refusal = "embedding dimension does not match index";
        else if (!allFinite(flat.data(), flat.size())) refusal = "embedding must be finite";
        else refusal = newIdsRefusal(ids, count, create);
        if (!refusal && count != 0 && !canBuild()) return;

        const HnswCPU before(idx_);
        const Saved beforeState = saved(idx_);
        std::optional<lumetra_test::Graph> base =
            create ? std::optional<lumetra_test::Graph>(lumetra_test::emptyGraph(p_.type, p_.M)) : referenceBase();
        const int first = create ? 0 : nextNode();
        const auto call = [&](HnswCPU& index, int threads) {
            return outcome(
                [&] {
                    if (create) index.createBatch(flat.data(), count, dim, threads, {}, schedule, ids);
                    else index.addBatch(flat.data(), count, dim, threads, {}, schedule, ids);
                },
                create ? "createBatch" : "addBatch");
        };
        requireOutcome(refusal, call(idx_, threadsFirst), create ? "createBatch" : "addBatch");
        const Snapshot after = snapshot(idx_);
        if (refusal) {
            requireUnchanged(beforeState, idx_, "refused batched call");
            return;
        }
        for (const int threads : {2, 3, 5}) {
            HnswCPU other(before);
            requireOutcome(nullptr, call(other, threads), "batched call on more threads");
            requireSame(after, snapshot(other), "batched call on " + std::to_string(threads) + " threads");
        }
        if (create) modelClear();
        for (size_t i = 0; i < count; ++i)
            modelAppend(ids ? ids[i] : nextDefault_ + static_cast<int64_t>(i), flat.data() + i * dim, dim);
        nextDefault_ += static_cast<int64_t>(count);
        // No rows: nothing to insert, so no removed node is dropped either.
        if (!create && count == 0) {
            requireUnchanged(beforeState, idx_, "addBatch of no rows");
            return;
        }
        if (!base) {
            requireNoLinksToRemoved(first, "addBatch");
            return;
        }
        // The reference: batches of the schedule's lengths from the first new node.
        lumetra_test::Graph model = *base;
        lumetra_test::ReferenceLevels levels(before.generator(), p_.M);
        for (size_t done = 0; done < count;) {
            const size_t start = static_cast<size_t>(model.size());
            const size_t batch = std::min(count - done, std::min(schedule.cap, std::max<size_t>(1, start / schedule.divisor)));
            std::vector<const float*> rows;
            std::vector<int> lv;
            for (size_t j = 0; j < batch; ++j) {
                rows.push_back(flat.data() + (done + j) * dim);
                lv.push_back(levels.next());
            }
            lumetra_test::referenceAddBatch(model, rows, dim, lv, p_.ef, p_.insertion);
            done += batch;
        }
        requireModel(model, levels, create ? "createBatch" : "addBatch");
    }

    // Nodes layer 0 reaches from every node a query's walk can start at (the
    // entry point of a single-layer graph, any node of layer 1 otherwise),
    // removed ones passed through: true when every present node is among them.
    bool everyPresentReachable() const {
        const int n = idx_.nodeCount();
        const lumetra::IdMap& map = idx_.idMap();
        std::vector<int> starts;
        if (idx_.getMaxLevel() == 0) starts.push_back(idx_.getEntryPoint());
        else
            for (int v = 0; v < n; ++v)
                if (idx_.node(v).level >= 1) starts.push_back(v);
        const int cap = idx_.getNeighborCount(0);
        for (const int start : starts) {
            std::vector<char> seen(static_cast<size_t>(n), 0);
            std::vector<int> queue{start};
            seen[static_cast<size_t>(start)] = 1;
            for (size_t head = 0; head < queue.size(); ++head) {
                const int* list = idx_.getNeighborPtr(queue[head], 0);
                for (int s = 0; s < cap; ++s)
                    if (list[s] >= 0 && !seen[static_cast<size_t>(list[s])]) {
                        seen[static_cast<size_t>(list[s])] = 1;
                        queue.push_back(list[s]);
                    }
            }
            for (int v = 0; v < n; ++v)
                if (!map.removed(v) && !seen[static_cast<size_t>(v)]) return false;
        }
        return true;
    }

    // The reference query while nothing is removed: the reference walk's
    // layer-0 candidates ranked by (value, caller id), the first k of them.
    std::vector<int64_t> referenceAnswer(const std::vector<float>& q, int k, int ef) const {
        const lumetra_test::Graph g = lumetra_test::snapshot(idx_);
        if (g.size() == 0) return {};
        int ep = g.entry;
        for (int lc = g.maxLevel; lc >= 1; --lc) ep = lumetra_test::referenceSearchLayer(g, q.data(), ep, 1, lc).ids[0];
        std::vector<std::pair<double, int64_t>> ranked;
        for (const int node : lumetra_test::referenceSearchLayer(g, q.data(), ep, ef, 0).ids)
            ranked.emplace_back(g.dist(q.data(), g.vec(node)), idx_.idMap().idOf(node));
        std::sort(ranked.begin(), ranked.end());
        std::vector<int64_t> out;
        for (size_t i = 0; i < ranked.size() && static_cast<int>(i) < k; ++i) out.push_back(ranked[i].second);
        return out;
    }

    void search() {
        const std::vector<float> q = vectorOf(in_, dimensionFor(in_, idx_));
        const int k = countArg(in_);
        const int ef = countArg(in_);
        searchWith(q, k, ef);
    }

    // What a search of q with k and ef must refuse, in the order of the
    // checks, or null. The query is only looked at when the graph has nodes,
    // removed ones included.
    const char* searchRefusal(const std::vector<float>& q, int k, int ef) const {
        const bool nodes = idx_.nodeCount() > 0;
        if (k < 1) return "k must be positive";
        if (ef < 1) return "ef_search must be positive";
        if (nodes && q.size() != idx_.getDimension()) return "query dimension does not match index";
        if (nodes && !allFinite(q.data(), q.size())) return "query must be finite";
        return nullptr;
    }

    // A search under a filter (present ids, ids removed or never held, a
    // negative one now and then), exact or walked: it answers only present
    // ids of the filter, min(k, their number) of them whatever ef is, with
    // the exact values in (value, id) order; where it scans (exact, or few
    // qualify) it is the model's exact scan; every entry agrees.
    void filteredSearch() {
        const std::vector<float> q = vectorOf(in_, dimensionFor(in_, idx_));
        const int k = countArg(in_);
        const int ef = countArg(in_);
        std::vector<int64_t> listed = presentIdList();
        const size_t extra = in_.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t i = 0; i < extra; ++i) listed.push_back(idArg());
        const bool exact = in_.ConsumeBool();
        const bool negative = std::any_of(listed.begin(), listed.end(), [](int64_t id) { return id < 0; });
        std::optional<lumetra::IdSet> set;
        const std::optional<std::string> built = outcome([&] { set.emplace(listed.data(), listed.size()); }, "IdSet");
        requireOutcome(negative ? "ids must be in 0..9223372036854775807" : nullptr, built, "IdSet");
        if (negative) return;
        const lumetra::SearchOptions options{&*set, exact};
        const char* refusal = searchRefusal(q, k, ef);

        const Snapshot before = snapshot(idx_);
        std::vector<int64_t> ids;
        requireOutcome(refusal, outcome([&] { ids = idx_.searchIds(q, k, ef, options); }, "searchIds"),
                       "filtered searchIds");
        lumetra::SearchContext ctx;
        std::vector<HnswCPU::Neighbor> mine;
        requireOutcome(refusal,
                       outcome([&] { mine = idx_.search(ctx, q.data(), q.size(), k, ef, options); }, "search"),
                       "filtered search on a context");
        // Two rows: this filter, and none (the plain walk beside it).
        const size_t width = refusal ? 1 : static_cast<size_t>(std::min(k, 64));
        // The batch answers min(width, present) columns.
        const size_t cols = refusal ? width : idx_.batchWidth(static_cast<int>(width));
        std::vector<float> two(q);
        two.insert(two.end(), q.begin(), q.end());
        std::vector<int64_t> rowIds(2 * width);
        std::vector<double> rowDist(2 * width);
        const lumetra::IdSet* perQuery[2] = {&*set, nullptr};
        requireOutcome(refusal,
                       outcome([&] {
                           // One thread: which context the pool hands out next (its
                           // visit epoch is part of the recorded state) must not
                           // depend on which worker took which row.
                           idx_.searchBatch(two.data(), 2, q.size(), refusal ? k : static_cast<int>(width), ef, 1,
                                            rowIds.data(), rowDist.data(), {}, lumetra::SearchOptions{nullptr, exact},
                                            perQuery);
                       }, "search"),
                       "filtered batch");
        requireSame(before, snapshot(idx_), "a filtered search changed the index");
        if (refusal) return;

        std::vector<std::pair<double, int64_t>> ranked;
        for (const int64_t id : order_)
            if (set->contains(id)) ranked.emplace_back(idx_.distance(q.data(), rowOf(id)), id);
        std::sort(ranked.begin(), ranked.end());
        const size_t want = std::min(ranked.size(), static_cast<size_t>(k));
        require(ids.size() == want, "a filtered search answered " + std::to_string(ids.size()) + " of " +
                                        std::to_string(want));
        require(mine.size() == ids.size(), "filtered search on a context found another count");
        std::set<int64_t> seen;
        for (size_t i = 0; i < ids.size(); ++i) {
            require(present(ids[i]) && set->contains(ids[i]), "a filtered search answered an excluded id");
            require(seen.insert(ids[i]).second, "a filtered search answered an id twice");
            const double raw = lumetra::computeDistance(p_.type, q.data(), rowOf(ids[i]), q.size(), false);
            require(mine[i].id == ids[i] && bits(mine[i].distance) == bits(raw), "filtered search on a context differs");
            if (i > 0) {
                const double a = idx_.distance(q.data(), rowOf(ids[i - 1])), b = idx_.distance(q.data(), rowOf(ids[i]));
                require(a < b || (a == b && ids[i - 1] < ids[i]), "filtered results out of order");
            }
        }
        for (size_t i = 0; i < cols; ++i) {
            const bool padded = i >= ids.size();
            require(rowIds[i] == (padded ? -1 : ids[i]), "filtered batch row differs from search");
            if (!padded) require(bits(rowDist[i]) == bits(mine[i].distance), "filtered batch distance differs");
        }
        // The row without a filter is the plain search, or the exact scan of everything.
        std::vector<int64_t> plain;
        if (exact) {
            std::vector<std::pair<double, int64_t>> all;
            for (const int64_t id : order_) all.emplace_back(idx_.distance(q.data(), rowOf(id)), id);
            std::sort(all.begin(), all.end());
            for (size_t i = 0; i < all.size() && i < static_cast<size_t>(k); ++i) plain.push_back(all[i].second);
        } else {
            plain = idx_.searchIds(q, k, ef);
        }
        for (size_t i = 0; i < cols; ++i)
            require(rowIds[cols + i] == (i < plain.size() ? plain[i] : -1), "the unfiltered row of a batch differs");
        // A scan (asked for, or few enough qualify) is the model's exact scan.
        if (exact || set->size() <= lumetra::search::scanLimit(ef)) {
            std::vector<int64_t> model;
            for (size_t i = 0; i < want; ++i) model.push_back(ranked[i].second);
            require(model == ids, "a filtered scan is not the exact scan");
        }
        recordAnswer(ids);
    }

    // After a call that removed or renumbered nodes: a query at a stored
    // vector (a removed node's too) with ef at least the node count, so that
    // the walk through removed nodes meets the exact scan wherever the graph
    // lets it.
    void probeSearch() {
        if (idx_.nodeCount() == 0 || in_.ConsumeIntegralInRange(0, 3) == 0) return;
        const int node = in_.ConsumeIntegralInRange(0, idx_.nodeCount() - 1);
        const std::vector<float> q(idx_.vector(node), idx_.vector(node) + idx_.getDimension());
        const int k = in_.ConsumeIntegralInRange(1, 8);
        const int ef = idx_.nodeCount() + in_.ConsumeIntegralInRange(0, 2);
        searchWith(q, k, ef);
    }

    void searchWith(const std::vector<float>& q, int k, int ef) {
        const char* refusal = searchRefusal(q, k, ef);

        const Snapshot before = snapshot(idx_);
        HnswCPU twin(idx_);
        std::vector<int64_t> ids;
        requireOutcome(refusal, outcome([&] { ids = idx_.searchIds(q, k, ef); }, "searchIds"), "searchIds");
        // The int search answers alike unless an answer's id is beyond an int.
        std::vector<int> narrow;
        bool beyondInt = false;
        requireOutcome(refusal,
                       outcome(
                           [&] {
                               try {
                                   narrow = idx_.search(q, k, ef);
                               } catch (const std::overflow_error& e) {
                                   require(std::string(e.what()) ==
                                               "an answer's id does not fit an int; searchIds gives it whole",
                                           "search: overflow text");
                                   beyondInt = true;
                               }
                           },
                           "search"),
                       "search");
        requireSame(before, snapshot(idx_), "search changed the index");
        if (!refusal) {
            const bool wide = std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id > INT_MAX; });
            require(beyondInt == wide, "the int search refused other than an id beyond an int");
            if (!wide) require(std::vector<int64_t>(narrow.begin(), narrow.end()) == ids, "search differs from searchIds");
        }
        // The const search on a caller's context and a one-row batch refuse
        // alike, and otherwise give the same ids with the exact raw values.
        lumetra::SearchContext ctx;
        std::vector<HnswCPU::Neighbor> mine;
        requireOutcome(refusal, outcome([&] { mine = idx_.search(ctx, q.data(), q.size(), k, ef); }, "search"),
                       "search on a context");
        const size_t width = refusal ? 1 : static_cast<size_t>(std::min(k, 64));
        const size_t cols = refusal ? width : idx_.batchWidth(static_cast<int>(width));
        std::vector<int64_t> rowIds(width);
        std::vector<double> rowDist(width);
        requireOutcome(refusal,
                       outcome([&] {
                           idx_.searchBatch(q.data(), 1, q.size(), refusal ? k : static_cast<int>(width), ef, 1,
                                            rowIds.data(), rowDist.data());
                       }, "search"),
                       "batch search");
        requireSame(before, snapshot(idx_), "a const search changed the index");
        if (refusal) return;
        require(mine.size() == ids.size(), "search on a context found another count");
        // Every answer is a present vector's id, the model's row stands for it.
        for (const int64_t id : ids)
            require(present(id), "search returned id " + std::to_string(id) + ", which is not present");
        for (size_t i = 0; i < cols; ++i) {
            const bool padded = i >= ids.size();
            require(rowIds[i] == (padded ? -1 : ids[i]), "batch row differs from search");
            const double raw = padded ? idx_.worstDistance()
                                      : lumetra::computeDistance(p_.type, q.data(), rowOf(ids[i]), q.size(), false);
            require(bits(rowDist[i]) == bits(raw), "batch distance is not the exact raw value");
            if (!padded)
                require(mine[i].id == ids[i] && bits(mine[i].distance) == bits(raw),
                        "search on a context differs from search");
        }

        const int n = idx_.size();
        require(ids.size() <= static_cast<size_t>(std::min({k, ef, n})), "search returned too many ids");
        // Under removal a walk may reach no present node; without, it always finds one.
        if (!idx_.idMap().anyRemoved()) require(n == 0 || !ids.empty(), "search of a filled index returned nothing");
        std::set<int64_t> seen;
        double last = 0.0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const int64_t id = ids[i];
            require(seen.insert(id).second, "search returned id " + std::to_string(id) + " twice");
            const double raw = lumetra::computeDistance(p_.type, q.data(), rowOf(id), q.size(), p_.forceScalar);
            const double rank = idx_.distance(q.data(), rowOf(id));
            require(bits(rank) == bits(similarity(p_.type) ? -raw : raw), "ranking value is not the signed raw value");
            // Strictly ascending (value, caller id): nearer first, the smaller id first on a tie.
            if (i > 0) require(last < rank || (last == rank && ids[i - 1] < id), "search results out of order");
            last = rank;
        }
        // A query is fully determined by the index: a copy answers alike, and
        // so does the reference query on the same graph while nothing is removed.
        require(twin.searchIds(q, k, ef) == ids, "a copy answered the same query differently");
        if (!idx_.idMap().anyRemoved())
            require(referenceAnswer(q, k, ef) == ids, "search differs from the reference query");
        // A walk that can keep every node and reaches every present one
        // returns the exact k nearest: the present vectors ranked by (value,
        // caller id).
        if (idx_.nodeCount() > 0 && idx_.nodeCount() <= kMaxExactNodes && ef >= idx_.nodeCount() &&
            everyPresentReachable()) {
            std::vector<std::pair<double, int64_t>> ranked;
            for (const int64_t id : order_) ranked.emplace_back(idx_.distance(q.data(), rowOf(id)), id);
            std::sort(ranked.begin(), ranked.end());
            std::vector<int64_t> exact;
            for (size_t i = 0; i < ranked.size() && static_cast<int>(i) < k; ++i) exact.push_back(ranked[i].second);
            require(exact == ids, "a search that reaches every present vector is not the exact scan");
        }
        recordAnswer(ids);
    }

    void reset() {
        const Snapshot before = snapshot(idx_);
        const std::optional<std::string> got = outcome([&] { idx_.reset(); }, "reset");
        requireOutcome(nullptr, got, "reset");
        const Snapshot after = snapshot(idx_);
        require(after.size == 0 && after.nodeCount == 0 && after.dimension == 0 && after.entryPoint == -1 &&
                    after.maxLevel == 0 && after.links.empty() && after.nextDefault == 0 && idx_.getVisitWalks() == 0,
                "reset did not empty the index");
        // The generator is never reseeded: levels continue the running sequence.
        require(after.nextLevels == before.nextLevels, "reset moved the generator");
        modelClear();
    }

    void copies() {
        const Snapshot before = snapshot(idx_);
        switch (in_.ConsumeIntegralInRange(0, 4)) {
            case 0: {
                HnswCPU copy(idx_);
                requireSame(before, snapshot(copy), "copy");
                idx_ = std::move(copy);  // go on with the copy
                break;
            }
            case 1: {
                HnswCPU other(3, 7, 99, DistanceType::COSINE, !p_.forceScalar);
                other.add(std::vector<float>{1.0f, 2.0f, 3.0f});
                other = idx_;
                requireSame(before, snapshot(other), "copy assignment");
                idx_ = other;
                break;
            }
            case 2: {
                HnswCPU source(idx_);
                HnswCPU moved(std::move(source));
                requireSame(before, snapshot(moved), "move construction");
                break;
            }
            case 3: {
                // Through the index file's bytes, and on with the loaded index:
                // the ids, the removed nodes and the next default id travel too.
                // The file knows the three metrics only; another value computes
                // as L2 and is stored as L2.
                const int32_t metric = static_cast<int32_t>(p_.type);
                if (metric < 0 || metric > 2) break;
                const std::vector<unsigned char> bytes = idx_.serialize();
                HnswCPU loaded = HnswCPU::deserialize(bytes.data(), bytes.size());
                requireSame(before, snapshot(loaded), "save and load");
                require(loaded.serialize() == bytes, "a loaded index saves to other bytes");
                idx_ = std::move(loaded);
                break;
            }
            default: {
                HnswCPU& self = idx_;
                idx_ = self;
                break;
            }
        }
        requireSame(before, snapshot(idx_), "copying changed the index");
        require(idx_.getM() == p_.M && idx_.getEfConstruction() == p_.ef && idx_.getDistanceType() == p_.type,
                "copying lost the parameters");
    }

    // A copy is independent and in the same state: the same accepted add on
    // both leaves them equal, and the source is not touched by the copy's add.
    void addSameToCopy() {
        const std::vector<float> v = vectorOf(in_, dimensionFor(in_, idx_));
        if (addRefusal(v.data(), v.size(), nullptr) || !canBuild() || idx_.nodeCount() >= kMaxNodes) return;
        const Snapshot before = snapshot(idx_);
        std::optional<lumetra_test::Graph> model = referenceBase();
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        HnswCPU copy(idx_);
        copy.add(v);
        requireSame(before, snapshot(idx_), "adding to a copy changed its source");
        idx_.add(v);
        requireSame(snapshot(copy), snapshot(idx_), "the same add on a copy gave another graph");
        modelAppend(nextDefault_++, v.data(), v.size());
        if (!model) return;
        lumetra_test::referenceAdd(*model, v, levels.next(), p_.ef, p_.insertion);
        requireModel(*model, levels, "add after a copy's add");
    }

    // remove: refused for an id out of range, a repeat, then the first id not
    // present, with nothing changed; otherwise only the removed marks (and
    // the count of present vectors) change: the nodes stay as routes.
    void remove() {
        const std::vector<int64_t> ids = presentIdList();
        const std::optional<std::string> refusal = presentIdsRefusal(ids);
        const Saved before = saved(idx_);
        requireOutcome(refusal, outcome([&] { idx_.remove(ids.data(), ids.size()); }, "remove"), "remove");
        if (refusal) {
            requireUnchanged(before, idx_, "refused remove");
            return;
        }
        Snapshot expected = before.state;
        for (const int64_t id : ids) {
            for (int node = 0; node < expected.nodeCount; ++node)
                if (expected.ids[static_cast<size_t>(node)] == id && !expected.removed[static_cast<size_t>(node)])
                    expected.removed[static_cast<size_t>(node)] = 1;
            modelErase(id);
        }
        expected.size -= static_cast<int>(ids.size());
        requireSame(expected, snapshot(idx_), "remove");
        probeSearch();
    }

    // update: the rows' checks (threads, dimension, values), then the ids'
    // as remove checks them; a refusal or a stop changes nothing. Accepted,
    // it is remove() and then addBatch() of the rows under the same ids, but
    // the next default id stays; on 1, 2 and 3 threads alike.
    void update() {
        const std::vector<int64_t> ids = presentIdList();
        const size_t count = ids.size();
        const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        const size_t dim = dimensionFor(in_, idx_);
        const lumetra::BatchSchedule schedule = scheduleFor(in_);
        const int spoil = in_.ConsumeIntegralInRange(0, 9);  // 0: a non-finite value, 1: negative threads, 2: stop
        std::mt19937 gen(seed);
        std::vector<float> flat(count * dim);
        for (float& x : flat) x = static_cast<float>(static_cast<int>(gen() % 7) - 3);
        if (spoil == 0 && !flat.empty()) flat[gen() % flat.size()] = -std::numeric_limits<float>::infinity();
        const int threads = spoil == 1 ? -1 : 1;

        std::optional<std::string> refusal;
        if (threads < 0) refusal = "num_threads must not be negative";
        else if (count == 0) refusal = std::nullopt;
        else if (dim == 0) refusal = "embedding dimension must be positive";
        else if (idx_.getDimension() != 0 && dim != idx_.getDimension())
            refusal = "embedding dimension does not match index";
        else if (!allFinite(flat.data(), flat.size())) refusal = "embedding must be finite";
        else refusal = presentIdsRefusal(ids);
        if (!refusal && idx_.nodeCount() + static_cast<int>(count) > kMaxNodes) return;

        const Saved before = saved(idx_);
        const HnswCPU beforeIndex(idx_);
        const int first = count == order_.size() ? 0 : idx_.nodeCount();
        const bool stops = spoil == 2 && !refusal && count != 0;
        HnswCPU::StopCheck stop;
        if (spoil == 2) stop = [] { return true; };
        bool stopped = false;
        const auto call = [&](HnswCPU& index, int t, const HnswCPU::StopCheck& check) {
            return outcome(
                [&] {
                    try {
                        index.update(ids.data(), count, flat.data(), dim, t, check, schedule);
                    } catch (const lumetra::BuildStopped&) {
                        stopped = true;
                    }
                },
                "update");
        };
        requireOutcome(refusal, call(idx_, threads, stop), "update");
        require(stopped == stops, "update: a stop check was not obeyed");
        if (refusal || stops) {
            requireUnchanged(before, idx_, stops ? "stopped update" : "refused update");
            return;
        }
        const Snapshot after = snapshot(idx_);
        for (const int t : {2, 3}) {
            HnswCPU other(beforeIndex);
            requireOutcome(std::nullopt, call(other, t, {}), "update on more threads");
            require(other.serialize() == idx_.serialize(), "update on " + std::to_string(t) + " threads");
        }
        if (count == 0) {
            requireUnchanged(before, idx_, "an update of no ids");
            return;
        }
        HnswCPU twin(beforeIndex);
        twin.remove(ids.data(), count);
        twin.addBatch(flat.data(), count, dim, 1, {}, schedule, ids.data());
        Snapshot expected = snapshot(twin);
        require(expected.nextDefault == before.state.nextDefault + static_cast<int64_t>(count),
                "addBatch did not move the next default id by its rows");
        expected.nextDefault = before.state.nextDefault;
        requireSame(expected, after, "update is not remove and addBatch");
        requireNoLinksToRemoved(first, "update");
        for (size_t i = 0; i < count; ++i) {
            modelErase(ids[i]);
            modelAppend(ids[i], flat.data() + i * dim, dim);
        }
        probeSearch();
    }

    // compact: on 1, 2 and 3 threads to the same bytes; nothing removed,
    // nothing changes; a stop at once changes nothing either.
    void compact() {
        const int mode = in_.ConsumeIntegralInRange(0, 7);
        const Saved before = saved(idx_);
        const HnswCPU old(idx_);
        const bool anyRemoved = idx_.idMap().anyRemoved();
        if (mode == 0) {
            requireOutcome("num_threads must not be negative", outcome([&] { idx_.compact(-1); }, "compact"),
                           "compact");
            requireUnchanged(before, idx_, "refused compact");
            return;
        }
        if (mode == 1) {
            bool stopped = false;
            requireOutcome(nullptr,
                           outcome(
                               [&] {
                                   try {
                                       idx_.compact(1, [] { return true; });
                                   } catch (const lumetra::BuildStopped&) {
                                       stopped = true;
                                   }
                               },
                               "compact"),
                           "compact with a stop");
            // Nothing removed: it returns before the first ask.
            require(stopped == anyRemoved, "compact: a stop check was not obeyed");
            requireUnchanged(before, idx_, "stopped compact");
            return;
        }
        requireOutcome(nullptr, outcome([&] { idx_.compact(1); }, "compact"), "compact");
        const std::vector<unsigned char> bytes = idx_.serialize();
        for (const int threads : {2, 3}) {
            HnswCPU other(old);
            requireOutcome(nullptr, outcome([&] { other.compact(threads); }, "compact"), "compact on more threads");
            require(other.serialize() == bytes, "compact on " + std::to_string(threads) + " threads");
        }
        if (!anyRemoved) {
            requireUnchanged(before, idx_, "compact with nothing removed");
            return;
        }
        checkCompacted(old, "compact");
        probeSearch();
    }

    // What a compaction of `old` must leave in idx_.
    void checkCompacted(const HnswCPU& old, const std::string& context) {
        const lumetra::IdMap& was = old.idMap();
        const lumetra::IdMap& now = idx_.idMap();
        std::vector<int> oldOf, newOf(static_cast<size_t>(old.nodeCount()), -1);
        for (int v = 0; v < old.nodeCount(); ++v)
            if (!was.removed(v)) {
                newOf[static_cast<size_t>(v)] = static_cast<int>(oldOf.size());
                oldOf.push_back(v);
            }
        const int kept = static_cast<int>(oldOf.size());
        require(idx_.nodeCount() == kept && idx_.size() == kept && !now.anyRemoved(),
                context + ": removed nodes are left");
        require(now.nextDefault() == was.nextDefault(), context + ": the next default id moved");
        require(idx_.getDimension() == (kept == 0 ? 0 : old.getDimension()), context + ": the dimension");
        int top = 0;
        for (int j = 0; j < kept; ++j) {
            const int u = oldOf[static_cast<size_t>(j)];
            require(now.idOf(j) == was.idOf(u) && idx_.node(j).level == old.node(u).level,
                    context + ": a kept node lost its place, id or level");
            for (size_t d = 0; d < old.getDimension(); ++d)
                require(bits(idx_.vector(j)[d]) == bits(old.vector(u)[d]), context + ": a kept vector changed");
            top = std::max(top, old.node(u).level);
        }
        // The entry point: the earliest kept node of the top kept layer.
        int entry = -1;
        for (int j = 0; j < kept && entry < 0; ++j)
            if (idx_.node(j).level == top) entry = j;
        require(idx_.getMaxLevel() == top && idx_.getEntryPoint() == entry, context + ": entry point or top layer");
        // Above layer 0 (which a reconnection pass may touch afterwards), a
        // list that linked no removed node is kept as it was, renumbered, and
        // one that did is the heuristic's choice from its present links and
        // the removed ones' present links other than itself, filled back to
        // its length with the candidates passed over (its own links first,
        // each group nearest first). Under the
        // repairing rule every new link then gets a back-link into a free
        // slot of the list it points to, node by node in order.
        const lumetra_test::Graph g = lumetra_test::snapshot(old);
        const int top_layer = old.getMaxLevel();
        // expected[l][j]: the list of new node j on layer l, new numbers, -1 padded.
        std::vector<std::vector<std::vector<int>>> expected(static_cast<size_t>(top_layer) + 1,
                                                            std::vector<std::vector<int>>(static_cast<size_t>(kept)));
        for (int j = 0; j < kept; ++j) {
            const int u = oldOf[static_cast<size_t>(j)];
            for (int l = 1; l <= old.node(u).level; ++l) {
                const std::vector<int>& list = g.lists[static_cast<size_t>(u)][static_cast<size_t>(l)];
                std::vector<int> links;
                for (const int v : list)
                    if (v >= 0) links.push_back(v);
                std::vector<int> chosen;
                if (std::none_of(links.begin(), links.end(), [&](int v) { return was.removed(v); })) {
                    chosen = links;
                } else {
                    std::vector<int> candidates;
                    for (const int v : links) {
                        if (!was.removed(v)) {
                            candidates.push_back(v);
                            continue;
                        }
                        for (const int t : g.lists[static_cast<size_t>(v)][static_cast<size_t>(l)])
                            if (t >= 0 && !was.removed(t) && t != u) candidates.push_back(t);
                    }
                    std::sort(candidates.begin(), candidates.end());
                    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
                    chosen = lumetra_test::referenceHeuristic(g, g.vec(u), candidates, g.cap(l));
                    // Passed-over links the list held come back first, then the others.
                    for (const bool own : {true, false})
                        for (const lumetra_test::Entry& e : lumetra_test::scoredSorted(g, g.vec(u), candidates)) {
                            if (chosen.size() >= links.size()) break;
                            const bool held = std::find(links.begin(), links.end(), e.second) != links.end();
                            if (held == own && std::find(chosen.begin(), chosen.end(), e.second) == chosen.end())
                                chosen.push_back(e.second);
                        }
                }
                std::vector<int>& out = expected[static_cast<size_t>(l)][static_cast<size_t>(j)];
                out.assign(static_cast<size_t>(g.cap(l)), -1);
                for (size_t s = 0; s < chosen.size(); ++s) out[s] = newOf[static_cast<size_t>(chosen[s])];
            }
        }
        if (old.getInsertion() == lumetra::InsertionRule::REPAIR)
            for (int j = 0; j < kept; ++j) {
                const int u = oldOf[static_cast<size_t>(j)];
                for (int l = 1; l <= old.node(u).level; ++l) {
                    std::vector<int> before;
                    for (const int v : g.lists[static_cast<size_t>(u)][static_cast<size_t>(l)])
                        if (v >= 0) before.push_back(newOf[static_cast<size_t>(v)]);
                    for (const int t : expected[static_cast<size_t>(l)][static_cast<size_t>(j)]) {
                        if (t < 0 || std::find(before.begin(), before.end(), t) != before.end()) continue;
                        std::vector<int>& theirs = expected[static_cast<size_t>(l)][static_cast<size_t>(t)];
                        if (std::find(theirs.begin(), theirs.end(), j) != theirs.end()) continue;
                        const auto slot = std::find(theirs.begin(), theirs.end(), -1);
                        if (slot != theirs.end()) *slot = j;
                    }
                }
            }
        for (int j = 0; j < kept; ++j)
            for (int l = 1; l <= idx_.node(j).level; ++l) {
                const std::vector<int>& want = expected[static_cast<size_t>(l)][static_cast<size_t>(j)];
                require(std::equal(want.begin(), want.end(), idx_.getNeighborPtr(j, l)),
                        context + ": list of node " + std::to_string(j) + " on layer " + std::to_string(l));
            }
    }

    void distances() {
        const DistanceType type = metricArg(in_);
        const size_t dim = in_.ConsumeIntegralInRange<size_t>(0, kMaxDistanceDim);
        const std::vector<float> a = vectorOf(in_, dim);
        const std::vector<float> b = vectorOf(in_, dim);
        const double expected = referenceMetric(type, a.data(), b.data(), dim);
        for (const bool scalar : {false, true}) {
            const double ab = lumetra::computeDistance(type, a.data(), b.data(), dim, scalar);
            const double ba = lumetra::computeDistance(type, b.data(), a.data(), dim, scalar);
            require(sameValue(ab, expected), "computeDistance differs from the reference loop (dim " +
                                                 std::to_string(dim) + ", scalar " + std::to_string(scalar) + ")");
            require(sameValue(ba, expected), "computeDistance is not symmetric");
        }

        // Batches: every row carries its own sums, so each result is the
        // reference value of its row, whatever the count, the lane a row lands
        // in, or the kernel. Rows repeat a and b among fresh ones so that
        // equal rows in different lanes are covered as well.
        const size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxBatch);
        std::vector<std::vector<float>> fresh;
        fresh.reserve(count);  // never reallocates, so the row pointers stay valid
        std::vector<const float*> rows;
        for (size_t j = 0; j < count; ++j) {
            const int pick = in_.ConsumeIntegralInRange(0, 3);
            if (pick == 0) rows.push_back(a.data());
            else if (pick == 1) rows.push_back(b.data());
            else {
                fresh.push_back(vectorOf(in_, dim));
                rows.push_back(fresh.back().data());
            }
        }
        std::vector<double> ref(count);
        for (size_t j = 0; j < count; ++j) ref[j] = referenceMetric(type, a.data(), rows[j], dim);

        auto checkBatch = [&](auto&& run, const char* name) {
            std::vector<double> out(count + 1, -12345.0);
            run(out.data());
            for (size_t j = 0; j < count; ++j)
                require(sameValue(out[j], ref[j]), std::string(name) + " differs from the reference loop (row " +
                                                       std::to_string(j) + " of " + std::to_string(count) +
                                                       ", dim " + std::to_string(dim) + ")");
            require(out[count] == -12345.0, std::string(name) + " wrote past the last row");
        };
        for (const bool scalar : {false, true})
            checkBatch([&](double* out) {
                lumetra::computeDistanceBatch(type, a.data(), rows.data(), count, dim, out, scalar);
            }, scalar ? "computeDistanceBatch (scalar)" : "computeDistanceBatch");
        size_t setCount = 0;
        const lumetra::kernels::KernelSet* sets = lumetra::kernels::kernelSets(setCount);
        for (size_t s = 0; s < setCount; ++s)
            if (sets[s].available)
                checkBatch([&](double* out) { sets[s].exact(type, a.data(), rows.data(), count, dim, out); },
                           (std::string(sets[s].name) + " kernel").c_str());
    }

    Params p_;
    FuzzedDataProvider& in_;
    HnswCPU idx_;
    std::vector<uint64_t> transcript_;
    // The model: the present ids in insertion order, their vectors, the next default id.
    std::vector<int64_t> order_;
    std::map<int64_t, std::vector<float>> rows_;
    int64_t nextDefault_ = 0;
    // FUZZ_INDEX_TRACE set: each call's name on standard error, to read a
    // crashing input's sequence when replaying it.
    const bool trace_ = std::getenv("FUZZ_INDEX_TRACE") != nullptr;
};

// Parameters across the whole accepted range and beyond it on both sides.
Params paramsOf(FuzzedDataProvider& in) {
    Params p{};
    switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: p.M = 0; break;
        case 1: p.M = -1; break;
        case 2: p.M = INT_MIN; break;
        case 3: p.M = INT_MAX / 2 + 1; break;  // 2*M would overflow an int
        case 4: p.M = INT_MAX; break;
        case 5: p.M = INT_MAX / 2; break;  // the largest accepted M
        case 6: p.M = 1; break;
        case 7: p.M = 2; break;
        default: p.M = in.ConsumeIntegralInRange(1, kMaxBuildM); break;
    }
    switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: p.ef = 0; break;
        case 1: p.ef = -1; break;
        case 2: p.ef = INT_MIN; break;
        case 3: p.ef = INT_MAX; break;
        case 4: p.ef = 1; break;
        default: p.ef = in.ConsumeIntegralInRange(1, 256); break;
    }
    p.type = metricArg(in);
    p.seed = in.ConsumeIntegral<uint32_t>();
    p.forceScalar = false;
    p.insertion = (p.seed & 1u) ? lumetra::InsertionRule::REPAIR : lumetra::InsertionRule::FREE_SLOT;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Params p = paramsOf(in);
    // The constructor checks M first, then its upper bound, then ef_construction.
    const char* refusal = nullptr;
    if (p.M < 1) refusal = "M must be positive";
    else if (p.M > INT_MAX / 2) refusal = "M is too large";
    else if (p.ef < 1) refusal = "ef_construction must be positive";
    for (const bool scalar : {false, true}) {
        const std::optional<std::string> got =
            outcome([&] { HnswCPU probe(p.M, p.ef, p.seed, p.type, scalar, p.insertion); }, "constructor");
        requireOutcome(refusal, got, "constructor");
    }
    if (refusal) return 0;

    // The same calls on the default distance path and on the plain loop: the
    // fast paths must never change a graph, a level or an answer. Each run is
    // checked against the model on its own; the two records must agree too.
    const std::vector<uint8_t> calls = in.ConsumeRemainingBytes<uint8_t>();
    std::vector<uint64_t> records[2];
    for (const bool scalar : {false, true}) {
        p.forceScalar = scalar;
        FuzzedDataProvider callsIn(calls.data(), calls.size());
        Session session(p, callsIn);
        session.run();
        records[scalar] = session.transcript();
    }
    const size_t common = std::min(records[0].size(), records[1].size());
    for (size_t i = 0; i < common; ++i)
        require(records[0][i] == records[1][i],
                "force_scalar changed the state or an answer at record " + std::to_string(i));
    require(records[0].size() == records[1].size(), "force_scalar changed the number of calls run");
    return 0;
}
