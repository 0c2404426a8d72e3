#include "lumetra/hnsw.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>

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
std::vector<int> firstIds(const std::vector<HnswCPU::Entry>& sorted, int maxCount) {
    const size_t count = std::min(static_cast<size_t>(std::max(maxCount, 0)), sorted.size());
    std::vector<int> out;
    out.reserve(count);
    for (size_t j = 0; j < count; ++j) out.push_back(sorted[j].second);
    return out;
}

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

// The batch kernels read several rows side by side, which the hardware
// prefetcher does not follow well, so whole rows are requested up front.
inline void prefetchRow(const float* row, size_t bytes) {
    const char* p = reinterpret_cast<const char*>(row);
    for (size_t off = 0; off < bytes; off += 64) prefetch(p + off);
}

}  // namespace

HnswCPU::HnswCPU(int M_, int efConstruction_, unsigned seed, DistanceType distanceType_,
                 bool forceScalar_)
    : M(M_),
      maxM0(M_ > 0 && M_ <= INT_MAX / 2 ? 2 * M_ : 0),
      efConstruction(efConstruction_),
      levelMult(M_ > 0 ? 1.0 / std::log(static_cast<double>(M_)) : 0.0),
      entryPoint(-1),
      maxLevel(0),
      nextId(0),
      rng(seed),
      distanceType(distanceType_),
      dimension(0),
      forceScalar(forceScalar_),
      visitTag(1) {
    if (M_ < 1) throw std::invalid_argument("M must be positive");
    if (M_ > INT_MAX / 2) throw std::invalid_argument("M is too large");
    if (efConstruction_ < 1) throw std::invalid_argument("ef_construction must be positive");
}

int HnswCPU::drawLevel(std::mt19937& gen) {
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
    if (length == 0) throw std::invalid_argument("embedding must not be empty");
    if (dimension != 0 && length != dimension)
        throw std::invalid_argument("embedding dimension does not match index");
    if (!allFinite(embedding, length)) throw std::invalid_argument("embedding must be finite");
}

void HnswCPU::reset() {
    nodes.clear();
    links.clear();
    data.clear();
    visited.clear();
    nextId = 0;
    dimension = 0;
    entryPoint = -1;
    maxLevel = 0;
    visitTag = 1;
}

size_t HnswCPU::memoryBytes() const {
    return sizeof(*this) + nodes.capacity() * sizeof(NodeInfo) + links.capacity() * sizeof(int) +
           data.capacity() * sizeof(float) + visited.capacity() * sizeof(unsigned) +
           (candidateHeap.capacity() + resultHeap.capacity()) * sizeof(Entry) +
           batchIds.capacity() * sizeof(int) + batchRows.capacity() * sizeof(const float*) +
           batchValues.capacity() * sizeof(double);
}

void HnswCPU::scoreIds(const float* a, const int* ids, size_t count, double* out) {
    if (batchRows.size() < count) batchRows.resize(count);
    const float** rows = batchRows.data();
    for (size_t j = 0; j < count; ++j) rows[j] = vector(ids[j]);
    computeDistanceBatch(distanceType, a, rows, count, dimension, out, forceScalar);
    for (size_t j = 0; j < count; ++j) out[j] = rank(out[j]);
}

void HnswCPU::searchLayerEntries(const float* query, int ep, int ef, int level) {
    if (visited.size() < nodes.size()) visited.resize(nodes.size(), 0u);
    if (++visitTag == 0) {
        // The epoch wrapped: old marks could now collide with new tags.
        std::fill(visited.begin(), visited.end(), 0u);
        visitTag = 1;
    }
    const unsigned tag = visitTag;
    const size_t rowBytes = dimension * sizeof(float);
    const int slots = getNeighborCount(level);
    if (batchIds.size() < static_cast<size_t>(slots)) batchIds.resize(slots);
    if (batchValues.size() < static_cast<size_t>(slots)) batchValues.resize(slots);
    int* ids = batchIds.data();
    double* values = batchValues.data();

    std::vector<Entry>& cand = candidateHeap;  // min-heap: nearest unexpanded on top
    std::vector<Entry>& res = resultHeap;      // max-heap: farthest kept on top
    cand.clear();
    res.clear();
    const Entry seed{distance(query, vector(ep)), ep};
    cand.push_back(seed);
    res.push_back(seed);
    visited[static_cast<size_t>(ep)] = tag;

    while (!cand.empty()) {
        std::pop_heap(cand.begin(), cand.end(), std::greater<Entry>());
        const Entry c = cand.back();
        cand.pop_back();
        // Strict: a candidate exactly as far as the farthest kept node is still expanded.
        if (c.first > res.front().first) break;

        // Mark every new neighbour first, then score them in one batch. Marks
        // do not depend on scores, so this takes the same decisions as scoring
        // the slots one at a time.
        const int* list = getNeighborPtr(c.second, level);
        // The walk is bound by memory latency, not arithmetic: start the loads
        // of the next candidate's list and of this list's visit marks before
        // they are needed.
        if (!cand.empty()) prefetch(links.data() + nodes[static_cast<size_t>(cand.front().second)].linkOffset);
        for (int s = 0; s < slots; ++s)
            if (list[s] >= 0) prefetch(&visited[static_cast<size_t>(list[s])]);
        size_t fresh = 0;
        for (int s = 0; s < slots; ++s) {
            const int n = list[s];
            if (n < 0) continue;  // empty slots are skipped wherever they stand
            unsigned& mark = visited[static_cast<size_t>(n)];
            if (mark == tag) continue;
            mark = tag;
            ids[fresh++] = n;
            prefetchRow(vector(n), rowBytes);
        }
        if (fresh == 0) continue;
        scoreIds(query, ids, fresh, values);

        for (size_t j = 0; j < fresh; ++j) {
            const double d = values[j];
            // Strict on a full heap: equal distance is not admitted, whatever the id.
            if (static_cast<int>(res.size()) < ef || d < res.front().first) {
                const Entry e{d, ids[j]};
                cand.push_back(e);
                std::push_heap(cand.begin(), cand.end(), std::greater<Entry>());
                res.push_back(e);
                std::push_heap(res.begin(), res.end());
                if (static_cast<int>(res.size()) > ef) {
                    std::pop_heap(res.begin(), res.end());
                    res.pop_back();
                }
            }
        }
    }
}

std::vector<int> HnswCPU::searchLayer(const float* query, int ep, int ef, int level) {
    searchLayerEntries(query, ep, ef, level);
    std::vector<Entry>& res = resultHeap;
    std::vector<int> out;
    out.reserve(res.size());
    while (!res.empty()) {
        std::pop_heap(res.begin(), res.end());
        out.push_back(res.back().second);
        res.pop_back();
    }
    return out;
}

std::vector<HnswCPU::Entry> HnswCPU::scoreSorted(const float* query,
                                                 const std::vector<int>& candidates) {
    std::vector<double> values(candidates.size());
    scoreIds(query, candidates.data(), candidates.size(), values.data());
    std::vector<Entry> scored;
    scored.reserve(candidates.size());
    for (size_t j = 0; j < candidates.size(); ++j) scored.emplace_back(values[j], candidates[j]);
    std::sort(scored.begin(), scored.end());
    return scored;
}

std::vector<int> HnswCPU::selectNeighbors(const float* query, const std::vector<int>& candidates,
                                          int maxCount) {
    if (candidates.empty()) return {};
    return firstIds(scoreSorted(query, candidates), maxCount);
}

std::vector<int> HnswCPU::selectNeighborsWithHeuristic(const float* query,
                                                       const std::vector<int>& candidates,
                                                       int maxCount, int /*level*/) {
    std::vector<int> out;
    out.reserve(static_cast<size_t>(std::max(maxCount, 0)));
    if (candidates.empty()) return out;
    heuristicFromSorted(scoreSorted(query, candidates), maxCount, out);
    return out;
}

void HnswCPU::heuristicFromSorted(const std::vector<Entry>& sorted, int maxCount,
                                  std::vector<int>& out) {
    out.clear();
    if (sorted.empty()) return;
    out.push_back(sorted[0].second);
    // Kept neighbours are scored against a candidate a few at a time: the
    // first kept ones are the likeliest to drop it, so small batches keep most
    // of the early exit while still filling the SIMD lanes.
    constexpr size_t kChunk = 8;
    double values[kChunk];
    for (size_t i = 1; i < sorted.size() && static_cast<int>(out.size()) < maxCount; ++i) {
        const double dc = sorted[i].first;
        const int c = sorted[i].second;
        const float* cv = vector(c);
        bool keep = true;
        for (size_t start = 0; keep && start < out.size(); start += kChunk) {
            const size_t m = std::min(kChunk, out.size() - start);
            scoreIds(cv, out.data() + start, m, values);
            for (size_t j = 0; j < m; ++j) {
                // Strict: a neighbour exactly as near to c as the query does not drop it.
                if (values[j] < dc) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) out.push_back(c);
    }
}

void HnswCPU::addVector(const float* v, size_t length) {
    validateEmbedding(v, length);
    if (nodes.size() >= kMaxNodes) throw std::invalid_argument("index is full");

    // Level from a copy of the generator, committed only once the node is in:
    // a failed insertion leaves the level sequence where it was.
    std::mt19937 gen = rng;
    const int level = drawLevel(gen);
    const size_t block = static_cast<size_t>(maxM0) + static_cast<size_t>(level) * M;

    // Everything that can run out of memory happens before the first write.
    growCapacity(data, data.size() + length);
    growCapacity(links, links.size() + block);
    growCapacity(nodes, nodes.size() + 1);

    // Choose the links of every layer first. The searches read only lists of
    // existing nodes on one layer each, so they see what they would see if
    // each layer were linked before the next one down is searched.
    std::vector<std::vector<int>> chosen;
    if (entryPoint >= 0) {
        int ep = entryPoint;
        for (int lc = maxLevel; lc > level; --lc) {
            searchLayerEntries(v, ep, 1, lc);
            ep = resultHeap.front().second;
        }
        const int top = std::min(level, maxLevel);
        chosen.resize(static_cast<size_t>(top) + 1);
        // The same entry on every layer joined: nodes found on one layer do
        // not become the start of the next.
        for (int lc = top; lc >= 0; --lc) {
            searchLayerEntries(v, ep, efConstruction, lc);
            std::sort(resultHeap.begin(), resultHeap.end());
            chosen[static_cast<size_t>(lc)].reserve(static_cast<size_t>(getNeighborCount(lc)));
            heuristicFromSorted(resultHeap, getNeighborCount(lc), chosen[static_cast<size_t>(lc)]);
        }
    }

    // Commit. Capacity is in place, so nothing below allocates or throws.
    rng = gen;
    const int id = nextId++;
    if (dimension == 0) dimension = length;
    data.insert(data.end(), v, v + length);
    const int64_t offset = static_cast<int64_t>(links.size());
    links.resize(links.size() + block, -1);
    nodes.push_back(NodeInfo{level, offset});

    if (entryPoint < 0) {
        entryPoint = id;
        maxLevel = level;
        return;
    }
    for (int lc = static_cast<int>(chosen.size()) - 1; lc >= 0; --lc) {
        const std::vector<int>& picked = chosen[static_cast<size_t>(lc)];
        const int cap = getNeighborCount(lc);
        std::copy(picked.begin(), picked.end(), getNeighborPtr(id, lc));
        // Back-links only into free slots: a full list is never pruned.
        for (const int n : picked) {
            int* list = getNeighborPtr(n, lc);
            int* freeSlot = std::find_if(list, list + cap, [](int s) { return s < 0; });
            if (freeSlot != list + cap) *freeSlot = id;
        }
    }
    // Only a strictly higher level takes over the entry point.
    if (level > maxLevel) {
        entryPoint = id;
        maxLevel = level;
    }
}

void HnswCPU::add(const std::vector<float>& embedding) {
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
    if (dim == 0) throw std::invalid_argument("embedding dimension must be positive");
    reserveFor(count, dim);
    // Fixed before the first add, so row 0 is checked against its own length.
    dimension = dim;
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
        if (nodes.empty()) dimension = 0;
        throw;
    }
}

void HnswCPU::createFromArray(const float* rows, size_t count, size_t dim,
                              const StopCheck& stopRequested) {
    bulkBuild(
        count, [&](size_t i) { return std::make_pair(rows + i * dim, dim); }, stopRequested);
}

void HnswCPU::create(const std::vector<std::vector<float>>& embeddings) {
    bulkBuild(
        embeddings.size(),
        [&](size_t i) { return std::make_pair(embeddings[i].data(), embeddings[i].size()); },
        StopCheck());
}

std::vector<int> HnswCPU::search(const std::vector<float>& query, int k, int efSearch) {
    if (k < 1) throw std::invalid_argument("k must be positive");
    if (efSearch < 1) throw std::invalid_argument("ef_search must be positive");
    if (nodes.empty()) return {};
    if (query.size() != dimension)
        throw std::invalid_argument("query dimension does not match index");
    if (!allFinite(query.data(), query.size()))
        throw std::invalid_argument("query must be finite");

    const float* q = query.data();
    int ep = entryPoint;
    for (int lc = maxLevel; lc >= 1; --lc) {
        searchLayerEntries(q, ep, 1, lc);
        ep = resultHeap.front().second;
    }
    searchLayerEntries(q, ep, efSearch, 0);
    // The kept entries carry the values a fresh scoring would give (the
    // arithmetic is deterministic), so ranking them directly is the same as
    // selecting the k nearest of the layer-0 candidates.
    std::sort(resultHeap.begin(), resultHeap.end());
    return firstIds(resultHeap, k);
}

std::string HnswCPU::checkInvariants() const {
    std::ostringstream err;
    const size_t n = nodes.size();
    if (static_cast<size_t>(nextId) != n) err << "nextId " << nextId << " != node count " << n;
    else if (data.size() != n * dimension) err << "data holds " << data.size() << " floats, expected " << n * dimension;
    else if (visitTag == 0) err << "visitTag is 0";
    else if (visited.size() > n) err << "visited longer than node count";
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
