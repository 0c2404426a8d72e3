// The conversions between float32 and the 16-bit storage types, on every
// instruction set this CPU can run (convertSets) and through the dispatch:
// widening of every 16-bit pattern, narrowing of every tie and of the edges of
// every binade against a reference that shares no code with the library, the
// range check at its exact limits, every row length and start a row tail can
// have, and all of it again under a hostile floating-point environment.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "simd/convert.h"
#include "simd/convert_kernels.h"

namespace {

using lumetra::Storage;
namespace convert = lumetra::convert;

uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
float floatOf(uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

// ---- references ------------------------------------------------------------------

#if (defined(__clang__) && __clang_major__ >= 15) || (!defined(__clang__) && __GNUC__ >= 12)
// The compiler's own binary16 type: its conversions (libgcc's soft-float
// routines here, as this file has no F16C flag) round to nearest, ties to even.
uint16_t refNarrowHalf(float x) {
    const _Float16 h = static_cast<_Float16>(x);
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}
float refWidenHalf(uint16_t b) {
    _Float16 h;
    std::memcpy(&h, &b, 2);
    return static_cast<float>(h);
}
#else
// Compilers without _Float16 on x86-64: the same values from double
// arithmetic. A half value is k 2^q with k < 2048 and q >= -24.
float refWidenHalf(uint16_t b) {
    const int exp = (b >> 10) & 31;
    const int mant = b & 1023;
    const double sign = b & 0x8000 ? -1.0 : 1.0;
    if (exp == 31) return static_cast<float>(mant ? NAN : sign * INFINITY);
    if (exp == 0) return static_cast<float>(sign * std::ldexp(mant, -24));
    return static_cast<float>(sign * std::ldexp(1024 + mant, exp - 25));
}
uint16_t refNarrowHalf(float x) {
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(x));
    if (a == 0.0) return sign;
    int e = 0;
    std::frexp(a, &e);  // 2^(e-1) <= a < 2^e
    int q = e - 1 - 10 < -24 ? -24 : e - 1 - 10;
    double k = std::nearbyint(std::ldexp(a, -q));  // exact scaling; ties to even
    if (k == 2048.0) {
        k = 1024.0;
        ++q;
    }
    const int bits = k < 1024.0 ? static_cast<int>(k) : ((q + 25) << 10) + static_cast<int>(k) - 1024;
    return static_cast<uint16_t>(sign | (bits >= 0x7C00 ? 0x7C00 : bits));
}
#endif

// bfloat16 keeps 8 significant bits: the value rounded to a multiple of
// 2^(e - 7) (of 2^-133 below the normal range), ties to even, in double.
uint16_t refNarrowBrain(float x) {
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(static_cast<double>(x));
    if (a == 0.0) return sign;
    int e = 0;
    std::frexp(a, &e);
    const int q = e - 1 - 7 < -133 ? -133 : e - 1 - 7;
    const double v = std::ldexp(std::nearbyint(std::ldexp(a, -q)), q);
    if (v >= 0x1p128) return static_cast<uint16_t>(sign | 0x7F80);
    return static_cast<uint16_t>(sign | (bitsOf(static_cast<float>(v)) >> 16));
}
float refWidenBrain(uint16_t b) { return floatOf(static_cast<uint32_t>(b) << 16); }

// ---- the sets --------------------------------------------------------------------

std::vector<const convert::ConvertSet*> runnableSets() {
    size_t n = 0;
    const convert::ConvertSet* sets = convert::convertSets(n);
    std::vector<const convert::ConvertSet*> out;
    for (size_t k = 0; k < n; ++k)
        if (sets[k].available) out.push_back(&sets[k]);
    return out;
}

const Storage kShort[] = {Storage::FLOAT16, Storage::BFLOAT16};

uint16_t refNarrow(Storage s, float x) { return s == Storage::FLOAT16 ? refNarrowHalf(x) : refNarrowBrain(x); }
float refWiden(Storage s, uint16_t b) { return s == Storage::FLOAT16 ? refWidenHalf(b) : refWidenBrain(b); }
uint32_t limitOf(Storage s) { return s == Storage::FLOAT16 ? convert::kHalfLimitBits : convert::kBrainLimitBits; }

// Bit-identical, except that a NaN pattern only has to widen to some NaN.
::testing::AssertionResult sameWidened(float expected, float got) {
    if (std::isnan(expected) ? std::isnan(got) : bitsOf(expected) == bitsOf(got))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected 0x" << std::hex << bitsOf(expected) << ", got 0x"
                                         << bitsOf(got);
}

std::vector<uint16_t> everyPattern() {
    std::vector<uint16_t> all(65536);
    for (uint32_t b = 0; b < 65536; ++b) all[b] = static_cast<uint16_t>(b);
    return all;
}

// Float32 patterns that fit `s`, both signs: the edges of every binade from
// below the smallest subnormal to the top, every tie between neighbouring
// values and the patterns next to it, zero, float subnormals and the last
// patterns below the overflow midpoint.
std::vector<float> narrowingSweep(Storage s) {
    std::vector<uint32_t> pats;
    const auto around = [&](uint32_t centre, uint32_t radius) {
        for (uint32_t p = centre > radius ? centre - radius : 0; p <= centre + radius; ++p) pats.push_back(p);
    };
    around(0, 1 << 16);                       // zero and the smallest float subnormals
    around(0x00800000u, 1 << 12);             // the largest float subnormals and FLT_MIN
    if (s == Storage::FLOAT16) {
        for (int e = -27; e <= 15; ++e) around(bitsOf(std::ldexp(1.0f, e)), 1 << 14);
        // Every value and every midpoint between neighbours (0x7BFF's is the limit).
        for (uint32_t h = 0; h < 0x7BFF; ++h) {
            const double lo = refWidenHalf(static_cast<uint16_t>(h));
            const double hi = refWidenHalf(static_cast<uint16_t>(h + 1));
            around(bitsOf(static_cast<float>(lo)), 2);
            around(bitsOf(static_cast<float>((lo + hi) / 2)), 2);  // 12 significant bits: exact
        }
        around(convert::kHalfLimitBits - (1 << 12), (1 << 12) - 1);  // up to 65519.998
    } else {
        for (uint32_t h = 0; h < 0x7F7F; ++h) {
            around(h << 16, 2);
            around((h << 16) + 0x8000u, 2);
        }
        around(convert::kBrainLimitBits - (1 << 12), (1 << 12) - 1);  // up to 0x7F7F7FFF
    }
    std::vector<float> out;
    out.reserve(2 * pats.size());
    for (const uint32_t p : pats) {
        if (p >= limitOf(s)) continue;
        out.push_back(floatOf(p));
        out.push_back(floatOf(p | 0x80000000u));
    }
    return out;
}

// ---- widening ----------------------------------------------------------------------

TEST(Convert, EveryPatternWidensToItsValueOnEverySet) {
    const std::vector<uint16_t> all = everyPattern();
    std::vector<float> got(all.size());
    for (const Storage s : kShort)
        for (const convert::ConvertSet* set : runnableSets()) {
            SCOPED_TRACE(std::string(set->name) + " " + lumetra::storageName(s));
            convert::widenWith(*set, s, all.data(), all.size(), got.data());
            for (size_t b = 0; b < all.size(); ++b)
                ASSERT_TRUE(sameWidened(refWiden(s, all[b]), got[b])) << "pattern 0x" << std::hex << b;
        }
}

// ---- narrowing ---------------------------------------------------------------------

TEST(Convert, NarrowingRoundsToNearestTiesToEvenOnEverySet) {
    for (const Storage s : kShort) {
        const std::vector<float> sweep = narrowingSweep(s);
        std::vector<uint16_t> want(sweep.size());
        for (size_t i = 0; i < sweep.size(); ++i) want[i] = refNarrow(s, sweep[i]);
        std::vector<uint16_t> got(sweep.size());
        for (const convert::ConvertSet* set : runnableSets()) {
            SCOPED_TRACE(std::string(set->name) + " " + lumetra::storageName(s));
            convert::narrowWith(*set, s, sweep.data(), sweep.size(), got.data());
            for (size_t i = 0; i < sweep.size(); ++i)
                ASSERT_EQ(want[i], got[i]) << "float 0x" << std::hex << bitsOf(sweep[i]);
        }
    }
}

// The cases the sweep must contain, with their answers written out, so a
// reference that is wrong in the same way as the code cannot hide it.
TEST(Convert, NarrowingKnownValues) {
    struct Case {
        Storage s;
        uint32_t in;
        uint16_t out;
    };
    const Case cases[] = {
        {Storage::FLOAT16, 0x00000000u, 0x0000}, {Storage::FLOAT16, 0x80000000u, 0x8000},
        {Storage::FLOAT16, 0x00000001u, 0x0000}, {Storage::FLOAT16, 0x80000001u, 0x8000},
        {Storage::FLOAT16, 0x33000000u, 0x0000},  // 2^-25: the tie below 2^-24 goes to even 0
        {Storage::FLOAT16, 0x33000001u, 0x0001}, {Storage::FLOAT16, 0x33800000u, 0x0001},  // 2^-24
        {Storage::FLOAT16, 0x33C00000u, 0x0002},  // 1.5 2^-24: tie to even 2
        {Storage::FLOAT16, 0x34200000u, 0x0002},  // 2.5 2^-24: tie to even 2
        {Storage::FLOAT16, 0x38800000u, 0x0400},  // 2^-14, the smallest normal
        {Storage::FLOAT16, 0x387FC000u, 0x03FF},  // the largest subnormal
        {Storage::FLOAT16, 0x387FE000u, 0x0400},  // its tie with 2^-14 goes to even (up)
        {Storage::FLOAT16, 0x3F801000u, 0x3C00},  // 1 + 2^-11: tie to even 1
        {Storage::FLOAT16, 0x3F803000u, 0x3C02},  // 1 + 3 2^-11: tie to even up
        {Storage::FLOAT16, 0x477FE000u, 0x7BFF},  // 65504
        {Storage::FLOAT16, 0x477FEFFFu, 0x7BFF},  // 65519.998
        {Storage::BFLOAT16, 0x3F808000u, 0x3F80},  // tie to even down
        {Storage::BFLOAT16, 0x3F818000u, 0x3F82},  // tie to even up
        {Storage::BFLOAT16, 0x3F807FFFu, 0x3F80}, {Storage::BFLOAT16, 0x3F808001u, 0x3F81},
        {Storage::BFLOAT16, 0x00008000u, 0x0000}, {Storage::BFLOAT16, 0x00018000u, 0x0002},  // subnormal ties
        {Storage::BFLOAT16, 0x807FFFFFu, 0x8080},  // the largest subnormal rounds to -FLT_MIN
        {Storage::BFLOAT16, 0x7F7F7FFFu, 0x7F7F},
    };
    for (const convert::ConvertSet* set : runnableSets())
        for (const Case& c : cases) {
            const float x = floatOf(c.in);
            uint16_t got = 0;
            convert::narrowWith(*set, c.s, &x, 1, &got);
            EXPECT_EQ(c.out, got) << set->name << " 0x" << std::hex << c.in;
            EXPECT_EQ(c.out, refNarrow(c.s, x)) << "reference, 0x" << std::hex << c.in;
        }
}

// ---- the range check ---------------------------------------------------------------

TEST(Convert, FitsStorageAtItsExactLimits) {
    struct Case {
        Storage s;
        uint32_t bits;
        bool fits;
    };
    const Case cases[] = {
        {Storage::FLOAT16, 0x477FE000u, true},   // 65504, the largest value
        {Storage::FLOAT16, 0x477FEFFFu, true},   // 65519.998 rounds down to it
        {Storage::FLOAT16, 0x477FF000u, false},  // 65520, the midpoint, rounds up to infinity
        {Storage::FLOAT16, 0x477FF001u, false},
        {Storage::FLOAT16, 0x7F7FFFFFu, false},
        {Storage::FLOAT16, 0x7F800000u, false},  // infinity
        {Storage::FLOAT16, 0x7FC00000u, false},  // NaN
        {Storage::FLOAT16, 0x00000001u, true},   // subnormals round to zero: they fit
        {Storage::BFLOAT16, 0x7F7F0000u, true},
        {Storage::BFLOAT16, 0x7F7F7FFFu, true},
        {Storage::BFLOAT16, 0x7F7F8000u, false},  // the midpoint above the largest value
        {Storage::BFLOAT16, 0x7F7FFFFFu, false},  // FLT_MAX
        {Storage::BFLOAT16, 0x7F800000u, false},
        {Storage::BFLOAT16, 0x7F800001u, false},  // a signalling NaN
        {Storage::FLOAT32, 0x7F7FFFFFu, true},   // float32 takes every finite value
    };
    // Each case alone, and at every position of rows of every length up to
    // 71 whose other values fit easily, so no lane and no tail is skipped.
    std::vector<float> row(71);
    for (const convert::ConvertSet* set : runnableSets())
        for (const Case& c : cases)
            for (const uint32_t sign : {0u, 0x80000000u}) {
                const float x = floatOf(c.bits | sign);
                EXPECT_EQ(c.fits, convert::fitsStorageWith(*set, c.s, &x, 1)) << set->name << " 0x" << std::hex << c.bits;
                for (size_t n = 1; n <= row.size(); ++n)
                    for (size_t at = 0; at < n; ++at) {
                        for (size_t i = 0; i < n; ++i) row[i] = static_cast<float>(i) - 35.5f;
                        row[at] = x;
                        ASSERT_EQ(c.fits, convert::fitsStorageWith(*set, c.s, row.data(), n))
                            << set->name << " 0x" << std::hex << c.bits << std::dec << " at " << at << " of " << n;
                    }
            }
    for (const convert::ConvertSet* set : runnableSets())
        for (const Storage s : kShort) EXPECT_TRUE(convert::fitsStorageWith(*set, s, nullptr, 0)) << set->name;
}

// The limit is where rounding overflows: in a sweep across it, a value fits
// exactly when its rounding is finite.
TEST(Convert, FitsStorageExactlyWhenTheRoundingIsFinite) {
    for (const Storage s : kShort)
        for (uint32_t p = limitOf(s) - (1 << 16); p < limitOf(s) + (1 << 16); ++p) {
            const float x = floatOf(p);
            const bool finite = (refNarrow(s, x) & 0x7FFF) < (s == Storage::FLOAT16 ? 0x7C00 : 0x7F80);
            for (const convert::ConvertSet* set : runnableSets())
                ASSERT_EQ(finite, convert::fitsStorageWith(*set, s, &x, 1)) << set->name << " 0x" << std::hex << p;
        }
}

// ---- row tails -------------------------------------------------------------------------

// Every length 0..70 from every start 0..7 of a buffer: each set writes the
// scalar set's bits into exactly dst[0..n) and reads nothing it should not
// (the sanitizer build would catch a read past the end of the buffer).
TEST(Convert, EveryLengthAndStartMatchesScalar) {
    std::mt19937 gen(11);
    constexpr size_t kMax = 70, kStarts = 8, kCanary = 8;
    for (const Storage s : kShort) {
        // Values that fit, over all of the range (float subnormals too), and
        // finite 16-bit patterns (F16C quiets a signalling NaN, which no row holds).
        std::vector<float> values(kMax + kStarts);
        std::vector<uint16_t> patterns(kMax + kStarts);
        for (float& v : values) {
            do v = floatOf(static_cast<uint32_t>(gen()));
            while (!convert::fitsStorageWith(convert::scalarConvertSet(), s, &v, 1));
        }
        const uint16_t expMask = s == Storage::FLOAT16 ? 0x7C00 : 0x7F80;
        for (uint16_t& p : patterns) {
            do p = static_cast<uint16_t>(gen());
            while ((p & expMask) == expMask);
        }
        for (const convert::ConvertSet* set : runnableSets())
            for (size_t start = 0; start < kStarts; ++start)
                for (size_t n = 0; n <= kMax; ++n) {
                    SCOPED_TRACE(std::string(set->name) + " " + lumetra::storageName(s) + " start " +
                                 std::to_string(start) + " length " + std::to_string(n));
                    std::vector<uint16_t> narrowWant(n), narrowGot(n + 2 * kCanary, 0xA5A5);
                    std::vector<float> widenWant(n), widenGot(n + 2 * kCanary, -7.0f);
                    convert::narrowWith(convert::scalarConvertSet(), s, values.data() + start, n, narrowWant.data());
                    convert::widenWith(convert::scalarConvertSet(), s, patterns.data() + start, n, widenWant.data());
                    convert::narrowWith(*set, s, values.data() + start, n, narrowGot.data() + kCanary);
                    convert::widenWith(*set, s, patterns.data() + start, n, widenGot.data() + kCanary);
                    for (size_t i = 0; i < n + 2 * kCanary; ++i) {
                        const bool inside = i >= kCanary && i < kCanary + n;
                        ASSERT_EQ(inside ? narrowWant[i - kCanary] : 0xA5A5, narrowGot[i]) << "narrow at " << i;
                        ASSERT_EQ(bitsOf(inside ? widenWant[i - kCanary] : -7.0f), bitsOf(widenGot[i]))
                            << "widen at " << i;
                    }
                }
        // The public entries: the active set, and the scalar one when forced.
        std::vector<uint16_t> a(kMax), b(kMax);
        std::vector<float> c(kMax), d(kMax);
        convert::narrow(s, values.data(), kMax, a.data());
        convert::narrow(s, values.data(), kMax, b.data(), true);
        convert::widen(s, patterns.data(), kMax, c.data());
        convert::widen(s, patterns.data(), kMax, d.data(), true);
        EXPECT_EQ(a, b);
        EXPECT_EQ(0, std::memcmp(c.data(), d.data(), kMax * sizeof(float)));
        EXPECT_TRUE(convert::fitsStorage(s, values.data(), kMax));
        EXPECT_TRUE(convert::fitsStorage(s, values.data(), kMax, true));
    }
}

// ---- the floating-point environment ------------------------------------------------

// Holds MXCSR at `csr` for its lifetime.
class Mxcsr {
public:
    explicit Mxcsr(unsigned csr) : saved_(_mm_getcsr()) { _mm_setcsr(csr); }
    ~Mxcsr() { _mm_setcsr(saved_); }
    Mxcsr(const Mxcsr&) = delete;
    Mxcsr& operator=(const Mxcsr&) = delete;

private:
    unsigned saved_;
};

// Flush-to-zero and denormals-are-zero with each directed rounding mode, and
// every exception unmasked (a conversion that raised one would end the test
// with SIGFPE): no set's answer changes, and narrowing gives the caller its
// MXCSR back.
TEST(Convert, AnswersDoNotDependOnTheFloatEnvironment) {
    constexpr unsigned kFtzDaz = 0x8040u, kMasks = 0x1F80u;
    const unsigned modes[] = {0x0000u, 0x2000u, 0x4000u, 0x6000u};  // nearest, down, up, toward zero
    const std::vector<uint16_t> all = everyPattern();
    for (const Storage s : kShort) {
        const std::vector<float> sweep = narrowingSweep(s);
        std::vector<uint16_t> narrowWant(sweep.size());
        for (size_t i = 0; i < sweep.size(); ++i) narrowWant[i] = refNarrow(s, sweep[i]);
        // Widening is checked on the finite patterns, with NaN patterns left
        // out: a signalling NaN raises invalid in F16C, and no row holds one.
        std::vector<uint16_t> finite;
        for (const uint16_t p : all)
            if (!std::isnan(refWiden(s, p))) finite.push_back(p);
        std::vector<float> widenWant(finite.size());
        for (size_t i = 0; i < finite.size(); ++i) widenWant[i] = refWiden(s, finite[i]);
        std::vector<uint16_t> narrowGot(sweep.size());
        std::vector<float> widenGot(finite.size());
        for (const convert::ConvertSet* set : runnableSets())
            for (const unsigned mode : modes) {
                SCOPED_TRACE(std::string(set->name) + " " + lumetra::storageName(s) + " mode " + std::to_string(mode));
                const unsigned csr = (kFtzDaz | mode) & ~kMasks;
                {
                    const Mxcsr env(csr);
                    convert::narrowWith(*set, s, sweep.data(), sweep.size(), narrowGot.data());
                    const unsigned after = _mm_getcsr();
                    convert::widenWith(*set, s, finite.data(), finite.size(), widenGot.data());
                    // Status flags (the low six bits) may be raised; control bits must be back.
                    ASSERT_EQ(csr, after & ~0x3Fu);
                }
                ASSERT_EQ(0, std::memcmp(narrowWant.data(), narrowGot.data(), sweep.size() * 2));
                ASSERT_EQ(0, std::memcmp(widenWant.data(), widenGot.data(), finite.size() * 4));
                ASSERT_TRUE(convert::fitsStorageWith(*set, s, sweep.data(), sweep.size()));
            }
    }
}

}  // namespace
