// The id map: bytes per vector in the states an index goes through, and the
// time of one lookup of a present and of an absent id, in random order.
//
//   bench_ids [--lookups] [n...]   (default: 100000 1000000; --lookups: no index built)
//
// Bytes come from whole indexes (tiny vectors, a small graph: only the map's
// share is printed), so they include the reservations the index makes.
// Lookups are timed on a bare map of n random 63-bit ids, best of 5 rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_data.h"
#include "lumetra/hnsw.h"
#include "lumetra/id_map.h"

namespace {

using lumetra::HnswCPU;
using lumetra::IdMap;

constexpr size_t kDim = 2;

/// n distinct ids: random 63-bit values, or i * stride when stride > 0.
std::vector<int64_t> makeIds(size_t n, uint64_t seed, int64_t stride) {
    std::vector<int64_t> out;
    out.reserve(n);
    if (stride > 0) {
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(i) * stride);
        return out;
    }
    std::mt19937_64 gen(seed);
    std::unordered_set<int64_t> seen;
    while (out.size() < n) {
        const int64_t id = static_cast<int64_t>(gen() >> 1);
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

/// Nanoseconds per find() of every id in `probe`, best of 5 rounds; `sink`
/// keeps the results alive.
double nsPerFind(const IdMap& map, const std::vector<int64_t>& probe, long& sink) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        long s = 0;
        for (const int64_t id : probe) s += map.find(id);
        const double ns = bench::seconds(t0) * 1e9 / static_cast<double>(probe.size());
        sink += s;
        best = std::min(best, ns);
    }
    return best;
}

void lookups(size_t n, const char* label, int64_t stride) {
    const std::vector<int64_t> ids = makeIds(n, 7, stride);
    IdMap map;
    map.reserve(n);
    for (const int64_t id : ids) map.append(id);
    std::vector<int64_t> present = ids;
    std::shuffle(present.begin(), present.end(), std::mt19937_64(11));
    // Absent ids of the same kind: random values not held, or the odd
    // multiples of half the stride (between two held ones).
    std::vector<int64_t> absent;
    absent.reserve(n);
    if (stride > 1) {
        for (size_t i = 0; i < n; ++i) absent.push_back(static_cast<int64_t>(i) * stride + stride / 2);
    } else {
        const std::unordered_set<int64_t> held(ids.begin(), ids.end());
        std::mt19937_64 gen(13);
        while (absent.size() < n) {
            const int64_t id = stride == 1 ? static_cast<int64_t>(n + gen() % n) : static_cast<int64_t>(gen() >> 1);
            if (!held.count(id)) absent.push_back(id);
        }
    }
    std::shuffle(absent.begin(), absent.end(), std::mt19937_64(17));
    long sink = 0;
    const double hit = nsPerFind(map, present, sink);
    const double miss = nsPerFind(map, absent, sink);
    std::printf("lookup  n=%-8zu %-14s present %6.1f ns  absent %6.1f ns  map %5.2f B/id  (%ld)\n", n, label, hit,
                miss, static_cast<double>(map.memoryBytes()) / static_cast<double>(n), sink % 10);
}

double perNode(const HnswCPU& index) {
    return static_cast<double>(index.idMap().memoryBytes()) / static_cast<double>(index.nodeCount());
}

void removeShare(HnswCPU& index, const std::vector<int64_t>& ids, double share) {
    std::vector<int64_t> gone(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(ids.size())));
    index.remove(gone.data(), gone.size());
}

void memory(size_t n, int threads) {
    const std::vector<float> rows = bench::clustered(n, kDim, 3);
    const std::vector<int64_t> ids = makeIds(n, 5, 0);
    const struct {
        const char* how;
        size_t pieces;
    } ways[] = {{"create", 1}, {"add_batch x10", 10}, {"add_batch x100", 100}};
    for (const auto& [how, pieces] : ways) {
        HnswCPU index(4, 8, 42);
        if (pieces == 1) {
            index.createBatch(rows.data(), n, kDim, threads, {}, lumetra::BatchSchedule(), ids.data());
        } else {
            for (size_t p = 0; p < pieces; ++p) {
                const size_t from = n * p / pieces, to = n * (p + 1) / pieces;
                index.addBatch(rows.data() + from * kDim, to - from, kDim, threads, {}, lumetra::BatchSchedule(),
                               ids.data() + from);
            }
        }
        const double none = perNode(index);
        removeShare(index, ids, 0.1);
        const double tenth = perNode(index);
        removeShare(index, std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(n / 10), ids.end()), 0.4 / 0.9);
        const double half = perNode(index);
        std::printf("memory  n=%-8zu %-15s B/vector: 0%% removed %5.2f  10%% %5.2f  50%% %5.2f\n", n, how, none,
                    tenth, half);
    }
    HnswCPU plain(4, 8, 42);
    plain.createBatch(rows.data(), n, kDim, threads);
    std::printf("memory  n=%-8zu %-15s B/vector: 0%% removed %5.2f\n", n, "default ids", perNode(plain));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    bool lookupsOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--lookups") lookupsOnly = true;
        else sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) sizes = {100000, 1000000};
    for (const size_t n : sizes) {
        lookups(n, "random 63-bit", 0);
        lookups(n, "0..n-1", 1);
        lookups(n, "stride 4096", 4096);
    }
    if (!lookupsOnly)
        for (const size_t n : sizes) memory(n, 4);
    return 0;
}
