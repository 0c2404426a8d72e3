// Conversions between float32 and the 16-bit storage types (simd/convert.h):
// the scalar loops, which every instruction set's loops must match bit for
// bit, and the choice of set at run time. The scalar code is integer
// arithmetic on the bit patterns (and one exact multiply), so its results do
// not depend on the floating-point environment.
#include "simd/convert.h"

#include <cpuid.h>

#include <cstring>

#include "simd/convert_kernels.h"
#include "simd/fpenv.h"

namespace lumetra {

const char* storageName(Storage s) {
    switch (s) {
        case Storage::FLOAT16: return "float16";
        case Storage::BFLOAT16: return "bfloat16";
        case Storage::FLOAT32:
        default: return "float32";
    }
}

bool storageByName(const std::string& name, Storage& out) {
    for (const Storage s : {Storage::FLOAT32, Storage::FLOAT16, Storage::BFLOAT16})
        if (name == storageName(s)) {
            out = s;
            return true;
        }
    return false;
}

namespace convert {
namespace {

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

uint16_t toHalf(float x) {
    const uint32_t f = bitsOf(x);
    const uint32_t sign = (f >> 16) & 0x8000u;
    const uint32_t a = f & 0x7FFFFFFFu;
    if (a < 0x38800000u) {
        // Below 2^-14, binary16's subnormals: the value in units of 2^-24,
        // rounded to an integer. 1024 units is the smallest normal, whose
        // bits are those of the integer 1024 too.
        const uint32_t exp = a >> 23;
        if (exp < 102) return static_cast<uint16_t>(sign);  // below 2^-25: rounds to zero
        const uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;  // 24 bits, value mant 2^(exp - 150)
        const uint32_t shift = 126 - exp;                   // units of 2^-24: mant >> shift
        uint32_t h = mant >> shift;
        const uint32_t rest = mant & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1u))) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    // Normal: rebias the exponent and round the 13 dropped bits; a carry
    // out of the mantissa moves into the exponent, which is right.
    uint32_t h = ((a >> 13) - ((127u - 15u) << 10));
    const uint32_t rest = a & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
}

float fromHalf(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t mant = h & 0x3FFu;
    if (exp == 0) {
        // Zero or subnormal: mant 2^-24, exact in float32 (2^-24 is 2^103 2^-127).
        return floatOf(sign | bitsOf(static_cast<float>(mant) * 0x1p-24f));
    }
    if (exp == 31) return floatOf(sign | 0x7F800000u | (mant << 13));
    return floatOf(sign | ((exp + 127u - 15u) << 23) | (mant << 13));
}

uint16_t toBrain(float x) {
    const uint32_t f = bitsOf(x);
    const uint32_t lsb = (f >> 16) & 1u;
    return static_cast<uint16_t>((f + 0x7FFFu + lsb) >> 16);
}

float fromBrain(uint16_t b) { return floatOf(static_cast<uint32_t>(b) << 16); }

}  // namespace

// ---- the scalar set ------------------------------------------------------------

void widenHalfScalar(const uint16_t* src, size_t n, float* dst) {
    for (size_t i = 0; i < n; ++i) dst[i] = fromHalf(src[i]);
}
void narrowHalfScalar(const float* src, size_t n, uint16_t* dst) {
    for (size_t i = 0; i < n; ++i) dst[i] = toHalf(src[i]);
}
void widenBrainScalar(const uint16_t* src, size_t n, float* dst) {
    for (size_t i = 0; i < n; ++i) dst[i] = fromBrain(src[i]);
}
void narrowBrainScalar(const float* src, size_t n, uint16_t* dst) {
    for (size_t i = 0; i < n; ++i) dst[i] = toBrain(src[i]);
}
bool belowScalar(const float* src, size_t n, uint32_t limit) {
    uint32_t worst = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = bitsOf(src[i]) & 0x7FFFFFFFu;
        worst = a > worst ? a : worst;
    }
    return worst < limit;
}

// ---- the choice of set ---------------------------------------------------------

namespace {

constexpr size_t kSetCount = 4;

// CPUID leaf 1, ECX bit 29 (not every compiler's __builtin_cpu_supports
// knows "f16c"). F16C uses the AVX register state, whose operating-system
// support the avx2 check below already requires.
bool hasF16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29)) != 0;
}

const ConvertSet* buildSets() {
    __builtin_cpu_init();
    // __builtin_cpu_supports also requires the operating system to save the
    // wider registers, so without AVX-512 register state the choice stops at
    // AVX2. -mavx512f lets the compiler use AVX2 in that file's own loops
    // too, so the AVX-512 set asks for the AVX2 set's features as well.
    const bool avx2 = __builtin_cpu_supports("avx2") && hasF16c();
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    static const ConvertSet sets[kSetCount] = {
        {"scalar", true, widenHalfScalar, narrowHalfScalar, widenBrainScalar, narrowBrainScalar,
         belowScalar},
        {"sse2", true, widenHalfScalar, narrowHalfScalar, widenBrainSse2, narrowBrainSse2, belowSse2},
        {"avx2", avx2, widenHalfAvx2, narrowHalfAvx2, widenBrainAvx2, narrowBrainAvx2, belowAvx2},
        {"avx512", avx512, widenHalfAvx512, narrowHalfAvx512, widenBrainAvx512, narrowBrainAvx512,
         belowAvx512},
    };
    return sets;
}

}  // namespace

const ConvertSet* convertSets(size_t& count) {
    static const ConvertSet* sets = buildSets();
    count = kSetCount;
    return sets;
}

// Every set gives the same bits, so the choice only changes speed.
const ConvertSet& activeConvertSet() {
    static const ConvertSet& chosen = []() -> const ConvertSet& {
        size_t n = 0;
        const ConvertSet* sets = convertSets(n);
        size_t best = 0;
        for (size_t k = 0; k < n; ++k)
            if (sets[k].available) best = k;
        return sets[best];
    }();
    return chosen;
}

const ConvertSet& scalarConvertSet() {
    size_t n = 0;
    return convertSets(n)[0];
}

bool fitsStorageWith(const ConvertSet& set, Storage s, const float* src, size_t n) {
    if (s == Storage::FLOAT32) return true;
    return set.below(src, n, s == Storage::FLOAT16 ? kHalfLimitBits : kBrainLimitBits);
}

void narrowWith(const ConvertSet& set, Storage s, const float* src, size_t n, uint16_t* dst) {
    // The float16 instructions round as their immediate says whatever MXCSR's
    // rounding mode, but raise the inexact (and underflow) exception as its
    // masks say: a caller that unmasked them would take SIGFPE on the first
    // rounded value. The guard masks them (one read of MXCSR when they already are).
    const FloatEnvGuard fpenv;
    (s == Storage::FLOAT16 ? set.narrowHalf : set.narrowBrain)(src, n, dst);
}

// No guard: widening a float16 raises nothing for any finite or quiet pattern
// (a float16 subnormal is not a float32 denormal input, and DAZ does not
// apply to it); only a signalling NaN raises invalid, and no stored row holds
// a NaN. This runs before every scored batch, so it stays free of MXCSR writes.
void widenWith(const ConvertSet& set, Storage s, const uint16_t* src, size_t n, float* dst) {
    (s == Storage::FLOAT16 ? set.widenHalf : set.widenBrain)(src, n, dst);
}

bool fitsStorage(Storage s, const float* src, size_t n, bool forceScalar) {
    return fitsStorageWith(forceScalar ? scalarConvertSet() : activeConvertSet(), s, src, n);
}
void narrow(Storage s, const float* src, size_t n, uint16_t* dst, bool forceScalar) {
    narrowWith(forceScalar ? scalarConvertSet() : activeConvertSet(), s, src, n, dst);
}
void widen(Storage s, const uint16_t* src, size_t n, float* dst, bool forceScalar) {
    widenWith(forceScalar ? scalarConvertSet() : activeConvertSet(), s, src, n, dst);
}

bool fitsStorage(Storage s, const float* src, size_t n) { return fitsStorage(s, src, n, false); }
void narrow(Storage s, const float* src, size_t n, uint16_t* dst) { narrow(s, src, n, dst, false); }
void widen(Storage s, const uint16_t* src, size_t n, float* dst) { widen(s, src, n, dst, false); }

float roundTrip(Storage s, float x) {
    switch (s) {
        case Storage::FLOAT16: return fromHalf(toHalf(x));
        case Storage::BFLOAT16: return fromBrain(toBrain(x));
        case Storage::FLOAT32:
        default: return x;
    }
}

}  // namespace convert
}  // namespace lumetra
