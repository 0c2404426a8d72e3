// Scalar conversions between float32 and the 16-bit storage types
// (simd/convert.h). Integer arithmetic on the bit patterns only, so the
// results do not depend on the floating-point environment.
#include "simd/convert.h"

#include <cstring>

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

// |x| from which rounding overflows: the midpoint between the largest finite
// value and the next power of two rounds up (the largest value's last bit is
// odd), so it is out of range too.
constexpr uint32_t kHalfLimit = 0x477FF000u;  // 65520 = 65504 + 16
constexpr uint32_t kBrainLimit = 0x7F7F8000u;  // 0x7F7F (the largest) plus half a unit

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

bool fitsStorage(Storage s, const float* src, size_t n) {
    if (s == Storage::FLOAT32) return true;
    const uint32_t limit = s == Storage::FLOAT16 ? kHalfLimit : kBrainLimit;
    uint32_t worst = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = bitsOf(src[i]) & 0x7FFFFFFFu;
        worst = a > worst ? a : worst;
    }
    return worst < limit;
}

void narrow(Storage s, const float* src, size_t n, uint16_t* dst) {
    if (s == Storage::FLOAT16)
        for (size_t i = 0; i < n; ++i) dst[i] = toHalf(src[i]);
    else
        for (size_t i = 0; i < n; ++i) dst[i] = toBrain(src[i]);
}

void widen(Storage s, const uint16_t* src, size_t n, float* dst) {
    if (s == Storage::FLOAT16)
        for (size_t i = 0; i < n; ++i) dst[i] = fromHalf(src[i]);
    else
        for (size_t i = 0; i < n; ++i) dst[i] = fromBrain(src[i]);
}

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
