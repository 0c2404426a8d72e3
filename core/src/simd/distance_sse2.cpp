// SSE2 batched kernel: two rows per 128-bit register of doubles.
//
// Rows are taken in quads. Four floats of each of the quad's four rows are
// loaded and transposed, so that one register holds dimension i of the four
// rows; it goes through a small stack buffer, and widening its two halves
// straight from memory gives two __m128d, lanes = rows (0, 1) and (2, 3). Each lane's accumulator takes exactly the reference
// loop's term for its row. Two quads (8 rows, four add chains) run side by
// side to hide the add latency.
//
// Each group first widens the query, a chunk at a time, into a stack buffer,
// so each dimension then costs one load and a duplicate instead of a
// conversion.
//
// SSE2 is part of the x86-64 baseline, so this file needs no target flag and
// runs on every machine the module loads on.
#include <emmintrin.h>

#include "simd/kernels.h"

namespace lumetra::kernels {
namespace {

inline __m128d vadd(__m128d x, __m128d y) { return _mm_add_pd(x, y); }
inline __m128d vsub(__m128d x, __m128d y) { return _mm_sub_pd(x, y); }
inline __m128d vmul(__m128d x, __m128d y) { return _mm_mul_pd(x, y); }

}  // namespace
}  // namespace lumetra::kernels

#include "simd/kernel_common.h"

namespace lumetra::kernels {
namespace {

// Float registers for the float32 pass. SSE2 has no fused multiply-add, so
// each term is a rounded multiply and a rounded add. That costs the bound no
// extra rounding: the first product of a chain goes into a zero accumulator,
// an exact add, so a chain of c terms still rounds each term at most c times
// (kernels.h). kernelSets says fused = false for this set.
struct FloatOps {
    using V = __m128;
    static constexpr size_t kLanes = kSse2FloatLanes;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    // The first n (1..4) floats at p, zeros after them; reads nothing past p + n.
    static V loadPart(const float* p, size_t n) {
        if (n == 4) return _mm_loadu_ps(p);
        alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t k = 0; k < n; ++k) t[k] = p[k];
        return _mm_load_ps(t);
    }
    static V add(V x, V y) { return _mm_add_ps(x, y); }
    static V sub(V x, V y) { return _mm_sub_ps(x, y); }
    static V madd(V x, V y, V acc) { return _mm_add_ps(acc, _mm_mul_ps(x, y)); }
    using D = __m128d;
    static D dzero() { return _mm_setzero_pd(); }
    static void widenAdd(D& lo, D& hi, V v) {
        lo = _mm_add_pd(lo, _mm_cvtps_pd(v));
        hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    static double dsum(D lo, D hi) {
        const D t = _mm_add_pd(lo, hi);
        return _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
    }
    // The blocked scan filter's operations (kernel_common.h).
    static V bcast(const float* p) { return _mm_set1_ps(*p); }
    // (v0 + v2) + (v1 + v3): a tree of depth 2.
    static float hsum(V v) {
        const V t = _mm_add_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
    }
    // Lanes where acc is not below s (NaN included).
    static uint64_t keepBits(V acc, V s) { return static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpnlt_ps(acc, s))); }
};

// 8 rows: four chains, and the cosine group's eight accumulators plus the
// transposed inputs still fit in the 16 xmm registers.
constexpr int kMaxQuads = 2;
static_assert(kMaxQuads == 2, "scoreAll's remainder switch covers 1..2 quads");

// Dimension i of rows 0..3 (in x) into the two row pairs' accumulators.
template <int M>
inline void stepQuad(__m128d* acc, __m128d* norm, __m128 x, __m128d q) {
    step<M>(acc[0], norm[0], _mm_cvtps_pd(x), q);
    step<M>(acc[1], norm[1], _mm_cvtps_pd(_mm_movehl_ps(x, x)), q);
}

// Floats i..i+3 of rows r[0..4), transposed into t: t[k] = dimension i+k of
// rows 0..3. Only shufps, which more execution ports can run than unpcklps.
inline void transposeQuad(const float* const* r, size_t i, float (*t)[4]) {
    const __m128 v0 = _mm_loadu_ps(r[0] + i), v1 = _mm_loadu_ps(r[1] + i);
    const __m128 v2 = _mm_loadu_ps(r[2] + i), v3 = _mm_loadu_ps(r[3] + i);
    const __m128 a = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0));  // r0 i0 i1, r1 i0 i1
    const __m128 b = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2));  // r0 i2 i3, r1 i2 i3
    const __m128 c = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 d = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 2, 3, 2));
    _mm_store_ps(t[0], _mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_store_ps(t[1], _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1)));
    _mm_store_ps(t[2], _mm_shuffle_ps(b, d, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_store_ps(t[3], _mm_shuffle_ps(b, d, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Two floats widened straight from memory: the memory form of cvtps2pd
// needs no shuffle unit, unlike widening the high half of a register.
inline __m128d widenPair(const float* p) {
    // __m128i is declared may-alias, so this 8-byte load of floats is well defined.
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Cosine from the sums; a row whose sum of squares is exactly 0.0 is all
// zeros and gives 0.0, not NaN (the query's own zero case is the caller's).
inline __m128d cosine(__m128d dot, __m128d norm, __m128d rootNa) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d v = _mm_div_pd(dot, _mm_mul_pd(rootNa, _mm_sqrt_pd(norm)));
    return _mm_andnot_pd(_mm_cmpeq_pd(norm, zero), v);
}

// Scores 4*Q rows r[0..4Q) against a into res[0..4Q).
template <int M, int Q>
void scoreGroup(const float* a, const float* const* r, size_t dim, double* res) {
    __m128d acc[2 * Q], norm[2 * Q];
    for (int k = 0; k < 2 * Q; ++k) acc[k] = norm[k] = _mm_setzero_pd();
    double na = 0.0;  // the query's own sum of squares, same order as the reference
    alignas(16) double qd[kChunk];
    alignas(16) float xs[Q][4][4];
    for (size_t c0 = 0; c0 < dim; c0 += kChunk) {
        const size_t n = dim - c0 < kChunk ? dim - c0 : kChunk;
        for (size_t k = 0; k < n; ++k) qd[k] = a[c0 + k];
        size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            for (int q = 0; q < Q; ++q) transposeQuad(r + 4 * q, c0 + k, xs[q]);
            // Keeps the buffer round trip: without it the compiler forwards
            // the registers and widens them with the shuffle-unit form.
            asm volatile("" : : "r"(xs) : "memory");
            for (int d = 0; d < 4; ++d) {
                const double qs = qd[k + d];
                if (M == kCosine) na += qs * qs;
                const __m128d qv = _mm_set1_pd(qs);
                for (int q = 0; q < Q; ++q) {
                    step<M>(acc[2 * q], norm[2 * q], widenPair(xs[q][d]), qv);
                    step<M>(acc[2 * q + 1], norm[2 * q + 1], widenPair(xs[q][d] + 2), qv);
                }
            }
        }
        for (; k < n; ++k) {
            const size_t i = c0 + k;
            const double qs = qd[k];
            if (M == kCosine) na += qs * qs;
            const __m128d qv = _mm_set1_pd(qs);
            for (int q = 0; q < Q; ++q) {
                const float* const* p = r + 4 * q;
                stepQuad<M>(acc + 2 * q, norm + 2 * q,
                            _mm_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i]), qv);
            }
        }
    }
    if (M == kCosine) {
        if (na == 0.0) {
            for (int k = 0; k < 2 * Q; ++k) acc[k] = _mm_setzero_pd();
        } else {
            const __m128d rootNa = _mm_sqrt_pd(_mm_set1_pd(na));
            for (int k = 0; k < 2 * Q; ++k) acc[k] = cosine(acc[k], norm[k], rootNa);
        }
    }
    for (int k = 0; k < 2 * Q; ++k) _mm_storeu_pd(res + 2 * k, acc[k]);
}

template <int M>
void scoreAll(const float* a, const float* const* rows, size_t count, size_t dim, double* out) {
    constexpr size_t kGroup = 4 * kMaxQuads;
    size_t j = 0;
    for (; j + kGroup <= count; j += kGroup) scoreGroup<M, kMaxQuads>(a, rows + j, dim, out + j);
    const size_t n = count - j;
    switch ((n + 3) / 4) {
        case 0: break;
        case 1: scorePadded<4>(scoreGroup<M, 1>, a, rows + j, n, dim, out + j); break;
        default: scorePadded<8>(scoreGroup<M, 2>, a, rows + j, n, dim, out + j); break;
    }
}

}  // namespace

void batchSse2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out) {
    byMetric(type, [&](auto m) { scoreAll<decltype(m)::value>(a, rows, count, dim, out); });
}

void approxSse2(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out) {
    floatRows<FloatOps>(type, a, rows, count, dim, out);
}

// Four rows by two query vectors: eight accumulators, the two query vectors,
// the broadcast row float and the product (no FMA) in the 16 xmm registers.
void scanL2Sse2(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep) {
    scanL2Rows<FloatOps, 4, 2>(panel, rows, count, keep);
}

}  // namespace lumetra::kernels
