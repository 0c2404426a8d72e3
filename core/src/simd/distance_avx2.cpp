// AVX2 batched kernel: four rows per 256-bit register of doubles.
//
// Rows are taken in octets. Four floats of rows 0..3 go to the low 128-bit
// lane of a 256-bit register and those of rows 4..7 to the high lane; an
// in-lane 4x4 transpose then leaves, for each of the four dimensions, one
// register holding that dimension of rows 0..7. The transposed floats go
// through a small stack buffer and are widened straight from memory (the
// memory form of the float-to-double conversion needs no shuffle unit, which
// the transpose already keeps busy), giving two __m256d per dimension: lanes
// = rows 0..3 and rows 4..7. Each lane's accumulator takes exactly the
// reference loop's term for its row; two octets (16 rows, four add chains)
// run side by side to hide the add latency. The last 1..4 rows use a quad
// path (one 4x4 transpose, one __m256d per dimension).
//
// Each group first widens the query, a chunk at a time, into a stack buffer,
// so each dimension then costs one broadcast load instead of a conversion and
// a shuffle.
//
// The float32 pass of this set uses FMA, so the file is compiled with -mavx2
// -mfma; the exact kernel still gets separate rounded multiplies and adds,
// because the core is built with -ffp-contract=off and it never calls an FMA
// intrinsic (see core/CMakeLists.txt).
#include <immintrin.h>

#include "simd/kernels.h"

namespace lumetra::kernels {
namespace {

inline __m256d vadd(__m256d x, __m256d y) { return _mm256_add_pd(x, y); }
inline __m256d vsub(__m256d x, __m256d y) { return _mm256_sub_pd(x, y); }
inline __m256d vmul(__m256d x, __m256d y) { return _mm256_mul_pd(x, y); }

}  // namespace
}  // namespace lumetra::kernels

#include "simd/kernel_common.h"

namespace lumetra::kernels {
namespace {

// Float registers for the float32 pass: eight lanes, fused multiply-adds.
struct FloatOps {
    using V = __m256;
    static constexpr size_t kLanes = kAvx2FloatLanes;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    // The first n (1..8) floats at p, zeros after them; the masked load reads
    // (and can fault on) nothing past p + n.
    static V loadPart(const float* p, size_t n) {
        static const int kMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_maskload_ps(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask + 8 - n)));
    }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
    static V madd(V x, V y, V acc) { return _mm256_fmadd_ps(x, y, acc); }
    using D = __m256d;
    static D dzero() { return _mm256_setzero_pd(); }
    static void widenAdd(D& lo, D& hi, V v) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    static double dsum(D lo, D hi) {
        const D t = _mm256_add_pd(lo, hi);
        const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
        return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    }
    // The blocked scan filter's operations (kernel_common.h).
    static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
    // Halves added three times: a tree of depth 3.
    static float hsum(V v) {
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 t = _mm_add_ps(q, _mm_movehl_ps(q, q));
        return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
    }
    // Lanes where acc is not below s (NaN included).
    static uint64_t keepBits(V acc, V s) {
        return static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(acc, s, _CMP_NLT_UQ)));
    }
};

// Cosine of four lanes from their sums; the query's own zero case is the
// caller's. A row whose sum of squares is exactly 0.0 is all zeros: 0.0, not NaN.
inline __m256d cosine(__m256d dot, __m256d norm, __m256d rootNa) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d v = _mm256_div_pd(dot, _mm256_mul_pd(rootNa, _mm256_sqrt_pd(norm)));
    return _mm256_blendv_pd(v, zero, _mm256_cmp_pd(norm, zero, _CMP_EQ_OQ));
}

// Floats i..i+3 of rows r[0..8), transposed: t[k] = dimension i+k of rows
// 0..3 (low lane) and 4..7 (high lane).
inline void loadOctet(const float* const* r, size_t i, __m256 t[4]) {
    __m256 v[4];
    for (int k = 0; k < 4; ++k)
        v[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[k] + i)),
                                    _mm_loadu_ps(r[k + 4] + i), 1);
    const __m256 a = _mm256_shuffle_ps(v[0], v[1], _MM_SHUFFLE(1, 0, 1, 0));  // r0 i0 i1, r1 i0 i1
    const __m256 b = _mm256_shuffle_ps(v[0], v[1], _MM_SHUFFLE(3, 2, 3, 2));  // r0 i2 i3, r1 i2 i3
    const __m256 c = _mm256_shuffle_ps(v[2], v[3], _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 d = _mm256_shuffle_ps(v[2], v[3], _MM_SHUFFLE(3, 2, 3, 2));
    t[0] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
    t[1] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
    t[2] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(2, 0, 2, 0));
    t[3] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 1, 3, 1));
}

// Scores 8*O rows r[0..8O) against a into res[0..8O).
template <int M, int O>
void scoreOctets(const float* a, const float* const* r, size_t dim, double* res) {
    __m256d acc[2 * O], norm[2 * O];
    for (int k = 0; k < 2 * O; ++k) acc[k] = norm[k] = _mm256_setzero_pd();
    double na = 0.0;  // the query's own sum of squares, same order as the reference
    alignas(32) double qd[kChunk];
    alignas(32) float xs[O][4][8];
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
            for (int o = 0; o < O; ++o) {
                __m256 t[4];
                loadOctet(rows + 8 * o, c0 + k, t);
                for (int d = 0; d < 4; ++d) _mm256_store_ps(xs[o][d], t[d]);
            }
            // Keeps the buffer round trip: without it the compiler forwards
            // the registers and widens them with the shuffle-unit form.
            asm volatile("" : : "r"(xs) : "memory");
            for (int d = 0; d < 4; ++d) {
                const double qs = qd[k + d];
                if (M == kCosine) na += qs * qs;
                const __m256d qv = _mm256_set1_pd(qs);
                for (int o = 0; o < O; ++o) {
                    step<M>(acc[2 * o], norm[2 * o], _mm256_cvtps_pd(_mm_load_ps(xs[o][d])), qv);
                    step<M>(acc[2 * o + 1], norm[2 * o + 1],
                            _mm256_cvtps_pd(_mm_load_ps(xs[o][d] + 4)), qv);
                }
            }
        }
        for (; k < n; ++k) {
            const size_t i = c0 + k;
            const double qs = qd[k];
            if (M == kCosine) na += qs * qs;
            const __m256d qv = _mm256_set1_pd(qs);
            for (int o = 0; o < O; ++o) {
                const float* const* p = r + 8 * o;
                step<M>(acc[2 * o], norm[2 * o],
                        _mm256_cvtps_pd(_mm_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i])), qv);
                step<M>(acc[2 * o + 1], norm[2 * o + 1],
                        _mm256_cvtps_pd(_mm_setr_ps(p[4][i], p[5][i], p[6][i], p[7][i])), qv);
            }
        }
    }
    if (M == kCosine) {
        if (na == 0.0) {
            for (int k = 0; k < 2 * O; ++k) acc[k] = _mm256_setzero_pd();
        } else {
            const __m256d rootNa = _mm256_sqrt_pd(_mm256_set1_pd(na));
            for (int k = 0; k < 2 * O; ++k) acc[k] = cosine(acc[k], norm[k], rootNa);
        }
    }
    for (int k = 0; k < 2 * O; ++k) _mm256_storeu_pd(res + 4 * k, acc[k]);
}

// Scores the four rows r[0..4) against a into res[0..4), for the last few
// rows of a batch: one 4x4 transpose per block and one 256-bit chain, with
// the same buffer round trip as the octets.
template <int M>
void scoreQuad(const float* a, const float* const* r, size_t dim, double* res) {
    __m256d acc = _mm256_setzero_pd(), norm = _mm256_setzero_pd();
    double na = 0.0;
    alignas(32) double qd[kChunk];
    alignas(16) float xs[4][4];
    for (size_t c0 = 0; c0 < dim; c0 += kChunk) {
        const size_t n = dim - c0 < kChunk ? dim - c0 : kChunk;
        widen(a + c0, n, qd);
        size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            const size_t i = c0 + k;
            const __m128 v0 = _mm_loadu_ps(r[0] + i), v1 = _mm_loadu_ps(r[1] + i);
            const __m128 v2 = _mm_loadu_ps(r[2] + i), v3 = _mm_loadu_ps(r[3] + i);
            const __m128 t0 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0));
            const __m128 t1 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2));
            const __m128 t2 = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m128 t3 = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 2, 3, 2));
            _mm_store_ps(xs[0], _mm_shuffle_ps(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_store_ps(xs[1], _mm_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm_store_ps(xs[2], _mm_shuffle_ps(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_store_ps(xs[3], _mm_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
            asm volatile("" : : "r"(xs) : "memory");
            for (int d = 0; d < 4; ++d) {
                const double qs = qd[k + d];
                if (M == kCosine) na += qs * qs;
                step<M>(acc, norm, _mm256_cvtps_pd(_mm_load_ps(xs[d])), _mm256_set1_pd(qs));
            }
        }
        for (; k < n; ++k) {
            const size_t i = c0 + k;
            const double qs = qd[k];
            if (M == kCosine) na += qs * qs;
            step<M>(acc, norm, _mm256_cvtps_pd(_mm_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i])),
                    _mm256_set1_pd(qs));
        }
    }
    if (M == kCosine)
        acc = na == 0.0 ? _mm256_setzero_pd() : cosine(acc, norm, _mm256_sqrt_pd(_mm256_set1_pd(na)));
    _mm256_storeu_pd(res, acc);
}

template <int M>
void scoreAll(const float* a, const float* const* rows, size_t count, size_t dim, double* out) {
    size_t j = 0;
    for (; j + 16 <= count; j += 16) scoreOctets<M, 2>(a, rows + j, dim, out + j);
    if (count - j >= 8) {
        scoreOctets<M, 1>(a, rows + j, dim, out + j);
        j += 8;
    }
    const size_t n = count - j;
    if (n > 4)
        scorePadded<8>(scoreOctets<M, 1>, a, rows + j, n, dim, out + j);
    else if (n > 0)
        scorePadded<4>(scoreQuad<M>, a, rows + j, n, dim, out + j);
}

}  // namespace

void batchAvx2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out) {
    byMetric(type, [&](auto m) { scoreAll<decltype(m)::value>(a, rows, count, dim, out); });
}

void approxAvx2(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out) {
    floatRows<FloatOps>(type, a, rows, count, dim, out);
}

namespace {

// Eight bfloat16 lanes widened to floats: integer shifts only. (Float16 rows
// are widened into memory first on this set: its conversion needs F16C,
// which the set does not ask of the CPU.)
struct BrainLanes {
    static __m256 lanes(const uint16_t* p) {
        const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    }
};

}  // namespace

void approxBrainAvx2(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                     double* out) {
    floatRows<FloatOps, NarrowRows<FloatOps, BrainLanes>>(type, a, rows, count, dim, out);
}

// Six rows by two query vectors: twelve accumulators, the two query vectors
// and the broadcast row float in the 16 ymm registers.
void scanL2Avx2(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep) {
    scanL2Rows<FloatOps, 6, 2>(panel, rows, count, keep);
}

}  // namespace lumetra::kernels
