// Conversion loops between float32 and the 16-bit storage types, one set per
// instruction set, each in its own source file compiled with only that file's
// target flags (the rules at the top of simd/kernels.h apply unchanged: no
// inline function or template shared with another translation unit, internal
// linkage for everything local). convert.cpp picks one set at run time; the
// tests and the benchmark walk the same table (convertSets) to check and time
// every set the machine has.
//
// Every set returns the bits of the scalar set for every input it accepts:
//
// - widening is exact, so there is only one right answer;
// - float16 narrowing uses the conversion instruction with its rounding
//   given in the instruction (to nearest, ties to even), which ignores the
//   rounding mode in MXCSR; its exceptions do follow MXCSR's masks, so the
//   dispatch runs every narrowing under FloatEnvGuard;
// - bfloat16 is integer arithmetic on the bit patterns in every set: the
//   same adds and shifts as the scalar code, lane by lane.
//
// This header includes nothing but the fixed-width integer types, so an ISA
// file that includes it instantiates nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetra::convert {

/// dst[i] = the float32 value of the 16-bit pattern src[i], i < n.
using WidenFn = void (*)(const uint16_t* src, size_t n, float* dst);
/// dst[i] = src[i] rounded to the 16-bit type, i < n; every src[i] must fit.
using NarrowFn = void (*)(const float* src, size_t n, uint16_t* dst);
/// Whether |src[i]|'s bit pattern (sign cleared) is below `limit` for every
/// i < n (true for n = 0); 0 < limit <= 2^31. A NaN's pattern is above every
/// finite one, so a limit at or below infinity's refuses NaN and infinity alike.
using BelowFn = bool (*)(const float* src, size_t n, uint32_t limit);

/// The scalar loops: the reference every other set must match, and the
/// fallback for CPUs without F16C.
void widenHalfScalar(const uint16_t* src, size_t n, float* dst);
void narrowHalfScalar(const float* src, size_t n, uint16_t* dst);
void widenBrainScalar(const uint16_t* src, size_t n, float* dst);
void narrowBrainScalar(const float* src, size_t n, uint16_t* dst);
bool belowScalar(const float* src, size_t n, uint32_t limit);

/// Baseline x86-64: bfloat16 and the range check four lanes at a time;
/// float16 has no SSE2 instruction and takes the scalar loops.
void widenBrainSse2(const uint16_t* src, size_t n, float* dst);
void narrowBrainSse2(const float* src, size_t n, uint16_t* dst);
bool belowSse2(const float* src, size_t n, uint32_t limit);
/// Eight lanes; float16 through F16C. Only on CPUs with AVX2 and F16C.
void widenHalfAvx2(const uint16_t* src, size_t n, float* dst);
void narrowHalfAvx2(const float* src, size_t n, uint16_t* dst);
void widenBrainAvx2(const uint16_t* src, size_t n, float* dst);
void narrowBrainAvx2(const float* src, size_t n, uint16_t* dst);
bool belowAvx2(const float* src, size_t n, uint32_t limit);
/// Sixteen lanes. Only on CPUs with AVX-512F (which has its own float16
/// conversions; the file needs nothing else).
void widenHalfAvx512(const uint16_t* src, size_t n, float* dst);
void narrowHalfAvx512(const float* src, size_t n, uint16_t* dst);
void widenBrainAvx512(const uint16_t* src, size_t n, float* dst);
void narrowBrainAvx512(const float* src, size_t n, uint16_t* dst);
bool belowAvx512(const float* src, size_t n, uint32_t limit);

/// One instruction set's conversions.
struct ConvertSet {
    const char* name;  ///< "scalar", "sse2", "avx2" or "avx512"
    bool available;    ///< the running CPU can execute it
    WidenFn widenHalf;
    NarrowFn narrowHalf;
    WidenFn widenBrain;
    NarrowFn narrowBrain;
    BelowFn below;
};

/// Every set, the scalar one first and then narrowest first; `available`
/// tells which this CPU runs.
const ConvertSet* convertSets(size_t& count);
/// The widest available set: the one the dispatch uses.
const ConvertSet& activeConvertSet();
/// The scalar set (convertSets()[0]), the one forceScalar takes.
const ConvertSet& scalarConvertSet();

/// |x|'s bit pattern from which a value does not fit 16-bit storage: 0x477FF000
/// (65520) for float16, 0x7F7F8000 for bfloat16 (each the midpoint above the
/// largest finite value, which rounds up and so overflows).
constexpr uint32_t kHalfLimitBits = 0x477FF000u;
constexpr uint32_t kBrainLimitBits = 0x7F7F8000u;

}  // namespace lumetra::convert
