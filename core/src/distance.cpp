#include "lumetra/distance.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "kernels.h"

namespace lumetra {
namespace kernels {

// The reference arithmetic. Each float is widened to double first; each sum is
// one accumulator fed in index order. This file is built with
// -ffp-contract=off, so `s += d * d` stays a rounded multiply and a rounded add.
double scalarDistance(DistanceType type, const float* a, const float* b, size_t dim) {
    switch (type) {
        case DistanceType::INNER_PRODUCT: {
            double dot = 0.0;
            for (size_t i = 0; i < dim; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
            return dot;
        }
        case DistanceType::COSINE: {
            double dot = 0.0, na = 0.0, nb = 0.0;
            for (size_t i = 0; i < dim; ++i) {
                const double x = a[i], y = b[i];
                dot += x * y;
                na += x * x;
                nb += y * y;
            }
            // A sum of squares of floats is 0.0 only for an all-zero vector (a
            // nonzero float squared never underflows in double), so this is the
            // "no direction" case, answered 0.0 rather than NaN.
            if (na == 0.0) return 0.0;
            if (nb == 0.0) return 0.0;
            return dot / (std::sqrt(na) * std::sqrt(nb));
        }
        case DistanceType::L2:
        default: {
            double s = 0.0;
            for (size_t i = 0; i < dim; ++i) {
                const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
                s += d * d;
            }
            return s;
        }
    }
}

void batchScalar(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out) {
    for (size_t j = 0; j < count; ++j) out[j] = scalarDistance(type, a, rows[j], dim);
}

namespace {

KernelSet* buildSets() {
    __builtin_cpu_init();
    // The AVX2 file is compiled with FMA enabled for its float pass, and the
    // AVX-512 kernel hands its last rows to the AVX2 one, so both need the
    // AVX2 and FMA bits. __builtin_cpu_supports also requires the operating
    // system to save the wider registers, so on a system that leaves the
    // AVX-512 register state disabled the choice falls back to AVX2.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    static KernelSet sets[] = {
        {"sse2", true, batchSse2, approxSse2, false},
        {"avx2", avx2, batchAvx2, approxAvx2, true},
        {"avx512", avx512, batchAvx512, approxAvx512, true},
    };
    return sets;
}

constexpr size_t kSetCount = 3;

}  // namespace

const KernelSet* kernelSets(size_t& count) {
    static const KernelSet* sets = buildSets();
    count = kSetCount;
    return sets;
}

// The widest set the running CPU can execute, chosen once. Every exact kernel
// returns the same bits and every float pass comes with its own proven bound,
// so the choice only changes speed.
const KernelSet& activeKernelSet() {
    static const KernelSet& chosen = [] () -> const KernelSet& {
        size_t n = 0;
        const KernelSet* sets = kernelSets(n);
        size_t best = 0;
        for (size_t k = 0; k < n; ++k)
            if (sets[k].available) best = k;
        return sets[best];
    }();
    return chosen;
}

// ---- error bound of the float32 pass -------------------------------------------
//
// Notation: u = 2^-24 (float rounding, nearest), ud = 2^-53 (double), n = dim,
// g(k) = k u / (1 - k u), gd(k) likewise with ud. "Exact value" R is what the
// reference loop (scalarDistance) returns; S is the same sum in real numbers;
// F is the float pass's sum.
//
// Summation order (kernel_common.h): a term enters a float chain of at most 2
// terms, then a float tree of depth 2 (kFloatDepth = 4 roundings in all),
// whose result is widened exactly and summed in double along a path of at
// most n + 8 additions. Each float rounding is x(1 + e) + t with |e| <= u and,
// only when the result is subnormal, |t| <= 2^-150 (a fused multiply-add
// rounds once; a plain float add of a subnormal result is exact, a plain
// multiply may lose up to 2^-150). So, with h = kFloatDepth + p,
//     |F - S| <= (g(h) + 2 gd(n + 8)) * sum |term_i| + U,  U <= n 2^-149,
// where p counts the extra roundings a term carries before the sum: one for
// the product without FMA, two for L2's difference rounded to float and then
// squared ((1 + e)^2). Padding lanes add exact zeros; the double stage adds no
// underflow (its inputs are floats).
//
// L2: all terms are >= 0, so sum |term_i| = S. The reference loop's own error
// is |R - S| <= gd(n + 2) S (difference, square and chain, no underflow: the
// smallest nonzero square of a float difference is 2^-298). With g = g(h) and
// gd = 3 gd(n + 8), from F the exact value satisfies
//     |R - F| <= F (g + gd) / (1 - g) + U (1 + gd) / (1 - g).
//
// Inner product: sum |a_i b_i| <= |a| |b| <= P (Cauchy-Schwarz; P is the
// product of the stored norms, both rounded up by normUp, itself rounded up
// by productUp). Float products are exact in double, so |R - S| <= gd(n) |a| |b|,
// and
//     |R - F| <= (g + 3 gd(n + 8)) P + U.
//
// Cosine: R = dotd / (sqrt(nad) sqrt(nbd)), 0.0 when a side is all zeros,
// which a zero stored norm tells exactly. Otherwise with N = |a| |b|,
// N <= P <= N (1 + r)^2 with r = (2n + 20) ud (each norm at most (2n + 16) ud
// high, the product 6 ud). Then
//     |F / P - S / N| <= |S / N| (1 - N / P) + |F - S| / P
//                     <= 2r + g + 2 gd(n + 8) + U / P,
// and the reference's dot, sums of squares, two roots, product and quotient
// add at most (2n + 16) ud: |R - F / P| <= g + (8n + 80) ud + U / P.
//
// Rounding of the bound's own arithmetic: forming F / P, the radius (one
// multiply, one add) and F - radius, F + radius are five double operations,
// each off by at most ud of its result. Every radius is at least u times the
// value it surrounds (or the underflow term alone), so inflating both
// coefficients by 2^-20 (adding at least 2^-44 of the value) covers them.
//
// A sum that is infinite or NaN decides nothing: the interval is
// (-inf, +inf). So do dimensions past 2^20, where the
// coefficients would need more care than they are worth.

namespace {

constexpr double kU = 0x1p-24;
constexpr double kUd = 0x1p-53;
constexpr double kInflate = 1.0 + 0x1p-20;
constexpr size_t kMaxBoundDim = size_t{1} << 20;

double gammaOf(double k, double unit) { return k * unit / (1.0 - k * unit); }

}  // namespace

FloatBound floatBound(DistanceType type, size_t dim, const KernelSet& set) {
    FloatBound b{type, 0.0, 0.0, dim <= kMaxBoundDim};
    if (!b.usable) return b;
    const double n = static_cast<double>(dim);
    const double h = kFloatDepth + (set.fused ? 0.0 : 1.0);
    const double under = n * 0x1p-149;
    const double gdSum = 3.0 * gammaOf(n + 8.0, kUd);
    switch (type) {
        case DistanceType::INNER_PRODUCT:
            b.rel = (gammaOf(h, kU) + gdSum) * kInflate;
            b.abs = under * kInflate;
            break;
        case DistanceType::COSINE:
            b.rel = (gammaOf(h, kU) + (8.0 * n + 80.0) * kUd) * kInflate;
            b.abs = under * kInflate;
            break;
        case DistanceType::L2:
        default: {
            const double g = gammaOf(h + 2.0, kU);
            b.rel = (g + gdSum) / (1.0 - g) * kInflate;
            b.abs = under * (1.0 + gdSum) / (1.0 - g) * kInflate;
            break;
        }
    }
    return b;
}

double normUp(const float* v, size_t dim) {
    // Squares of floats are exact in double, so the sum is off by at most
    // gd(n) of itself, and the root by at most that plus one rounding; the
    // factor 1 + (n + 8) ud, rounded once more, lifts the result above the
    // true norm, and it ends at most (2n + 16) ud above it (n <= 2^20). A
    // float vector's norm is never subnormal or infinite in double.
    double s = 0.0;
    for (size_t i = 0; i < dim; ++i) s += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    if (s == 0.0) return 0.0;
    return std::sqrt(s) * (1.0 + (static_cast<double>(dim) + 8.0) * kUd);
}

namespace {

// An upper bound of a * b for the non-negative norms: the rounded product
// lifted by 4 ud, at most 6 ud above the exact one.
double productUp(double a, double b) { return a * b * (1.0 + 4.0 * kUd); }

}  // namespace

void certify(const FloatBound& b, const double* sums, double aNorm, const double* rowNorms,
             size_t count, double* lo, double* hi) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < count; ++j) {
        const double f = sums[j];
        double mid = f, radius = kInf;
        switch (b.type) {
            case DistanceType::INNER_PRODUCT: {
                radius = b.rel * productUp(aNorm, rowNorms[j]) + b.abs;
                break;
            }
            case DistanceType::COSINE: {
                const double p = productUp(aNorm, rowNorms[j]);
                if (p == 0.0) {
                    // A side is all zeros: the exact value is 0.0.
                    mid = 0.0;
                    radius = 0.0;
                } else {
                    mid = f / p;
                    radius = b.rel + b.abs / p;
                }
                break;
            }
            case DistanceType::L2:
            default: radius = b.rel * f + b.abs; break;
        }
        // NaN fails both tests; an infinite sum, norm or radius leaves the
        // interval unbounded.
        if (!b.usable || !(radius < kInf) || !(mid - radius > -kInf) || !(mid + radius < kInf)) {
            lo[j] = -kInf;
            hi[j] = kInf;
        } else {
            lo[j] = mid - radius;
            hi[j] = mid + radius;
        }
    }
}

}  // namespace kernels

// One pair has no rows to spread across lanes: its sums are single chains
// that the reference loop already runs at the add latency, and a SIMD kernel
// would only add the transpose and the wasted lanes on top. So both settings
// of forceScalar take the reference loop here.
double computeDistance(DistanceType type, const float* a, const float* b, size_t dim,
                       bool forceScalar) {
    (void)forceScalar;
    return kernels::scalarDistance(type, a, b, dim);
}

void computeDistanceBatch(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out, bool forceScalar) {
    // A single row is the single-pair case above.
    if (forceScalar || count < 2) {
        kernels::batchScalar(type, a, rows, count, dim, out);
        return;
    }
    kernels::activeKernelSet().exact(type, a, rows, count, dim, out);
}

const MetricInfo& metricInfo(DistanceType type) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    static const MetricInfo table[] = {
        {"l2", false, kInf, false},
        {"inner_product", true, -kInf, true},
        {"cosine", true, -kInf, true},
    };
    switch (type) {
        case DistanceType::INNER_PRODUCT: return table[1];
        case DistanceType::COSINE: return table[2];
        case DistanceType::L2:
        default: return table[0];
    }
}

const char* activeKernel() { return kernels::activeKernelSet().name; }

void printSimdInfo() { std::cout << "[SIMD] Compiled with SSE2\n"; }

}  // namespace lumetra
