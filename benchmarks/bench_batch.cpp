// Build time and recall of the batched insertion against the batch cap, beside
// the row-by-row build, on clustered data (the figures behind the default cap).
//
//   bench_batch [n] [dim] [threads] [ef_construction] [schedules, comma-separated]
//
// A schedule is CAP or CAP/DIVISOR (divisor 32 by default); cap 0 stands for
// the row-by-row build (createFromArray). Recall@10 is against exact search
// with the index's own ranking values, 500 queries. Pairs scored per row are
// counted only in a core built with -DLUMETRA_COUNT_EXACT=ON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lumetra/hnsw.h"

namespace {

using lumetra::HnswCPU;
using bench::clustered;
using bench::seconds;

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int efc = argc > 4 ? std::atoi(argv[4]) : 100;
    std::vector<lumetra::BatchSchedule> schedules;
    std::stringstream list(argc > 5 ? argv[5] : "0,64,256,1024,4096");
    for (std::string item; std::getline(list, item, ',');) {
        lumetra::BatchSchedule s;
        char* end = nullptr;
        s.cap = std::strtoul(item.c_str(), &end, 10);
        if (*end == '/') s.divisor = std::strtoul(end + 1, nullptr, 10);
        schedules.push_back(s);
    }

    const size_t nq = 500, k = 10;
    const std::vector<float> data = clustered(n, dim, 1, 7);
    const std::vector<float> queries = clustered(nq, dim, 2, 7);
    HnswCPU probe(16, efc);
    probe.createBatch(data.data(), 1, dim, 1);
    std::vector<std::vector<int>> truth(nq);
    for (size_t q = 0; q < nq; ++q) {
        std::vector<std::pair<double, int>> all(n);
        for (size_t i = 0; i < n; ++i)
            all[i] = {probe.distance(queries.data() + q * dim, data.data() + i * dim), static_cast<int>(i)};
        std::partial_sort(all.begin(), all.begin() + k, all.end());
        for (size_t j = 0; j < k; ++j) truth[q].push_back(all[j].second);
    }
    for (const lumetra::BatchSchedule& schedule : schedules) {
        const size_t cap = schedule.cap;
        HnswCPU index(16, efc, 42);
        lumetra::resetScoringCounts();
        const auto t0 = std::chrono::steady_clock::now();
        if (cap == 0) {
            index.createFromArray(data.data(), n, dim);
        } else {
            index.createBatch(data.data(), n, dim, threads, {}, schedule);
        }
        const double build = seconds(t0);
        const lumetra::ScoringCounts counts = lumetra::scoringCounts();
        std::printf("n=%zu d=%zu efc=%d %s cap %zu divisor %zu threads %d: build %.2f s (%.1f pairs scored per row)",
                    n, dim, efc, cap == 0 ? "row-by-row" : "batched", cap, schedule.divisor, cap == 0 ? 1 : threads,
                    build, static_cast<double>(counts.scored) / static_cast<double>(n));
        for (int ef : {10, 50, 100}) {
            size_t hits = 0;
            for (size_t q = 0; q < nq; ++q) {
                const std::vector<float> query(queries.begin() + static_cast<long>(q * dim),
                                               queries.begin() + static_cast<long>((q + 1) * dim));
                const std::vector<int> got = index.search(query, static_cast<int>(k), ef);
                for (int id : got) hits += std::count(truth[q].begin(), truth[q].end(), id);
            }
            std::printf(" | ef %d recall %.4f", ef, static_cast<double>(hits) / static_cast<double>(nq * k));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
