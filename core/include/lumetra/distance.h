// Metric functions of the index core.
//
// Every distance is computed in double precision from float data, as one
// running accumulator per sum that takes the terms in index order 0..dim-1,
// with every product rounded to double before it is added (no FMA). That order
// is a contract: every code path (scalar, SSE2, AVX2, AVX-512, batched) returns
// the bits of the element-by-element loop, so answers never depend on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetra {

/// Metric of an index. Held in 32 bits; a value outside 0..2 computes as L2.
enum class DistanceType : int32_t {
    L2 = 0,             ///< squared Euclidean distance; smaller = more alike
    INNER_PRODUCT = 1,  ///< dot product; larger = more alike
    COSINE = 2,         ///< cosine similarity; larger = more alike
};

/// What a metric means to everything above the kernels, in one table.
struct MetricInfo {
    const char* name;      ///< "l2", "inner_product" or "cosine"
    /// Larger raw values are more alike: the index ranks by the exact
    /// negation, so that smaller always ranks nearer.
    bool similarity;
    /// Raw value no pair can be worse than, which pads a short answer row:
    /// +inf for L2, -inf for the similarities.
    double worst;
    /// The float32 pass's bound needs both sides' Euclidean norms, so the
    /// index keeps one per stored row (normUp).
    bool boundNeedsNorms;
};

/// The table entry of `type`; a value outside 0..2 gets L2's, as it computes as L2.
const MetricInfo& metricInfo(DistanceType type);

/// Raw metric value of a and b (dim floats each): squared L2, dot product or
/// cosine similarity, never negated. COSINE with an all-zero side is 0.0, and
/// dim == 0 gives 0.0 for every metric. NaN and infinities propagate.
/// forceScalar selects the element-by-element reference loop; both settings
/// return identical bits.
double computeDistance(DistanceType type, const float* a, const float* b, size_t dim,
                       bool forceScalar);

/// Raw metric values of one vector a against `count` rows:
/// out[j] = computeDistance(type, a, rows[j], dim, forceScalar), bit for bit.
/// The fast path carries one row per SIMD lane, each lane with its own running
/// double sums in index order, so batching never changes a result.
void computeDistanceBatch(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out, bool forceScalar);

/// Name of the batched kernel chosen for this CPU at first use
/// ("sse2", "avx2" or "avx512").
const char* activeKernel();

/// Writes the build's instruction-set line to standard output (no flush).
void printSimdInfo();

}  // namespace lumetra
