// float16 and bfloat16 conversions and the range check sixteen lanes at a
// time, on CPUs with AVX-512F (compiled with -mavx512f only: its float16
// conversions, its zero-extension and its truncating 32-to-16-bit move are all
// Foundation instructions).
//
// float16 as in convert_avx2.cpp, rounding from the immediate. bfloat16 is
// the scalar code's integer rounding per 32-bit lane; the logical shift
// leaves the 16 bits to keep in the low half, and vpmovdw keeps exactly
// those.
//
// GCC 12's AVX-512 headers give the unmasked intrinsics a deliberately
// undefined source register, which -Wuninitialized reports at the header's
// lines once they are inlined (an -O1 build shows it), as in distance_avx512.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "simd/convert_kernels.h"

namespace lumetra::convert {
namespace {

constexpr size_t kLanes = 16;  // floats per 512-bit register

// The last 1..15 values go through zero-padded copies, so nothing past
// src + n is read and nothing past dst + n written.
template <class In, class Out, class Step>
void tail(const In* src, size_t n, Out* dst, Step step) {
    In in[kLanes] = {};
    Out out[kLanes];
    for (size_t k = 0; k < n; ++k) in[k] = src[k];
    step(in, out);
    for (size_t k = 0; k < n; ++k) dst[k] = out[k];
}

void widenHalf16(const uint16_t* src, float* dst) {
    _mm512_storeu_ps(dst, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))));
}

void narrowHalf16(const float* src, uint16_t* dst) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT));
}

void widenBrain16(const uint16_t* src, float* dst) {
    const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    _mm512_storeu_si512(dst, _mm512_slli_epi32(w, 16));
}

void narrowBrain16(const float* src, uint16_t* dst) {
    const __m512i f = _mm512_loadu_si512(src);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(f, 16), _mm512_set1_epi32(1));
    const __m512i r = _mm512_add_epi32(_mm512_add_epi32(f, _mm512_set1_epi32(0x7FFF)), lsb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtepi32_epi16(_mm512_srli_epi32(r, 16)));
}

}  // namespace

void widenHalfAvx512(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        widenHalf16(src + i, dst + i);
        widenHalf16(src + i + kLanes, dst + i + kLanes);
    }
    for (; i + kLanes <= n; i += kLanes) widenHalf16(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, widenHalf16);
}

void narrowHalfAvx512(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) narrowHalf16(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, narrowHalf16);
}

void widenBrainAvx512(const uint16_t* src, size_t n, float* dst) {
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        widenBrain16(src + i, dst + i);
        widenBrain16(src + i + kLanes, dst + i + kLanes);
    }
    for (; i + kLanes <= n; i += kLanes) widenBrain16(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, widenBrain16);
}

void narrowBrainAvx512(const float* src, size_t n, uint16_t* dst) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) narrowBrain16(src + i, dst + i);
    if (i < n) tail(src + i, n - i, dst + i, narrowBrain16);
}

bool belowAvx512(const float* src, size_t n, uint32_t limit) {
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i bound = _mm512_set1_epi32(static_cast<int>(limit));
    __mmask16 over = 0;
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m512i a = _mm512_and_si512(_mm512_loadu_si512(src + i), magnitude);
        over |= _mm512_cmpge_epu32_mask(a, bound);
    }
    if (i < n) {
        // A masked load reads (and can fault on) nothing past src + n, and
        // the masked compare ignores the lanes it did not load.
        const __mmask16 live = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi32(live, src + i), magnitude);
        over |= _mm512_mask_cmpge_epu32_mask(live, a, bound);
    }
    return over == 0;
}

}  // namespace lumetra::convert
