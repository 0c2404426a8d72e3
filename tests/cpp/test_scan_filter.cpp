// The blocked L2 scan filter (ScanFn) of every kernel set and its bound
// (scanBound). Two properties:
//
// - Sound: a pair is dropped only when its exact value (the reference loop's)
//   is above the query's limit. With every limit set to the pair's own exact
//   value nothing may be dropped, on data where the expanded form
//   |x|^2 + |q|^2 - 2 x.q cancels, ties, underflows or overflows.
// - The documented arithmetic: a plain C++ emulation of the filter (same
//   chains, same tree, same double steps, std::fma where the set fuses) gives
//   the same keep bits as the set's kernel with the limits on a knife's edge,
//   so the bound proven for that order is the bound of the kernel. Where this
//   CPU cannot run a set, the emulation stands in for it in the soundness check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd/fpenv.h"
#include "simd/kernels.h"

namespace {

namespace kernels = lumetra::kernels;
using kernels::kScanKeepWords;

// The reference L2 value: widened floats, one double sum in index order.
double exactL2(const float* a, const float* b, size_t dim) {
    return kernels::scalarDistance(lumetra::DistanceType::L2, a, b, dim);
}

// A tile of queries and a pool of rows, with the panel laid out for ScanFn.
struct Tile {
    size_t dim = 0, count = 0, width = 0;
    std::vector<std::vector<float>> queries;
    std::vector<std::vector<float>> rows;
    std::vector<const float*> rowPtr;
    std::vector<float> panel;
    std::vector<double> norms, limits;

    Tile(size_t d, size_t nq, size_t nr) : dim(d), count(nq), width(nq <= 16 ? 16 : (nq + 31) / 32 * 32) {
        queries.assign(nq, std::vector<float>(d));
        rows.assign(nr, std::vector<float>(d));
    }
    void layOut() {
        panel.assign(dim * width, 0.0f);
        norms.assign(width, 0.0);
        limits.assign(width, std::numeric_limits<double>::infinity());
        for (size_t j = 0; j < count; ++j) {
            double s = 0.0;
            for (size_t i = 0; i < dim; ++i) {
                panel[at(i, j)] = queries[j][i];
                s += static_cast<double>(queries[j][i]) * static_cast<double>(queries[j][i]);
            }
            norms[j] = s;
        }
        rowPtr.clear();
        for (const auto& r : rows) rowPtr.push_back(r.data());
    }
    size_t at(size_t i, size_t j) const {
        const size_t g = kernels::scanGroup(width);
        return ((j / g) * dim + i) * g + j % g;
    }
    // The thresholds of the current limits, and the panel with them.
    kernels::ScanPanel scanPanel(const kernels::ScanBound& b) {
        thresholds.assign(width, -std::numeric_limits<float>::infinity());
        for (size_t j = 0; j < count; ++j) thresholds[j] = kernels::scanQueryThreshold(b, norms[j], limits[j]);
        return {panel.data(), thresholds.data(), width, dim, b.rowScale};
    }
    std::vector<float> thresholds;
};

// Whether ScanFn keeps one pair, in its order of operations.
bool emulatedKeeps(const kernels::KernelSet& set, const Tile& t, size_t j, const float* x,
                   const kernels::ScanBound& b) {
    const size_t L = set.floatLanes;
    const auto madd = [&](float p, float q, float acc) { return set.fused ? std::fma(p, q, acc) : acc + p * q; };
    float dot = 0.0f;
    for (size_t i = 0; i < t.dim; ++i) dot = madd(x[i], t.panel[t.at(i, j)], dot);
    // The row's sum of squares: L lane chains (the last vector zero-padded),
    // then halves added until one lane is left.
    std::vector<float> lane(L, 0.0f);
    for (size_t i = 0; i < t.dim; i += L)
        for (size_t l = 0; l < L; ++l) {
            const float v = i + l < t.dim ? x[i + l] : 0.0f;
            lane[l] = madd(v, v, lane[l]);
        }
    for (size_t w = L; w > 1; w /= 2)
        for (size_t l = 0; l < w / 2; ++l) lane[l] = lane[l] + lane[l + w / 2];
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    const float rowThr =
        lane[0] < 0x1p124f ? static_cast<float>(static_cast<double>(lane[0]) * b.rowScale - 0x1p-148) : kNone;
    const float queryThr = j < t.count ? kernels::scanQueryThreshold(b, t.norms[j], t.limits[j]) : kNone;
    return !(dot < queryThr + rowThr);
}

// Keep bits of every row by the emulation.
std::vector<uint64_t> emulatedKeep(const kernels::KernelSet& set, const Tile& t, const kernels::ScanBound& b) {
    std::vector<uint64_t> keep(t.rows.size() * kScanKeepWords, 0);
    for (size_t r = 0; r < t.rows.size(); ++r)
        for (size_t j = 0; j < t.width; ++j)
            if (emulatedKeeps(set, t, j, t.rows[r].data(), b))
                keep[r * kScanKeepWords + j / 64] |= uint64_t{1} << (j % 64);
    return keep;
}

std::vector<uint64_t> kernelKeep(const kernels::KernelSet& set, Tile& t, const kernels::ScanBound& b) {
    std::vector<uint64_t> keep(t.rows.size() * kScanKeepWords, 0);
    const kernels::ScanPanel p = t.scanPanel(b);
    set.scanL2(p, t.rowPtr.data(), t.rows.size(), keep.data());
    return keep;
}

bool kept(const std::vector<uint64_t>& keep, size_t r, size_t j) {
    return (keep[r * kScanKeepWords + j / 64] >> (j % 64)) & 1;
}

// The adversarial data sets, each filling a tile's queries and rows.
enum class Data { kWide, kFarFromOrigin, kNearTies, kTiny, kHuge, kHugeRows };
const Data kData[] = {Data::kWide, Data::kFarFromOrigin, Data::kNearTies, Data::kTiny, Data::kHuge, Data::kHugeRows};

const char* dataName(Data d) {
    switch (d) {
        case Data::kWide: return "wide";
        case Data::kFarFromOrigin: return "far_from_origin";
        case Data::kNearTies: return "near_ties";
        case Data::kTiny: return "tiny";
        case Data::kHuge: return "huge";
        case Data::kHugeRows: return "huge_rows";
    }
    return "?";
}

void fill(Tile& t, Data kind, std::mt19937& gen) {
    std::uniform_int_distribution<int> small(-6, 6);
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<float> centre(t.dim);
    for (float& c : centre) c = std::ldexp(unit(gen), 12) * (gen() & 1 ? -1.0f : 1.0f);
    const auto value = [&](size_t i) -> float {
        switch (kind) {
            case Data::kWide: {
                const float v = std::ldexp(unit(gen), exponent(gen));
                return gen() & 1 ? -v : v;
            }
            case Data::kFarFromOrigin:
                // |x| near 2^12 sqrt(d), differences of a few 2^-8: the
                // expansion cancels about 40 bits.
                return centre[i] + static_cast<float>(small(gen)) * 0x1p-8f;
            case Data::kNearTies:
                // Values one float step apart around 1: many exact ties and
                // values one rounding from a tie.
                return 1.0f + static_cast<float>(small(gen)) * 0x1p-23f;
            case Data::kTiny: {
                // Zeros, subnormals and the smallest normals: the float
                // products underflow, the double reference does not.
                const int s = small(gen);
                return s == 0 ? 0.0f : std::ldexp(static_cast<float>(s), -(126 + static_cast<int>(gen() % 20)));
            }
            case Data::kHuge:
            case Data::kHugeRows:
                // Squares overflow float: the filter must keep such pairs.
                return std::ldexp(unit(gen), 60 + static_cast<int>(gen() % 8)) * (gen() & 1 ? -1.0f : 1.0f);
        }
        return 0.0f;
    };
    for (auto& q : t.queries)
        for (size_t i = 0; i < t.dim; ++i) q[i] = kind == Data::kHugeRows ? unit(gen) : value(i);
    for (auto& r : t.rows)
        for (size_t i = 0; i < t.dim; ++i) r[i] = value(i);
    // Exact duplicates of queries and rows, and an all-zero row.
    if (t.rows.size() > 3) {
        t.rows[1] = t.queries[0];
        t.rows[3] = t.rows[2];
        for (float& v : t.rows.back()) v = 0.0f;
    }
}

std::vector<const kernels::KernelSet*> allSets() {
    size_t n = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(n);
    std::vector<const kernels::KernelSet*> out;
    for (size_t k = 0; k < n; ++k) out.push_back(&sets[k]);
    return out;
}

// Shapes: dimensions around every lane count and the two benchmark sizes,
// query counts that leave the last vector and the last block of vectors
// partial, row counts around every set's row block.
struct Shape {
    size_t dim, queries, rows;
};
const Shape kShapes[] = {{1, 4, 1},    {3, 17, 7},   {8, 16, 13},  {15, 33, 9},  {16, 48, 25},
                         {17, 5, 6},   {31, 64, 17}, {33, 80, 11}, {64, 100, 8}, {128, 128, 20},
                         {130, 37, 14}, {384, 20, 10}, {40, 200, 15}, {128, 256, 13}};

class ScanFilterTest : public ::testing::TestWithParam<const kernels::KernelSet*> {};

// Every limit at the pair's exact value: every pair must be kept. Checked on
// the kernel where this CPU runs the set, on the emulation everywhere.
TEST_P(ScanFilterTest, KeepsEveryPairAtItsExactValue) {
    const kernels::KernelSet& set = *GetParam();
    const lumetra::FloatEnvGuard fpenv;
    std::mt19937 gen(11);
    for (const Shape& s : kShapes)
        for (Data kind : kData) {
            Tile t(s.dim, s.queries, s.rows);
            fill(t, kind, gen);
            t.layOut();
            const kernels::ScanBound b = kernels::scanBound(s.dim);
            ASSERT_TRUE(b.usable);
            for (size_t r = 0; r < t.rows.size(); ++r) {
                for (size_t j = 0; j < t.count; ++j) {
                    const double exact = exactL2(t.queries[j].data(), t.rows[r].data(), s.dim);
                    t.limits[j] = exact;
                    ASSERT_TRUE(emulatedKeeps(set, t, j, t.rows[r].data(), b))
                        << set.name << " " << dataName(kind) << " dim " << s.dim << " row " << r << " query " << j
                        << " dropped at its exact value " << exact;
                }
                if (!set.available) continue;
                Tile one = t;
                one.rows.assign(1, t.rows[r]);
                one.layOut();
                one.limits = t.limits;
                const std::vector<uint64_t> keep = kernelKeep(set, one, b);
                for (size_t j = 0; j < t.count; ++j)
                    ASSERT_TRUE(kept(keep, 0, j)) << set.name << " " << dataName(kind) << " dim " << s.dim
                                                  << " row " << r << " query " << j << " dropped at its exact value";
            }
        }
}

// The kernel's keep bits equal the emulation's, with each query's limit where
// one row's pair sits on the edge: the largest limit found that still drops
// it, or the smallest that keeps it (a bisection on the emulation), so that a
// pair there flips with a change of the arithmetic.
TEST_P(ScanFilterTest, KernelIsTheEmulatedArithmetic) {
    const kernels::KernelSet& set = *GetParam();
    if (!set.available) GTEST_SKIP() << set.name << " not supported by this CPU";
    const lumetra::FloatEnvGuard fpenv;
    std::mt19937 gen(12);
    for (const Shape& s : kShapes)
        for (Data kind : kData)
            for (int below = 0; below < 2; ++below) {
                Tile t(s.dim, s.queries, s.rows);
                fill(t, kind, gen);
                t.layOut();
                const kernels::ScanBound b = kernels::scanBound(s.dim);
                for (size_t j = 0; j < t.count; ++j) {
                    const float* x = t.rows[(j * 7) % t.rows.size()].data();
                    double lo = -1.0, hi = exactL2(t.queries[j].data(), x, s.dim);
                    t.limits[j] = lo;
                    if (!emulatedKeeps(set, t, j, x, b))
                        for (int step = 0; step < 2100; ++step) {
                            const double mid = lo + (hi - lo) / 2;
                            if (!(mid > lo && mid < hi)) break;
                            t.limits[j] = mid;
                            (emulatedKeeps(set, t, j, x, b) ? hi : lo) = mid;
                        }
                    t.limits[j] = below ? lo : hi;
                }
                const std::vector<uint64_t> want = emulatedKeep(set, t, b);
                const std::vector<uint64_t> got = kernelKeep(set, t, b);
                for (size_t r = 0; r < t.rows.size(); ++r)
                    for (size_t j = 0; j < t.count; ++j)
                        ASSERT_EQ(kept(want, r, j), kept(got, r, j))
                            << set.name << " " << dataName(kind) << " dim " << s.dim << " row " << r << " query "
                            << j << (below ? " (limit below)" : "");
            }
}

INSTANTIATE_TEST_SUITE_P(AllIsa, ScanFilterTest, ::testing::ValuesIn(allSets()),
                         [](const ::testing::TestParamInfo<const kernels::KernelSet*>& info) {
                             return std::string(info.param->name);
                         });

// The filter does its job on ordinary data: a pair whose exact value is well
// above the limit is dropped (a bound that grew useless would keep everything
// and only cost time).
TEST(ScanFilter, DropsPairsClearlyAboveTheLimit) {
    const kernels::KernelSet& set = kernels::activeKernelSet();
    const lumetra::FloatEnvGuard fpenv;
    std::mt19937 gen(13);
    std::normal_distribution<float> normal;
    for (size_t dim : {16u, 128u, 384u}) {
        Tile t(dim, 32, 40);
        for (auto& q : t.queries)
            for (float& v : q) v = normal(gen);
        for (auto& r : t.rows)
            for (float& v : r) v = normal(gen);
        t.layOut();
        const kernels::ScanBound b = kernels::scanBound(dim);
        size_t dropped = 0, above = 0;
        for (size_t j = 0; j < t.count; ++j) t.limits[j] = exactL2(t.queries[j].data(), t.rows[0].data(), dim);
        const std::vector<uint64_t> keep = kernelKeep(set, t, b);
        for (size_t r = 0; r < t.rows.size(); ++r)
            for (size_t j = 0; j < t.count; ++j)
                if (exactL2(t.queries[j].data(), t.rows[r].data(), dim) > t.limits[j] * (1.0 + 1e-3)) {
                    ++above;
                    dropped += !kept(keep, r, j);
                }
        EXPECT_GT(above, 0u);
        EXPECT_EQ(dropped, above) << "dim " << dim;
    }
}

// Past the dimensions the bound covers, the filter is not used.
TEST(ScanFilter, BoundGivesUpPastItsRange) {
    EXPECT_TRUE(kernels::scanBound(size_t{1} << 20).usable);
    EXPECT_FALSE(kernels::scanBound((size_t{1} << 20) + 1).usable);
}

}  // namespace
