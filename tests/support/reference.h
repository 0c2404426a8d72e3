// The plain model of the index that the C++ tests and the fuzz harness check
// the real one against: the metric as one double loop, levels through the
// standard float distribution, and a graph held as one vector of slots per
// node and layer with the layer search, both neighbour selections, insertion
// and the query written the straightforward way (std::priority_queue, full
// sorts, one neighbour at a time). It shares nothing with the index but its
// public read accessors, and it depends on no test framework.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumetra/distance.h"
#include "lumetra/hnsw.h"

namespace lumetra_test {

using Entry = std::pair<double, int>;

// Bit patterns, for comparing values exactly (-0.0 and 0.0 differ).
inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// The raw metric written out once: floats widened to double, one running
// accumulator per sum in index order, square roots taken separately, and 0.0
// for cosine with an all-zero side. A value outside the enumeration is L2.
inline double referenceMetric(lumetra::DistanceType type, const float* a, const float* b,
                              size_t dim) {
    double dot = 0.0, na = 0.0, nb = 0.0, l2 = 0.0;
    for (size_t i = 0; i < dim; ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
        l2 += (x - y) * (x - y);
    }
    switch (type) {
        case lumetra::DistanceType::INNER_PRODUCT: return dot;
        case lumetra::DistanceType::COSINE:
            if (na == 0.0 || nb == 0.0) return 0.0;
            return dot / (std::sqrt(na) * std::sqrt(nb));
        default: return l2;
    }
}

// Ranking value: the raw metric for L2, its negation for the two
// similarities, so that smaller always means nearer.
inline double rankingValue(lumetra::DistanceType type, const float* a, const float* b, size_t dim) {
    const double raw = referenceMetric(type, a, b, dim);
    return type == lumetra::DistanceType::INNER_PRODUCT || type == lumetra::DistanceType::COSINE ? -raw
                                                                                                 : raw;
}

// Levels as the index must draw them: one generator output through the
// standard float distribution, then truncate(-ln(1 - u) / ln M). M = 1 has no
// finite multiplier and gives a single-layer graph, still one output per draw.
class ReferenceLevels {
public:
    ReferenceLevels(unsigned seed, int M) : ReferenceLevels(std::mt19937(seed), M) {}
    // Continues from a generator state, e.g. an index's generator().
    ReferenceLevels(const std::mt19937& state, int M)
        : gen(state), m(M), mult(1.0 / std::log(static_cast<double>(M))) {}
    int next() {
        const float u = dist(gen);
        if (m == 1) return 0;
        return static_cast<int>(-std::log(1.0 - static_cast<double>(u)) * mult);
    }
    std::mt19937 gen;

private:
    std::uniform_real_distribution<float> dist{0.0f, 1.0f};
    int m;
    double mult;
};

// A plain copy of an index: vectors, levels and one list of slots per layer.
struct Graph {
    lumetra::DistanceType type = lumetra::DistanceType::L2;
    size_t dim = 0;
    int M = 0, maxM0 = 0;
    int entry = -1, maxLevel = 0;
    std::vector<float> data;
    std::vector<int> levels;
    std::vector<std::vector<std::vector<int>>> lists;  // [id][layer] -> slots

    int size() const { return static_cast<int>(levels.size()); }
    int cap(int layer) const { return layer == 0 ? maxM0 : M; }
    const float* vec(int id) const { return data.data() + static_cast<size_t>(id) * dim; }
    double dist(const float* a, const float* b) const { return rankingValue(type, a, b, dim); }
};

// An empty graph with an index's parameters.
inline Graph emptyGraph(lumetra::DistanceType type, int M) {
    Graph g;
    g.type = type;
    g.M = M;
    g.maxM0 = 2 * M;
    return g;
}

inline Graph snapshot(const lumetra::HnswCPU& index) {
    Graph g = emptyGraph(index.getDistanceType(), index.getM());
    g.maxM0 = index.getMaxM0();
    g.dim = index.getDimension();
    g.entry = index.getEntryPoint();
    g.maxLevel = index.getMaxLevel();
    for (int id = 0; id < index.nodeCount(); ++id) {
        const int level = index.node(id).level;
        g.levels.push_back(level);
        g.data.insert(g.data.end(), index.vector(id), index.vector(id) + g.dim);
        g.lists.emplace_back();
        for (int l = 0; l <= level; ++l) {
            const int* p = index.getNeighborPtr(id, l);
            g.lists.back().emplace_back(p, p + index.getNeighborCount(l));
        }
    }
    return g;
}

// Empty when equal, else where the two graphs first differ. Vectors are
// compared bit for bit.
inline std::string difference(const Graph& a, const Graph& b) {
    std::ostringstream out;
    const auto sameData = [&] {
        return a.data.size() == b.data.size() &&
               (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0);
    };
    if (a.size() != b.size()) out << "sizes " << a.size() << " vs " << b.size();
    else if (a.entry != b.entry || a.maxLevel != b.maxLevel)
        out << "entry/maxLevel " << a.entry << "/" << a.maxLevel << " vs " << b.entry << "/" << b.maxLevel;
    else if (a.dim != b.dim || !sameData()) out << "vectors differ";
    else
        for (int id = 0; id < a.size() && out.str().empty(); ++id) {
            if (a.levels[id] != b.levels[id]) out << "level of node " << id;
            else
                for (int l = 0; l <= a.levels[id]; ++l)
                    if (a.lists[id][l] != b.lists[id][l]) {
                        out << "list of node " << id << " on layer " << l;
                        break;
                    }
        }
    return out.str();
}

struct LayerResult {
    std::vector<int> ids;        // descending (value, id): nearest last
    std::vector<int> evaluated;  // every node whose value was computed
};

// Best-first search of one layer, one neighbour at a time. Empty slots are
// skipped wherever they stand; a node already seen is not scored again.
// Every entry is scored and kept as if the walk had found it (a repeated entry
// once), the farthest evicted beyond ef.
inline LayerResult referenceSearchLayer(const Graph& g, const float* q, const std::vector<int>& entries,
                                        int ef, int level) {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> candidates;  // nearest on top
    std::priority_queue<Entry> kept;                                                  // farthest on top
    std::vector<char> seen(static_cast<size_t>(g.size()), 0);
    LayerResult r;
    for (int ep : entries) {
        if (seen[ep]) continue;
        const Entry start{g.dist(q, g.vec(ep)), ep};
        candidates.push(start);
        kept.push(start);
        if (static_cast<int>(kept.size()) > ef) kept.pop();
        seen[ep] = 1;
        r.evaluated.push_back(ep);
    }
    while (!candidates.empty()) {
        const Entry c = candidates.top();
        candidates.pop();
        if (c.first > kept.top().first) break;
        for (int n : g.lists[c.second][level]) {
            if (n < 0 || seen[n]) continue;
            seen[n] = 1;
            r.evaluated.push_back(n);
            const double d = g.dist(q, g.vec(n));
            if (static_cast<int>(kept.size()) < ef || d < kept.top().first) {
                candidates.push({d, n});
                kept.push({d, n});
                if (static_cast<int>(kept.size()) > ef) kept.pop();
            }
        }
    }
    for (; !kept.empty(); kept.pop()) r.ids.push_back(kept.top().second);
    return r;
}

inline LayerResult referenceSearchLayer(const Graph& g, const float* q, int ep, int ef, int level) {
    return referenceSearchLayer(g, q, std::vector<int>{ep}, ef, level);
}

inline std::vector<Entry> scoredSorted(const Graph& g, const float* q, const std::vector<int>& candidates) {
    std::vector<Entry> s;
    for (int id : candidates) s.push_back({g.dist(q, g.vec(id)), id});
    std::sort(s.begin(), s.end());
    return s;
}

inline std::vector<int> referenceSelect(const Graph& g, const float* q, const std::vector<int>& candidates,
                                        int maxCount) {
    std::vector<int> out;
    for (const Entry& e : scoredSorted(g, q, candidates))
        if (static_cast<int>(out.size()) < maxCount) out.push_back(e.second);
    return out;
}

// The diversity rule: nearest first, a candidate is dropped when a neighbour
// kept before it is strictly nearer to it than the query is.
inline std::vector<int> referenceHeuristic(const Graph& g, const float* q, const std::vector<int>& candidates,
                                           int maxCount) {
    const std::vector<Entry> s = scoredSorted(g, q, candidates);
    std::vector<int> kept;
    for (size_t i = 0; i < s.size(); ++i) {
        if (static_cast<int>(kept.size()) >= maxCount) break;
        bool drop = false;
        for (int k : kept)
            if (g.dist(g.vec(s[i].second), g.vec(k)) < s[i].first) {
                drop = true;
                break;
            }
        if (!drop) kept.push_back(s[i].second);
    }
    return kept;
}

// Insertion written out layer by layer: each layer's links and back-links are
// written before the next layer down is searched. `v` holds g.dim floats (any
// length for the first node, which fixes the dimension). Returns how many full
// lists the repairing rule re-selected (0 for the free-slot rule).
inline int referenceAdd(Graph& g, const float* v, size_t length, int level, int efConstruction,
                        lumetra::InsertionRule rule = lumetra::InsertionRule::FREE_SLOT) {
    const bool repair = rule == lumetra::InsertionRule::REPAIR;
    int repaired = 0;
    if (g.size() == 0) g.dim = length;
    const int id = g.size();
    g.data.insert(g.data.end(), v, v + length);
    g.levels.push_back(level);
    g.lists.emplace_back();
    for (int l = 0; l <= level; ++l) g.lists.back().emplace_back(g.cap(l), -1);
    if (g.entry < 0) {
        g.entry = id;
        g.maxLevel = level;
        return 0;
    }
    int ep = g.entry;
    for (int lc = g.maxLevel; lc > level; --lc) ep = referenceSearchLayer(g, v, ep, 1, lc).ids[0];
    // Free slot: the descent's entry serves every joined layer. Repair: each
    // layer after the first starts from all the layer above found.
    std::vector<int> entries{ep};
    for (int lc = std::min(level, g.maxLevel); lc >= 0; --lc) {
        const std::vector<int> w = referenceSearchLayer(g, v, entries, efConstruction, lc).ids;
        const std::vector<int> s = referenceHeuristic(g, v, w, g.cap(lc));
        std::copy(s.begin(), s.end(), g.lists[id][lc].begin());
        for (int n : s) {
            std::vector<int>& list = g.lists[n][lc];
            auto slot = std::find_if(list.begin(), list.end(), [](int x) { return x < 0; });
            if (slot != list.end()) {
                *slot = id;
            } else if (repair) {
                // A full list is chosen again, from n's side, among its links
                // and the new node.
                std::vector<int> candidates = list;
                candidates.push_back(id);
                const std::vector<int> kept = referenceHeuristic(g, g.vec(n), candidates, g.cap(lc));
                std::fill(list.begin(), list.end(), -1);
                std::copy(kept.begin(), kept.end(), list.begin());
                ++repaired;
            }
            // Free slot: a full list stays as it is.
        }
        if (repair) entries = w;
    }
    if (level > g.maxLevel) {
        g.entry = id;
        g.maxLevel = level;
    }
    return repaired;
}

inline int referenceAdd(Graph& g, const std::vector<float>& v, int level, int efConstruction,
                        lumetra::InsertionRule rule = lumetra::InsertionRule::FREE_SLOT) {
    return referenceAdd(g, v.data(), v.size(), level, efConstruction, rule);
}

// A batch of the batched insertion: every row's lists are the ones a single
// insertion into the graph as it stood before the batch would give it (the
// rows do not see each other), then the rows are linked in id order: own
// lists, back-links into free slots (the repairing rule re-selects a full
// list as it stands then), the entry point to a strictly higher level.
inline void referenceAddBatch(Graph& g, const std::vector<const float*>& rows, size_t length,
                              const std::vector<int>& levels, int efConstruction,
                              lumetra::InsertionRule rule = lumetra::InsertionRule::FREE_SLOT) {
    const Graph before = g;
    const int firstId = before.size();
    std::vector<std::vector<std::vector<int>>> chosen;
    for (size_t j = 0; j < rows.size(); ++j) {
        Graph alone = before;
        referenceAdd(alone, rows[j], length, levels[j], efConstruction, rule);
        chosen.push_back(alone.lists.back());
    }
    for (size_t j = 0; j < rows.size(); ++j) {
        const int id = firstId + static_cast<int>(j);
        if (g.size() == 0) g.dim = length;
        g.data.insert(g.data.end(), rows[j], rows[j] + length);
        g.levels.push_back(levels[j]);
        g.lists.push_back(chosen[j]);
        if (g.entry < 0) {
            g.entry = id;
            g.maxLevel = levels[j];
            continue;
        }
        for (size_t lc = 0; lc < chosen[j].size(); ++lc)
            for (int n : chosen[j][lc]) {
                if (n < 0) break;
                std::vector<int>& list = g.lists[static_cast<size_t>(n)][lc];
                auto slot = std::find_if(list.begin(), list.end(), [](int x) { return x < 0; });
                if (slot != list.end()) {
                    *slot = id;
                } else if (rule == lumetra::InsertionRule::REPAIR) {
                    std::vector<int> candidates = list;
                    candidates.push_back(id);
                    const std::vector<int> kept =
                        referenceHeuristic(g, g.vec(n), candidates, g.cap(static_cast<int>(lc)));
                    std::fill(list.begin(), list.end(), -1);
                    std::copy(kept.begin(), kept.end(), list.begin());
                }
            }
        if (levels[j] > g.maxLevel) {
            g.entry = id;
            g.maxLevel = levels[j];
        }
    }
}

inline std::vector<int> referenceQuery(const Graph& g, const float* q, int k, int ef) {
    if (g.size() == 0) return {};
    int ep = g.entry;
    for (int lc = g.maxLevel; lc >= 1; --lc) ep = referenceSearchLayer(g, q, ep, 1, lc).ids[0];
    return referenceSelect(g, q, referenceSearchLayer(g, q, ep, ef, 0).ids, k);
}

}  // namespace lumetra_test
