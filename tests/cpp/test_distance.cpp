// Exact values of the metric function at its edge cases, checked against an
// element-by-element double loop written here, plus the index's ranking value
// and the one output line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lumetra/distance.h"
#include "lumetra/hnsw.h"
#include "support.h"

namespace {

using lumetra::computeDistance;
using lumetra::DistanceType;

// The length comes from a alone, so b must hold at least as many elements.
double referenceDistance(DistanceType type, const std::vector<float>& a,
                         const std::vector<float>& b) {
    return lumetra_test::referenceMetric(type, a.data(), b.data(), a.size());
}

using lumetra_test::bits;

// Both vectors need the same length, since the test passes only a.size(). The expected value is
// compared through bits(), not within a tolerance, so it has to be the exact double.
struct Case {
    const char* name;
    DistanceType type;
    std::vector<float> a, b;
    double expected;
};

// Matches none of the three named metrics in the tables. The tests require it to act as L2: 25 for
// (1,2) and (4,6), and a ranking value that is not negated.
const DistanceType kOutOfRange = static_cast<DistanceType>(7);

// 2^60 followed by ones and then -2^60: in index order every 1 is absorbed by
// 2^60 and the sum ends at exactly 0; any blocked or pairwise order keeps some
// of the ones and gives a positive sum.
std::vector<float> cancelling() {
    // Seven ones sit between the two large values. Just above 2^60 neighbouring doubles are 256
    // apart, so 2^60 + 1 rounds back to 2^60 at each of the seven steps.
    std::vector<float> v(9, 1.0f);
    v[0] = 0x1p60f;
    v[8] = -0x1p60f;
    return v;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The zero-vector cosine rows require 0 where a plain division would give 0/0, a NaN. The dim 0
// rows pass data() of an empty vector, which may be null, so the metric must not read through it.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"L2 is squared", DistanceType::L2, {1, 2}, {4, 6}, 25.0},
        {"L2 identical", DistanceType::L2, {0.5f, -3}, {0.5f, -3}, 0.0},
        {"IP", DistanceType::INNER_PRODUCT, {1, 2}, {3, 4}, 11.0},
        {"IP negative", DistanceType::INNER_PRODUCT, {1, 0}, {-1, 0}, -1.0},
        {"IP index order", DistanceType::INNER_PRODUCT, cancelling(), std::vector<float>(9, 1.0f), 0.0},
        {"cosine self", DistanceType::COSINE, {3, 4}, {3, 4}, 1.0},
        {"cosine orthogonal", DistanceType::COSINE, {1, 0}, {0, 1}, 0.0},
        {"cosine opposite", DistanceType::COSINE, {1, 0}, {-2, 0}, -1.0},
        // 4 / (sqrt(2) * sqrt(8)): the roots are taken separately, so not 1.0.
        {"cosine separate roots", DistanceType::COSINE, {1, 1}, {2, 2}, 0.9999999999999998},
        {"cosine zero left", DistanceType::COSINE, {0, 0}, {1, 2}, 0.0},
        {"cosine zero right", DistanceType::COSINE, {1, 2}, {0, 0}, 0.0},
        {"cosine zero both", DistanceType::COSINE, {0, 0}, {0, 0}, 0.0},
        {"dim 0 L2", DistanceType::L2, {}, {}, 0.0},
        {"dim 0 IP", DistanceType::INNER_PRODUCT, {}, {}, 0.0},
        {"dim 0 cosine", DistanceType::COSINE, {}, {}, 0.0},
        {"type 7 is L2", kOutOfRange, {1, 2}, {4, 6}, 25.0},
    };
    return table;
}

// The reference is held to the written value first, so a failure shows whether the table or the
// library is off. Swapping the arguments must not change a single bit, on the forced scalar path
// or the default one.
TEST(ComputeDistance, EdgeCasesExactOnBothPathsAndSymmetric) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const double ref = referenceDistance(c.type, c.a, c.b);
        EXPECT_EQ(bits(ref), bits(c.expected)) << "reference loop disagrees with the expected value";
        for (bool scalar : {true, false}) {
            const double ab = computeDistance(c.type, c.a.data(), c.b.data(), c.a.size(), scalar);
            const double ba = computeDistance(c.type, c.b.data(), c.a.data(), c.a.size(), scalar);
            EXPECT_EQ(bits(ab), bits(c.expected)) << "forceScalar=" << scalar << " value " << ab;
            EXPECT_EQ(bits(ba), bits(c.expected)) << "swapped, forceScalar=" << scalar;
        }
    }
}

TEST(ComputeDistance, LargeComponentsStayFinite) {
    // Squared in float this would overflow; in double it is about 3.6e77.
    const std::vector<float> a{3e38f}, b{-3e38f};
    // The difference is 6e38, already above the largest float (about 3.4e38), so the subtraction
    // has to be done in double as well as the squaring.
    const double ref = referenceDistance(DistanceType::L2, a, b);
    for (bool scalar : {true, false}) {
        const double d = computeDistance(DistanceType::L2, a.data(), b.data(), 1, scalar);
        EXPECT_TRUE(std::isfinite(d));
        EXPECT_EQ(bits(d), bits(ref));
        // 3e38f is only the float nearest to 3e38, off by at most about 6e-8 of its value.
        // Squaring doubles that, which still fits well within 1e-6.
        EXPECT_NEAR(d / 3.6e77, 1.0, 1e-6);
    }
    // Cosine of the two: the norms are 9e76 each, still finite.
    const double cos = computeDistance(DistanceType::COSINE, a.data(), b.data(), 1, false);
    // Exact equality holds because a 24-bit float squared fits a double without rounding. Each
    // root then gives back the component's magnitude, and their product equals the dot product
    // except for its sign.
    EXPECT_EQ(cos, -1.0);
}

TEST(ComputeDistance, NonFiniteInputPropagates) {
    const std::vector<float> a{NAN, 1}, b{1, 1};
    const std::vector<float> inf{INFINITY}, inf2{INFINITY};
    for (bool scalar : {true, false}) {
        EXPECT_TRUE(std::isnan(computeDistance(DistanceType::L2, a.data(), b.data(), 2, scalar)));
        // A NaN norm must not be caught by the rule that gives 0 for a zero vector.
        EXPECT_TRUE(std::isnan(computeDistance(DistanceType::COSINE, a.data(), b.data(), 2, scalar)));
        // inf - inf is NaN: nothing is screened.
        EXPECT_TRUE(std::isnan(computeDistance(DistanceType::L2, inf.data(), inf2.data(), 1, scalar)));
    }
}

TEST(IndexDistance, RankingValueIsRawForL2AndNegatedForSimilarities) {
    const std::vector<float> a{1, 2, -0.5f}, b{3, -4, 0.25f};
    // For these vectors the inner product is 3 - 8 - 0.125 = -5.125, so the index must rank it as
    // 5.125, while L2 stays at 4 + 36 + 0.5625 = 40.5625.
    const struct {
        DistanceType type;
        double sign;
    } table[] = {{DistanceType::L2, 1.0},
                 {DistanceType::INNER_PRODUCT, -1.0},
                 {DistanceType::COSINE, -1.0},
                 {kOutOfRange, 1.0}};
    for (const auto& row : table) {
        for (bool scalar : {true, false}) {
            SCOPED_TRACE(static_cast<int>(row.type));
            lumetra::HnswCPU index(4, 10, 1, row.type, scalar);
            index.add(a);  // fixes the dimension the ranking value reads
            // Uses the same scalar flag as the index, so the sign is the only difference allowed
            // between the two values.
            const double raw = computeDistance(row.type, a.data(), b.data(), a.size(), scalar);
            EXPECT_EQ(bits(index.distance(a.data(), b.data())), bits(row.sign * raw));
            EXPECT_EQ(bits(index.distance(b.data(), a.data())), bits(row.sign * raw));
        }
    }
}

TEST(PrintSimdInfo, WritesExactlyOneLine) {
    std::ostringstream captured;
    // rdbuf returns the buffer it replaces, which is kept so that it can be put back.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    lumetra::printSimdInfo();
    const std::string direct = captured.str();
    // Empties the capture, so the next reading holds only what the constructor printed. It is not
    // emptied again before printInfo, so viaIndex would show constructor output too.
    captured.str("");
    lumetra::HnswCPU index;
    const std::string afterConstruction = captured.str();
    index.printInfo();
    const std::string viaIndex = captured.str();
    // Must run before captured is destroyed, or std::cout would keep writing to a dead buffer.
    std::cout.rdbuf(old);

    EXPECT_EQ(direct, "[SIMD] Compiled with SSE2\n");
    EXPECT_EQ(direct.size(), 26u);
    EXPECT_EQ(afterConstruction, "") << "construction must print nothing";
    EXPECT_EQ(viaIndex, "[SIMD] Compiled with SSE2\n");
}

}  // namespace
