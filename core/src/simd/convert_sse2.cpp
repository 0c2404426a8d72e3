// bfloat16 conversions and the range check four lanes at a time, baseline
// x86-64 (no target flag). float16 has no SSE2 instruction; this set takes
// the scalar loops for it (convert.cpp).
//
// bfloat16 narrowing is the scalar code's integer rounding per 32-bit lane:
// add 0x7FFF plus the lowest kept bit, keep the upper half. An arithmetic
// shift by 16 leaves that half sign-extended, in the range a signed
// saturating pack keeps unchanged, so packing gives exactly its 16 bits.
#include <emmintrin.h>

#include "simd/convert_kernels.h"

namespace lumetra::convert {
namespace {

constexpr size_t kLanes = 8;  // 16-bit values per 128-bit register

__m128i roundedHighHalves(__m128i f) {
    const __m128i lsb = _mm_and_si128(_mm_srli_epi32(f, 16), _mm_set1_epi32(1));
    const __m128i r = _mm_add_epi32(_mm_add_epi32(f, _mm_set1_epi32(0x7FFF)), lsb);
    return _mm_srai_epi32(r, 16);
}

// Eight floats at src to eight bfloat16 patterns.
__m128i narrow8(const float* src) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4));
    return _mm_packs_epi32(roundedHighHalves(lo), roundedHighHalves(hi));
}

void widen8(__m128i h, float* dst) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(zero, h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), _mm_unpackhi_epi16(zero, h));
}

}  // namespace

void widenBrainSse2(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), dst + i);
    if (i == n) return;
    // The last 1..7 values go through a zero-padded copy, so nothing past
    // src + n is read and nothing past dst + n written.
    uint16_t in[kLanes] = {};
    float out[kLanes];
    for (size_t k = 0; k < n - i; ++k) in[k] = src[i + k];
    widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), out);
    for (size_t k = 0; k < n - i; ++k) dst[i + k] = out[k];
}

void narrowBrainSse2(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), narrow8(src + i));
    if (i == n) return;
    float in[kLanes] = {};
    uint16_t out[kLanes];
    for (size_t k = 0; k < n - i; ++k) in[k] = src[i + k];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), narrow8(in));
    for (size_t k = 0; k < n - i; ++k) dst[i + k] = out[k];
}

// A pattern with the sign cleared is below 2^31, so the signed compare orders
// it as the unsigned one would.
bool belowSse2(const float* src, size_t n, uint32_t limit) {
    const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i last = _mm_set1_epi32(static_cast<int>(limit - 1));
    __m128i over = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), magnitude);
        over = _mm_or_si128(over, _mm_cmpgt_epi32(a, last));
    }
    if (_mm_movemask_epi8(over) != 0) return false;
    for (; i < n; ++i) {
        uint32_t a;
        __builtin_memcpy(&a, src + i, 4);
        if ((a & 0x7FFFFFFFu) >= limit) return false;
    }
    return true;
}

}  // namespace lumetra::convert
