// The layer walk's admission rule: a walk that refuses some nodes still
// passes through them, returns only the nodes it accepts, and with a breadth
// that covers them all finds exactly the accepted nodes nearest to the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "lumetra/hnsw.h"
#include "search/layer_walk.h"

namespace {

using lumetra::CertifiedScorer;
using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::InsertionRule;
using lumetra::Probe;
using lumetra::Scoring;
using lumetra::SearchContext;

struct Fixture {
    static constexpr size_t kDim = 3;
    HnswCPU index;
    std::vector<float> rows;
    Fixture(DistanceType type, size_t n) : index(8, 64, 5, type, false, InsertionRule::REPAIR) {
        std::mt19937 gen(17);
        std::normal_distribution<float> coord;
        rows.resize(n * kDim);
        for (float& x : rows) x = coord(gen);
        index.createFromArray(rows.data(), n, kDim);
    }
};

// Ids admitted by `keep`, sorted by (ranking value against q, id): the exact answer.
template <class Keep>
std::vector<int> admittedByValue(const HnswCPU& index, const float* q, Keep keep) {
    std::vector<std::pair<double, int>> all;
    for (int id = 0; id < index.size(); ++id)
        if (keep(id)) all.emplace_back(index.distance(q, index.vector(id)), id);
    std::sort(all.begin(), all.end());
    std::vector<int> ids;
    for (const auto& e : all) ids.push_back(e.second);
    return ids;
}

TEST(LayerWalk, AdmissionRuleReturnsOnlyAcceptedNodesAndAllOfThem) {
    for (const DistanceType type : {DistanceType::L2, DistanceType::COSINE}) {
        const size_t n = 600;
        Fixture f(type, n);
        CertifiedScorer scorer(type, false);
        scorer.setDimension(Fixture::kDim);
        SearchContext ctx;
        const Scoring sc(scorer, f.index.vectors().view(), ctx.scorer);
        // Every node is reachable on layer 0 of this small low-dimensional graph.
        const float q[Fixture::kDim] = {0.3f, -0.2f, 0.9f};
        // The far half: a walk that stopped at the first accepted node's
        // distance would never reach the rest.
        std::vector<double> values(n);
        for (size_t id = 0; id < n; ++id) values[id] = f.index.distance(q, f.index.vector(static_cast<int>(id)));
        std::vector<double> sorted = values;
        std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
        const double median = sorted[n / 2];
        const auto nearestAt = std::min_element(values.begin(), values.end()) - values.begin();
        const auto farthestAt = std::max_element(values.begin(), values.end()) - values.begin();
        using Rule = std::function<bool(int)>;
        const std::vector<std::pair<const char*, Rule>> rules = {
            {"multiples of 7", [](int id) { return id % 7 == 0; }},
            {"the far half", [&](int id) { return values[static_cast<size_t>(id)] > median; }},
            {"one node", [](int id) { return id == 413; }},
            // Once the nearest is kept, a walk that stopped at the farthest
            // kept distance would end there, far short of the other.
            {"the nearest and the farthest", [&](int id) { return id == nearestAt || id == farthestAt; }},
            {"none", [](int) { return false; }},
        };
        for (const auto& [name, keep] : rules) {
            SCOPED_TRACE(name);
            const Probe probe = f.index.vectors().probe(q, Fixture::kDim);
            const std::vector<int> want = admittedByValue(f.index, q, keep);
            const int ep = f.index.getEntryPoint();
            lumetra::search::walkLayer(f.index.links(), sc, ctx, probe, &ep, 1, static_cast<int>(n), 0,
                                       lumetra::search::AdmitIf<Rule>{keep});
            sc.sortExact(probe, ctx.resultHeap);
            std::vector<int> got;
            for (const auto& e : ctx.resultHeap) got.push_back(e.id);
            EXPECT_EQ(got, want);
            // A narrow walk keeps the nearest accepted nodes it met, and only those.
            lumetra::search::walkLayer(f.index.links(), sc, ctx, probe, &ep, 1, 5, 0,
                                       lumetra::search::AdmitIf<Rule>{keep});
            EXPECT_LE(ctx.resultHeap.size(), 5u);
            for (const auto& e : ctx.resultHeap) EXPECT_TRUE(keep(e.id)) << e.id;
            if (want.size() >= 5) {
                EXPECT_EQ(ctx.resultHeap.size(), 5u) << "the walk goes on until its list is full";
            }
        }
    }
}

}  // namespace
