// float16 and bfloat16 conversions and the range check eight lanes at a time,
// on CPUs with AVX2 and F16C (compiled with -mavx2 -mf16c only).
//
// float16 goes through F16C: vcvtph2ps is exact, and vcvtps2ph takes its
// rounding from the immediate (to nearest, ties to even), not from MXCSR.
// bfloat16 is the scalar code's integer rounding per 32-bit lane
// (convert_sse2.cpp explains the pack); the 256-bit pack works within each
// 128-bit half, so a permute puts the four quadwords back in order.
#include <immintrin.h>

#include "simd/convert_kernels.h"

namespace lumetra::convert {
namespace {

constexpr size_t kLanes = 8;  // floats per 256-bit register

// The last 1..7 values of a loop go through zero-padded copies, so nothing
// past src + n is read and nothing past dst + n written; Step converts one
// full register from the copy.
template <class In, class Out, class Step>
void tail(const In* src, size_t n, Out* dst, Step step) {
    In in[2 * kLanes] = {};
    Out out[2 * kLanes];
    for (size_t k = 0; k < n; ++k) in[k] = src[k];
    for (size_t k = 0; k < n; k += kLanes) step(in + k, out + k);
    for (size_t k = 0; k < n; ++k) dst[k] = out[k];
}

void widenHalf8(const uint16_t* src, float* dst) {
    _mm256_storeu_ps(dst, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
}

void narrowHalf8(const float* src, uint16_t* dst) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT));
}

void widenBrain8(const uint16_t* src, float* dst) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_slli_epi32(w, 16));
}

__m256i roundedHighHalves(__m256i f) {
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(f, 16), _mm256_set1_epi32(1));
    const __m256i r = _mm256_add_epi32(_mm256_add_epi32(f, _mm256_set1_epi32(0x7FFF)), lsb);
    return _mm256_srai_epi32(r, 16);
}

// Sixteen floats to sixteen bfloat16 patterns.
void narrowBrain16(const float* src, uint16_t* dst) {
    const __m256i lo = roundedHighHalves(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    const __m256i hi = roundedHighHalves(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8)));
    // packs gives lo0-3 hi0-3 lo4-7 hi4-7 as quadwords 0..3; 0xD8 orders them 0 2 1 3.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
}

// One 8-lane bfloat16 narrowing for the tail: the 16-lane step on a copy
// whose upper half is zeros.
void narrowBrain8(const float* src, uint16_t* dst) {
    float in[2 * kLanes] = {};
    uint16_t out[2 * kLanes];
    for (size_t k = 0; k < kLanes; ++k) in[k] = src[k];
    narrowBrain16(in, out);
    for (size_t k = 0; k < kLanes; ++k) dst[k] = out[k];
}

}  // namespace

void widenHalfAvx2(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        widenHalf8(src + i, dst + i);
        widenHalf8(src + i + kLanes, dst + i + kLanes);
    }
    for (; i + kLanes <= n; i += kLanes) widenHalf8(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, widenHalf8);
}

void narrowHalfAvx2(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        narrowHalf8(src + i, dst + i);
        narrowHalf8(src + i + kLanes, dst + i + kLanes);
    }
    for (; i + kLanes <= n; i += kLanes) narrowHalf8(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, narrowHalf8);
}

void widenBrainAvx2(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        widenBrain8(src + i, dst + i);
        widenBrain8(src + i + kLanes, dst + i + kLanes);
    }
    for (; i + kLanes <= n; i += kLanes) widenBrain8(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, widenBrain8);
}

void narrowBrainAvx2(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) narrowBrain16(src + i, dst + i);
    // 0..15 values are left: the tail's copy holds them all.
    if (i < n) tail(src + i, n - i, dst + i, narrowBrain8);
}

// Signed compare on patterns below 2^31, as in convert_sse2.cpp.
bool belowAvx2(const float* src, size_t n, uint32_t limit) {
    const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(limit - 1));
    __m256i over = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), magnitude);
        over = _mm256_or_si256(over, _mm256_cmpgt_epi32(a, last));
    }
    if (!_mm256_testz_si256(over, over)) return false;
    for (; i < n; ++i) {
        uint32_t a;
        __builtin_memcpy(&a, src + i, 4);
        if ((a & 0x7FFFFFFFu) >= limit) return false;
    }
    return true;
}

}  // namespace lumetra::convert
