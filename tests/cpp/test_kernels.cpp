// Every batched kernel this CPU can run, and the run-time dispatch, against
// the element-by-element reference loop: the same bits for every row, every
// dimension 0..300, every batch size 0..40 and every metric, on data chosen so
// that any reordering of a sum or any fused multiply-add changes the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "simd/kernels.h"
#include "lumetra/distance.h"
#include "support.h"

namespace {

using lumetra::DistanceType;
namespace kernels = lumetra::kernels;

const DistanceType kMetrics[] = {DistanceType::L2, DistanceType::INNER_PRODUCT,
                                 DistanceType::COSINE, static_cast<DistanceType>(7)};
constexpr size_t kMaxCount = 40;

using lumetra_test::bits;

// Bit-identical, except that a NaN only has to meet a NaN: which NaN payload
// survives an add is the compiler's operand order, not part of the contract.
::testing::AssertionResult sameResult(double expected, double got) {
    if (std::isnan(expected) ? std::isnan(got) : bits(expected) == bits(got))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex
                                         << bits(expected) << "), got " << got << " (0x"
                                         << bits(got) << ")";
}

// Signs and exponents over a 2^60 range: differences of such floats are
// rarely exact in double, so a fused multiply-add or a regrouped sum shows.
float wideFloat(std::mt19937& gen) {
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const float v = std::ldexp(mantissa(gen), exponent(gen));
    return gen() & 1 ? -v : v;
}

// Rows for one batch: `count` pointers into a pool, at unaligned offsets, some
// repeated, and one of them the query itself.
struct Batch {
    std::vector<float> pool;
    std::vector<float> query;
    std::vector<const float*> rows;

    Batch(size_t dim, std::mt19937& gen, float (*value)(std::mt19937&)) {
        const size_t stride = dim + 3;
        pool.resize(stride * kMaxCount + 4);
        query.resize(dim);
        for (float& v : pool) v = value(gen);
        for (float& v : query) v = value(gen);
        std::uniform_int_distribution<size_t> offset(0, 3);
        for (size_t j = 0; j < kMaxCount; ++j) rows.push_back(pool.data() + j * stride + offset(gen));
        rows[5] = rows[2];
        rows[11] = query.data();
    }
};

struct Kernel {
    const char* name;
    kernels::BatchFn fn;
    bool available;
};

void dispatched(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out) {
    lumetra::computeDistanceBatch(type, a, rows, count, dim, out, false);
}

// Every set of the kernel table (those this CPU cannot run are skipped), and
// the dispatch.
std::vector<Kernel> allKernels() {
    size_t n = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(n);
    std::vector<Kernel> out;
    for (size_t k = 0; k < n; ++k) out.push_back({sets[k].name, sets[k].exact, sets[k].available});
    out.push_back({"dispatch", dispatched, true});
    return out;
}

class KernelTest : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (!GetParam().available) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
    }

    // Runs the kernel on the first `count` rows of every size 0..kMaxCount and
    // compares each result with the reference loop; `out` carries sentinels
    // past `count` to catch writes beyond the batch.
    void checkAllCounts(const Batch& b, size_t dim, DistanceType type) {
        double expected[kMaxCount];
        for (size_t j = 0; j < kMaxCount; ++j)
            expected[j] = kernels::scalarDistance(type, b.query.data(), b.rows[j], dim);
        for (size_t count = 0; count <= kMaxCount; ++count) {
            double out[kMaxCount + 1];
            for (double& v : out) v = -1234.5;
            GetParam().fn(type, b.query.data(), b.rows.data(), count, dim, out);
            for (size_t j = 0; j < count; ++j)
                ASSERT_TRUE(sameResult(expected[j], out[j]))
                    << "dim " << dim << " count " << count << " row " << j << " type "
                    << static_cast<int>(type);
            ASSERT_EQ(out[count], -1234.5) << "wrote past the batch, count " << count;
        }
    }
};

TEST_P(KernelTest, MatchesReferenceForEveryDimensionAndCount) {
    std::mt19937 gen(20240611);
    for (size_t dim = 0; dim <= 300; ++dim) {
        const Batch b(dim, gen, wideFloat);
        for (DistanceType type : kMetrics) checkAllCounts(b, dim, type);
    }
}

// Components drawn from the extremes of float: the largest magnitudes (whose
// squares only fit in double), the tiniest normals and subnormals, and zeros
// of both signs.
float extremeFloat(std::mt19937& gen) {
    static const float values[] = {1e-30f, -1e-30f, 3e38f, -3e38f, FLT_MAX, -FLT_MAX,
                                   FLT_MIN, -FLT_MIN, std::numeric_limits<float>::denorm_min(),
                                   -1e-40f, 1e-40f, 0.0f, -0.0f, 1.0f, -2.5f};
    return values[gen() % (sizeof values / sizeof values[0])];
}

TEST_P(KernelTest, MatchesReferenceAtExtremeMagnitudes) {
    std::mt19937 gen(7);
    for (size_t dim : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 257, 300}) {
        const Batch b(dim, gen, extremeFloat);
        for (DistanceType type : kMetrics) checkAllCounts(b, dim, type);
    }
}

// The zero-vector rule of cosine: an all-zero row, an all-negative-zero row
// and an all-zero query each give 0.0, and the other rows keep their values.
TEST_P(KernelTest, CosineOfZeroVectors) {
    std::mt19937 gen(99);
    for (size_t dim : {1, 3, 4, 13, 128, 259}) {
        Batch b(dim, gen, wideFloat);
        std::vector<float> zeros(dim, 0.0f), negativeZeros(dim, -0.0f);
        for (size_t j : {0, 7, 8, 15, 16, 31, 39}) b.rows[j] = zeros.data();
        for (size_t j : {3, 20, 33}) b.rows[j] = negativeZeros.data();
        checkAllCounts(b, dim, DistanceType::COSINE);
        // Filled in place: rows[11] points at the query.
        std::fill(b.query.begin(), b.query.end(), 0.0f);
        checkAllCounts(b, dim, DistanceType::COSINE);
        std::fill(b.query.begin(), b.query.end(), -0.0f);
        checkAllCounts(b, dim, DistanceType::COSINE);
    }
}

// Nothing is screened: infinities give the reference's bits, NaN where the
// reference gives NaN.
TEST_P(KernelTest, NonFiniteInputsPropagateLikeTheReference) {
    std::mt19937 gen(3);
    auto sprinkled = [](std::mt19937& g) {
        const unsigned pick = g() % 64;
        if (pick == 0) return std::numeric_limits<float>::quiet_NaN();
        if (pick == 1) return std::numeric_limits<float>::infinity();
        if (pick == 2) return -std::numeric_limits<float>::infinity();
        return wideFloat(g);
    };
    for (size_t dim : {1, 4, 6, 17, 40, 129}) {
        const Batch b(dim, gen, sprinkled);
        for (DistanceType type : kMetrics) checkAllCounts(b, dim, type);
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsa, KernelTest, ::testing::ValuesIn(allKernels()),
                         [](const ::testing::TestParamInfo<Kernel>& info) {
                             return std::string(info.param.name);
                         });

// The tests above can only catch a contracted or regrouped sum if the data
// makes those give other bits; this checks that it does for a good share of
// single rows (about a quarter fused, two thirds regrouped), so over the
// thousands of rows above any such fault shows.
TEST(KernelData, DetectsFusedAndRegroupedSums) {
    std::mt19937 gen(20240611);
    const size_t dim = 64;
    int fusedDiffers = 0, regroupedDiffers = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const Batch b(dim, gen, wideFloat);
        const float* x = b.query.data();
        const float* y = b.rows[0];
        double fused = 0.0, even = 0.0, odd = 0.0;
        for (size_t i = 0; i < dim; ++i) {
            const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
            fused = std::fma(d, d, fused);
            (i % 2 ? odd : even) += d * d;
        }
        const double reference = kernels::scalarDistance(DistanceType::L2, x, y, dim);
        fusedDiffers += bits(fused) != bits(reference);
        regroupedDiffers += bits(even + odd) != bits(reference);
    }
    EXPECT_GE(fusedDiffers, 20);
    EXPECT_GE(regroupedDiffers, 100);
}

// The public entry points: both settings of forceScalar, single pair and
// batch, give the reference bits; the dispatch picks the widest kernel the CPU
// has.
TEST(KernelDispatch, PublicEntryPointsMatchReference) {
    std::mt19937 gen(11);
    for (size_t dim : {0, 1, 5, 96, 130}) {
        const Batch b(dim, gen, wideFloat);
        for (DistanceType type : kMetrics) {
            double batchFast[kMaxCount], batchScalar[kMaxCount];
            lumetra::computeDistanceBatch(type, b.query.data(), b.rows.data(), kMaxCount, dim,
                                          batchFast, false);
            lumetra::computeDistanceBatch(type, b.query.data(), b.rows.data(), kMaxCount, dim,
                                          batchScalar, true);
            for (size_t j = 0; j < kMaxCount; ++j) {
                const double expected = kernels::scalarDistance(type, b.query.data(), b.rows[j], dim);
                for (bool forceScalar : {false, true})
                    EXPECT_TRUE(sameResult(expected, lumetra::computeDistance(
                                                         type, b.query.data(), b.rows[j], dim,
                                                         forceScalar)));
                EXPECT_TRUE(sameResult(expected, batchFast[j]));
                EXPECT_TRUE(sameResult(expected, batchScalar[j]));
            }
        }
    }
}

TEST(KernelDispatch, ActiveKernelIsTheWidestSupported) {
    // The AVX2 file is built with FMA, and the AVX-512 kernel hands its last
    // rows to the AVX2 one.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const std::string expected = avx2 && __builtin_cpu_supports("avx512f") ? "avx512"
                                 : avx2                                     ? "avx2"
                                                                            : "sse2";
    EXPECT_EQ(lumetra::activeKernel(), expected);
}

}  // namespace

// The four-row form of normUp gives every row's bits, for any count (whole
// groups and a remainder) and with all-zero rows among them.
TEST(NormUpRows, EqualsNormUpRowByRow) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (size_t dim : {1u, 3u, 128u, 1001u})
        for (size_t count = 0; count <= 9; ++count) {
            std::vector<float> rows(count * dim);
            for (float& x : rows) x = u(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 40) - 20);
            if (count > 2) std::fill(rows.begin() + 2 * dim, rows.begin() + 3 * dim, 0.0f);
            std::vector<double> out(count, -1.0);
            lumetra::kernels::normUpRows(rows.data(), count, dim, out.data());
            for (size_t r = 0; r < count; ++r)
                EXPECT_EQ(lumetra_test::bits(out[r]), lumetra_test::bits(lumetra::kernels::normUp(rows.data() + r * dim, dim)))
                    << "dim " << dim << " count " << count << " row " << r;
        }
}
