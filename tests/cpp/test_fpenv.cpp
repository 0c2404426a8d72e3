// The core computes in round-to-nearest with gradual underflow whatever the
// calling thread set: flush-to-zero, denormals-are-zero, a directed rounding
// mode or unmasked exceptions change no answer and no graph, and the caller
// gets back its own control bits (its status flags still set), after a throw
// too.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "simd/fpenv.h"
#include "lumetra/distance.h"
#include "lumetra/hnsw.h"

namespace {

using lumetra::DistanceType;
using lumetra::FloatEnvGuard;
using lumetra::HnswCPU;

struct Mode {
    const char* name;
    unsigned csr;
};

// Caller registers, all with clear status flags. Unmasked: the invalid,
// divide-by-zero and overflow exceptions would trap.
const Mode kModes[] = {
    {"ftz+daz", 0x9FC0u}, {"ftz", 0x9F80u},  {"daz", 0x1FC0u},      {"down", 0x3F80u},
    {"up", 0x5F80u},      {"zero", 0x7F80u}, {"unmasked", 0x1900u}, {"all", 0xF9C0u},
};

constexpr unsigned kFlags = FloatEnvGuard::kFlags;

// Runs f with the thread's register at `csr` and returns the register as f
// left it; the test's own arithmetic runs in the default mode.
template <class F>
unsigned runIn(unsigned csr, F&& f) {
    const unsigned before = _mm_getcsr();
    _mm_setcsr(csr);
    f();
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    return after;
}

// The register after a call from `csr`: the same control bits, and every
// status flag the caller had still set.
::testing::AssertionResult callersModeIsBack(unsigned csr, unsigned after) {
    if ((after & ~kFlags) == (csr & ~kFlags) && (after & csr & kFlags) == (csr & kFlags))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "register 0x" << after << " after a call from 0x" << csr;
}

// Two rows against a zero query at d = 8: row 0 holds eight components
// 1.375 * 2^-64, row 1 one component 1.5 * 2^-63. Exact L2 values 15.125 and
// 9 times 2^-128, so row 1 is nearer; row 0's float squares are subnormal, and
// flushing them to zero would make its float sum 0 and rank it first.
std::vector<float> subnormalSquares() {
    std::vector<float> rows(16, 0.0f);
    for (int i = 0; i < 8; ++i) rows[static_cast<size_t>(i)] = 1.375f * 0x1p-64f;
    rows[8] = 1.5f * 0x1p-63f;
    return rows;
}

// Rows whose float sums overflow at d = 9 (1.5e19 squared twice); rounding
// down or toward zero would stop them at FLT_MAX, a finite sum whose interval
// misses the exact value. Plus rows of ordinary size and subnormal ones.
std::vector<float> mixedMagnitudes() {
    std::vector<float> rows;
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i < 9; ++i) {
            const float scale = j % 3 == 0 ? 1.5e19f : j % 3 == 1 ? 1.0f : 3e-39f;
            rows.push_back(scale * static_cast<float>((i * 7 + j * 5) % 11 - 5) / 5.0f);
        }
    return rows;
}

TEST(FloatEnv, GuardSetsTheDefaultAndRestoresTheCallersRegister) {
    for (const Mode& m : kModes) {
        unsigned inside = 0;
        const unsigned after = runIn(m.csr | 0x21u, [&] {
            const FloatEnvGuard outer;
            {
                const FloatEnvGuard inner;
                inside = _mm_getcsr();
            }
            EXPECT_EQ(_mm_getcsr(), inside) << m.name;
            volatile float big = 3e38f;
            big = big * 10.0f;  // raises overflow (masked inside), kept on exit
        });
        EXPECT_EQ(inside & ~kFlags, FloatEnvGuard::kDefault) << m.name;
        EXPECT_EQ(inside & 0x21u, 0x21u) << m.name;
        EXPECT_TRUE(callersModeIsBack(m.csr | 0x21u, after)) << m.name;
        EXPECT_EQ(after & 0x08u, 0x08u) << m.name << ": the overflow raised inside";
    }
}

TEST(FloatEnv, DistanceEntriesGiveTheDefaultModesBits) {
    // The rows above, one with rounded sums and one with subnormal components
    // (which denormals-are-zero reads as zeros even in the double loop).
    std::vector<float> rows = subnormalSquares();
    for (int i = 0; i < 8; ++i) rows.push_back(static_cast<float>(i + 1) / 3.0f);
    for (int i = 0; i < 8; ++i) rows.push_back(static_cast<float>(i - 3) * 0x1p-140f);
    const float* r[] = {rows.data(), rows.data() + 8, rows.data() + 16, rows.data() + 24};
    for (DistanceType type : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE})
        for (bool scalar : {false, true}) {
            double want[4], got[4];
            lumetra::computeDistanceBatch(type, r[2], r, 4, 8, want, scalar);
            const double wantOne = lumetra::computeDistance(type, r[3], r[2], 8, scalar);
            for (const Mode& m : kModes) {
                double one = 0.0;
                const unsigned after = runIn(m.csr, [&] {
                    lumetra::computeDistanceBatch(type, r[2], r, 4, 8, got, scalar);
                    one = lumetra::computeDistance(type, r[3], r[2], 8, scalar);
                });
                EXPECT_TRUE(callersModeIsBack(m.csr, after)) << m.name;
                EXPECT_EQ(std::memcmp(want, got, sizeof want), 0) << m.name << " type " << static_cast<int>(type);
                EXPECT_EQ(std::memcmp(&wantOne, &one, sizeof one), 0) << m.name;
            }
        }
}

TEST(FloatEnv, IndexAnswersAndGraphDoNotDependOnTheCallersMode) {
    const std::vector<float> tiny = subnormalSquares();
    const std::vector<float> mixed = mixedMagnitudes();
    struct Data {
        const char* name;
        const std::vector<float>* rows;
        size_t dim;
    };
    for (const Data& d : {Data{"subnormal squares", &tiny, 8}, Data{"mixed magnitudes", &mixed, 9}})
        for (DistanceType type : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE}) {
            const size_t n = d.rows->size() / d.dim;
            HnswCPU ref(4, 16, 7, type, true);
            ref.createFromArray(d.rows->data(), n, d.dim);
            std::vector<float> q0(d.dim, 0.0f);
            std::vector<std::vector<float>> queries = {q0};
            for (size_t j = 0; j < n; j += 7)
                queries.emplace_back(d.rows->begin() + static_cast<long>(j * d.dim),
                                     d.rows->begin() + static_cast<long>((j + 1) * d.dim));
            std::vector<std::vector<int>> want;
            for (const auto& q : queries) want.push_back(ref.search(q, static_cast<int>(n), 50));
            if (d.rows == &tiny && type == DistanceType::L2) {
                ASSERT_EQ(want[0], (std::vector<int>{1, 0}));
            }
            for (const Mode& m : kModes)
                for (bool scalar : {false, true}) {
                    HnswCPU index(4, 16, 7, type, scalar);
                    std::vector<std::vector<int>> got;
                    const unsigned after = runIn(m.csr, [&] {
                        index.createFromArray(d.rows->data(), n, d.dim);
                        for (const auto& q : queries) got.push_back(index.search(q, static_cast<int>(n), 50));
                    });
                    const std::string where = std::string(d.name) + " " + m.name + " type " +
                                              std::to_string(static_cast<int>(type)) +
                                              (scalar ? " scalar" : " default");
                    EXPECT_TRUE(callersModeIsBack(m.csr, after)) << where;
                    EXPECT_EQ(index.linkStore(), ref.linkStore()) << where;
                    EXPECT_EQ(got, want) << where;
                }
        }
}

TEST(FloatEnv, CallersRegisterIsBackAfterARefusedCall) {
    HnswCPU index(4, 16, 7, DistanceType::L2, false);
    index.add({1.0f, 2.0f});
    for (const Mode& m : kModes) {
        std::string message;
        const unsigned after = runIn(m.csr, [&] {
            try {
                index.search({1.0f, 2.0f, 3.0f}, 1, 10);
            } catch (const std::invalid_argument& e) {
                message = e.what();
            }
        });
        EXPECT_EQ(message, "query dimension does not match index") << m.name;
        EXPECT_TRUE(callersModeIsBack(m.csr, after)) << m.name;
    }
}

}  // namespace

namespace {

// Loading recomputes the row norms. Rows whose components are subnormal
// floats have a nonzero norm, which denormals-are-zero would make 0, and a
// directed rounding mode would round below the true norm.
TEST(FloatEnv, LoadedIndexDoesNotDependOnTheCallersMode) {
    const size_t dim = 4;
    std::vector<float> rows;
    for (int j = 0; j < 60; ++j)
        for (size_t i = 0; i < dim; ++i) {
            const float scale = j % 2 == 0 ? 0x1p-140f : 1.0f;
            rows.push_back(scale * static_cast<float>((static_cast<int>(i) * 5 + j * 3) % 7 - 3));
        }
    for (DistanceType type : {DistanceType::INNER_PRODUCT, DistanceType::COSINE}) {
        HnswCPU saved(4, 16, 7, type, false);
        saved.createFromArray(rows.data(), rows.size() / dim, dim);
        const std::vector<unsigned char> bytes = saved.serialize();
        std::vector<std::vector<int>> want;
        for (size_t j = 0; j < rows.size() / dim; ++j)
            want.push_back(saved.search({rows.begin() + static_cast<long>(j * dim),
                                         rows.begin() + static_cast<long>((j + 1) * dim)}, 60, 60));
        for (const Mode& m : kModes) {
            HnswCPU loaded;
            const unsigned after = runIn(m.csr, [&] { loaded = HnswCPU::deserialize(bytes.data(), bytes.size()); });
            EXPECT_TRUE(callersModeIsBack(m.csr, after)) << m.name;
            for (size_t j = 0; j < rows.size() / dim; ++j)
                EXPECT_EQ(loaded.search({rows.begin() + static_cast<long>(j * dim),
                                         rows.begin() + static_cast<long>((j + 1) * dim)}, 60, 60),
                          want[j])
                    << m.name << " type " << static_cast<int>(type) << " query " << j;
        }
    }
}

}  // namespace
