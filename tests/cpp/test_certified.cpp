// The float32 pass and what rests on it. First its bound: for every kernel set
// (run here, or emulated where this CPU lacks it), the exact value of the
// reference loop lies inside the interval certify() gives, on random rows and
// on rows built to break a float shortcut (test_bound_edge.cpp has the worst
// cases). Then the whole index: the default path and force_scalar (every
// pair through the reference loop) build the same links and levels and give
// the same answers on such data.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd/kernels.h"
#include "kernel_emulation.h"
#include "lumetra/hnsw.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
namespace kernels = lumetra::kernels;

const DistanceType kMetrics[] = {DistanceType::L2, DistanceType::INNER_PRODUCT,
                                 DistanceType::COSINE, static_cast<DistanceType>(7)};

bool usesNorms(DistanceType t) {
    return t == DistanceType::INNER_PRODUCT || t == DistanceType::COSINE;
}

// Generators of one row (`base` is a shared row that some of them perturb, so
// that rows end up close to each other and to the query).
using Gen = std::vector<float> (*)(size_t dim, std::mt19937& gen, const std::vector<float>& base);

std::vector<float> uniformRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> r(dim);
    for (float& x : r) x = v(gen);
    return r;
}

// About 1e-39: subnormal floats, whose products and squares vanish in float32
// but not in double.
std::vector<float> subnormalRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> r(dim);
    for (float& x : r) x = v(gen) * 1e-39f;
    return r;
}

// About 1e19: squares near 1e38, whose sums overflow float32.
std::vector<float> hugeRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> r(dim);
    for (float& x : r) x = v(gen) * 1e19f;
    return r;
}

// Large terms of both signs in cancelling pairs, plus a small remainder: the
// inner product is a tiny difference of large partial sums.
std::vector<float> cancellingRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::uniform_real_distribution<float> small(-1e-3f, 1e-3f);
    std::vector<float> r(dim);
    for (size_t i = 0; i < dim; ++i) r[i] = (i % 2 ? -1e4f : 1e4f) + small(gen);
    return r;
}

// 0/1 components: many exactly equal values.
std::vector<float> binaryRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::vector<float> r(dim);
    for (float& x : r) x = static_cast<float>(gen() & 1);
    return r;
}

// The base row with a few components moved by one ulp.
std::vector<float> ulpRow(size_t dim, std::mt19937& gen, const std::vector<float>& base) {
    std::vector<float> r = base;
    for (int k = 0; k < 3 && dim > 0; ++k) {
        float& x = r[gen() % dim];
        x = std::nextafter(x, gen() & 1 ? 2.0f : -2.0f);
    }
    return r;
}

// Cosine's hard case: components around 1e-25 (squares underflow float32),
// or all zeros.
std::vector<float> tinyOrZeroRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    std::vector<float> r(dim, 0.0f);
    if (gen() % 3 == 0) return r;
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    for (float& x : r) x = v(gen) * 1e-25f;
    return r;
}

// Extreme floats mixed: the largest magnitudes, tiny normals, subnormals, zeros.
std::vector<float> extremeRow(size_t dim, std::mt19937& gen, const std::vector<float>&) {
    static const float values[] = {3e38f, -3e38f, FLT_MAX, 1e-30f, FLT_MIN, -FLT_MIN,
                                   std::numeric_limits<float>::denorm_min(), -1e-40f,
                                   0.0f, -0.0f, 1.0f, -2.5f, 1e19f};
    std::vector<float> r(dim);
    for (float& x : r) x = values[gen() % (sizeof values / sizeof values[0])];
    return r;
}

struct DataKind {
    const char* name;
    Gen gen;
};

const DataKind kKinds[] = {
    {"uniform", uniformRow},     {"subnormal", subnormalRow}, {"huge", hugeRow},
    {"cancelling", cancellingRow}, {"binary", binaryRow},   {"ulp", ulpRow},
    {"tinyOrZero", tinyOrZeroRow}, {"extreme", extremeRow},
};

TEST(FloatBound, ExactValueLiesInsideTheInterval) {
    size_t setCount = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(setCount);
    for (const kernels::KernelSet& set : std::vector<kernels::KernelSet>(sets, sets + setCount))
        for (const DataKind& kind : kKinds) {
            std::mt19937 gen(2024);
            for (size_t dim : {1, 2, 3, 5, 15, 16, 17, 31, 33, 63, 64, 65, 100, 128, 257, 384, 769}) {
                const std::vector<float> base = uniformRow(dim, gen, {});
                std::vector<float> query = kind.gen(dim, gen, base);
                constexpr size_t kRows = 23;  // odd: the pair loop and the single-row tail
                std::vector<std::vector<float>> store;
                for (size_t j = 0; j < kRows; ++j) store.push_back(kind.gen(dim, gen, base));
                store[4] = query;  // the query against itself
                std::vector<const float*> rows;
                for (const auto& r : store) rows.push_back(r.data());
                for (DistanceType type : kMetrics) {
                    std::vector<double> sums(kRows + 1, -7.0);
                    std::vector<double> norms(kRows);
                    lumetra_test::floatPass(set, type, query.data(), rows.data(), kRows, dim, sums.data());
                    ASSERT_EQ(sums[kRows], -7.0) << "wrote past the batch";
                    for (size_t j = 0; j < kRows; ++j) norms[j] = kernels::normUp(rows[j], dim);
                    std::vector<double> lo(kRows), hi(kRows);
                    kernels::certify(kernels::floatBound(type, dim, set), sums.data(),
                                     kernels::normUp(query.data(), dim),
                                     usesNorms(type) ? norms.data() : nullptr, kRows, lo.data(),
                                     hi.data());
                    const double queryNorm = kernels::normUp(query.data(), dim);
                    for (size_t j = 0; j < kRows; ++j) {
                        const double exact = kernels::scalarDistance(type, query.data(), rows[j], dim);
                        ASSERT_TRUE(lo[j] <= exact && exact <= hi[j])
                            << set.name << " " << kind.name << " dim " << dim << " type "
                            << static_cast<int>(type) << " row " << j << ": " << exact
                            << " outside [" << lo[j] << ", " << hi[j] << "]";
                        // On ordinary data the interval must also be useful:
                        // narrow beside the value (the norm product for the
                        // inner product, whose bound scales with it).
                        const double scale = type == DistanceType::INNER_PRODUCT
                                                 ? queryNorm * norms[j]
                                                 : std::max(1.0, std::fabs(exact));
                        if (kind.gen == uniformRow) {
                            EXPECT_LT(hi[j] - lo[j], 1e-4 * scale)
                                << set.name << " dim " << dim << " type " << static_cast<int>(type);
                        }
                    }
                }
            }
        }
}

// The emulation reads each set's shape from the table; the dispatch must use
// the table's widest available set.
TEST(FloatBound, SetsDescribeTheirFloatPass) {
    size_t n = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::string(sets[0].name), "sse2");
    EXPECT_TRUE(sets[0].available);
    EXPECT_FALSE(sets[0].fused);
    EXPECT_TRUE(sets[1].fused && sets[2].fused);
    EXPECT_EQ(sets[0].floatLanes, 4u);
    EXPECT_EQ(sets[1].floatLanes, 8u);
    EXPECT_EQ(sets[2].floatLanes, 16u);
    EXPECT_EQ(std::string(lumetra::activeKernel()), kernels::activeKernelSet().name);
}

TEST(FloatBound, NormUpIsAnUpperBoundAndZeroOnlyForZeroRows) {
    std::mt19937 gen(5);
    for (const DataKind& kind : kKinds)
        for (size_t dim : {1, 7, 64, 300}) {
            const std::vector<float> r = kind.gen(dim, gen, uniformRow(dim, gen, {}));
            long double s = 0;
            bool zero = true;
            for (float x : r) {
                s += static_cast<long double>(x) * x;
                zero = zero && x == 0.0f;
            }
            const double nu = kernels::normUp(r.data(), dim);
            EXPECT_EQ(nu == 0.0, zero) << kind.name;
            EXPECT_GE(static_cast<long double>(nu), std::sqrt(s)) << kind.name << " dim " << dim;
            EXPECT_LE(static_cast<long double>(nu), std::sqrt(s) * (1 + (2.0L * dim + 16) * 0x1p-53L));
        }
}

// Default against force_scalar on the whole index: links, levels, generator
// position and answers, for every metric and every kind of data.
TEST(CertifiedIndex, SameGraphAndAnswersAsTheReferenceLoop) {
    for (const DataKind& kind : kKinds)
        for (DistanceType type : kMetrics)
            for (size_t dim : {3, 24, 40}) {
                std::mt19937 gen(77);
                const size_t n = 300;
                const std::vector<float> base = uniformRow(dim, gen, {});
                std::vector<float> rows;
                for (size_t i = 0; i < n; ++i) {
                    const std::vector<float> r = kind.gen(dim, gen, base);
                    rows.insert(rows.end(), r.begin(), r.end());
                }
                HnswCPU fast(6, 24, 42, type, false), exact(6, 24, 42, type, true);
                fast.createFromArray(rows.data(), n, dim);
                exact.createFromArray(rows.data(), n, dim);
                const std::string where = std::string(kind.name) + " type " +
                                          std::to_string(static_cast<int>(type)) + " dim " +
                                          std::to_string(dim);
                ASSERT_EQ(fast.checkInvariants(), "") << where;
                ASSERT_EQ(fast.linkStore(), exact.linkStore()) << where;
                ASSERT_EQ(fast.getEntryPoint(), exact.getEntryPoint()) << where;
                ASSERT_TRUE(fast.generator() == exact.generator()) << where;
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(fast.node(static_cast<int>(i)).level, exact.node(static_cast<int>(i)).level);
                for (int round = 0; round < 20; ++round) {
                    // Stored rows (exact ties with themselves) and fresh ones.
                    const std::vector<float> q =
                        round % 2 ? kind.gen(dim, gen, base)
                                  : std::vector<float>(rows.begin() + static_cast<long>((round * 13 % n) * dim),
                                                       rows.begin() + static_cast<long>((round * 13 % n + 1) * dim));
                    for (int ef : {1, 10, 60})
                        ASSERT_EQ(fast.search(q, 10, ef), exact.search(q, 10, ef)) << where << " ef " << ef;
                    const std::vector<int> all = fast.searchLayer(q.data(), fast.getEntryPoint(), 40, 0);
                    ASSERT_EQ(all, exact.searchLayer(q.data(), exact.getEntryPoint(), 40, 0)) << where;
                    ASSERT_EQ(fast.selectNeighborsWithHeuristic(q.data(), all, 8, 0),
                              exact.selectNeighborsWithHeuristic(q.data(), all, 8, 0))
                        << where;
                }
            }
}

}  // namespace
