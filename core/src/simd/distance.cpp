// The metric functions of the core: the reference loops, the choice of kernel
// set at run time, and the float32 pass's error bound and its certification.
#include "lumetra/distance.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "simd/fpenv.h"
#include "simd/kernels.h"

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
        {"sse2", true, batchSse2, approxSse2, scanL2Sse2, nullptr, nullptr, false, kSse2FloatLanes},
        {"avx2", avx2, batchAvx2, approxAvx2, scanL2Avx2, nullptr, approxBrainAvx2, true, kAvx2FloatLanes},
        {"avx512", avx512, batchAvx512, approxAvx512, scanL2Avx512, approxHalfAvx512, approxBrainAvx512, true,
         kAvx512FloatLanes},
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
// With u = 2^-24, ud = 2^-53, g(k) = k u / (1 - k u) and gd(k) likewise with
// ud: in round-to-nearest with gradual underflow (fpenv.h) each term of the
// float pass meets at most h = kFloatDepth float roundings (h_T = h + 2 for an
// L2 term, whose float difference is squared) and the double stage adds along
// paths of at most n + 8 additions, so the float sum F is within E A + U of the
// exact sum of the terms, A being the sum of their magnitudes,
// E = g(h_T) + gd(n + 8) (1 + g(h_T)) and U = n 2^-150 (1 + g(h)) (1 + gd(n + 8))
// the share of subnormal products. The reference loop's own rounding is added
// per metric: the radius is (E + gd(n)) P + U for inner product (P the
// rounded-up norm product), a multiple of F plus a constant for L2, and
// E + (6n + 56) ud + U / P around F / P for cosine; both coefficients are
// inflated by 2^-20 for the rounding of the bound's own arithmetic. An
// infinite or NaN sum, or a dimension past 2^20, decides nothing. The
// derivation step by step is in docs/float-bound.md: change the float pass,
// its constants (kernels.h) or floatBound only together with it.

namespace {

constexpr double kU = 0x1p-24;
constexpr double kUd = 0x1p-53;
constexpr double kInflate = 1.0 + 0x1p-20;
constexpr size_t kMaxBoundDim = size_t{1} << 20;

double gammaOf(double k, double unit) { return k * unit / (1.0 - k * unit); }

}  // namespace

// Every set has the same float depth (kernels.h: a fused and an unfused chain
// round alike), so the set does not change the coefficients; it is taken so
// that a set of another shape would have one place to say so.
FloatBound floatBound(DistanceType type, size_t dim, const KernelSet& /*set*/) {
    FloatBound b{type, 0.0, 0.0, dim <= kMaxBoundDim};
    if (!b.usable) return b;
    const double n = static_cast<double>(dim);
    const double h = kFloatDepth;
    const double gdPath = gammaOf(n + 8.0, kUd);
    const double under = n * 0x1p-150 * (1.0 + gammaOf(h, kU)) * (1.0 + gdPath);
    const auto termError = [&](double hT) {
        const double g = gammaOf(hT, kU);
        return g + gdPath * (1.0 + g);
    };
    switch (type) {
        case DistanceType::INNER_PRODUCT:
            b.rel = (termError(h) + gammaOf(n, kUd)) * kInflate;
            b.abs = under * kInflate;
            break;
        case DistanceType::COSINE:
            b.rel = (termError(h) + (6.0 * n + 56.0) * kUd) * kInflate;
            b.abs = under * kInflate;
            break;
        case DistanceType::L2:
        default: {
            const double e = termError(h + 2.0);
            const double gdRef = gammaOf(n + 1.0, kUd);
            b.rel = (e + gdRef) / (1.0 - e) * kInflate;
            b.abs = under * (1.0 + gdRef) / (1.0 - e) * kInflate;
            break;
        }
    }
    return b;
}

// The blocked L2 scan filter (ScanFn; docs/float-bound.md, "The blocked L2
// scan filter"). With g = g(n + 8), a pair is dropped when
// Pf < fl(A + B) and A + B + u (abs(A) + abs(B)) stays below
// (kappa (Nq + Nx) - lambda L - 3 U1) / 2; each threshold keeps 4u of its
// own magnitude and 2^-148 in hand for its roundings.
ScanBound scanBound(size_t dim) {
    ScanBound b{0.0, 0.0, 0.0, 0.0, dim <= kMaxBoundDim};
    if (!b.usable) return b;
    const double n = static_cast<double>(dim);
    const double g = gammaOf(n + 8.0, kU);
    b.kappa = (1.0 - g) / (1.0 + g);
    b.lambda = 1.0 / (1.0 - gammaOf(n + 1.0, kUd));
    b.under = 3.0 * n * 0x1p-150 * (1.0 + g);
    b.rowScale = b.kappa * (1.0 - 4.0 * kU) * 0.5 * (1.0 - 0x1p-40);
    return b;
}

namespace {

// Norms at or above this make the float dot product able to overflow; such
// pairs are never dropped.
constexpr double kScanNormLimit = 0x1p124;

}  // namespace

float scanQueryThreshold(const ScanBound& b, double queryNorm, double limit) {
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    // A NaN limit fails the test and decides nothing; +inf gives -inf below.
    if (!b.usable || !(queryNorm < kScanNormLimit) || !(limit == limit)) return kNone;
    const double base = b.kappa * queryNorm - b.lambda * limit - b.under;
    const double scale = b.kappa * queryNorm + b.lambda * std::fabs(limit) + b.under;
    const double a = (base - 4.0 * kU * scale) * 0.5 - 0x1p-148;
    if (!(a > -std::numeric_limits<double>::max())) return kNone;
    // Below the float range: -inf decides nothing, and rounding to -inf
    // from a finite value is the safe direction anyway.
    return static_cast<float>(a);
}

namespace {

// Squares of floats are exact in double, so the sum is off by at most gd(n)
// of itself, and the root by at most that plus one rounding; the factor
// 1 + (n + 8) ud, rounded once more, lifts the result above the true norm,
// and it ends at most (2n + 16) ud above it (n <= 2^20). A float vector's
// norm is never subnormal or infinite in double.
inline double roundedUpRoot(double sumOfSquares, size_t dim) {
    if (sumOfSquares == 0.0) return 0.0;
    return std::sqrt(sumOfSquares) * (1.0 + (static_cast<double>(dim) + 8.0) * kUd);
}

inline double square(float x) { return static_cast<double>(x) * static_cast<double>(x); }

}  // namespace

double normUp(const float* v, size_t dim) {
    double s = 0.0;
    for (size_t i = 0; i < dim; ++i) s += square(v[i]);
    return roundedUpRoot(s, dim);
}

void normUpRows(const float* rows, size_t count, size_t dim, double* out) {
    size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const float* a = rows + r * dim;
        const float* b = a + dim;
        const float* c = b + dim;
        const float* d = c + dim;
        double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
        for (size_t i = 0; i < dim; ++i) {
            sa += square(a[i]);
            sb += square(b[i]);
            sc += square(c[i]);
            sd += square(d[i]);
        }
        out[r] = roundedUpRoot(sa, dim);
        out[r + 1] = roundedUpRoot(sb, dim);
        out[r + 2] = roundedUpRoot(sc, dim);
        out[r + 3] = roundedUpRoot(sd, dim);
    }
    for (; r < count; ++r) out[r] = normUp(rows + r * dim, dim);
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
    const FloatEnvGuard fpenv;
    (void)forceScalar;
    return kernels::scalarDistance(type, a, b, dim);
}

void kernels::exactBatch(DistanceType type, const float* a, const float* const* rows, size_t count,
                         size_t dim, double* out, bool forceScalar) {
    // A single row is the single-pair case above.
    if (forceScalar || count < 2) {
        batchScalar(type, a, rows, count, dim, out);
        return;
    }
    activeKernelSet().exact(type, a, rows, count, dim, out);
}

void computeDistanceBatch(DistanceType type, const float* a, const float* const* rows,
                          size_t count, size_t dim, double* out, bool forceScalar) {
    const FloatEnvGuard fpenv;
    kernels::exactBatch(type, a, rows, count, dim, out, forceScalar);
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
