// Where the batched insertion cuts its rows into batches.
#pragma once

#include <algorithm>
#include <cstddef>

namespace lumetra {

/// Where the batched insertion cuts its rows into batches. The batch that
/// starts at id s holds rowsAt(s) rows (fewer only at the end of a call):
/// a function of the id alone, never of the thread count or of how many
/// rows a call brings, so that the graph is the same for every thread
/// count and a build stopped after some batches equals a build of the
/// rows of those batches. Early batches are small because the first rows
/// shape the upper layers; a batch stays below 1/divisor of the graph it
/// is planned against, so it changes that graph little.
struct BatchSchedule {
    size_t divisor = 32;  ///< a batch holds at most 1/divisor as many rows as precede it (>= 1)
    size_t cap = 256;     ///< most rows in one batch (>= 1); 1 gives the row-by-row build
    size_t rowsAt(size_t start) const {
        return std::min(std::max<size_t>(cap, 1), std::max<size_t>(1, start / std::max<size_t>(divisor, 1)));
    }
};

}  // namespace lumetra
