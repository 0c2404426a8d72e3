// The float pass's bound at its edge, for every kernel set whether or not
// this CPU runs it. First the portable emulation (kernel_emulation.h) against
// every kernel the CPU has, bit for bit, so that it may stand in for the
// others. Then inputs built so that every rounding of one dominant term goes
// the same way, each by almost half an ulp, tiled across lanes (and the same
// for the underflow term): the exact value must lie inside the certified
// interval, and the worst case must come within 1 % of the interval's edge, so
// that a bound one rounding too narrow is seen to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel_emulation.h"

namespace {

using lumetra::DistanceType;
namespace kernels = lumetra::kernels;
using lumetra_test::emulatedApprox;
using lumetra_test::emulatedExact;
using lumetra_test::floatPass;
using lumetra_test::floatSlot;

const DistanceType kTypes[] = {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE};

std::vector<kernels::KernelSet> allSets() {
    size_t n = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(n);
    return std::vector<kernels::KernelSet>(sets, sets + n);
}

bool sameBits(double x, double y) {
    if (std::isnan(x) && std::isnan(y)) return true;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

std::string name(DistanceType t) {
    return t == DistanceType::L2 ? "L2" : t == DistanceType::INNER_PRODUCT ? "IP" : "cosine";
}

// A query and one row.
struct Pair {
    std::vector<float> a, b;
};

// Certifies the set's float sum of p and returns |exact - mid| / radius (at
// most 1 inside the interval); fails the test when the exact value is outside.
double edgeRatio(const kernels::KernelSet& set, DistanceType type, const Pair& p,
                 const kernels::FloatBound& bound, const std::string& where) {
    const size_t dim = p.a.size();
    const float* row = p.b.data();
    double sum = 0.0;
    floatPass(set, type, p.a.data(), &row, 1, dim, &sum);
    const double rowNorm = kernels::normUp(row, dim);
    double lo = 0.0, hi = 0.0;
    kernels::certify(bound, &sum, kernels::normUp(p.a.data(), dim), &rowNorm, 1, &lo, &hi);
    const double exact = kernels::scalarDistance(type, p.a.data(), row, dim);
    EXPECT_TRUE(lo <= exact && exact <= hi)
        << where << ": exact " << exact << " outside [" << lo << ", " << hi << "]";
    return std::fabs(exact - (lo + hi) / 2) / ((hi - lo) / 2);
}

// ---- worst-case inputs -------------------------------------------------------

// Every rounding of one dominant term goes up (or down), by nearly half an ulp.
// In each lane of each flush group that has them all, the dominant term sits at
// chain position 0 of accumulator 0 and small terms, just over (or under) half
// an ulp of the running sum, at every later chain position of accumulator 0 and
// at position 0 of accumulators 1 and 2: the chain adds, the tree's
// (0 + 1) and its ((0 + 1) + (2 + 3)) then each round the same way. For L2 the
// dominant difference itself rounds that way too, and its square.
// `tiled`: every such lane; otherwise only the first.
Pair roundingEdge(const kernels::KernelSet& set, DistanceType type, size_t dim, bool up, bool tiled) {
    const size_t L = set.floatLanes;
    const size_t roles = 1 + (kernels::kFlushBlocks - 1) + 2;
    std::map<std::pair<size_t, size_t>, std::vector<long>> lanes;  // (group, lane) -> dims by role
    for (size_t i = 0; i < dim; ++i) {
        const lumetra_test::FloatSlot s = floatSlot(i, dim, L);
        std::vector<long>& r = lanes[{s.group, s.lane}];
        r.resize(roles, -1);
        if (s.acc == 0) r[s.chain] = static_cast<long>(i);
        else if ((s.acc == 1 || s.acc == 2) && s.chain == 0) r[kernels::kFlushBlocks + s.acc - 1] = static_cast<long>(i);
    }
    const bool l2 = type == DistanceType::L2;
    // 1 + m 2^-23 squared is 1 + 2m 2^-23 + m^2 2^-46: m = 2049 puts it just
    // above a midpoint (rounds up), m = 2047 just below (rounds down).
    const float dominant = up ? 1.0f + 2049 * 0x1p-23f : 1.0f + 2047 * 0x1p-23f;
    // Squares just above or below 2^-24, half an ulp of a sum in [1, 2).
    const float small = up ? 0x1p-12f * (1.0f + 3 * 0x1p-23f) : 0x1p-12f * (1.0f - 3 * 0x1p-24f);
    Pair p{std::vector<float>(dim, 0.0f), std::vector<float>(dim, 0.0f)};
    for (const auto& [key, r] : lanes) {
        if (std::count(r.begin(), r.end(), -1) > 0) continue;
        for (size_t k = 1; k < roles; ++k) {
            p.a[static_cast<size_t>(r[k])] = small;
            if (!l2) p.b[static_cast<size_t>(r[k])] = small;
        }
        const size_t d = static_cast<size_t>(r[0]);
        if (l2) {
            // a - b = a + |b| lands just above (below) the midpoint past a, so
            // the float difference is 1 + 2049 2^-23 (1 + 2047 2^-23).
            p.a[d] = up ? 1.0f + 2048 * 0x1p-23f : dominant;
            p.b[d] = up ? -0x1p-24f * (1.0f + 0x1p-23f) : -(0x1p-24f - 3 * 0x1p-48f);
        } else {
            p.a[d] = p.b[d] = dominant;
        }
        if (!tiled) break;
    }
    return p;
}

// Every product subnormal in float, just above (below) half of 2^-149: each
// rounds to 2^-149 (to 0), losing nearly 2^-150, and every sum of them is exact.
Pair underflowEdge(DistanceType type, size_t dim, bool up) {
    const float x = up ? 0x1p-75f * (1.0f + 0x1p-23f) : 0x1p-75f * (1.0f - 0x1p-24f);
    Pair p{std::vector<float>(dim, x), std::vector<float>(dim, x)};
    if (type == DistanceType::L2) std::fill(p.b.begin(), p.b.end(), 0.0f);
    return p;
}

std::vector<size_t> edgeDims(size_t L) {
    const size_t W = kernels::kFloatAccs * L;
    return {W + 1, 2 * W, 2 * W + 1, 3 * W + L, 8 * W, 8 * W + W / 2 + 1};
}

// ---- the emulation against the real kernels ------------------------------------

std::vector<float> randomRow(size_t dim, std::mt19937& gen, int kind) {
    static const float extremes[] = {3e38f, -3e38f, FLT_MAX, 1e-30f, FLT_MIN, -FLT_MIN,
                                     std::numeric_limits<float>::denorm_min(), -1e-40f,
                                     0.0f, -0.0f, 1.0f, -2.5f, 1e19f};
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> r(dim);
    for (size_t i = 0; i < dim; ++i) {
        switch (kind) {
            case 0: r[i] = v(gen); break;
            case 1: r[i] = v(gen) * 1e-39f; break;                       // subnormal
            case 2: r[i] = v(gen) * 1e19f; break;                        // float sums overflow
            case 3: r[i] = (i % 2 ? -1e4f : 1e4f) + v(gen) * 1e-3f; break;  // cancelling
            default: r[i] = extremes[gen() % (sizeof extremes / sizeof extremes[0])]; break;
        }
    }
    return r;
}

TEST(KernelEmulation, MatchesEveryKernelThisCpuRunsBitForBit) {
    std::vector<size_t> dims;
    for (size_t d = 0; d <= 72; ++d) dims.push_back(d);
    for (size_t d : {127, 128, 129, 200, 257, 513, 769}) dims.push_back(d);
    size_t compared = 0;
    for (const kernels::KernelSet& set : allSets()) {
        std::mt19937 gen(31);
        for (size_t dim : dims)
            for (int kind = 0; kind < 5; ++kind) {
                // Random rows, and the worst cases of the bound tests below.
                std::vector<std::vector<float>> rows;
                for (int j = 0; j < 5; ++j) rows.push_back(randomRow(dim, gen, kind));
                const std::vector<float> query = randomRow(dim, gen, kind);
                const Pair edge = roundingEdge(set, DistanceType::INNER_PRODUCT, dim, kind % 2 == 0, true);
                rows.push_back(edge.b);
                rows.push_back(underflowEdge(DistanceType::INNER_PRODUCT, dim, kind % 2 == 0).b);
                std::vector<const float*> r;
                for (const auto& row : rows) r.push_back(row.data());
                for (const std::vector<float>* a : {&query, &edge.a})
                    for (DistanceType type : kTypes) {
                        const size_t n = r.size();
                        std::vector<double> want(n), exact(n), reference(n), got(n);
                        emulatedApprox(set, type, a->data(), r.data(), n, dim, want.data());
                        emulatedExact(type, a->data(), r.data(), n, dim, exact.data());
                        kernels::batchScalar(type, a->data(), r.data(), n, dim, reference.data());
                        for (size_t j = 0; j < n; ++j)
                            ASSERT_TRUE(sameBits(exact[j], reference[j])) << "exact lane, dim " << dim;
                        if (!set.available) continue;
                        const std::string where = std::string(set.name) + " " + name(type) +
                                                  " kind " + std::to_string(kind) + " dim " +
                                                  std::to_string(dim);
                        set.approx(type, a->data(), r.data(), n, dim, got.data());
                        for (size_t j = 0; j < n; ++j)
                            ASSERT_TRUE(sameBits(got[j], want[j]))
                                << where << " row " << j << ": float pass " << got[j] << ", emulated " << want[j];
                        set.exact(type, a->data(), r.data(), n, dim, got.data());
                        for (size_t j = 0; j < n; ++j)
                            ASSERT_TRUE(sameBits(got[j], exact[j])) << where << " exact row " << j;
                        ++compared;
                    }
            }
    }
    EXPECT_GT(compared, 0u);
}

// ---- the bound at its edge -----------------------------------------------------

// Two inputs at d = 33 for AVX2 (one block of 32, then one float), where every
// rounding of the dominant term goes up: 0.9993 of the radius, while a bound
// one rounding narrower would miss them by a third (a fifth for L2).
TEST(BoundEdge, KnownWorstCasesForAvx2) {
    const kernels::KernelSet avx2 = allSets()[1];
    ASSERT_EQ(std::string(avx2.name), "avx2");
    Pair same{std::vector<float>(33, 0.0f), {}};
    same.a[0] = 0x1.001002p+0f;
    same.a[8] = same.a[16] = same.a[32] = 0x1.000006p-12f;
    same.b = same.a;
    Pair l2{std::vector<float>(33, 0.0f), std::vector<float>(33, 0.0f)};
    l2.a[0] = 0x1.001p+0f;
    l2.a[8] = l2.a[16] = l2.a[32] = 0x1.000006p-12f;
    l2.b[0] = -0x1.000002p-24f;
    for (DistanceType type : kTypes) {
        const Pair& p = type == DistanceType::L2 ? l2 : same;
        const double ratio = edgeRatio(avx2, type, p, kernels::floatBound(type, 33, avx2), name(type));
        EXPECT_GT(ratio, 0.999) << name(type);
    }
}

TEST(BoundEdge, EveryRoundingTheSameWayStaysInside) {
    for (const kernels::KernelSet& set : allSets())
        for (DistanceType type : kTypes) {
            double worst = 0.0;
            for (size_t dim : edgeDims(set.floatLanes))
                for (bool up : {true, false})
                    for (bool tiled : {true, false}) {
                        const std::string where = std::string(set.name) + " " + name(type) + " dim " +
                                                  std::to_string(dim) + (up ? " up" : " down") +
                                                  (tiled ? " tiled" : " one lane");
                        const Pair p = roundingEdge(set, type, dim, up, tiled);
                        worst = std::max(worst, edgeRatio(set, type, p, kernels::floatBound(type, dim, set), where));
                    }
            EXPECT_GT(worst, 0.99) << set.name << " " << name(type) << ": the inputs no longer reach the edge";
        }
}

TEST(BoundEdge, EveryUnderflowTheSameWayStaysInside) {
    for (const kernels::KernelSet& set : allSets())
        for (DistanceType type : kTypes) {
            double worst = 0.0;
            for (size_t dim : {1, 2, 5, 17, 33, 64, 100})
                for (bool up : {true, false}) {
                    const std::string where = std::string(set.name) + " " + name(type) + " dim " +
                                              std::to_string(dim) + (up ? " up" : " down");
                    const Pair p = underflowEdge(type, dim, up);
                    worst = std::max(worst, edgeRatio(set, type, p, kernels::floatBound(type, dim, set), where));
                }
            EXPECT_GT(worst, 0.99) << set.name << " " << name(type) << ": the inputs no longer reach the edge";
        }
}

}  // namespace
