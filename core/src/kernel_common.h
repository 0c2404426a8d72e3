// Code that every instruction-set file shares: the metric tags and their
// dispatch, one term of the exact kernels, the padded remainder of a batch,
// and the whole float32 pass. Each ISA source defines its register helpers
// first (vadd/vsub/vmul for its double vectors, and a FloatOps struct for its
// float vectors) and then includes this header.
//
// Everything here sits in an anonymous namespace on purpose: each ISA file
// then compiles its own private copy with its own target flags, and the linker
// never has to pick one copy of a function for all of them (see kernels.h).
// Nothing from the standard library is used for the same reason.
#pragma once

#include <cstddef>

#include "kernels.h"

namespace lumetra::kernels {
namespace {

enum Metric { kL2, kInner, kCosine };

template <int M>
struct MetricTag {
    static constexpr int value = M;
};

// Calls f with the tag of `type`; a value outside the three metrics is L2.
template <class F>
inline void byMetric(DistanceType type, F&& f) {
    switch (type) {
        case DistanceType::INNER_PRODUCT: f(MetricTag<kInner>{}); break;
        case DistanceType::COSINE: f(MetricTag<kCosine>{}); break;
        case DistanceType::L2:
        default: f(MetricTag<kL2>{}); break;
    }
}

// Dimensions of the query widened to double at a time in the exact kernels;
// a multiple of 4, so only the last chunk can end in a partial block.
constexpr size_t kChunk = 256;

#ifdef __AVX__
// dst[k] = double(src[k]) for k < n (exact). Written with 256-bit
// conversions on purpose: left to the auto-vectoriser, the AVX-512 build
// would use 512-bit ones, and any 512-bit instruction in flight shuts a vector
// port off for the 256-bit paths that may follow.
inline void widen(const float* src, size_t n, double* dst) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4) _mm256_store_pd(dst + k, _mm256_cvtps_pd(_mm_loadu_ps(src + k)));
    for (; k < n; ++k) dst[k] = src[k];
}
#endif

// One term of the reference loop for every lane: a rounded multiply and a
// rounded add (the core is built with -ffp-contract=off, so they stay two).
template <int M, class D>
inline void step(D& acc, D& norm, D x, D q) {
    if (M == kL2) {
        const D d = vsub(q, x);
        acc = vadd(acc, vmul(d, d));
    } else {
        acc = vadd(acc, vmul(q, x));
        if (M == kCosine) norm = vadd(norm, vmul(x, x));
    }
}

// n < G rows through a group of G lanes: the missing rows are copies of the
// last one, computed and dropped.
template <size_t G, class Fn>
inline void scorePadded(Fn fn, const float* a, const float* const* rows, size_t n, size_t dim,
                        double* out) {
    const float* r[G];
    double res[G];
    for (size_t k = 0; k < G; ++k) r[k] = rows[k < n ? k : n - 1];
    fn(a, r, dim, res);
    for (size_t k = 0; k < n; ++k) out[k] = res[k];
}

// ---- the float32 pass --------------------------------------------------------
//
// One row at a time, contiguous, across dimensions: FloatOps::kLanes float
// lanes in each of kFloatAccs accumulators, so every row's sum is spread over
// W = kFloatAccs * kLanes partial sums. Full blocks of W floats go round the
// accumulators; the fewer than W floats left go, one vector at a time, into
// accumulators 0, 1, 2, 3 in turn (the last vector zero-padded, and a zero
// term adds exactly nothing), so each partial sum takes at most
// ceil(dim / W) terms. The accumulators are then added as (0 + 1) + (2 + 3)
// and the lanes by halving, a balanced tree of depth log2(W). distance.cpp
// derives the error bound of exactly this order; change one, change both.
//
// Two rows run side by side so that each query vector is loaded once for both.

constexpr int kFloatAccs = 4;

// L2 terms are (x - y)^2 with the difference rounded to float; inner-product
// terms are x * y. Both go through FloatOps::madd: one fused multiply-add
// where the ISA has it, otherwise a rounded multiply and a rounded add.
template <class Ops, bool kDiff>
inline typename Ops::V floatTerm(typename Ops::V acc, typename Ops::V x, typename Ops::V y) {
    if (kDiff) {
        const typename Ops::V d = Ops::sub(x, y);
        return Ops::madd(d, d, acc);
    }
    return Ops::madd(x, y, acc);
}

template <class Ops>
inline float floatReduce(const typename Ops::V* acc) {
    return Ops::hsum(Ops::add(Ops::add(acc[0], acc[1]), Ops::add(acc[2], acc[3])));
}

template <class Ops, bool kDiff>
inline void floatPair(const float* a, const float* b0, const float* b1, size_t dim, float* out) {
    using V = typename Ops::V;
    constexpr size_t L = Ops::kLanes;
    V s[kFloatAccs], t[kFloatAccs];
    for (int k = 0; k < kFloatAccs; ++k) s[k] = t[k] = Ops::zero();
    size_t i = 0;
    for (; i + kFloatAccs * L <= dim; i += kFloatAccs * L)
        for (int k = 0; k < kFloatAccs; ++k) {
            const V q = Ops::load(a + i + k * L);
            s[k] = floatTerm<Ops, kDiff>(s[k], q, Ops::load(b0 + i + k * L));
            t[k] = floatTerm<Ops, kDiff>(t[k], q, Ops::load(b1 + i + k * L));
        }
    for (int k = 0; i < dim; ++k, i += L) {
        const size_t n = dim - i < L ? dim - i : L;
        const V q = Ops::loadPart(a + i, n);
        s[k] = floatTerm<Ops, kDiff>(s[k], q, Ops::loadPart(b0 + i, n));
        t[k] = floatTerm<Ops, kDiff>(t[k], q, Ops::loadPart(b1 + i, n));
    }
    out[0] = floatReduce<Ops>(s);
    out[1] = floatReduce<Ops>(t);
}

template <class Ops, bool kDiff>
inline float floatRow(const float* a, const float* b, size_t dim) {
    using V = typename Ops::V;
    constexpr size_t L = Ops::kLanes;
    V s[kFloatAccs];
    for (int k = 0; k < kFloatAccs; ++k) s[k] = Ops::zero();
    size_t i = 0;
    for (; i + kFloatAccs * L <= dim; i += kFloatAccs * L)
        for (int k = 0; k < kFloatAccs; ++k)
            s[k] = floatTerm<Ops, kDiff>(s[k], Ops::load(a + i + k * L), Ops::load(b + i + k * L));
    for (int k = 0; i < dim; ++k, i += L) {
        const size_t n = dim - i < L ? dim - i : L;
        s[k] = floatTerm<Ops, kDiff>(s[k], Ops::loadPart(a + i, n), Ops::loadPart(b + i, n));
    }
    return floatReduce<Ops>(s);
}

template <class Ops, bool kDiff>
inline void floatRowsOf(const float* a, const float* const* rows, size_t count, size_t dim,
                        float* out) {
    size_t j = 0;
    for (; j + 2 <= count; j += 2) floatPair<Ops, kDiff>(a, rows[j], rows[j + 1], dim, out + j);
    if (j < count) out[j] = floatRow<Ops, kDiff>(a, rows[j], dim);
}

// out[j] = float32 sum of row j: sum of (a - r)^2 for L2, of a * r for the
// inner product and for cosine (whose norms the caller keeps).
template <class Ops>
inline void floatRows(DistanceType type, const float* a, const float* const* rows, size_t count,
                      size_t dim, float* out) {
    if (type == DistanceType::INNER_PRODUCT || type == DistanceType::COSINE)
        floatRowsOf<Ops, false>(a, rows, count, dim, out);
    else
        floatRowsOf<Ops, true>(a, rows, count, dim, out);
}

}  // namespace
}  // namespace lumetra::kernels
