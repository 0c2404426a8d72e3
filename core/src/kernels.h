// Batched distance kernels, one per instruction set, each in its own source
// file compiled with only that file's target flags. distance.cpp picks one at
// run time from what the CPU supports; none of them is ever called directly.
#pragma once

#include <cstddef>

#include "lumetra/distance.h"

namespace lumetra::kernels {

/// out[j] = raw metric of a and rows[j]; same contract as computeDistanceBatch.
using BatchFn = void (*)(DistanceType type, const float* a, const float* const* rows,
                         size_t count, size_t dim, double* out);

/// The element-by-element reference loops; every other kernel must match them bit for bit.
double scalarDistance(DistanceType type, const float* a, const float* b, size_t dim);
void batchScalar(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out);

}  // namespace lumetra::kernels
