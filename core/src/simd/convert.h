// Rounding rows to a 16-bit storage type and widening them back.
//
// Widening is exact (every binary16 and bfloat16 value is a float32), so the
// distance kernels, which only ever see widened rows, compute the double loop
// over the stored values, and the float pass's bound holds unchanged: its
// inputs are float32 values like any others.
//
// Rounding is to nearest, ties to even, whatever the caller's rounding mode
// (the integer arithmetic below does not read it). A value whose rounding
// would overflow to infinity is out of range; the callers refuse such a row
// before any of it is stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumetra/storage.h"

namespace lumetra::convert {

/// Whether every one of src[0..n) rounds to a finite value of `s` (all of
/// them must be finite to begin with; float32 storage takes every finite value).
bool fitsStorage(Storage s, const float* src, size_t n);

/// dst[i] = src[i] rounded to `s` (FLOAT16 or BFLOAT16), as bits; src must fit.
void narrow(Storage s, const float* src, size_t n, uint16_t* dst);
/// dst[i] = the float32 value of the stored bits src[i] (FLOAT16 or BFLOAT16); exact.
void widen(Storage s, const uint16_t* src, size_t n, float* dst);

/// The value a float32 becomes when stored as `s`, as a float32 (any storage).
float roundTrip(Storage s, float x);

// The functions above run the widest instruction set the CPU has
// (simd/convert_kernels.h); every set gives the same bits. forceScalar takes
// the scalar loops instead, as the distance kernels' forceScalar does.
bool fitsStorage(Storage s, const float* src, size_t n, bool forceScalar);
void narrow(Storage s, const float* src, size_t n, uint16_t* dst, bool forceScalar);
void widen(Storage s, const uint16_t* src, size_t n, float* dst, bool forceScalar);

struct ConvertSet;
/// The same three through one given set (convertSets), for the tests and the
/// benchmark; the set must be available.
bool fitsStorageWith(const ConvertSet& set, Storage s, const float* src, size_t n);
void narrowWith(const ConvertSet& set, Storage s, const float* src, size_t n, uint16_t* dst);
void widenWith(const ConvertSet& set, Storage s, const uint16_t* src, size_t n, float* dst);

}  // namespace lumetra::convert
