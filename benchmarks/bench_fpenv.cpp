// Cost of the floating-point environment guard every distance entry of the
// core holds (core/src/simd/fpenv.h), beside what it guards: one search of a
// 128-dimensional index. Each case runs with the caller in the default mode
// (the guard only reads the control register, twice) and with the caller in
// flush-to-zero / denormals-are-zero mode, as after loading a library built
// with -ffast-math (the guard also writes it twice). Run pinned, with
// repetitions, and compare medians:
//   taskset -c 3 bench_fpenv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <random>
#include <vector>

#include "simd/fpenv.h"
#include "lumetra/hnsw.h"

namespace {

using lumetra::DistanceType;
using lumetra::FloatEnvGuard;
using lumetra::HnswCPU;

constexpr unsigned kFtzDaz = 0x8040u;

// Sets the caller's mode for one benchmark and puts the default back after it.
struct CallerMode {
    unsigned saved;
    explicit CallerMode(bool ftz) : saved(_mm_getcsr()) {
        if (ftz) _mm_setcsr(saved | kFtzDaz);
    }
    ~CallerMode() { _mm_setcsr(saved); }
};

void guardOnly(benchmark::State& state) {
    const CallerMode mode(state.range(0) != 0);
    for (auto _ : state) {
        const FloatEnvGuard guard;
        benchmark::ClobberMemory();
    }
}

// Clustered rows, as in bench_graph: 20,000 at d = 128, fixed seed.
const HnswCPU& index128(std::vector<float>& queries) {
    static std::vector<float> q;
    static HnswCPU* index = [] {
        const size_t n = 20000, dim = 128;
        std::mt19937 gen(1);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
        std::vector<float> centres(64 * dim);
        for (float& v : centres) v = centre(gen);
        const auto draw = [&](size_t count) {
            std::vector<float> out(count * dim);
            for (size_t i = 0; i < count; ++i) {
                const float* c = centres.data() + (gen() % 64) * dim;
                for (size_t k = 0; k < dim; ++k) out[i * dim + k] = c[k] + noise(gen);
            }
            return out;
        };
        const std::vector<float> rows = draw(n);
        q = draw(256);
        auto* built = new HnswCPU(16, 100, 42, DistanceType::L2);
        built->createFromArray(rows.data(), n, dim);
        return built;
    }();
    queries = q;
    return *index;
}

void search128(benchmark::State& state) {
    std::vector<float> queries;
    HnswCPU index = index128(queries);  // a copy: search() is not const
    const CallerMode mode(state.range(0) != 0);
    size_t i = 0;
    std::vector<float> q(128);
    for (auto _ : state) {
        std::copy(queries.begin() + static_cast<long>(i * 128), queries.begin() + static_cast<long>((i + 1) * 128),
                  q.begin());
        benchmark::DoNotOptimize(index.search(q, 10, 50));
        i = (i + 1) % 256;
    }
}

}  // namespace

// Argument: 0 = caller in the default mode, 1 = caller in FTZ/DAZ mode.
BENCHMARK(guardOnly)->Arg(0)->Arg(1);
BENCHMARK(search128)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
