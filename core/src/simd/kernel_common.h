// Code that every instruction-set file shares: the metric tags and their
// dispatch, one term of the exact kernels, the padded remainder of a batch,
// and the whole float32 pass. Each ISA source includes its intrinsics header,
// defines vadd/vsub/vmul for its double vectors, includes this header, and
// then defines the FloatOps struct of its float vectors that floatRows takes.
//
// Everything here sits in an anonymous namespace on purpose: each ISA file
// then compiles its own private copy with its own target flags, and the linker
// never has to pick one copy of a function for all of them (see kernels.h).
// Nothing from the standard library is used for the same reason.
#pragma once

#include <cstddef>

#include "simd/kernels.h"

namespace lumetra::kernels {
namespace {

// The metrics as compile-time tags, so that each kernel is instantiated once
// per metric; metricInfo() (distance.h) is the table of what a metric means
// above the kernels. A run-time table cannot select an instantiation, and an
// inline helper shared with the other translation units is exactly what the
// ISA files must not instantiate (kernels.h), so the tags stay here, private
// to each file's copy.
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
// One row at a time, contiguous, across dimensions, in kFloatAccs float
// accumulators of FloatOps::kLanes lanes: a block is W = kFloatAccs * kLanes
// floats, one vector per accumulator. After every kFlushBlocks blocks the four
// accumulators are added as (0 + 1) + (2 + 3), widened to double (exact) and
// added to two double accumulators, and start again from zero. The floats
// left after the last whole block go one vector at a time into accumulators
// 0, 1, 2, 3 (the last vector zero-padded; a zero term adds exactly nothing)
// before a final flush, and the double lanes are then summed. So a term meets
// at most kFloatDepth float roundings: kFlushBlocks in its lane's chain and
// kFloatTreeDepth in the tree. Short float chains keep the bound narrow (few exact
// evaluations) for little more work than one float sum. docs/float-bound.md derives
// the bound of exactly this order; change one, change both.
//
// Rows run side by side (floatRowsOf: four or two) so that each query vector
// is loaded once for all of them.

// kFloatAccs, kFlushBlocks and the depth they give come from kernels.h; the
// flush below writes the tree out for exactly four accumulators.
static_assert(kFloatAccs == 4 && kFloatTreeDepth == 2, "flush() adds (0 + 1) + (2 + 3)");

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

// How the float pass reads a row: float32 rows as they are. A set's 16-bit
// row readers (the same two loads over uint16_t, widening each vector on the
// way in) give the float pass exactly the widened values, so its sums, and
// the bound on them, are those of the float32 rows of the stored values.
template <class Ops>
struct FloatRows {
    using Elem = float;
    static typename Ops::V load(const float* p) { return Ops::load(p); }
    static typename Ops::V loadPart(const float* p, size_t n) { return Ops::loadPart(p, n); }
};

// Sums of a against the R rows b[0..R) into out[0..R).
template <class Ops, bool kDiff, size_t R, class Row = FloatRows<Ops>>
inline void floatRowGroup(const float* a, const typename Row::Elem* const* b, size_t dim, double* out) {
    using V = typename Ops::V;
    using D = typename Ops::D;
    constexpr size_t L = Ops::kLanes;
    constexpr size_t W = kFloatAccs * L;
    // The double stage's path (docs/float-bound.md): one add per flush in each of
    // the L / 2 double lanes, then lo + hi and log2(L / 2) halvings in dsum.
    static_assert(L >= 2 && L <= 128 && (L & (L - 1)) == 0, "dsum halves L / 2 double lanes");
    static_assert(sizeof(V) == L * sizeof(float), "kLanes is the vector's float count");
    V s[R][kFloatAccs];
    D lo[R], hi[R];
    for (size_t r = 0; r < R; ++r) {
        lo[r] = hi[r] = Ops::dzero();
        for (int k = 0; k < kFloatAccs; ++k) s[r][k] = Ops::zero();
    }
    const auto flush = [&] {
        for (size_t r = 0; r < R; ++r) {
            Ops::widenAdd(lo[r], hi[r], Ops::add(Ops::add(s[r][0], s[r][1]), Ops::add(s[r][2], s[r][3])));
            for (int k = 0; k < kFloatAccs; ++k) s[r][k] = Ops::zero();
        }
    };
    size_t i = 0, pending = 0;
    for (; i + W <= dim; i += W) {
        for (int k = 0; k < kFloatAccs; ++k) {
            const V q = Ops::load(a + i + k * L);
            for (size_t r = 0; r < R; ++r)
                s[r][k] = floatTerm<Ops, kDiff>(s[r][k], q, Row::load(b[r] + i + k * L));
        }
        if (++pending == kFlushBlocks) {
            flush();
            pending = 0;
        }
    }
    for (int k = 0; i < dim; ++k, i += L) {
        const size_t n = dim - i < L ? dim - i : L;
        const V q = Ops::loadPart(a + i, n);
        for (size_t r = 0; r < R; ++r)
            s[r][k] = floatTerm<Ops, kDiff>(s[r][k], q, Row::loadPart(b[r] + i, n));
    }
    flush();
    for (size_t r = 0; r < R; ++r) out[r] = Ops::dsum(lo[r], hi[r]);
}

template <class Ops, bool kDiff, class Row>
inline void floatRowsOf(const float* a, const typename Row::Elem* const* rows, size_t count, size_t dim,
                        double* out) {
    size_t j = 0;
    // With 32 vector registers (AVX-512) four rows' sixteen accumulators and
    // the query's vector fit, so four row streams are read side by side; with
    // 16 registers two. Each row's sums are its own chains either way: the
    // grouping changes which loads overlap, never a sum.
    if constexpr (Ops::kLanes >= 16)
        for (; j + 4 <= count; j += 4) floatRowGroup<Ops, kDiff, 4, Row>(a, rows + j, dim, out + j);
    for (; j + 2 <= count; j += 2) floatRowGroup<Ops, kDiff, 2, Row>(a, rows + j, dim, out + j);
    if (j < count) floatRowGroup<Ops, kDiff, 1, Row>(a, rows + j, dim, out + j);
}

// out[j] = float32 sum of row j: sum of (a - r)^2 for L2, of a * r for the
// inner product and for cosine (whose norms the caller keeps).
template <class Ops, class Row = FloatRows<Ops>>
inline void floatRows(DistanceType type, const float* a, const typename Row::Elem* const* rows, size_t count,
                      size_t dim, double* out) {
    byMetric(type, [&](auto tag) {
        floatRowsOf<Ops, decltype(tag)::value == kL2, Row>(a, rows, count, dim, out);
    });
}

// 16-bit rows whose every vector of lanes is widened by `widen` from the
// lanes' uint16_t values; a part row is copied into zeros first, so nothing
// past its end is read (a zero bit pattern widens to +0 in both types).
template <class Ops, class Widen>
struct NarrowRows {
    using Elem = uint16_t;
    static typename Ops::V load(const uint16_t* p) { return Widen::lanes(p); }
    static typename Ops::V loadPart(const uint16_t* p, size_t n) {
        uint16_t part[Ops::kLanes] = {};
        for (size_t k = 0; k < n; ++k) part[k] = p[k];
        return Widen::lanes(part);
    }
};


// ---- the blocked L2 scan filter ----------------------------------------------
//
// A scan scores every row against every query of a tile. In the form
// |x|^2 + |q|^2 - 2 x.q the work is one dot product per pair, and a block of
// RB rows against QB query vectors (QB * kLanes queries, one per lane) holds
// RB * QB accumulators in registers: each dimension costs QB vector loads of
// the query panel, RB broadcasts of one row float and RB * QB multiply-adds,
// with no horizontal sum. Each lane's dot product is one float chain over the
// dimensions, fused or not (a chain of n terms rounds each term at most n
// times); the row's own sum of squares runs in kLanes lane chains of
// ceil(n / kLanes) terms and a tree of log2(kLanes) adds. A pair is dropped
// when its dot product is below the sum of its query's and its row's
// thresholds, one float add and one compare per vector of pairs:
// docs/float-bound.md derives the thresholds for exactly this order.

// The float sums of squares of rows[0..R) (dim floats each); the R rows'
// chains run side by side, each on its own.
template <class Ops, size_t R>
inline void floatNormsSquared(const float* const* rows, size_t dim, float* out) {
    using V = typename Ops::V;
    constexpr size_t L = Ops::kLanes;
    V acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = Ops::zero();
    size_t i = 0;
    for (; i + L <= dim; i += L)
        for (size_t r = 0; r < R; ++r) {
            const V v = Ops::load(rows[r] + i);
            acc[r] = Ops::madd(v, v, acc[r]);
        }
    if (i < dim)
        for (size_t r = 0; r < R; ++r) {
            const V v = Ops::loadPart(rows[r] + i, dim - i);
            acc[r] = Ops::madd(v, v, acc[r]);
        }
    for (size_t r = 0; r < R; ++r) out[r] = Ops::hsum(acc[r]);
}

// A row's threshold from its float sum of squares: the norm bound of the
// filter, -inf (drop nothing) where the dot product could overflow.
inline float scanRowThreshold(float normSquared, double rowScale) {
    if (!(normSquared < 0x1p124f)) return -__builtin_inff();
    return static_cast<float>(static_cast<double>(normSquared) * rowScale - 0x1p-148);
}

// Keep bits of rows[0..RB) against the query vectors v0..v0+QB of the panel:
// rowThr[r] is row r's threshold.
template <class Ops, size_t RB, size_t QB>
inline void scanBlock(const ScanPanel& p, const float* const* rows, const float* rowThr, size_t v0,
                      uint64_t* keep) {
    using V = typename Ops::V;
    constexpr size_t L = Ops::kLanes;
    V acc[RB][QB];
    for (size_t r = 0; r < RB; ++r)
        for (size_t b = 0; b < QB; ++b) acc[r][b] = Ops::zero();
    const float* const* rp = rows;
    const size_t G = scanGroup(p.width);
    const float* q = p.queries + (v0 * L / G) * p.dim * G + (v0 * L) % G;
    for (size_t i = 0; i < p.dim; ++i, q += G) {
        V qv[QB];
        for (size_t b = 0; b < QB; ++b) qv[b] = Ops::load(q + b * L);
        for (size_t r = 0; r < RB; ++r) {
            const V x = Ops::bcast(rp[r] + i);
            for (size_t b = 0; b < QB; ++b) acc[r][b] = Ops::madd(x, qv[b], acc[r][b]);
        }
    }
    V qThr[QB];
    for (size_t b = 0; b < QB; ++b) qThr[b] = Ops::load(p.thresholds + (v0 + b) * L);
    for (size_t r = 0; r < RB; ++r) {
        const V rThr = Ops::bcast(rowThr + r);
        uint64_t* k = keep + r * kScanKeepWords;
        for (size_t b = 0; b < QB; ++b) {
            const size_t j = (v0 + b) * L;
            k[j / 64] |= Ops::keepBits(acc[r][b], Ops::add(qThr[b], rThr)) << (j % 64);
        }
    }
}

// Every row against every query vector of the panel: blocks of RB rows, the
// row thresholds computed once per block, the panel's vectors QB at a time.
template <class Ops, size_t RB, size_t QB>
inline void scanRowsOf(const ScanPanel& p, const float* const* rows, uint64_t* keep) {
    constexpr size_t L = Ops::kLanes;
    const size_t vectors = p.width / L;
    float rowThr[RB];
    floatNormsSquared<Ops, RB>(rows, p.dim, rowThr);
    for (size_t r = 0; r < RB; ++r) rowThr[r] = scanRowThreshold(rowThr[r], p.rowScale);
    size_t v = 0;
    for (; v + QB <= vectors; v += QB) scanBlock<Ops, RB, QB>(p, rows, rowThr, v, keep);
    for (; v < vectors; ++v) scanBlock<Ops, RB, 1>(p, rows, rowThr, v, keep);
}

template <class Ops, size_t RB, size_t QB>
inline void scanL2Rows(const ScanPanel& p, const float* const* rows, size_t count, uint64_t* keep) {
    static_assert(16 % Ops::kLanes == 0 && 64 % Ops::kLanes == 0, "a panel of 16k queries is whole vectors");
    size_t r = 0;
    for (; r + RB <= count; r += RB) {
        // The next block's rows are requested while this one is scored: a
        // block takes thousands of cycles, far more than a miss to memory.
        const size_t next = r + 2 * RB <= count ? RB : count - r - RB;
        for (size_t k = 0; k < next; ++k)
            for (size_t b = 0; b < p.dim * sizeof(float); b += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(rows[r + RB + k]) + b);
        scanRowsOf<Ops, RB, QB>(p, rows + r, keep + r * kScanKeepWords);
    }
    // The last rows in blocks of four while they last (a block of one runs
    // only two add chains per query vector, bound by the latency), then one by one.
    if (RB > 4)
        for (; r + 4 <= count; r += 4) scanRowsOf<Ops, 4, QB>(p, rows + r, keep + r * kScanKeepWords);
    for (; r < count; ++r) scanRowsOf<Ops, 1, QB>(p, rows + r, keep + r * kScanKeepWords);
}

}  // namespace
}  // namespace lumetra::kernels
