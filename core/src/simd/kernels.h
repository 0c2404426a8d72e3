// Distance kernels, one set per instruction set, each in its own source file
// compiled with only that file's target flags. distance.cpp picks one set at
// run time from what the CPU supports; the tests, the benchmarks and the
// fuzzer walk the same table (kernelSets) to check every set the machine has.
//
// A set holds two kernels:
//
// - exact: one row per SIMD lane. A lane holds that row's own running double
//   sums and takes the dimensions in index order 0..dim-1, one rounded
//   multiply and one rounded add per term, so each lane computes exactly what
//   the reference loop computes for its row. Parallelism is only ever across
//   rows, never across the terms of one sum.
// - approx: the float32 pass. One row at a time, SIMD across dimensions, FMA
//   where the set has it. Its sums are only ever used through certify(), which
//   turns them into intervals that provably hold the exact value.
//
// The ISA files must not instantiate any inline function or template shared
// with other translation units (standard-library helpers included): the
// linker keeps one copy of such a function, and if it kept the AVX-512 one an
// SSE2-only machine would fault in code that never asked for AVX-512. They use
// intrinsics, plain loops and functions with internal linkage only (the
// shared code of kernel_common.h is in an anonymous namespace).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumetra/distance.h"

namespace lumetra::kernels {

/// out[j] = raw metric of a and rows[j] for j < count; same contract as
/// computeDistanceBatch. Any count (0 included) and any dim are accepted.
using BatchFn = void (*)(DistanceType type, const float* a, const float* const* rows,
                         size_t count, size_t dim, double* out);

/// out[j] = float32 pass's sum for row j: sum of (a - r)^2 for L2 (and any
/// value outside the three metrics), sum of a * r for INNER_PRODUCT and COSINE.
/// Terms are summed in float in short chains whose results are added in
/// double (kernel_common.h).
using ApproxFn = void (*)(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out);

// The shape of the float pass (kernel_common.h runs it, docs/float-bound.md bounds
// its error): every set has the same one, only the vector width differs. The
// bound is derived from these constants, so they are defined once, here.

/// Float accumulators per row; a flush adds them as a balanced tree.
constexpr int kFloatAccs = 4;
/// Levels of that tree: each flushed partial sum meets this many float adds.
constexpr unsigned kFloatTreeDepth = 2;
static_assert((1u << kFloatTreeDepth) == kFloatAccs, "the flush tree is balanced");
/// Blocks an accumulator takes between two flushes: the most terms of its
/// float chain.
constexpr size_t kFlushBlocks = 2;
/// Most float roundings any term meets before its partial sum is widened to
/// double. A chain of c terms rounds each of its terms at most c times, fused
/// or not: the first term's product (or its fused multiply-add into the zero
/// accumulator) rounds once, and each later term rounds the running sum once
/// more; without FMA the add of the first product to zero is exact. Then the
/// tree. (L2 adds the rounding of each difference, squared: docs/float-bound.md.)
constexpr unsigned kFloatDepth = kFlushBlocks + kFloatTreeDepth;

/// ApproxFn over 16-bit rows (float16 or bfloat16 bit patterns, by the
/// function): the same sums, bit for bit, as ApproxFn over the rows widened
/// to float32, without widening them into memory first.
using ApproxNarrowFn = void (*)(DistanceType type, const float* a, const uint16_t* const* rows, size_t count,
                                size_t dim, double* out);

/// Queries of one pass of the blocked L2 scan filter (ScanFn): a multiple of
/// every set's float lanes, and four 64-bit keep words per row.
constexpr size_t kScanMaxWidth = 256;
constexpr size_t kScanKeepWords = kScanMaxWidth / 64;

/// The queries of a blocked L2 scan, laid out for ScanFn. Lane j of every
/// vector is query j: the rows are read one float at a time and broadcast,
/// so no row is ever transposed. The queries come in groups of G =
/// scanGroup(width) (32, or 16 for a panel of 16), each group's dimensions
/// contiguous, so one block of rows reads one group's slice from front to back.
struct ScanPanel {
    /// Component i of query j = g G + o (o < G) at queries[(g dim + i) G + o]; 0 past the last query.
    const float* queries;
    /// width: query j's threshold (scanQueryThreshold of its norm and limit).
    const float* thresholds;
    size_t width;     ///< queries in the panel: 16 or a multiple of 32, at most kScanMaxWidth
    size_t dim;       ///< floats per row and per query
    double rowScale;  ///< ScanBound::rowScale
};

/// Queries per group of a panel `width` wide.
constexpr size_t scanGroup(size_t width) { return width < 32 ? width : 32; }

/// The blocked L2 scan filter: for each row r < count and query j < width,
/// bit j % 64 of keep[r * kScanKeepWords + j / 64] is set unless the
/// reference L2 value of the pair is surely above the limit that query j's
/// threshold was made from. keep must be zeroed by the caller. Per pair:
/// Pf = the float dot product in one chain over the dimensions; per row:
/// Nx = its float sum of squares (lane chains and a tree) and its threshold
/// B = float(Nx rowScale - 2^-148) (-inf when Nx is not below 2^124); the
/// pair is dropped when Pf < float(thresholds[j] + B). docs/float-bound.md
/// proves that a dropped pair's value is above the limit; NaN keeps a pair.
using ScanFn = void (*)(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep);

/// Float lanes of one vector in each set's float pass.
constexpr size_t kSse2FloatLanes = 4;
constexpr size_t kAvx2FloatLanes = 8;
constexpr size_t kAvx512FloatLanes = 16;

/// The element-by-element reference loops; every exact kernel must match them bit for bit.
double scalarDistance(DistanceType type, const float* a, const float* b, size_t dim);
void batchScalar(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out);
/// computeDistanceBatch without its floating-point guard, for code that
/// already runs inside a guarded entry of the core (the scorer): the same
/// choice of kernel, the same bits.
void exactBatch(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out, bool forceScalar);

/// Baseline x86-64: two rows per 128-bit register. Runs on every x86-64 CPU.
void batchSse2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out);
void approxSse2(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out);
void scanL2Sse2(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep);
/// Four rows per 256-bit register; the float pass uses FMA. Only on CPUs with AVX2 and FMA.
void batchAvx2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out);
void approxAvx2(DistanceType type, const float* a, const float* const* rows, size_t count,
                size_t dim, double* out);
void scanL2Avx2(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep);
void approxBrainAvx2(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                     double* out);
/// Eight rows per 512-bit register. Only on CPUs with AVX-512F (and AVX2 with
/// FMA, which its remainder path uses).
void batchAvx512(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out);
void approxAvx512(DistanceType type, const float* a, const float* const* rows, size_t count,
                  size_t dim, double* out);
void scanL2Avx512(const ScanPanel& panel, const float* const* rows, size_t count, uint64_t* keep);
void approxHalfAvx512(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                      double* out);
void approxBrainAvx512(DistanceType type, const float* a, const uint16_t* const* rows, size_t count, size_t dim,
                       double* out);

/// One instruction set's kernels and the shape of its float pass, which the
/// error bound depends on.
struct KernelSet {
    const char* name;   ///< "sse2", "avx2" or "avx512"
    bool available;     ///< the running CPU can execute it
    BatchFn exact;
    ApproxFn approx;
    ScanFn scanL2;      ///< the blocked L2 scan filter
    ApproxNarrowFn approxHalf;   ///< approx over float16 rows; null: the rows are widened first
    ApproxNarrowFn approxBrain;  ///< approx over bfloat16 rows; null: the rows are widened first
    bool fused;         ///< the float pass uses fused multiply-adds
    size_t floatLanes;  ///< float lanes per vector of the float pass (a power of two, 2..128)
};

/// Every set, narrowest first; `available` tells which this CPU runs.
const KernelSet* kernelSets(size_t& count);
/// The widest available set: the one the dispatch uses.
const KernelSet& activeKernelSet();

/// Coefficients of the error bound of one float pass for one metric and
/// dimension; derived in docs/float-bound.md.
struct FloatBound {
    DistanceType type;
    double rel;     ///< L2: times the float sum; IP: times the norm product; cosine: absolute
    double abs;     ///< underflow term (cosine: divided by the norm product)
    bool usable;    ///< false when the dimension is too large to bound: nothing is decided
};
FloatBound floatBound(DistanceType type, size_t dim, const KernelSet& set);

/// Constants of the blocked L2 scan filter for one dimension (ScanFn);
/// derived in docs/float-bound.md. Every set shares them: the dot chain and
/// the norm's lane chains and tree round the same way fused or not, and at
/// most dim + 8 times for any lane count up to 128.
struct ScanBound {
    double kappa;     ///< (1 - g) / (1 + g), g = g(dim + 8)
    double lambda;    ///< 1 / (1 - gd(dim + 1))
    double under;     ///< 3 U1, U1 = dim 2^-150 (1 + g)
    double rowScale;  ///< kappa (1 - 4u) / 2, rounded down
    bool usable;      ///< false past 2^20 dimensions: the filter keeps everything
};
ScanBound scanBound(size_t dim);
/// Query threshold of the filter for a query whose double sum of squares is
/// queryNorm and whose limit is `limit`: -inf (nothing dropped) where the
/// filter cannot decide.
float scanQueryThreshold(const ScanBound& bound, double queryNorm, double limit);

/// Euclidean norm of v, rounded up: never below the true norm, at most
/// (2 dim + 16) 2^-53 of it above, 0 exactly for an all-zero vector.
double normUp(const float* v, size_t dim);
/// out[r] = normUp(rows + r * dim, dim) for r < count, bit for bit: each row's
/// sum still runs in index order, but four rows run side by side, so their
/// add chains overlap.
void normUpRows(const float* rows, size_t count, size_t dim, double* out);

/// Raw-value intervals from float sums: lo[j] <= exact raw metric <= hi[j],
/// where the exact value is what scalarDistance returns. norms are needed for
/// INNER_PRODUCT and COSINE only (aNorm of the query, rowNorms[j] of row j,
/// both from normUp). A sum that says nothing gives (-inf, +inf).
void certify(const FloatBound& bound, const double* sums, double aNorm, const double* rowNorms,
             size_t count, double* lo, double* hi);

}  // namespace lumetra::kernels
