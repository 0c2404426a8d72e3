// Time per distance of the reference loop and of the batched kernels (the one
// chosen at run time and every instruction set this CPU has), for the
// dimensions and batch sizes the graph search produces, and of each set's
// float32 pass together with its bound ("<set>-float": the float sums, the
// norms' gather and certify(), i.e. what the graph pays per scored row).
// Each benchmark reports per_dist, the time per distance; compare a kernel
// with "scalar" at the same metric, d and batch. On a shared machine run it pinned to one core with
// repetitions and compare medians, e.g.
//   taskset -c 3 bench_kernels --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
//
// Rows are drawn at random from a pool of 1024 stored vectors, and each
// iteration scores the next of 16 fixed batches, so successive calls touch
// different rows as in a graph walk (the pool stays cache-resident, which
// measures the arithmetic rather than memory latency).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simd/kernels.h"
#include "lumetra/distance.h"

namespace {

using lumetra::DistanceType;
namespace kernels = lumetra::kernels;

constexpr size_t kPool = 1024;
constexpr size_t kBatches = 16;

struct Data {
    std::vector<float> pool, query;
    std::vector<double> poolNorms;
    std::vector<std::vector<const float*>> batches;
    std::vector<std::vector<size_t>> batchRows;
    std::vector<double> out, hi, sums;
    std::vector<double> norms;

    Data(size_t dim, size_t batch)
        : pool(kPool * dim), query(dim), poolNorms(kPool), out(batch), hi(batch), sums(batch),
          norms(batch) {
        std::mt19937 gen(1234);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::uniform_int_distribution<size_t> row(0, kPool - 1);
        for (float& v : pool) v = value(gen);
        for (float& v : query) v = value(gen);
        for (size_t r = 0; r < kPool; ++r) poolNorms[r] = kernels::normUp(pool.data() + r * dim, dim);
        batches.resize(kBatches);
        batchRows.resize(kBatches);
        for (size_t b = 0; b < kBatches; ++b)
            for (size_t j = 0; j < batch; ++j) {
                batchRows[b].push_back(row(gen));
                batches[b].push_back(pool.data() + batchRows[b].back() * dim);
            }
    }
};

void activeBatch(DistanceType type, const float* a, const float* const* rows, size_t count,
                 size_t dim, double* out) {
    lumetra::computeDistanceBatch(type, a, rows, count, dim, out, false);
}

void run(benchmark::State& state, kernels::BatchFn fn, DistanceType type, size_t dim,
         size_t batch) {
    Data data(dim, batch);
    size_t next = 0;
    for (auto _ : state) {
        const auto& rows = data.batches[next];
        next = (next + 1) % kBatches;
        fn(type, data.query.data(), rows.data(), batch, dim, data.out.data());
        benchmark::DoNotOptimize(data.out.data());
        benchmark::ClobberMemory();
    }
    // Seconds per distance, printed with an SI prefix ("26.1ns").
    state.counters["per_dist"] = benchmark::Counter(
        static_cast<double>(batch),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void runFloat(benchmark::State& state, const kernels::KernelSet& set, DistanceType type,
              size_t dim, size_t batch) {
    Data data(dim, batch);
    const kernels::FloatBound bound = kernels::floatBound(type, dim, set);
    const double queryNorm = kernels::normUp(data.query.data(), dim);
    const bool norms = type == DistanceType::INNER_PRODUCT || type == DistanceType::COSINE;
    size_t next = 0;
    for (auto _ : state) {
        const auto& rows = data.batches[next];
        if (norms)
            for (size_t j = 0; j < batch; ++j) data.norms[j] = data.poolNorms[data.batchRows[next][j]];
        next = (next + 1) % kBatches;
        set.approx(type, data.query.data(), rows.data(), batch, dim, data.sums.data());
        kernels::certify(bound, data.sums.data(), queryNorm, data.norms.data(), batch,
                         data.out.data(), data.hi.data());
        benchmark::DoNotOptimize(data.out.data());
        benchmark::DoNotOptimize(data.hi.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_dist"] = benchmark::Counter(
        static_cast<double>(batch),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Kernel {
    const char* name;
    kernels::BatchFn fn;
    bool available;
};

}  // namespace

int main(int argc, char** argv) {
    size_t setCount = 0;
    const kernels::KernelSet* sets = kernels::kernelSets(setCount);
    std::vector<Kernel> kernelList = {{"scalar", kernels::batchScalar, true}, {"active", activeBatch, true}};
    for (size_t k = 0; k < setCount; ++k) kernelList.push_back({sets[k].name, sets[k].exact, sets[k].available});
    const std::pair<const char*, DistanceType> metrics[] = {
        {"L2", DistanceType::L2},
        {"IP", DistanceType::INNER_PRODUCT},
        {"COSINE", DistanceType::COSINE},
    };
    // Batch 1 shows why a single pair takes the reference loop.
    const size_t batchSizes[] = {1, 8, 16, 32};
    const size_t dims[] = {32, 96, 128, 384, 768};

    for (const auto& [metricName, type] : metrics)
        for (size_t dim : dims)
            for (size_t batch : batchSizes)
                for (const Kernel& k : kernelList) {
                    if (!k.available) continue;
                    const std::string name = std::string(metricName) + "/d" + std::to_string(dim) +
                                             "/b" + std::to_string(batch) + "/" + k.name;
                    benchmark::RegisterBenchmark(
                        name.c_str(), [fn = k.fn, type = type, dim, batch](benchmark::State& s) {
                            run(s, fn, type, dim, batch);
                        });
                }
    for (const auto& [metricName, type] : metrics)
        for (size_t dim : dims)
            for (size_t batch : batchSizes)
                for (size_t k = 0; k < setCount; ++k) {
                    if (!sets[k].available) continue;
                    const std::string name = std::string(metricName) + "/d" + std::to_string(dim) +
                                             "/b" + std::to_string(batch) + "/" + sets[k].name + "-float";
                    benchmark::RegisterBenchmark(
                        name.c_str(), [set = sets[k], type = type, dim, batch](benchmark::State& s) {
                            runFloat(s, set, type, dim, batch);
                        });
                }
    benchmark::Initialize(&argc, argv);
    // Shown in the run's header (and its JSON context), not on stdout, so
    // --benchmark_format=json stays parseable.
    benchmark::AddCustomContext("active_kernel", lumetra::activeKernel());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
