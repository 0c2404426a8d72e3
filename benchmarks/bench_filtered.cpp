// Cost of the two ways to answer a filtered query, on one thread, against the
// number of qualifying ids: the walk through the qualifying nodes, and the
// scan of all of them. This executable is linked with a copy of the query
// code in which a filter always walks and a walk never gives up for its
// number of scored nodes (benchmarks/CMakeLists.txt), so `filter` times the
// walk alone and `exact` the scan alone; the qualifying count at which they
// cost the same is where the library's scanLimit should switch.
//
//   bench_filtered INDEX QUERIES NQ SIZES EFS [seed]
//
// INDEX is a file of HnswCPU::save whose ids are 0..n-1 (benchmarks/filtered.py
// writes one), QUERIES NQ rows of the index's dimension as raw float32. SIZES
// and EFS are comma-separated lists. Per size a random set of that many ids
// (seeded), per ef both paths: microseconds per query through search() (each
// query plans for itself) and through searchBatch on one thread (one plan for
// the batch), the median of three passes, and the walk's recall@10 against
// the scan's answers (the true top 10 of the set). One CSV row per figure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lumetra/hnsw.h"
#include "lumetra/id_set.h"
#include "lumetra/search_context.h"

namespace {

using bench::seconds;
using lumetra::HnswCPU;
using lumetra::IdSet;
using lumetra::SearchContext;
using lumetra::SearchOptions;

constexpr int kK = 10;
constexpr int kPasses = 3;

std::vector<size_t> sizeList(const char* text) {
    std::vector<size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `count` distinct ids of 0..n-1, drawn by a partial shuffle.
std::vector<int64_t> randomIds(size_t n, size_t count, std::mt19937_64& gen) {
    std::vector<int64_t> all(n);
    std::iota(all.begin(), all.end(), int64_t{0});
    count = std::min(count, n);
    for (size_t i = 0; i < count; ++i) {
        std::uniform_int_distribution<size_t> pick(i, n - 1);
        std::swap(all[i], all[pick(gen)]);
    }
    all.resize(count);
    return all;
}

struct Timed {
    double perQueryUs;
    std::vector<int64_t> ids;  // nq x k answers of the last pass
};

Timed timeSearch(const HnswCPU& index, const std::vector<float>& queries, size_t nq, size_t dim, int ef,
                 const SearchOptions& options) {
    SearchContext ctx;
    Timed out{0.0, std::vector<int64_t>(nq * kK, -1)};
    std::vector<double> passes;
    for (int p = 0; p < kPasses; ++p) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nq; ++i) {
            const auto found = index.search(ctx, queries.data() + i * dim, dim, kK, ef, options);
            for (size_t j = 0; j < found.size(); ++j) out.ids[i * kK + j] = found[j].id;
        }
        passes.push_back(seconds(t0));
    }
    out.perQueryUs = median(passes) * 1e6 / static_cast<double>(nq);
    return out;
}

Timed timeBatch(const HnswCPU& index, const std::vector<float>& queries, size_t nq, size_t dim, int ef,
                const SearchOptions& options) {
    Timed out{0.0, std::vector<int64_t>(nq * kK, -1)};
    std::vector<double> distances(nq * kK);
    std::vector<double> passes;
    for (int p = 0; p < kPasses; ++p) {
        const auto t0 = std::chrono::steady_clock::now();
        index.searchBatch(queries.data(), nq, dim, kK, ef, 1, out.ids.data(), distances.data(), {}, options);
        passes.push_back(seconds(t0));
    }
    out.perQueryUs = median(passes) * 1e6 / static_cast<double>(nq);
    return out;
}

double recallAgainst(const std::vector<int64_t>& found, const std::vector<int64_t>& truth, size_t nq) {
    size_t hit = 0, total = 0;
    for (size_t i = 0; i < nq; ++i) {
        for (int j = 0; j < kK; ++j) {
            const int64_t t = truth[i * kK + static_cast<size_t>(j)];
            if (t < 0) continue;
            ++total;
            hit += std::count(found.begin() + static_cast<long>(i * kK),
                              found.begin() + static_cast<long>((i + 1) * kK), t) > 0;
        }
    }
    return total ? static_cast<double>(hit) / static_cast<double>(total) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_filtered INDEX QUERIES NQ SIZES EFS [seed]\n");
        return 2;
    }
    const HnswCPU index = HnswCPU::load(argv[1]);
    const size_t dim = index.getDimension();
    const size_t n = index.idMap().present();
    const size_t nq = std::strtoull(argv[3], nullptr, 10);
    const std::vector<size_t> sizes = sizeList(argv[4]);
    const std::vector<size_t> efs = sizeList(argv[5]);
    std::mt19937_64 gen(argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 11);

    std::vector<float> queries(nq * dim);
    FILE* f = std::fopen(argv[2], "rb");
    if (!f || std::fread(queries.data(), sizeof(float), queries.size(), f) != queries.size()) {
        std::fprintf(stderr, "cannot read %zu x %zu float32 from %s\n", nq, dim, argv[2]);
        return 1;
    }
    std::fclose(f);

    std::printf("n,dim,qualifying,ef,call,walk_us,scan_us,walk_recall\n");
    for (const size_t size : sizes) {
        const std::vector<int64_t> ids = randomIds(n, size, gen);
        const IdSet set(ids.data(), ids.size());
        for (const size_t efArg : efs) {
            const int ef = static_cast<int>(efArg);
            const SearchOptions walk{&set, false}, scan{&set, true};
            for (const char* call : {"search", "batch"}) {
                const bool single = call[0] == 's';
                const Timed w = single ? timeSearch(index, queries, nq, dim, ef, walk)
                                       : timeBatch(index, queries, nq, dim, ef, walk);
                const Timed s = single ? timeSearch(index, queries, nq, dim, ef, scan)
                                       : timeBatch(index, queries, nq, dim, ef, scan);
                std::printf("%zu,%zu,%zu,%d,%s,%.2f,%.2f,%.4f\n", n, dim, set.size(), ef, call, w.perQueryUs,
                            s.perQueryUs, recallAgainst(w.ids, s.ids, nq));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
