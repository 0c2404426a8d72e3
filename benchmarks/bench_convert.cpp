// Throughput of the conversions between float32 and the 16-bit storage
// types, per instruction set (convertSets), on one thread: rows of DIM
// values widened one at a time into one scratch row, as the scorer does
// before a scored batch, and float rows narrowed, as an insertion does.
//
//   bench_convert [DIM] [ROWS]
//
// Two pools of rows: `cache` (16 rows, in the first-level data cache with the
// scratch) and `memory` (ROWS rows, 65536 by default: far beyond the caches,
// visited in a shuffled order so the prefetcher cannot stream them). Figures
// are GB/s of float32 output for widening and of float32 input for
// narrowing (4 DIM bytes per row either way), the median of five passes of
// at least 0.2 s. One CSV row per figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "bench_data.h"
#include "lumetra/storage.h"
#include "simd/convert.h"
#include "simd/convert_kernels.h"

namespace {

using bench::seconds;
using lumetra::Storage;
namespace convert = lumetra::convert;

constexpr int kPasses = 5;
constexpr double kMinPass = 0.2;
constexpr size_t kCacheRows = 16;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// GB/s of 4 dim bytes per row for `op(row)` over `order`, repeated until a
// pass lasts kMinPass.
template <class Op>
double throughput(const std::vector<size_t>& order, size_t dim, Op op) {
    std::vector<double> rates;
    for (int p = 0; p < kPasses; ++p) {
        size_t rows = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double elapsed = 0.0;
        do {
            for (const size_t r : order) op(r);
            rows += order.size();
            elapsed = seconds(t0);
        } while (elapsed < kMinPass);
        rates.push_back(static_cast<double>(rows) * static_cast<double>(dim) * 4.0 / elapsed / 1e9);
    }
    return median(rates);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t dim = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 768;
    const size_t manyRows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 65536;
    if (dim == 0 || manyRows < kCacheRows) {
        std::fprintf(stderr, "usage: bench_convert [DIM > 0] [ROWS >= %zu]\n", kCacheRows);
        return 2;
    }
    // Clustered data in [-1.5, 1.5], well inside both types' range.
    const std::vector<float> floats = bench::clustered(manyRows, dim, 7);
    std::vector<uint16_t> stored(manyRows * dim);
    std::vector<float> scratch(dim);
    std::vector<uint16_t> narrowed(dim);

    std::mt19937_64 gen(3);
    std::vector<size_t> memoryOrder(manyRows);
    std::iota(memoryOrder.begin(), memoryOrder.end(), size_t{0});
    std::shuffle(memoryOrder.begin(), memoryOrder.end(), gen);
    std::vector<size_t> cacheOrder(kCacheRows);
    std::iota(cacheOrder.begin(), cacheOrder.end(), size_t{0});

    size_t count = 0;
    const convert::ConvertSet* sets = convert::convertSets(count);
    double sink = 0.0;
    std::printf("set,storage,op,pool,dim,gbps\n");
    for (const Storage s : {Storage::FLOAT16, Storage::BFLOAT16}) {
        convert::narrow(s, floats.data(), floats.size(), stored.data(), true);
        for (size_t k = 0; k < count; ++k) {
            const convert::ConvertSet& set = sets[k];
            if (!set.available) continue;
            for (const auto& [pool, order] : {std::make_pair("cache", &cacheOrder), std::make_pair("memory", &memoryOrder)}) {
                const double widen = throughput(*order, dim, [&](size_t r) {
                    convert::widenWith(set, s, stored.data() + r * dim, dim, scratch.data());
                    sink += scratch[0];
                });
                std::printf("%s,%s,widen,%s,%zu,%.2f\n", set.name, lumetra::storageName(s), pool, dim, widen);
                const double narrow = throughput(*order, dim, [&](size_t r) {
                    convert::narrowWith(set, s, floats.data() + r * dim, dim, narrowed.data());
                    sink += narrowed[0];
                });
                std::printf("%s,%s,narrow,%s,%zu,%.2f\n", set.name, lumetra::storageName(s), pool, dim, narrow);
                std::fflush(stdout);
            }
        }
    }
    // Keeps the conversions from being dropped as unused.
    if (sink == 0.125) std::printf("#\n");
    return 0;
}
