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
        {"sse2", true, batchSse2, approxSse2, false, kSse2FloatLanes},
        {"avx2", avx2, batchAvx2, approxAvx2, true, kAvx2FloatLanes},
        {"avx512", avx512, batchAvx512, approxAvx512, true, kAvx512FloatLanes},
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
// Notation: u = 2^-24, ud = 2^-53, n = dim, g(k) = k u / (1 - k u) and gd(k)
// likewise with ud. R is the value the reference loop (scalarDistance)
// returns; T_i the exact real term ((a_i - b_i)^2 for L2, a_i b_i otherwise);
// S = sum T_i and A = sum |T_i|, both in real numbers; F the float pass's sum.
//
// Rounding model. Every entry of the core runs in round-to-nearest with
// gradual underflow (fpenv.h). A float operation returns v (1 + e) + t, v its
// exact result, |e| <= u, |t| <= 2^-150, t != 0 only for a subnormal result.
// A sum or difference of floats that is subnormal is exact (both operands are
// multiples of 2^-149), so only products and fused multiply-adds have t != 0.
// Double operations likewise with ud; they only add floats and sums of
// floats, so none of them has a t. Overflow is outside the model: once an
// operation overflows, every later add keeps the infinity or makes a NaN, so
// a finite F means none did, and a non-finite F decides nothing.
//
// Float stage (kernel_common.h, constants in kernels.h). Each term joins a
// chain of at most kFlushBlocks terms, the kFloatAccs chains of a lane are
// added by a tree of depth kFloatTreeDepth, and the lane's result is widened
// exactly: a term meets at most h = kFloatDepth roundings, fused or not. An
// L2 term also carries the rounding of its float difference, which enters
// squared: fl(a_i - b_i)^2 = T_i (1 + e)^2. With h_T = h (inner product) or
// h + 2 (L2), the widened value Q of one lane at one flush is, by the usual
// product lemma (k factors 1 + e make 1 + th, |th| <= g(k)),
//     Q = sum_i T_i (1 + th_i) + sum_o t_o (1 + ph_o),
//     |th_i| <= g(h_T),  |ph_o| <= g(h - 1) <= g(h),
// where i runs over the lane's terms since the last flush and o over the
// operations with a t, each followed by at most h - 1 roundings. There is at
// most one such operation per term (its product or multiply-add; the zero
// padding of the last vector adds 0 * 0 exactly), so over all lanes and
// flushes sum |t_o| <= n 2^-150.
//
// Double stage. The values Q are added in double along paths of at most
// k = n + 8 additions (each double lane takes one Q per flush, at most
// n / 32 + 1 of them: a flush per two blocks of at least 16 floats, and the
// last; then dsum adds lo + hi and halves log2(L / 2) <= 6 times), so
// |F - sum Q| <= gd(k) sum |Q|. With
// sum |Q| <= (1 + g(h_T)) A + (1 + g(h)) n 2^-150:
//     |F - S| <= E A + U,
//     E = g(h_T) + gd(k) (1 + g(h_T)),   U = n 2^-150 (1 + g(h)) (1 + gd(k)).
//
// Inner product. A <= |a| |b| <= P (Cauchy-Schwarz; P is productUp of the
// stored norms, each rounded up by normUp). Float products are exact in
// double and the reference adds n of them in order, so |R - S| <= gd(n) A:
//     |R - F| <= (E + gd(n)) P + U.
//
// L2. All terms are >= 0, so A = S. The reference rounds each term at most
// n + 1 times (difference, square, n - 1 adds after an exact first one) and
// never underflows (a nonzero difference of floats is at least 2^-149, its
// square at least 2^-298), so |R - S| <= gd(n + 1) S. From F >= S - E S - U,
// S <= (F + U) / (1 - E), and
//     |R - F| <= (E + gd(n + 1)) S + U
//             <= ((E + gd(n + 1)) F + (1 + gd(n + 1)) U) / (1 - E).
//
// Cosine: R = dotd / (sqrt(nad) sqrt(nbd)), 0.0 when a side is all zeros,
// which a zero stored norm tells exactly. Otherwise with N = |a| |b|,
// N <= P <= N (1 + r)^2, r = (2n + 20) ud (each norm at most (2n + 16) ud
// high, the product 6 ud more). Since |S| <= A <= N <= P and |S / N| <= 1,
//     |F / P - S / N| <= |S / N| (1 - N / P) + |F - S| / P <= 2r + E + U / P.
// The reference's dot (gd(n) N), sums of squares (gd(n) each, halved by the
// roots), two roots, product and quotient put it at most (2n + 16) ud from
// S / N, so
//     |R - F / P| <= E + (6n + 56) ud + U / P.
//
// Rounding of the bound's own arithmetic: the coefficients (a dozen double
// operations), F / P, the radius (one multiply, one add) and F - radius,
// F + radius each lose at most ud of their result. Every radius is at least
// u times the value it surrounds (E >= 4u; the underflow term alone counts
// for itself), so all of that is below 2^-24 of the radius, and inflating both
// coefficients by 2^-20 covers it.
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
