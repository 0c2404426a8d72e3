// Build and query of one index on clustered data, with the share of scored
// pairs that needed the exact double loop. The share is only counted when the
// core is built with -DLUMETRA_COUNT_EXACT=ON; otherwise it prints as 0 and the
// timings are those of the shipped code.
//
//   bench_graph [n] [dim] [M] [ef_construction] [metric: l2|ip|cos] [queries] [paths: both|default]
//
// Every figure is printed for the default path and for force_scalar (every pair
// through the reference loop), whose links and answers must be identical;
// "default" skips the scalar run (for profiling).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lumetra/hnsw.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using bench::clustered;
using bench::seconds;

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
    const int M = argc > 3 ? std::atoi(argv[3]) : 16;
    const int efc = argc > 4 ? std::atoi(argv[4]) : 100;
    const std::string metric = argc > 5 ? argv[5] : "l2";
    const size_t nq = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1000;
    const bool both = !(argc > 7 && std::string(argv[7]) == "default");
    const DistanceType type = metric == "ip"    ? DistanceType::INNER_PRODUCT
                              : metric == "cos" ? DistanceType::COSINE
                                                : DistanceType::L2;
    const std::vector<float> data = clustered(n, dim, 1);
    const std::vector<float> queries = clustered(nq, dim, 2);

    std::vector<std::vector<int>> answers[2];
    std::vector<int> links[2];
    for (int scalar = 0; scalar < (both ? 2 : 1); ++scalar) {
        HnswCPU index(M, efc, 42, type, scalar == 1);
        lumetra::resetScoringCounts();
        auto t0 = std::chrono::steady_clock::now();
        index.createFromArray(data.data(), n, dim);
        const double build = seconds(t0);
        const lumetra::ScoringCounts b = lumetra::scoringCounts();
        links[scalar].assign(index.linkStore().begin(), index.linkStore().end());
        // Mean number of used layer-0 slots: the walk scores about this many
        // neighbours per expanded node.
        size_t used = 0;
        for (size_t i = 0; i < n; ++i) {
            const int* list = index.getNeighborPtr(static_cast<int>(i), 0);
            for (int s = 0; s < index.getMaxM0(); ++s) used += list[s] >= 0;
        }
        std::printf("mean layer-0 degree %.2f\n", static_cast<double>(used) / static_cast<double>(n));
        for (int ef : {50, 100}) {
            lumetra::resetScoringCounts();
            t0 = std::chrono::steady_clock::now();
            std::vector<float> q(dim);
            for (size_t i = 0; i < nq; ++i) {
                q.assign(queries.begin() + static_cast<long>(i * dim),
                         queries.begin() + static_cast<long>((i + 1) * dim));
                answers[scalar].push_back(index.search(q, 10, ef));
            }
            const double qt = seconds(t0);
            const lumetra::ScoringCounts c = lumetra::scoringCounts();
            std::printf("%s n=%zu d=%zu M=%d efc=%d %s: build %.3f s (exact %.4f%% of %llu) | ef %d: %.0f qps "
                        "(exact %.4f%% of %llu)\n",
                        scalar ? "scalar " : "default", n, dim, M, efc, metric.c_str(), build,
                        b.scored ? 100.0 * b.exact / b.scored : 0.0,
                        static_cast<unsigned long long>(b.scored), ef, nq / qt,
                        c.scored ? 100.0 * c.exact / c.scored : 0.0,
                        static_cast<unsigned long long>(c.scored));
        }
    }
    if (!both) return 0;
    const bool same = links[0] == links[1] && answers[0] == answers[1];
    std::printf("default and scalar paths %s\n", same ? "identical" : "DIFFER");
    return same ? 0 : 1;
}
