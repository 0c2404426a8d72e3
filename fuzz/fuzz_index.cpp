// libFuzzer harness for the index core.
//
// The input bytes become the parameters of one index and a sequence of calls
// on it: add, create, createFromArray, the batched addBatch/createBatch,
// search, reset, copies, moves and round trips through the index file's
// bytes, plus
// direct checks of the metric functions. Every call is checked against a plain
// model of what it must do:
//   - the graph invariants hold after every call (checkInvariants());
//   - a call is refused exactly when the argument checks say so, with the
//     exact message, in the documented order of checks;
//   - a refused call leaves the index as it was (contents, link store, entry
//     point and the generator's position), except that a refused create keeps
//     the rows before the refused one, built exactly as reset() followed by
//     one add per row would build them;
//   - an accepted add appends one node whose level is the next level the
//     generator would have drawn, and (under the free-slot insertion rule)
//     never changes a link that was set;
//   - every graph built, one add at a time or in bulk, is the graph the plain
//     reference insertion (tests/support/reference.h) builds from the same
//     rows and levels, list for list, under either insertion rule;
//   - a batched call gives the same index on 1, 2, 3 and 5 threads, and it is
//     the reference batch insertion's (each batch's rows linked against the
//     graph before the batch); a refused one changes nothing;
//   - a search changes nothing, and returns distinct ids of stored nodes, at
//     most min(k, ef, size) of them, ordered by (ranking value, id);
//   - distances on the fast path have the bits of a plain double loop;
//   - the whole sequence of calls, run once with the default distance path
//     and once with force_scalar, gives the same graphs, levels and answers
//     after every call.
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
#include "reference.h"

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
    int size = 0;
    size_t dimension = 0;
    int entryPoint = 0;
    int maxLevel = 0;
    std::vector<int> links;
    std::vector<std::pair<int32_t, int64_t>> nodes;  // (level, linkOffset)
    std::vector<uint32_t> data;                      // bit patterns: -0 and 0 differ
    std::vector<int> nextLevels;                     // what the generator draws next

    std::string differenceFrom(const Snapshot& o) const {
        if (size != o.size) return "size " + std::to_string(size) + " vs " + std::to_string(o.size);
        if (dimension != o.dimension)
            return "dimension " + std::to_string(dimension) + " vs " + std::to_string(o.dimension);
        if (entryPoint != o.entryPoint)
            return "entry point " + std::to_string(entryPoint) + " vs " + std::to_string(o.entryPoint);
        if (maxLevel != o.maxLevel)
            return "max level " + std::to_string(maxLevel) + " vs " + std::to_string(o.maxLevel);
        if (nodes != o.nodes) return "node records differ";
        if (links != o.links) return "link stores differ";
        if (data != o.data) return "embeddings differ";
        if (nextLevels != o.nextLevels) return "generator positions differ";
        return "";
    }
};

Snapshot snapshot(const HnswCPU& idx) {
    Snapshot s;
    s.size = idx.size();
    s.dimension = idx.getDimension();
    s.entryPoint = idx.getEntryPoint();
    s.maxLevel = idx.getMaxLevel();
    s.links = idx.linkStore();
    for (int i = 0; i < s.size; ++i) {
        s.nodes.emplace_back(idx.node(i).level, idx.node(i).linkOffset);
        const float* row = idx.vector(i);
        for (size_t j = 0; j < s.dimension; ++j) s.data.push_back(bits(row[j]));
    }
    HnswCPU probe(idx);
    for (int i = 0; i < kLevelsProbed; ++i) s.nextLevels.push_back(probe.sampleLevel());
    return s;
}

void requireSame(const Snapshot& expected, const Snapshot& actual, const std::string& context) {
    const std::string d = expected.differenceFrom(actual);
    require(d.empty(), context + ": " + d);
}

void requireInvariants(const HnswCPU& idx, const std::string& context) {
    const std::string broken = idx.checkInvariants();
    require(broken.empty(), context + ": invariant broken: " + broken);
    if (idx.getM() == 1) {
        // 1/ln(1) has no value: an index with M = 1 is a single layer.
        require(idx.getMaxLevel() == 0, context + ": M = 1 index has a level above 0");
    }
}

// Runs one call; returns the message of a std::invalid_argument, nothing when
// it returned normally. Every other exception is a bug.
template <class Call>
std::optional<std::string> outcome(Call&& call, const char* what) {
    try {
        call();
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        fail(std::string(what) + ": unexpected " + typeid(e).name() + ": " + e.what());
    }
}

void requireOutcome(const char* expected, const std::optional<std::string>& got, const char* what) {
    if (!expected && !got) return;
    if (expected && got && *got == expected) return;
    fail(std::string(what) + ": expected " + (expected ? "\"" + std::string(expected) + "\"" : "success") +
         ", got " + (got ? "\"" + *got + "\"" : "success"));
}

// The argument checks of add, in their order: empty, dimension, finite.
const char* addRefusal(const HnswCPU& idx, const float* v, size_t n) {
    if (n == 0) return "embedding must not be empty";
    if (idx.getDimension() != 0 && n != idx.getDimension()) return "embedding dimension does not match index";
    if (!allFinite(v, n)) return "embedding must be finite";
    return nullptr;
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

    // One digest per call of the graph and generator state, and one per
    // search answer: the record two runs of the same calls must share.
    const std::vector<uint64_t>& transcript() const { return transcript_; }

    void run() {
        checkFresh();
        for (int op = 0; op < kMaxOps && in_.remaining_bytes() > 0; ++op) {
            switch (in_.ConsumeIntegralInRange(0, 14)) {
                case 0: case 1: case 2: add(); break;
                case 14: batched(); break;
                case 3: create(); break;
                case 4: createFromArray(); break;
                case 5: case 6: case 7: search(); break;
                case 8: reset(); break;
                case 9: copies(); break;
                case 10: distances(); break;
                case 11: addSameToCopy(); break;
                default: generated(); break;
            }
            requireInvariants(idx_, "after call " + std::to_string(op));
            recordState();
        }
    }

private:
    // FNV-1a over 64-bit words.
    static uint64_t mix(uint64_t h, uint64_t word) {
        for (int b = 0; b < 8; ++b) h = (h ^ ((word >> (8 * b)) & 0xff)) * 1099511628211ull;
        return h;
    }

    void recordState() {
        uint64_t h = 14695981039346656037ull;
        h = mix(h, static_cast<uint64_t>(idx_.size()));
        h = mix(h, idx_.getDimension());
        h = mix(h, static_cast<uint64_t>(idx_.getEntryPoint()));
        h = mix(h, static_cast<uint64_t>(idx_.getMaxLevel()));
        h = mix(h, idx_.getVisitTag());
        for (int i = 0; i < idx_.size(); ++i) h = mix(h, static_cast<uint64_t>(idx_.node(i).level));
        for (const int slot : idx_.linkStore()) h = mix(h, static_cast<uint64_t>(slot));
        // The generator's next output stands for its position.
        std::mt19937 probe = idx_.generator();
        h = mix(h, probe());
        transcript_.push_back(h);
    }

    void recordAnswer(const std::vector<int>& ids) {
        uint64_t h = mix(14695981039346656037ull, ids.size());
        for (const int id : ids) h = mix(h, static_cast<uint64_t>(id));
        transcript_.push_back(h);
    }

    // The index must hold the reference graph `model`, and its generator must
    // stand where the reference levels do.
    void requireModel(const lumetra_test::Graph& model, const lumetra_test::ReferenceLevels& levels,
                      const std::string& context) {
        const std::string d = lumetra_test::difference(lumetra_test::snapshot(idx_), model);
        require(d.empty(), context + ": differs from the reference insertion: " + d);
        require(idx_.generator() == levels.gen, context + ": generator is not where the reference levels are");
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
        require(idx_.size() == 0 && idx_.getDimension() == 0 && idx_.getEntryPoint() == -1 &&
                    idx_.getMaxLevel() == 0 && idx_.getVisitTag() == 1,
                "a new index is not empty");
        requireInvariants(idx_, "new index");
    }

    void add() {
        const std::vector<float> v = vectorOf(in_, dimensionFor(in_, idx_));
        const char* refusal = addRefusal(idx_, v.data(), v.size());
        if (!refusal && (!canBuild() || idx_.size() >= kMaxNodes)) return;
        const Snapshot before = snapshot(idx_);
        lumetra_test::Graph model = lumetra_test::snapshot(idx_);
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        const std::optional<std::string> got = outcome([&] { idx_.add(v); }, "add");
        requireOutcome(refusal, got, "add");
        const Snapshot after = snapshot(idx_);
        if (refusal) {
            requireSame(before, after, "refused add");
            return;
        }
        checkAppended(before, after, v);
        // From whatever graph the calls before left, the new node's links and
        // every back-link are the reference insertion's.
        lumetra_test::referenceAdd(model, v, levels.next(), p_.ef, p_.insertion);
        requireModel(model, levels, "add");
    }

    // The effects of one accepted add, from the snapshots around it.
    void checkAppended(const Snapshot& before, const Snapshot& after, const std::vector<float>& v) {
        const int id = before.size;
        require(after.size == id + 1, "add did not append exactly one node");
        require(after.dimension == v.size(), "add did not fix the dimension");
        for (size_t j = 0; j < v.size(); ++j)
            require(after.data[static_cast<size_t>(id) * v.size() + j] == bits(v[j]), "add stored other values");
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
        if (id == 0 || level > before.maxLevel)
            require(after.entryPoint == id && after.maxLevel == level, "higher node did not take the entry point");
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
    // levels continuing from the generator's position before the call.
    void checkCreate(const HnswCPU& before, const std::vector<const float*>& rows,
                     const std::vector<size_t>& lengths, size_t kept, const char* what) {
        lumetra_test::Graph model = lumetra_test::emptyGraph(p_.type, p_.M);
        lumetra_test::ReferenceLevels levels(before.generator(), p_.M);
        for (size_t i = 0; i < kept; ++i) lumetra_test::referenceAdd(model, rows[i], lengths[i], levels.next(), p_.ef, p_.insertion);
        requireModel(model, levels, what);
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
        // link never changes, so a difference on the way would remain.
        lumetra_test::Graph model = lumetra_test::snapshot(idx_);
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        for (size_t i = 0; i < count && idx_.size() < kMaxNodes; ++i) {
            const std::vector<float> v(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
            const char* refusal = addRefusal(idx_, v.data(), v.size());
            const std::optional<std::string> got = outcome([&] { idx_.add(v); }, "add");
            requireOutcome(refusal, got, "generated add");
            if (refusal) break;
            lumetra_test::referenceAdd(model, v, levels.next(), p_.ef, p_.insertion);
            // A repaired list can change again later, so a difference is
            // looked for after every add there.
            if (p_.insertion == lumetra::InsertionRule::REPAIR) requireModel(model, levels, "generated add");
        }
        requireModel(model, levels, "generated adds");
    }

    // addBatch or createBatch of rows from a seeded generator (sometimes with
    // one bad value, a wrong length or a negative thread count), on a small
    // schedule so that several batches of several rows occur. Run on 1, 2, 3
    // and 5 threads from copies of one state, which must all end alike.
    void batched() {
        const uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        const bool create = in_.ConsumeBool();
        size_t count = in_.ConsumeIntegralInRange<size_t>(0, kMaxNodes);
        if (!create) count = std::min(count, static_cast<size_t>(kMaxNodes - idx_.size()));
        const size_t dim = idx_.getDimension() != 0 && in_.ConsumeIntegralInRange(0, 7) < 6
                         ? idx_.getDimension()
                         : in_.ConsumeIntegralInRange<size_t>(0, kMaxDim);
        lumetra::BatchSchedule schedule;
        schedule.divisor = in_.ConsumeIntegralInRange<size_t>(1, 8);
        schedule.cap = in_.ConsumeIntegralInRange<size_t>(1, 24);
        const int palette = in_.ConsumeIntegralInRange(0, 2);
        const int spoil = in_.ConsumeIntegralInRange(0, 7);  // 0: a non-finite value, 1: negative threads
        const size_t spoiledAt = count * dim == 0 ? 0 : in_.ConsumeIntegralInRange<size_t>(0, count * dim - 1);
        std::mt19937 gen(seed);
        std::vector<float> flat(count * dim);
        for (float& x : flat)
            x = palette == 0 ? static_cast<float>(static_cast<int>(gen() % 3) - 1)
                : palette == 1 ? static_cast<float>(static_cast<int>(gen() % 9) - 4)
                               : std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
        if (spoil == 0 && !flat.empty()) flat[spoiledAt] = std::numeric_limits<float>::quiet_NaN();
        const int threadsFirst = spoil == 1 ? -1 : 1;

        const char* refusal = nullptr;
        if (threadsFirst < 0) refusal = "num_threads must not be negative";
        else if (count == 0) refusal = nullptr;
        else if (dim == 0) refusal = "embedding dimension must be positive";
        else if (!create && idx_.getDimension() != 0 && dim != idx_.getDimension())
            refusal = "embedding dimension does not match index";
        else if (!allFinite(flat.data(), flat.size())) refusal = "embedding must be finite";
        if (!refusal && count != 0 && !canBuild()) return;

        const HnswCPU before(idx_);
        const Snapshot beforeState = snapshot(idx_);
        const auto call = [&](HnswCPU& index, int threads) {
            return outcome(
                [&] {
                    if (create) index.createBatch(flat.data(), count, dim, threads, {}, schedule);
                    else index.addBatch(flat.data(), count, dim, threads, {}, schedule);
                },
                create ? "createBatch" : "addBatch");
        };
        requireOutcome(refusal, call(idx_, threadsFirst), create ? "createBatch" : "addBatch");
        const Snapshot after = snapshot(idx_);
        if (refusal) {
            requireSame(beforeState, after, "refused batched call");
            return;
        }
        for (const int threads : {2, 3, 5}) {
            HnswCPU other(before);
            requireOutcome(nullptr, call(other, threads), "batched call on more threads");
            requireSame(after, snapshot(other), "batched call on " + std::to_string(threads) + " threads");
        }
        // The reference: batches of the schedule's lengths from the first new id.
        lumetra_test::Graph model =
            create ? lumetra_test::emptyGraph(p_.type, p_.M) : lumetra_test::snapshot(before);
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

    void search() {
        const std::vector<float> q = vectorOf(in_, dimensionFor(in_, idx_));
        const int k = countArg(in_);
        const int ef = countArg(in_);
        const char* refusal = nullptr;
        if (k < 1) refusal = "k must be positive";
        else if (ef < 1) refusal = "ef_search must be positive";
        else if (idx_.size() > 0 && q.size() != idx_.getDimension()) refusal = "query dimension does not match index";
        else if (idx_.size() > 0 && !allFinite(q.data(), q.size())) refusal = "query must be finite";

        const Snapshot before = snapshot(idx_);
        HnswCPU twin(idx_);
        std::vector<int> ids;
        const std::optional<std::string> got = outcome([&] { ids = idx_.search(q, k, ef); }, "search");
        requireOutcome(refusal, got, "search");
        requireSame(before, snapshot(idx_), "search changed the index");
        // The const search on a caller's context and a one-row batch refuse
        // alike, and otherwise give the same ids with the exact raw values.
        lumetra::SearchContext ctx;
        std::vector<HnswCPU::Neighbor> mine;
        requireOutcome(refusal, outcome([&] { mine = idx_.search(ctx, q.data(), q.size(), k, ef); }, "search"),
                       "search on a context");
        const size_t width = refusal ? 1 : static_cast<size_t>(std::min(k, 64));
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
        for (size_t i = 0; i < width; ++i) {
            const bool padded = i >= ids.size();
            require(rowIds[i] == (padded ? -1 : ids[i]), "batch row differs from search");
            const double raw = padded ? idx_.worstDistance()
                                      : lumetra::computeDistance(p_.type, q.data(), idx_.vector(ids[i]), q.size(), false);
            require(bits(rowDist[i]) == bits(raw), "batch distance is not the exact raw value");
            if (!padded)
                require(mine[i].id == ids[i] && bits(mine[i].distance) == bits(raw),
                        "search on a context differs from search");
        }
        if (refusal) return;

        const int n = idx_.size();
        require(ids.size() <= static_cast<size_t>(std::min({k, ef, n})), "search returned too many ids");
        require(n == 0 || !ids.empty(), "search of a filled index returned nothing");
        std::set<int> seen;
        double last = 0.0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const int id = ids[i];
            require(id >= 0 && id < n, "search returned id " + std::to_string(id) + " of " + std::to_string(n));
            require(seen.insert(id).second, "search returned id " + std::to_string(id) + " twice");
            const double raw = lumetra::computeDistance(p_.type, q.data(), idx_.vector(id), q.size(), p_.forceScalar);
            const double rank = idx_.distance(q.data(), idx_.vector(id));
            require(bits(rank) == bits(similarity(p_.type) ? -raw : raw), "ranking value is not the signed raw value");
            // Strictly ascending (value, id): nearer first, the smaller id first on a tie.
            if (i > 0) require(last < rank || (last == rank && ids[i - 1] < id), "search results out of order");
            last = rank;
        }
        // A query is fully determined by the index: a copy answers alike, and
        // so does the reference query on the same graph.
        require(twin.search(q, k, ef) == ids, "a copy answered the same query differently");
        require(lumetra_test::referenceQuery(lumetra_test::snapshot(idx_), q.data(), k, ef) == ids,
                "search differs from the reference query");
        recordAnswer(ids);
    }

    void reset() {
        const Snapshot before = snapshot(idx_);
        const std::optional<std::string> got = outcome([&] { idx_.reset(); }, "reset");
        requireOutcome(nullptr, got, "reset");
        const Snapshot after = snapshot(idx_);
        require(after.size == 0 && after.dimension == 0 && after.entryPoint == -1 && after.maxLevel == 0 &&
                    after.links.empty() && idx_.getVisitTag() == 1,
                "reset did not empty the index");
        // The generator is never reseeded: levels continue the running sequence.
        require(after.nextLevels == before.nextLevels, "reset moved the generator");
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
                // Through the index file's bytes, and on with the loaded index.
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
        if (addRefusal(idx_, v.data(), v.size()) || !canBuild() || idx_.size() >= kMaxNodes) return;
        const Snapshot before = snapshot(idx_);
        lumetra_test::Graph model = lumetra_test::snapshot(idx_);
        lumetra_test::ReferenceLevels levels(idx_.generator(), p_.M);
        HnswCPU copy(idx_);
        copy.add(v);
        requireSame(before, snapshot(idx_), "adding to a copy changed its source");
        idx_.add(v);
        requireSame(snapshot(copy), snapshot(idx_), "the same add on a copy gave another graph");
        lumetra_test::referenceAdd(model, v, levels.next(), p_.ef, p_.insertion);
        requireModel(model, levels, "add after a copy's add");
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
