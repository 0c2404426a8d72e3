// The index object itself: construction checks, the link-slot layout, the
// level generator (against a plain reimplementation with the standard
// distribution), reset, copy, and the embedding checks of add.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumetra/hnsw.h"
#include "support.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;

using lumetra_test::ReferenceLevels;
using lumetra_test::messageOf;

// The empty state, as after construction and after reset.
void expectEmpty(const HnswCPU& index) {
    EXPECT_EQ(index.size(), 0);
    EXPECT_EQ(index.getDimension(), 0u);
    EXPECT_EQ(index.getEntryPoint(), -1);
    EXPECT_EQ(index.getMaxLevel(), 0);
    EXPECT_EQ(index.getVisitWalks(), 0u);
    EXPECT_TRUE(index.linkStore().empty());
    EXPECT_EQ(index.visitMarks().size(), 0u);
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Construction, ChecksInOrderWithExactMessages) {
    const struct {
        int M, ef;
        const char* message;
    } bad[] = {
        {0, 0, "M must be positive"},
        {-1, 200, "M must be positive"},
        {INT_MIN, 1, "M must be positive"},
        {1073741824, 0, "M is too large"},  // 2 * M would not fit an int
        {INT_MAX, 1, "M is too large"},
        {16, 0, "ef_construction must be positive"},
        {16, -5, "ef_construction must be positive"},
        {1, INT_MIN, "ef_construction must be positive"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(std::to_string(c.M) + "/" + std::to_string(c.ef));
        EXPECT_EQ(messageOf([&] { HnswCPU index(c.M, c.ef); }), c.message);
    }
    // The largest M whose layer-0 capacity fits an int. No vector is added:
    // one node would need gigabytes of link slots.
    HnswCPU big(1073741823, 1);
    EXPECT_EQ(big.getM(), 1073741823);
    EXPECT_EQ(big.getMaxM0(), 2147483646);
    EXPECT_EQ(big.getNeighborCount(0), 2147483646);
    HnswCPU wide(1, INT_MAX, 4294967295u);
    EXPECT_EQ(wide.getEfConstruction(), INT_MAX);
    // The insertion rule is checked after the graph parameters.
    for (const int rule : {2, -1, 255}) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(messageOf([&] {
                      HnswCPU index(16, 200, 42, DistanceType::L2, false, static_cast<lumetra::InsertionRule>(rule));
                  }),
                  "insertion must be 'free_slot' or 'repair'");
    }
    EXPECT_EQ(messageOf([] { HnswCPU index(0, 200, 42, DistanceType::L2, false, static_cast<lumetra::InsertionRule>(9)); }),
              "M must be positive");
    EXPECT_EQ(HnswCPU().getInsertion(), lumetra::InsertionRule::FREE_SLOT);
    EXPECT_EQ(HnswCPU(16, 200, 42, DistanceType::L2, false, lumetra::InsertionRule::REPAIR).getInsertion(),
              lumetra::InsertionRule::REPAIR);
}

TEST(Construction, ParametersAndEmptyState) {
    HnswCPU index(16, 123, 7, DistanceType::COSINE, true);
    EXPECT_EQ(index.getM(), 16);
    EXPECT_EQ(index.getMaxM0(), 32);
    EXPECT_EQ(index.getEfConstruction(), 123);
    EXPECT_EQ(index.getDistanceType(), DistanceType::COSINE);
    EXPECT_EQ(index.getLevelMult(), 1.0 / std::log(16.0));
    EXPECT_NEAR(index.getLevelMult(), 0.3607, 1e-4);
    expectEmpty(index);

    // An out-of-range metric is not checked; it computes as L2.
    HnswCPU odd(4, 4, 1, static_cast<DistanceType>(7));
    EXPECT_EQ(static_cast<int>(odd.getDistanceType()), 7);
}

TEST(Store, NeighborCountPerLayer) {
    HnswCPU index(16, 10);
    EXPECT_EQ(index.getNeighborCount(0), 32);
    EXPECT_EQ(index.getNeighborCount(1), 16);
    EXPECT_EQ(index.getNeighborCount(5), 16);
    EXPECT_EQ(index.getNeighborCount(-1), 16);
}

TEST(Store, SlotLayoutOfALevelTwoNode) {
    const unsigned seed = 3;
    ReferenceLevels ref(seed, 16);
    int target = -1;
    for (int i = 0; target < 0; ++i)
        if (ref.next() == 2) target = i;
    ASSERT_LT(target, 5000);

    HnswCPU index(16, 16, seed);
    std::mt19937 gen(99);
    std::normal_distribution<float> coord;
    for (int i = 0; i <= target + 1; ++i) index.add({coord(gen), coord(gen)});
    ASSERT_EQ(index.node(target).level, 2);
    ASSERT_EQ(index.checkInvariants(), "");

    const HnswCPU& view = index;
    const int* base = view.linkStore().data();
    const int64_t offset = index.node(target).linkOffset;
    EXPECT_EQ(view.getNeighborPtr(target, 0) - base, offset);
    EXPECT_EQ(view.getNeighborPtr(target, 1) - base, offset + 32);
    EXPECT_EQ(view.getNeighborPtr(target, 2) - base, offset + 48);
    // The non-const overload addresses the same slots.
    EXPECT_EQ(index.getNeighborPtr(target, 2), view.getNeighborPtr(target, 2));
    // 32 + 2 * 16 slots, then the next node's block.
    EXPECT_EQ(index.node(target + 1).linkOffset, offset + 64);

    // Blocks are contiguous in id order and the store holds exactly their sum.
    int64_t expected = 0;
    for (int i = 0; i < index.size(); ++i) {
        EXPECT_EQ(index.node(i).linkOffset, expected);
        expected += 32 + 16 * index.node(i).level;
    }
    EXPECT_EQ(static_cast<int64_t>(index.linkStore().size()), expected);
}

TEST(Levels, DrawsMatchTheStandardDistribution) {
    for (unsigned seed : {0u, 1u, 42u, 4294967295u}) {
        for (int M : {2, 3, 5, 16, 64, 1000}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " M " + std::to_string(M));
            HnswCPU index(M, 10, seed);
            ReferenceLevels ref(seed, M);
            int mismatches = 0;
            for (int i = 0; i < 20000; ++i)
                if (index.sampleLevel() != ref.next()) ++mismatches;
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(Levels, TopOfTheRangeIsClamped) {
    // The first output of this seed is within 128 of 2^32: as a float it rounds
    // up to 2^32, so u is clamped to the largest float below 1 and the level
    // is the highest one the formula can give.
    const unsigned seed = 14784396;
    ASSERT_GE(std::mt19937(seed)(), 4294967296u - 128u);
    const struct {
        int M, top;
    } table[] = {{16, 5}, {2, 23}, {1000, 2}};  // 24 ln 2 / ln 2 rounds just below 24
    for (const auto& row : table) {
        HnswCPU index(row.M, 10, seed);
        ReferenceLevels ref(seed, row.M);
        const int expected = ref.next();
        EXPECT_EQ(expected, row.top) << "M " << row.M;
        EXPECT_EQ(index.sampleLevel(), expected) << "M " << row.M;
    }
}

// Whether `index`'s level generator is in exactly the state of `gen`.
bool holdsGeneratorState(const HnswCPU& index, const std::mt19937& gen) {
    return index.generator() == gen;
}

TEST(Levels, MOneIsSingleLayerButAdvancesTheGenerator) {
    const unsigned seed = 5;
    HnswCPU index(1, 10, seed);
    EXPECT_EQ(index.getMaxM0(), 2);
    std::mt19937 gen(seed);
    ASSERT_TRUE(holdsGeneratorState(index, gen));
    for (int i = 0; i < 700; ++i) {  // past one regeneration of the 624-word state
        EXPECT_EQ(index.sampleLevel(), 0);
        gen();
    }
    EXPECT_TRUE(holdsGeneratorState(index, gen));
    std::mt19937 ahead = gen;
    ahead();
    EXPECT_FALSE(holdsGeneratorState(index, ahead));

    // The same holds through add: one output per accepted vector, all level 0.
    for (int i = 0; i < 30; ++i) index.add({static_cast<float>(i % 7), 1.0f});
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(index.node(i).level, 0);
        gen();
    }
    EXPECT_TRUE(holdsGeneratorState(index, gen));
    EXPECT_EQ(index.getMaxLevel(), 0);
    EXPECT_EQ(index.linkStore().size(), 30u * 2u);
    EXPECT_EQ(index.checkInvariants(), "");

    // The sequence is the one every other M sees: an M = 2 index that has
    // drawn as many outputs continues with the same next level.
    HnswCPU two(2, 10, seed);
    for (int i = 0; i < 730; ++i) two.sampleLevel();
    ReferenceLevels ref(seed, 2);
    ref.gen = gen;
    EXPECT_EQ(two.sampleLevel(), ref.next());
}

TEST(Levels, CopyDrawsTheSameNextLevels) {
    HnswCPU source(2, 10, 11);
    for (int i = 0; i < 40; ++i) source.add({static_cast<float>(i), static_cast<float>(i % 3)});
    HnswCPU copy(source);
    HnswCPU assigned(8, 3, 999);
    assigned = source;
    ReferenceLevels ref(11, 2);
    for (int i = 0; i < 40; ++i) ref.next();
    for (int i = 0; i < 500; ++i) {
        const int expected = ref.next();
        ASSERT_EQ(source.sampleLevel(), expected);
        ASSERT_EQ(copy.sampleLevel(), expected);
        ASSERT_EQ(assigned.sampleLevel(), expected);
    }
    // The copy is independent: growing it leaves the source as it was.
    const lumetra::ArrayVector<int> links = source.linkStore();
    copy.add({0.5f, 0.5f});
    EXPECT_EQ(copy.size(), 41);
    EXPECT_EQ(source.size(), 40);
    EXPECT_EQ(source.linkStore(), links);
}

TEST(Reset, EmptiesEverythingAndKeepsTheGeneratorRunning) {
    HnswCPU index(3, 10, 21);
    for (int i = 0; i < 25; ++i) index.add({static_cast<float>(i), 0.0f, 1.0f});
    index.search({1.0f, 0.0f, 1.0f}, 3, 10);
    ASSERT_GT(index.getVisitWalks(), 0u);

    index.reset();
    expectEmpty(index);
    EXPECT_EQ(index.getM(), 3);
    EXPECT_EQ(index.getEfConstruction(), 10);

    ReferenceLevels ref(21, 3);
    for (int i = 0; i < 25; ++i) ref.next();
    // A new dimension is accepted, the first id is 0 again, and its level is
    // the 26th of the sequence, not the first.
    index.add({1.0f, 2.0f});
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.getDimension(), 2u);
    EXPECT_EQ(index.getEntryPoint(), 0);
    EXPECT_EQ(index.node(0).level, ref.next());
    EXPECT_EQ(index.getMaxLevel(), index.node(0).level);
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Embedding, ValidationOrderAndMessages) {
    HnswCPU index(4, 10);
    const float nan = NAN, inf = INFINITY;
    // Nothing fixed yet: any non-empty finite vector passes.
    EXPECT_EQ(messageOf([&] { index.validateEmbedding(std::vector<float>{}); }), "embedding must not be empty");
    EXPECT_EQ(messageOf([&] { index.validateEmbedding(std::vector<float>{1, nan}); }), "embedding must be finite");
    index.validateEmbedding(std::vector<float>(7, 1.0f));
    index.validateEmbedding(std::vector<float>(1, 1.0f));
    EXPECT_EQ(index.getDimension(), 0u) << "validation never fixes the dimension";

    index.add({1, 2, 3, 4});
    const struct {
        std::vector<float> v;
        const char* message;
    } table[] = {
        {{}, "embedding must not be empty"},
        {{1, 2, 3}, "embedding dimension does not match index"},
        {{1, 2, 3, 4, 5}, "embedding dimension does not match index"},
        {{nan, 2, 3}, "embedding dimension does not match index"},  // length before finiteness
        {{1, 2, nan, 4}, "embedding must be finite"},
        {{inf, 2, 3, 4}, "embedding must be finite"},
        {{1, 2, 3, -inf}, "embedding must be finite"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(messageOf([&] { index.validateEmbedding(c.v); }), c.message);
        EXPECT_EQ(messageOf([&] { index.add(c.v); }), c.message);
    }
    index.validateEmbedding(std::vector<float>{4, 3, 2, 1});
    index.validateEmbedding(std::vector<float>{3e38f, -3e38f, 0, 1e-45f});
}

TEST(Embedding, RejectedAddChangesNothingAndUsesNoLevel) {
    const unsigned seed = 8;
    HnswCPU index(2, 10, seed);
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> coord(0, 3);
    for (int i = 0; i < 30; ++i) index.add({float(coord(gen)), float(coord(gen)), float(coord(gen))});

    ReferenceLevels ref(seed, 2);
    for (int i = 0; i < 30; ++i) ref.next();
    const HnswCPU before(index);
    const std::vector<std::vector<float>> rejected = {{}, {1, 2}, {1, 2, 3, 4}, {1, NAN, 2}, {INFINITY, 0, 0}};
    for (const auto& v : rejected) EXPECT_THROW(index.add(v), std::invalid_argument);
    EXPECT_EQ(index.size(), 30);
    EXPECT_EQ(index.linkStore(), before.linkStore());
    EXPECT_EQ(index.getEntryPoint(), before.getEntryPoint());
    EXPECT_EQ(index.getMaxLevel(), before.getMaxLevel());
    EXPECT_EQ(index.getVisitWalks(), before.getVisitWalks()) << "a rejected vector runs no search";
    EXPECT_EQ(index.checkInvariants(), "");

    // The next accepted vector gets id 30 and the level the first rejected one would have had.
    index.add({1, 1, 1});
    EXPECT_EQ(index.size(), 31);
    EXPECT_EQ(index.node(30).level, ref.next());
    EXPECT_EQ(0, std::memcmp(index.vector(30), std::vector<float>{1, 1, 1}.data(), 3 * sizeof(float)));
    EXPECT_EQ(index.checkInvariants(), "");
}

TEST(Embedding, AddedLevelsFollowTheSequence) {
    for (int M : {2, 5, 16}) {
        HnswCPU index(M, 8, 77);
        ReferenceLevels ref(77, M);
        for (int i = 0; i < 300; ++i) index.add({static_cast<float>(i % 17), static_cast<float>(i % 5)});
        for (int i = 0; i < 300; ++i) ASSERT_EQ(index.node(i).level, ref.next()) << "M " << M << " node " << i;
        EXPECT_EQ(index.checkInvariants(), "");
    }
}

}  // namespace
