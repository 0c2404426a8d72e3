// The graph routines against the plain reference model (reference.h): the
// layer search one neighbour at a time with std::priority_queue, both
// neighbour selections with a full sort, insertion layer by layer, and the
// query. The references share nothing with the index but its public read
// accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumetra/hnsw.h"
#include "support.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using Rows = std::vector<std::vector<float>>;

const DistanceType kMetrics[] = {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE};
using lumetra::InsertionRule;
const std::pair<DistanceType, InsertionRule> kMetricsAndRules[] = {
    {DistanceType::L2, InsertionRule::FREE_SLOT},    {DistanceType::INNER_PRODUCT, InsertionRule::FREE_SLOT},
    {DistanceType::COSINE, InsertionRule::FREE_SLOT}, {DistanceType::L2, InsertionRule::REPAIR},
    {DistanceType::INNER_PRODUCT, InsertionRule::REPAIR}, {DistanceType::COSINE, InsertionRule::REPAIR}};

using lumetra_test::Graph;
using lumetra_test::LayerResult;
using lumetra_test::ReferenceLevels;
using lumetra_test::difference;
using lumetra_test::referenceAdd;
using lumetra_test::referenceHeuristic;
using lumetra_test::referenceQuery;
using lumetra_test::referenceSearchLayer;
using lumetra_test::referenceSelect;
using lumetra_test::snapshot;

// Small data sets rich in ties: an integer grid (duplicates and equal
// distances everywhere, zero vectors included), a handful of repeated
// vectors, and plain gaussian points.
enum class Data { Grid, Repeated, Gaussian };

Rows makeRows(Data kind, int n, size_t dim, std::mt19937& gen) {
    std::uniform_int_distribution<int> small(0, 2);
    std::normal_distribution<float> normal;
    Rows few;
    for (int i = 0; i < 5; ++i) {
        few.emplace_back(dim);
        for (float& x : few.back()) x = static_cast<float>(small(gen)) - 1.0f;
    }
    Rows rows(static_cast<size_t>(n), std::vector<float>(dim));
    for (auto& row : rows) {
        if (kind == Data::Repeated) row = few[static_cast<size_t>(small(gen) + small(gen))];
        else
            for (float& x : row) x = kind == Data::Grid ? static_cast<float>(small(gen)) : normal(gen);
    }
    return rows;
}

std::vector<float> makeQuery(Data kind, size_t dim, std::mt19937& gen) {
    std::uniform_int_distribution<int> grid(-1, 3);
    std::normal_distribution<float> normal;
    std::vector<float> q(dim);
    for (float& x : q) x = kind == Data::Gaussian ? normal(gen) : static_cast<float>(grid(gen));
    return q;
}

// The nodes marked visited: the ones the last layer search evaluated.
std::set<int> markedNow(const HnswCPU& index) {
    std::set<int> out;
    for (size_t i = 0; i < index.visitMarks().size(); ++i)
        if (index.visitMarks().visited(static_cast<int>(i))) out.insert(static_cast<int>(i));
    return out;
}

// Compares every graph routine of `index` with the references on random
// queries, start nodes, breadths and candidate sets.
void compareRoutines(HnswCPU& index, std::mt19937& gen, Data kind, int rounds) {
    const Graph g = snapshot(index);
    const int n = g.size();
    std::uniform_int_distribution<int> anyNode(0, n - 1);
    const int breadths[] = {1, 2, 3, 5, 10, n, n + 3};
    for (int round = 0; round < rounds; ++round) {
        const std::vector<float> q = makeQuery(kind, g.dim, gen);
        const int ef = breadths[round % 7];

        // Layer search from a random start on a random layer it has.
        const int ep = anyNode(gen);
        const int level = std::uniform_int_distribution<int>(0, g.levels[ep])(gen);
        const uint64_t walksBefore = index.getVisitWalks();
        const std::vector<int> got = index.searchLayer(q.data(), ep, ef, level);
        const LayerResult want = referenceSearchLayer(g, q.data(), ep, ef, level);
        ASSERT_EQ(got, want.ids) << "searchLayer ep " << ep << " ef " << ef << " level " << level;
        ASSERT_EQ(index.getVisitWalks(), walksBefore + 1);
        ASSERT_EQ(index.visitMarks().size(), static_cast<size_t>(n));
        ASSERT_EQ(markedNow(index), std::set<int>(want.evaluated.begin(), want.evaluated.end()));

        // Selections on a random candidate set in random order.
        std::vector<int> candidates(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) candidates[i] = i;
        std::shuffle(candidates.begin(), candidates.end(), gen);
        candidates.resize(std::uniform_int_distribution<size_t>(0, candidates.size())(gen));
        const int maxCount = std::uniform_int_distribution<int>(1, 12)(gen);
        const int anyLayer = std::uniform_int_distribution<int>(0, 4)(gen);
        ASSERT_EQ(index.selectNeighbors(q.data(), candidates, maxCount),
                  referenceSelect(g, q.data(), candidates, maxCount));
        ASSERT_EQ(index.selectNeighborsWithHeuristic(q.data(), candidates, maxCount, anyLayer),
                  referenceHeuristic(g, q.data(), candidates, maxCount));

        // The whole query.
        const int k = std::uniform_int_distribution<int>(1, 12)(gen);
        ASSERT_EQ(index.search(q, k, ef), referenceQuery(g, q.data(), k, ef)) << "k " << k << " ef " << ef;
    }
}

// Replaces every list with random slots: gaps before used slots, the node
// itself, repeated ids. Upper layers only name nodes that have the layer.
void scrambleLinks(HnswCPU& index, std::mt19937& gen) {
    const int n = index.size();
    std::bernoulli_distribution empty(0.3);
    for (int id = 0; id < n; ++id)
        for (int l = 0; l <= index.node(id).level; ++l) {
            std::vector<int> onLayer;
            for (int j = 0; j < n; ++j)
                if (index.node(j).level >= l) onLayer.push_back(j);
            std::uniform_int_distribution<size_t> pick(0, onLayer.size() - 1);
            int* list = index.getNeighborPtr(id, l);
            for (int s = 0; s < index.getNeighborCount(l); ++s) list[s] = empty(gen) ? -1 : onLayer[pick(gen)];
        }
}

// One build configuration of the sweep below.
using SweepConfig = std::tuple<DistanceType, Data, int /*M*/, int /*efConstruction*/, unsigned /*seed*/>;

class GraphReference : public ::testing::TestWithParam<SweepConfig> {};

// Builds 70 rows one add at a time next to the reference insertion, then
// compares every routine on the built graph and again on scrambled links.
TEST_P(GraphReference, BuildsAndRoutinesMatchOnTiedData) {
    const auto [type, kind, M, efc, seed] = GetParam();
    std::mt19937 gen(seed * 7919u + static_cast<unsigned>(M * 31 + efc));
    const size_t dim = kind == Data::Gaussian ? 4 : 3;
    const Rows rows = makeRows(kind, 70, dim, gen);

    HnswCPU index(M, efc, seed, type);
    Graph want = lumetra_test::emptyGraph(type, M);
    ReferenceLevels levels(seed, M);
    for (const auto& row : rows) {
        index.add(row);
        referenceAdd(want, row, levels.next(), efc);
    }
    ASSERT_EQ(index.checkInvariants(), "");
    ASSERT_EQ(difference(snapshot(index), want), "");

    compareRoutines(index, gen, kind, 12);
    if (HasFatalFailure()) return;
    scrambleLinks(index, gen);
    compareRoutines(index, gen, kind, 12);
}

// The repairing rule next to its reference, compared after every add: each
// list stays within capacity with its used slots first, no duplicate and no
// self-link (checkInvariants), and every list, repaired ones included, is the
// reference's (a repaired list exactly the heuristic's choice, from the
// neighbour, over its old links plus the new node).
TEST_P(GraphReference, RepairingBuildMatchesAfterEveryAdd) {
    const auto [type, kind, M, efc, seed] = GetParam();
    std::mt19937 gen(seed * 7919u + static_cast<unsigned>(M * 31 + efc));
    const size_t dim = kind == Data::Gaussian ? 4 : 3;
    const Rows rows = makeRows(kind, 70, dim, gen);

    HnswCPU index(M, efc, seed, type, false, lumetra::InsertionRule::REPAIR);
    Graph want = lumetra_test::emptyGraph(type, M);
    ReferenceLevels levels(seed, M);
    int repaired = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        index.add(rows[i]);
        repaired += referenceAdd(want, rows[i], levels.next(), efc, lumetra::InsertionRule::REPAIR);
        ASSERT_EQ(index.checkInvariants(), "") << "after row " << i;
        ASSERT_EQ(difference(snapshot(index), want), "") << "after row " << i;
    }
    // 70 rows fill lists of at most 2 * 3 slots: the re-selection ran.
    if (M <= 3) {
        EXPECT_GT(repaired, 0);
    }
}

std::string sweepName(const ::testing::TestParamInfo<SweepConfig>& info) {
    const auto [type, kind, M, efc, seed] = info.param;
    const char* metric = type == DistanceType::L2 ? "L2" : type == DistanceType::INNER_PRODUCT ? "IP" : "Cosine";
    const char* data = kind == Data::Grid ? "Grid" : kind == Data::Repeated ? "Repeated" : "Gaussian";
    return std::string(metric) + "_" + data + "_M" + std::to_string(M) + "_efc" + std::to_string(efc) + "_seed" +
           std::to_string(seed);
}

// Small M and breadths, where ties and full lists are common.
INSTANTIATE_TEST_SUITE_P(Sweep, GraphReference,
                         ::testing::Combine(::testing::ValuesIn(kMetrics),
                                            ::testing::Values(Data::Grid, Data::Repeated, Data::Gaussian),
                                            ::testing::Values(1, 2, 3, 6), ::testing::Values(1, 4, 16),
                                            ::testing::Values(1u, 2u)),
                         sweepName);

// A 1-D L2 index whose layer-0 lists are then written by hand.
HnswCPU lineIndex(const std::vector<float>& xs, int M = 2) {
    HnswCPU index(M, 10, 1);
    for (float x : xs) index.add({x});
    EXPECT_EQ(index.checkInvariants(), "");
    return index;
}

void setList(HnswCPU& index, int id, std::vector<int> slots) {
    slots.resize(static_cast<size_t>(index.getNeighborCount(0)), -1);
    std::copy(slots.begin(), slots.end(), index.getNeighborPtr(id, 0));
}

TEST(LayerSearch, SlotsAndTiesAtTheEdges) {
    //                    id: 0  1   2  3  4  5
    HnswCPU index = lineIndex({1, -1, 1, 5, 3, 2});
    for (int id = 0; id < 6; ++id) setList(index, id, {});
    const float q[] = {0.0f};

    // Nodes 0 and 1 are exactly as far as the start node 2: they never enter
    // a full result, whatever their ids; with room, the larger id comes first.
    setList(index, 2, {0, 1});
    EXPECT_EQ(index.searchLayer(q, 2, 1, 0), (std::vector<int>{2}));
    EXPECT_EQ(index.searchLayer(q, 2, 2, 0), (std::vector<int>{2, 0}));
    EXPECT_EQ(index.searchLayer(q, 2, 3, 0), (std::vector<int>{2, 1, 0}));

    // Empty slots in front of used ones do not end the list.
    setList(index, 3, {-1, -1, -1, 4});
    EXPECT_EQ(index.searchLayer(q, 3, 5, 0), (std::vector<int>{3, 4}));

    // A node listing itself, and ids repeated within and across lists, are evaluated once.
    setList(index, 4, {4, 5, 5, 4});
    setList(index, 5, {5, 4, 0, 0});
    setList(index, 0, {5, 4, 0, 5});
    EXPECT_EQ(index.searchLayer(q, 4, 10, 0), (std::vector<int>{4, 5, 0}));
    EXPECT_EQ(markedNow(index), (std::set<int>{0, 4, 5}));

    // One node, any breadth: that node alone.
    HnswCPU one = lineIndex({7});
    for (int ef : {1, 2, 100}) EXPECT_EQ(one.searchLayer(q, 0, ef, 0), (std::vector<int>{0}));
}

TEST(LayerSearch, VisitMarks) {
    HnswCPU index(3, 8, 4);
    EXPECT_EQ(index.visitMarks().size(), 0u);
    index.add({0.0f, 0.0f});
    EXPECT_EQ(index.visitMarks().size(), 0u) << "the first node runs no search";
    EXPECT_EQ(index.getVisitWalks(), 0u);

    std::mt19937 gen(2);
    std::normal_distribution<float> coord;
    for (int i = 1; i < 40; ++i) {
        const uint64_t walks = index.getVisitWalks();
        const int top = index.getMaxLevel();
        index.add({coord(gen), coord(gen)});
        // One layer search per layer from the old top down to 0, and the marks
        // cover the nodes that existed while they ran.
        EXPECT_EQ(index.getVisitWalks(), walks + static_cast<uint64_t>(top) + 1u);
        EXPECT_EQ(index.visitMarks().size(), static_cast<size_t>(i));
    }
    const uint64_t walks = index.getVisitWalks();
    index.search({0.5f, 0.5f}, 3, 10);
    EXPECT_EQ(index.getVisitWalks(), walks + static_cast<uint64_t>(index.getMaxLevel()) + 1u);
    EXPECT_EQ(index.visitMarks().size(), 40u);

    // A new node has no mark until the next search grows the marks; it then
    // counts as unvisited and is found.
    index.add({0.01f, 0.0f});
    ASSERT_EQ(index.visitMarks().size(), 40u);
    int ep = -1;
    for (int id = 0; id < 40 && ep < 0; ++id) {
        const int* p = index.getNeighborPtr(id, 0);
        if (std::find(p, p + index.getNeighborCount(0), 40) != p + index.getNeighborCount(0)) ep = id;
    }
    ASSERT_GE(ep, 0) << "some neighbour of node 40 links back to it";
    const std::vector<int> found = index.searchLayer(index.vector(40), ep, 1000, 0);
    EXPECT_EQ(found.back(), 40) << "nearest last";
    EXPECT_EQ(index.visitMarks().size(), 41u);
    EXPECT_TRUE(index.visitMarks().visited(40));
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Selection, HeuristicEdgeCases) {
    // ids 0..2 at 1, 2, 3; id 3 at -1; query at 0.
    HnswCPU index = lineIndex({1, 2, 3, -1});
    const float q[] = {0.0f};
    for (int maxCount = 1; maxCount <= 5; ++maxCount)
        for (int level = 0; level <= 3; ++level)
            EXPECT_EQ(index.selectNeighborsWithHeuristic(q, {2, 0, 1}, maxCount, level), (std::vector<int>{0}))
                << "maxCount " << maxCount << " level " << level;
    EXPECT_EQ(index.selectNeighbors(q, {2, 0, 1}, 2), (std::vector<int>{0, 1}));
    // -1 and 1 are farther from each other than from the query: both kept, smaller id first.
    EXPECT_EQ(index.selectNeighborsWithHeuristic(q, {3, 0}, 4, 0), (std::vector<int>{0, 3}));
    EXPECT_EQ(index.selectNeighborsWithHeuristic(q, {}, 4, 0), (std::vector<int>{}));
    EXPECT_EQ(index.selectNeighbors(q, {}, 4), (std::vector<int>{}));

    // (0.5, 1) is exactly as near to the kept (1, 0) as to the query: not dropped.
    HnswCPU plane(2, 10, 1);
    plane.add({1.0f, 0.0f});
    plane.add({0.5f, 1.0f});
    const float origin[] = {0.0f, 0.0f};
    EXPECT_EQ(plane.selectNeighborsWithHeuristic(origin, {1, 0}, 2, 0), (std::vector<int>{0, 1}));

    // With inner product the most similar ranks first, and a candidate more
    // similar to a kept neighbour than to the query is dropped.
    HnswCPU ip(2, 10, 1, DistanceType::INNER_PRODUCT);
    ip.add({1.0f, 0.0f});
    ip.add({3.0f, 3.0f});
    ip.add({0.0f, 4.0f});
    const float iq[] = {2.0f, 0.0f};   // dots 2, 6, 0
    const float iq2[] = {1.0f, 1.0f};  // dots 1, 6, 4; node 2 has 12 with node 1, node 0 has 3
    EXPECT_EQ(ip.selectNeighbors(iq, {0, 1, 2}, 3), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(ip.selectNeighbors(iq2, {0, 1, 2}, 3), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(ip.selectNeighborsWithHeuristic(iq2, {0, 1, 2}, 3, 0), (std::vector<int>{1}));
}

TEST(Insertion, FullListIsNotChangedByABackLink) {
    // M = 1: every node on layer 0 only, two slots each.
    HnswCPU index = lineIndex({0, 1, 2, 1}, 1);
    // Node 3 (a copy of node 1) links to 1 and 0; node 1 was already full
    // with {0, 2}, so only node 0 links back.
    EXPECT_EQ(std::vector<int>(index.linkStore().begin(), index.linkStore().end()), (std::vector<int>{1, 3, 0, 2, 1, -1, 1, 0}));
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Insertion, TwoAddsLinkBothWaysOnEveryCommonLayer) {
    int raised = 0, upper = 0;
    for (unsigned seed = 0; seed < 60; ++seed) {
        HnswCPU index(2, 10, seed);
        index.add({0.0f, 1.0f});
        index.add({2.0f, 1.0f});
        const int l0 = index.node(0).level, l1 = index.node(1).level;
        const int common = std::min(l0, l1);
        upper += common > 0;
        for (int id : {0, 1}) {
            for (int l = 0; l <= index.node(id).level; ++l) {
                std::vector<int> want(static_cast<size_t>(index.getNeighborCount(l)), -1);
                if (l <= common) want[0] = 1 - id;
                const int* p = index.getNeighborPtr(id, l);
                EXPECT_EQ(std::vector<int>(p, p + want.size()), want)
                    << "seed " << seed << " node " << id << " layer " << l;
            }
        }
        EXPECT_EQ(index.getEntryPoint(), l1 > l0 ? 1 : 0);
        EXPECT_EQ(index.getMaxLevel(), std::max(l0, l1));
        raised += l1 > l0;
        EXPECT_EQ(index.checkInvariants(), "");
    }
    EXPECT_GT(raised, 0);
    EXPECT_GT(upper, 0);
}

TEST(Insertion, EntryPointTakenOnlyByAStrictlyHigherLevel) {
    HnswCPU index(2, 6, 13);
    std::mt19937 gen(5);
    std::normal_distribution<float> coord;
    int ties = 0, rises = 0;
    for (int i = 0; i < 300; ++i) {
        const int top = index.getMaxLevel(), entry = index.getEntryPoint();
        index.add({coord(gen), coord(gen)});
        const int level = index.node(i).level;
        if (i > 0 && level == top) ++ties;
        if (i > 0 && level > top) {
            ++rises;
            EXPECT_EQ(index.getEntryPoint(), i);
            // Its lists above the former top start empty.
            for (int l = top + 1; l <= level; ++l) {
                const int* p = index.getNeighborPtr(i, l);
                EXPECT_TRUE(std::all_of(p, p + index.getNeighborCount(l), [](int s) { return s == -1; }));
            }
        } else if (i > 0) {
            EXPECT_EQ(index.getEntryPoint(), entry);
        }
        EXPECT_EQ(index.getMaxLevel(), std::max(top, level));
    }
    EXPECT_GT(ties, 0);
    EXPECT_GT(rises, 0);
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Insertion, DuplicateVectorsGetTheirOwnIds) {
    HnswCPU index(4, 10, 3);
    for (int i = 0; i < 20; ++i) index.add({1.0f, 1.0f});
    EXPECT_EQ(index.size(), 20);
    EXPECT_EQ(index.checkInvariants(), "");
    std::vector<int> got = index.search({1.0f, 1.0f}, 5, 20);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4})) << "equal values come out smallest id first";
}

using lumetra_test::messageOf;

std::vector<float> flatten(const Rows& rows) {
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

void expectSameIndex(const HnswCPU& a, const HnswCPU& b) {
    EXPECT_EQ(difference(snapshot(a), snapshot(b)), "");
    EXPECT_EQ(a.linkStore(), b.linkStore());
    EXPECT_EQ(a.getDimension(), b.getDimension());
    EXPECT_EQ(a.size(), b.size());
    // The visit state too: both started from an emptied index.
    EXPECT_EQ(a.getVisitWalks(), b.getVisitWalks());
    EXPECT_EQ(a.visitMarks().size(), b.visitMarks().size());
    EXPECT_EQ(markedNow(a), markedNow(b));
}

TEST(BulkBuild, CreateIsResetThenAddEveryRow) {
    std::mt19937 gen(31);
    const Rows first = makeRows(Data::Gaussian, 50, 3, gen);
    const Rows rows = makeRows(Data::Grid, 120, 3, gen);
    for (DistanceType type : kMetrics) {
        HnswCPU index(3, 12, 9, type);
        for (const auto& r : first) index.add(r);
        // Copies taken before share the generator position.
        HnswCPU viaAdd(index), viaArray(index);

        index.create(rows);
        viaAdd.reset();
        for (const auto& r : rows) viaAdd.add(r);
        const std::vector<float> flat = flatten(rows);
        viaArray.createFromArray(flat.data(), rows.size(), 3);

        EXPECT_EQ(index.checkInvariants(), "");
        expectSameIndex(index, viaAdd);
        expectSameIndex(index, viaArray);
        // Both continue with the same next level.
        EXPECT_EQ(index.sampleLevel(), viaArray.sampleLevel());

        // A second create of the same rows continues the level sequence
        // instead of repeating it, so the graph in general differs.
        HnswCPU again(index);
        again.create(rows);
        EXPECT_EQ(again.checkInvariants(), "");
        EXPECT_NE(snapshot(again).levels, snapshot(index).levels);
    }
}

TEST(BulkBuild, StoreStaysCloseToTheDataSize) {
    // The whole index (vectors, link slots, node records, visit marks and
    // scratch, and the row norms the similarity metrics keep) must stay within
    // 1.6 times the bytes of the vectors it holds: the store is reserved for
    // the batch instead of growing by doublings.
    const size_t n = 5000, dim = 128;
    std::mt19937 gen(3);
    std::normal_distribution<float> normal;
    std::vector<float> flat(n * dim);
    for (float& x : flat) x = normal(gen);
    for (DistanceType type : {DistanceType::L2, DistanceType::COSINE}) {
        HnswCPU index(16, 40, 1, type);
        index.createFromArray(flat.data(), n, dim);
        const double dataBytes = static_cast<double>(n * dim * sizeof(float));
        EXPECT_LE(static_cast<double>(index.memoryBytes()), 1.6 * dataBytes) << static_cast<int>(type);
        // Capacity covers at least what is stored.
        EXPECT_GE(index.memoryBytes(), index.linkStore().size() * sizeof(int) + n * dim * sizeof(float));
    }
}

TEST(BulkBuild, RefusedRowKeepsTheRowsBefore) {
    const Rows good = {{1, 2, 3}, {3, 2, 1}, {1, 1, 1}};
    const struct {
        std::vector<float> fourth;
        const char* message;
    } table[] = {
        {{1, 2}, "embedding dimension does not match index"},
        {{1, 2, 3, 4}, "embedding dimension does not match index"},
        {{}, "embedding must not be empty"},
        {{1, NAN, 3}, "embedding must be finite"},
        {{1, 2, -INFINITY}, "embedding must be finite"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.message);
        HnswCPU base(4, 10, 17);
        base.add({9, 9});  // old content of another dimension
        HnswCPU index(base), fromArray(base), expected(base);
        Rows rows = good;
        rows.push_back(c.fourth);
        rows.push_back({5, 5, 5});
        EXPECT_EQ(messageOf([&] { index.create(rows); }), c.message);
        expected.create(good);
        expectSameIndex(index, expected);
        EXPECT_EQ(index.size(), 3);
        EXPECT_EQ(index.getDimension(), 3u);
        EXPECT_EQ(index.checkInvariants(), "");
        // The same through the flat array whenever the row can be laid out flat.
        if (c.fourth.size() == 3) {
            EXPECT_EQ(messageOf([&] { fromArray.createFromArray(flatten(rows).data(), rows.size(), 3); }),
                      c.message);
            expectSameIndex(fromArray, expected);
        }
    }
}

TEST(BulkBuild, RefusedFirstRowLeavesTheIndexEmpty) {
    const struct {
        Rows rows;
        const char* message;
    } table[] = {
        {{{}, {1, 2}}, "embedding dimension must be positive"},
        {{{NAN, 1}, {1, 2}}, "embedding must be finite"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.message);
        HnswCPU index(4, 10, 1);
        for (int i = 0; i < 5; ++i) index.add({float(i), 1, 2, 3});
        EXPECT_EQ(messageOf([&] { index.create(c.rows); }), c.message);
        EXPECT_EQ(index.size(), 0);
        EXPECT_EQ(index.getDimension(), 0u);
        EXPECT_EQ(index.getEntryPoint(), -1);
        EXPECT_TRUE(index.linkStore().empty());
        EXPECT_EQ(index.checkInvariants(), "");
        index.add({1, 2, 3});  // any length again
        EXPECT_EQ(index.getDimension(), 3u);

        HnswCPU fromArray(4, 10, 1);
        fromArray.add({1, 2});
        const std::vector<float> flat = c.rows[0].empty() ? std::vector<float>{} : flatten(c.rows);
        EXPECT_EQ(messageOf([&] { fromArray.createFromArray(flat.data(), 2, c.rows[0].size()); }), c.message);
        EXPECT_EQ(fromArray.size(), 0);
        EXPECT_EQ(fromArray.getDimension(), 0u);
    }
    // No rows at all: emptied without error.
    HnswCPU index(4, 10, 1);
    index.add({1, 2});
    index.create({});
    EXPECT_EQ(index.size(), 0);
    EXPECT_EQ(index.getDimension(), 0u);
    index.add({1, 2});
    index.createFromArray(nullptr, 0, 5);
    EXPECT_EQ(index.size(), 0);
    EXPECT_EQ(index.getDimension(), 0u);
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(BulkBuild, StopCheckKeepsTheRowsBeforeIt) {
    const size_t dim = 3;
    const size_t interval = HnswCPU::stopCheckInterval(dim);
    std::mt19937 gen(12);
    const Rows rows = makeRows(Data::Grid, static_cast<int>(3 * interval + 7), dim, gen);
    const std::vector<float> flat = flatten(rows);
    const Rows old = makeRows(Data::Gaussian, 20, 5, gen);

    // A check that never asks to stop is called before row 0 and before every
    // interval-th row, and changes nothing.
    HnswCPU plain(3, 12, 9), checked(3, 12, 9);
    int polls = 0;
    plain.createFromArray(flat.data(), rows.size(), dim);
    checked.createFromArray(flat.data(), rows.size(), dim, [&] { return ++polls, false; });
    EXPECT_EQ(polls, 4);
    expectSameIndex(checked, plain);

    for (const int stopAt : {1, 2, 4}) {
        SCOPED_TRACE("stop at poll " + std::to_string(stopAt));
        HnswCPU index(3, 12, 9, DistanceType::COSINE);
        for (const auto& r : old) index.add(r);  // replaced by the build
        HnswCPU prefix(index);
        ReferenceLevels levels(index.generator(), 3);

        polls = 0;
        EXPECT_THROW(index.createFromArray(flat.data(), rows.size(), dim, [&] { return ++polls == stopAt; }),
                     lumetra::BuildStopped);
        EXPECT_EQ(polls, stopAt);
        const size_t kept = static_cast<size_t>(stopAt - 1) * interval;
        ASSERT_EQ(index.size(), static_cast<int>(kept));
        EXPECT_EQ(index.getDimension(), kept == 0 ? 0u : dim);
        EXPECT_EQ(index.checkInvariants(), "");

        // The same as a build of the kept rows alone, generator position included.
        prefix.createFromArray(flat.data(), kept, dim);
        expectSameIndex(index, prefix);
        EXPECT_TRUE(index.generator() == prefix.generator());
        Graph want = lumetra_test::emptyGraph(DistanceType::COSINE, 3);
        for (size_t i = 0; i < kept; ++i) referenceAdd(want, rows[i], levels.next(), 12);
        EXPECT_EQ(difference(snapshot(index), want), "");
        EXPECT_TRUE(index.generator() == levels.gen);

        // It goes on like an index that was never stopped.
        index.add(rows.back());
        prefix.add(rows.back());
        expectSameIndex(index, prefix);
        EXPECT_EQ(index.search(rows[5], 5, 20), prefix.search(rows[5], 5, 20));
    }
}

TEST(Query, ChecksInOrder) {
    HnswCPU empty(4, 10, 1);
    const struct {
        std::vector<float> q;
        int k, ef;
        const char* message;
    } onEmpty[] = {
        {{}, 0, 0, "k must be positive"},
        {{1, 2}, -3, 5, "k must be positive"},
        {{}, 1, 0, "ef_search must be positive"},
    };
    for (const auto& c : onEmpty) EXPECT_EQ(messageOf([&] { empty.search(c.q, c.k, c.ef); }), c.message);
    for (const auto& q : Rows{{}, {1}, {1, 2, 3, 4, 5}, {NAN}})
        EXPECT_EQ(empty.search(q, 1, 1), (std::vector<int>{}));

    HnswCPU index(4, 10, 1);
    for (int i = 0; i < 10; ++i) index.add({float(i), 0});
    ASSERT_EQ(index.checkInvariants(), "");
    const uint64_t walks = index.getVisitWalks();
    const struct {
        std::vector<float> q;
        int k, ef;
        const char* message;
    } onFilled[] = {
        {{NAN, 0}, 0, 0, "k must be positive"},
        {{NAN, 0}, 1, 0, "ef_search must be positive"},
        {{}, 1, 1, "query dimension does not match index"},
        {{1, 2, 3}, 1, 1, "query dimension does not match index"},
        {{NAN}, 1, 1, "query dimension does not match index"},
        {{NAN, 0}, 1, 1, "query must be finite"},
        {{0, INFINITY}, 1, 1, "query must be finite"},
    };
    for (const auto& c : onFilled) EXPECT_EQ(messageOf([&] { index.search(c.q, c.k, c.ef); }), c.message);
    EXPECT_EQ(index.getVisitWalks(), walks) << "a refused query searches nothing";

    EXPECT_EQ(index.search({3.2f, 0}, 5, 2).size(), 2u) << "at most ef_search ids";
    EXPECT_EQ(index.search({3.2f, 0}, 50, 50).size(), 10u);
    HnswCPU one(4, 10, 1);
    one.add({5, 5});
    EXPECT_EQ(one.search({-1, 7}, 3, 1), (std::vector<int>{0}));
}

TEST(Query, SimilarityMetricsReturnTheMostSimilarFirst) {
    // Points on circles of several radii at angles 0.15 * i. Cosine ignores the
    // radius; the inner product index gets the unit points, where it ranks the
    // same way.
    HnswCPU ip(4, 50, 1, DistanceType::INNER_PRODUCT), cos(4, 50, 1, DistanceType::COSINE);
    std::vector<std::vector<float>> unit;
    for (int i = 0; i < 20; ++i) {
        const float a = 0.15f * float(i), r = 1.0f + float(i % 4);
        unit.push_back({std::cos(a), std::sin(a)});
        ip.add(unit.back());
        cos.add({r * std::cos(a), r * std::sin(a)});
    }
    const float a = 0.15f * 7.2f;
    const std::vector<float> q{3.0f * std::cos(a), 3.0f * std::sin(a)};
    EXPECT_EQ(cos.search(q, 3, 50), (std::vector<int>{7, 8, 6}));
    const std::vector<int> got = ip.search(q, 3, 50);
    EXPECT_EQ(got, (std::vector<int>{7, 8, 6}));
    // Largest dot product first, and the first is the largest of all.
    std::vector<double> dots;
    for (const auto& u : unit) dots.push_back(double(u[0]) * q[0] + double(u[1]) * q[1]);
    EXPECT_EQ(got[0], std::max_element(dots.begin(), dots.end()) - dots.begin());
    EXPECT_GT(dots[got[0]], dots[got[1]]);
    EXPECT_GT(dots[got[1]], dots[got[2]]);
    EXPECT_EQ(ip.checkInvariants(), "");
    EXPECT_EQ(cos.checkInvariants(), "");
}

TEST(Determinism, SameSeedAndCallsGiveTheSameIndex) {
    std::mt19937 gen(8);
    const Rows a = makeRows(Data::Grid, 150, 4, gen);
    const Rows b = makeRows(Data::Gaussian, 90, 4, gen);
    for (const auto& [type, rule] : kMetricsAndRules) {
        SCOPED_TRACE(static_cast<int>(rule));
        HnswCPU x(5, 20, 1234, type, false, rule), y(5, 20, 1234, type, false, rule);
        for (HnswCPU* index : {&x, &y}) {
            for (const auto& r : b) index->add(r);
            index->search(b[3], 5, 30);
            index->create(a);
            for (size_t i = 0; i < 30; ++i) index->add(b[i]);
        }
        EXPECT_EQ(x.linkStore(), y.linkStore());
        expectSameIndex(x, y);
        EXPECT_EQ(x.getEntryPoint(), y.getEntryPoint());
        EXPECT_EQ(x.getMaxLevel(), y.getMaxLevel());
        EXPECT_EQ(x.search(a[5], 10, 40), y.search(a[5], 10, 40));
        EXPECT_EQ(x.search(a[5], 10, 40), x.search(a[5], 10, 40)) << "repeated query, same answer";
        EXPECT_EQ(x.checkInvariants(), "");
    }
}

// The repairing rule gives the same graph on the certified float pass and on
// the reference loop: every decision the bounds settle is the exact one.
// Tie-rich grid rows and plain gaussian ones, small lists that fill at once.
TEST(Repair, ForceScalarBuildsTheSameGraph) {
    std::mt19937 gen(23);
    const Rows grid = makeRows(Data::Grid, 400, 5, gen);
    Rows gauss(1500, std::vector<float>(24));
    std::normal_distribution<float> normal;
    for (auto& row : gauss)
        for (float& x : row) x = normal(gen);
    for (DistanceType type : kMetrics)
        for (const Rows* rows : {static_cast<const Rows*>(&grid), static_cast<const Rows*>(&gauss)}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (rows == &grid ? " grid" : " gaussian"));
            HnswCPU fast(3, 24, 5, type, false, InsertionRule::REPAIR);
            HnswCPU exact(3, 24, 5, type, true, InsertionRule::REPAIR);
            fast.create(*rows);
            exact.create(*rows);
            EXPECT_EQ(fast.checkInvariants(), "");
            EXPECT_EQ(difference(snapshot(fast), snapshot(exact)), "");
            EXPECT_EQ(fast.search((*rows)[7], 10, 40), exact.search((*rows)[7], 10, 40));
        }
}

// With the repairing rule a search with k = ef_search = n returns every
// vector: nothing is cut off from the entry point, even with M = 4, where the
// free-slot rule reaches only part of this graph. (The rule does not promise
// it everywhere: a re-selection can drop a node's last in-link, and at M 4 on
// 16- or 128-dimensional data a few per cent of the vectors end up so; the
// benchmark recall_vs_m.py reports the share.)
TEST(Repair, EveryVectorIsReachable) {
    // A smaller set under the sanitizers, which slow the build tenfold.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRows = 5000;
#else
    constexpr int kRows = 20000;
#endif
    constexpr size_t kDim = 4;
    std::mt19937 gen(77);
    std::normal_distribution<float> normal;
    std::vector<float> rows(static_cast<size_t>(kRows) * kDim);
    for (float& x : rows) x = normal(gen);
    const std::vector<float> query(rows.begin(), rows.begin() + kDim);
    for (const int M : {4, 8, 16}) {
        SCOPED_TRACE(M);
        HnswCPU index(M, 100, 42, DistanceType::L2, false, InsertionRule::REPAIR);
        index.createFromArray(rows.data(), kRows, kDim);
        const std::vector<int> found = index.search(query, kRows, kRows);
        EXPECT_EQ(std::set<int>(found.begin(), found.end()).size(), static_cast<size_t>(kRows));
    }
}

}  // namespace
