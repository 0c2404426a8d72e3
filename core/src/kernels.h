// Batched distance kernels, one per instruction set, each in its own source
// file compiled with only that file's target flags. distance.cpp picks one at
// run time from what the CPU supports; the kernel tests also call each one the
// machine can run directly, to compare it with the reference loop.
//
// Every kernel carries one row per SIMD lane. A lane holds that row's own
// running double sums and takes the dimensions in index order 0..dim-1, one
// rounded multiply and one rounded add per term, so each lane computes exactly
// what the reference loop computes for its row. Parallelism is only ever
// across rows, never across the terms of one sum.
//
// The ISA files must not instantiate any inline function or template shared
// with other translation units (standard-library helpers included): the
// linker keeps one copy of such a function, and if it kept the AVX-512 one an
// SSE2-only machine would fault in code that never asked for AVX-512. They use
// intrinsics, plain loops and functions with internal linkage only.
#pragma once

#include <cstddef>

#include "lumetra/distance.h"

namespace lumetra::kernels {

/// out[j] = raw metric of a and rows[j] for j < count; same contract as
/// computeDistanceBatch. Any count (0 included) and any dim are accepted.
using BatchFn = void (*)(DistanceType type, const float* a, const float* const* rows,
                         size_t count, size_t dim, double* out);

/// The element-by-element reference loops; every other kernel must match them bit for bit.
double scalarDistance(DistanceType type, const float* a, const float* b, size_t dim);
void batchScalar(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out);

/// Baseline x86-64: two rows per 128-bit register. Runs on every x86-64 CPU.
void batchSse2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out);
/// Four rows per 256-bit register. Only on CPUs with AVX2.
void batchAvx2(DistanceType type, const float* a, const float* const* rows, size_t count,
               size_t dim, double* out);
/// Eight rows per 512-bit register. Only on CPUs with AVX-512F.
void batchAvx512(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out);

}  // namespace lumetra::kernels
