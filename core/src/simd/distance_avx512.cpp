// AVX-512 batched kernel: eight rows per 512-bit register of doubles.
//
// Rows are taken in octets. Four floats of rows 0..3 go to the low 128-bit
// lane of a 256-bit register and those of rows 4..7 to the high lane; an
// in-lane 4x4 transpose then leaves, for each of the four dimensions, one
// register holding that dimension of rows 0..7 in order, and widening it gives
// one __m512d whose lane k is row k's component. Each lane's accumulator takes
// exactly the reference loop's term for its row. Two octets (16 rows) run side
// by side as independent add chains; the last 1..7 rows of a batch go to the
// AVX2 kernel, whose 256-bit paths suit them better than a padded octet.
//
// Each group first widens the query, a chunk at a time, into a stack buffer,
// so each dimension then costs one broadcast load instead of a conversion and
// a shuffle.
//
// Only AVX-512F instructions are used at 512 bits (the file is compiled with
// -mavx512f and no -mavx512dq/-mavx512vl). The remainder goes to the AVX2
// kernel, so this kernel is chosen only where the CPU reports both.
// GCC 12's AVX-512 headers give the unmasked intrinsics a deliberately
// undefined source register, which -Wuninitialized reports (at the header's
// lines) once they are inlined into the scan filter; core/CMakeLists.txt
// quiets the "maybe" form of the same report for this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "simd/kernels.h"

namespace lumetra::kernels {
namespace {

inline __m512d vadd(__m512d x, __m512d y) { return _mm512_add_pd(x, y); }
inline __m512d vsub(__m512d x, __m512d y) { return _mm512_sub_pd(x, y); }
inline __m512d vmul(__m512d x, __m512d y) { return _mm512_mul_pd(x, y); }

}  // namespace
}  // namespace lumetra::kernels

#include "simd/kernel_common.h"

namespace lumetra::kernels {
namespace {

// Float registers for the float32 pass: sixteen lanes, fused multiply-adds
// (part of AVX-512F).
struct FloatOps {
    using V = __m512;
    static constexpr size_t kLanes = kAvx512FloatLanes;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    // The first n (1..16) floats at p, zeros after them; masked-off lanes are
    // not read, so nothing past p + n can fault.
    static V loadPart(const float* p, size_t n) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), p);
    }
    static V add(V x, V y) { return _mm512_add_ps(x, y); }
    static V sub(V x, V y) { return _mm512_sub_ps(x, y); }
    static V madd(V x, V y, V acc) { return _mm512_fmadd_ps(x, y, acc); }
    using D = __m512d;
    static D dzero() { return _mm512_setzero_pd(); }
    // The upper eight floats through the double view: the float extract
    // needs AVX-512DQ.
    static void widenAdd(D& lo, D& hi, V v) {
        const __m256 upper = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
        lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        hi = _mm512_add_pd(hi, _mm512_cvtps_pd(upper));
    }
    static double dsum(D lo, D hi) {
        const D t = _mm512_add_pd(lo, hi);
        const __m256d q = _mm256_add_pd(_mm512_castpd512_pd256(t), _mm512_extractf64x4_pd(t, 1));
        const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
        return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    }
    // The blocked scan filter's operations (kernel_common.h).
    static V bcast(const float* p) { return _mm512_set1_ps(*p); }
    // Halves added four times: a tree of depth 4 (the upper half through the
    // double view, as in widenAdd).
    static __m256 upperHalf(V v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }
    static float hsum(V v) {
        const __m256 upper = upperHalf(v);
        const __m256 e = _mm256_add_ps(_mm512_castps512_ps256(v), upper);
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(e), _mm256_extractf128_ps(e, 1));
        const __m128 t = _mm_add_ps(q, _mm_movehl_ps(q, q));
        return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
    }
    // Lanes where acc is not below s (NaN included).
    static uint64_t keepBits(V acc, V s) { return static_cast<uint64_t>(_mm512_cmp_ps_mask(acc, s, _CMP_NLT_UQ)); }
};

// Cosine of the lanes from their sums; the query's own zero case is the
// caller's. A row whose sum of squares is exactly 0.0 is all zeros: 0.0, not NaN.
inline __m512d cosine(__m512d dot, __m512d norm, __m512d rootNa) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d v = _mm512_div_pd(dot, _mm512_mul_pd(rootNa, _mm512_sqrt_pd(norm)));
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(norm, zero, _CMP_EQ_OQ), v, zero);
}

// Floats i..i+3 of rows r[0..8), transposed: t[k] holds dimension i+k of rows
// 0..7 in order.
inline void loadOctet(const float* const* r, size_t i, __m256 t[4]) {
    __m256 v[4];
    for (int k = 0; k < 4; ++k)
        v[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[k] + i)),
                                    _mm_loadu_ps(r[k + 4] + i), 1);
    const __m256 lo01 = _mm256_unpacklo_ps(v[0], v[1]);  // r0i0 r1i0 r0i1 r1i1
    const __m256 hi01 = _mm256_unpackhi_ps(v[0], v[1]);  // r0i2 r1i2 r0i3 r1i3
    const __m256 lo23 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 hi23 = _mm256_unpackhi_ps(v[2], v[3]);
    t[0] = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0));
    t[1] = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2));
    t[2] = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
    t[3] = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2));
}

// Scores 8*O rows r[0..8O) against a into res[0..8O).
template <int M, int O>
void scoreOctets(const float* a, const float* const* r, size_t dim, double* res) {
    __m512d acc[O], norm[O];
    for (int o = 0; o < O; ++o) acc[o] = norm[o] = _mm512_setzero_pd();
    double na = 0.0;  // the query's own sum of squares, same order as the reference
    alignas(64) double qd[kChunk];
    for (size_t c0 = 0; c0 < dim; c0 += kChunk) {
        const size_t n = dim - c0 < kChunk ? dim - c0 : kChunk;
        widen(a + c0, n, qd);
        size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            // Sixteen row pointers do not fit in the general registers beside
            // the loop state; left alone, the compiler parks them in vector
            // registers and moves them back through the very ports this loop
            // is bound by. Hiding where `rows` points makes it re-read them
            // from memory instead, which costs only loads.
            const float* const* rows = r;
            if (O > 1) asm("" : "+r"(rows));
            __m256 x[O][4];
            for (int o = 0; o < O; ++o) loadOctet(rows + 8 * o, c0 + k, x[o]);
            for (int d = 0; d < 4; ++d) {
                const double qs = qd[k + d];
                if (M == kCosine) na += qs * qs;
                const __m512d qv = _mm512_set1_pd(qs);
                for (int o = 0; o < O; ++o) step<M>(acc[o], norm[o], _mm512_cvtps_pd(x[o][d]), qv);
            }
        }
        for (; k < n; ++k) {
            const size_t i = c0 + k;
            const double qs = qd[k];
            if (M == kCosine) na += qs * qs;
            const __m512d qv = _mm512_set1_pd(qs);
            for (int o = 0; o < O; ++o) {
                const float* const* p = r + 8 * o;
                const __m256 x = _mm256_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i], p[4][i],
                                                p[5][i], p[6][i], p[7][i]);
                step<M>(acc[o], norm[o], _mm512_cvtps_pd(x), qv);
            }
        }
    }
    if (M == kCosine) {
        if (na == 0.0) {
            for (int o = 0; o < O; ++o) acc[o] = _mm512_setzero_pd();
        } else {
            const __m512d rootNa = _mm512_sqrt_pd(_mm512_set1_pd(na));
            for (int o = 0; o < O; ++o) acc[o] = cosine(acc[o], norm[o], rootNa);
        }
    }
    for (int o = 0; o < O; ++o) _mm512_storeu_pd(res + 8 * o, acc[o]);
}

template <int M>
void scoreAll(DistanceType type, const float* a, const float* const* rows, size_t count,
              size_t dim, double* out) {
    size_t j = 0;
    for (; j + 16 <= count; j += 16) scoreOctets<M, 2>(a, rows + j, dim, out + j);
    if (count - j >= 8) {
        scoreOctets<M, 1>(a, rows + j, dim, out + j);
        j += 8;
    }
    // Fewer than 8 rows cannot fill a 512-bit register; the AVX2 kernel's
    // 256-bit paths (two short chains for 5..7 rows, one for 1..4) do them
    // without padding a whole octet.
    if (j < count) batchAvx2(type, a, rows + j, count - j, dim, out + j);
}

}  // namespace

void batchAvx512(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out) {
    byMetric(type, [&](auto m) { scoreAll<decltype(m)::value>(type, a, rows, count, dim, out); });
}

void approxAvx512(DistanceType type, const float* a, const float* const* rows, size_t count,
                  size_t dim, double* out) {
    floatRows<FloatOps>(type, a, rows, count, dim, out);
}

namespace {

// Sixteen float16 or bfloat16 lanes widened to floats (AVX-512F only: the
// 512-bit half conversion is part of it).
struct HalfLanes {
    static __m512 lanes(const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
};
struct BrainLanes {
    static __m512 lanes(const uint16_t* p) {
        const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
    }
};

}  // namespace

void approxHalfAvx512(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                      double* out) {
    floatRows<FloatOps, NarrowRows<FloatOps, HalfLanes>>(type, a, rows, count, dim, out);
}

void approxBrainAvx512(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                       double* out) {
    floatRows<FloatOps, NarrowRows<FloatOps, BrainLanes>>(type, a, rows, count, dim, out);
}

// Eight rows by two query vectors: sixteen accumulators, enough independent
// chains to cover the multiply-add latency on both ports, and few enough row
// pointers to stay in the general registers.
void scanL2Avx512(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep) {
    scanL2Rows<FloatOps, 12, 2>(panel, rows, count, keep);
}

}  // namespace lumetra::kernels
