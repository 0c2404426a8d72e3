// Searches on callers' contexts and the batch search: the answers of the
// index's own search with the reference loop's raw values, for any thread
// count, from any number of threads at once (the ThreadSanitizer stage runs
// this file).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumetra/hnsw.h"
#include "support.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::SearchContext;
using lumetra_test::messageOf;

constexpr size_t kDim = 24;

std::vector<float> clustered(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> centres(8 * kDim);
    for (float& c : centres) c = 4.0f * noise(gen);
    std::vector<float> out(n * kDim);
    for (size_t i = 0; i < n; ++i)
        for (size_t d = 0; d < kDim; ++d) out[i * kDim + d] = centres[(i % 8) * kDim + d] + noise(gen);
    return out;
}

// The raw metric written out here, element by element in index order.
double reference(DistanceType type, const float* a, const float* b) {
    double dot = 0, na = 0, nb = 0, l2 = 0;
    for (size_t i = 0; i < kDim; ++i) {
        const double x = a[i], y = b[i];
        const double d = x - y;
        l2 += d * d;
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    if (type == DistanceType::L2) return l2;
    if (type == DistanceType::INNER_PRODUCT) return dot;
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

struct Params {
    DistanceType type;
    bool scalar;
};

class Batch : public ::testing::TestWithParam<Params> {};

std::string paramName(const ::testing::TestParamInfo<Params>& info) {
    static const char* const names[] = {"L2", "IP", "Cosine"};
    return std::string(names[static_cast<int>(info.param.type)]) + (info.param.scalar ? "_scalar" : "");
}

TEST_P(Batch, IsTheOwnSearchWithReferenceValuesForEveryThreadCount) {
    const Params p = GetParam();
    const std::vector<float> data = clustered(1500, 1);
    const std::vector<float> queries = clustered(60, 2);
    HnswCPU index(8, 40, 3, p.type, p.scalar);
    index.createFromArray(data.data(), 1500, kDim);
    const double worst = p.type == DistanceType::L2 ? std::numeric_limits<double>::infinity()
                                                    : -std::numeric_limits<double>::infinity();
    EXPECT_EQ(index.worstDistance(), worst);
    for (const auto& [k, ef] : {std::pair{10, 40}, std::pair{12, 4}}) {
        std::vector<std::vector<int>> own;
        for (size_t i = 0; i < 60; ++i)
            own.push_back(index.search(std::vector<float>(queries.begin() + i * kDim,
                                                          queries.begin() + (i + 1) * kDim), k, ef));
        SearchContext ctx;
        for (const int threads : {1, 2, 3, 0}) {
            for (const size_t count : {size_t{60}, size_t{2}}) {
                std::vector<int64_t> ids(count * k, 7);
                std::vector<double> dist(count * k, 7.0);
                index.searchBatch(queries.data(), count, kDim, k, ef, threads, ids.data(), dist.data());
                for (size_t i = 0; i < count; ++i) {
                    const float* q = queries.data() + i * kDim;
                    const std::vector<HnswCPU::Neighbor> mine = index.search(ctx, q, kDim, k, ef);
                    ASSERT_EQ(mine.size(), own[i].size());
                    for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
                        const int64_t id = ids[i * k + j];
                        const double d = dist[i * k + j];
                        if (j >= own[i].size()) {
                            EXPECT_EQ(id, -1);
                            EXPECT_EQ(d, worst);
                            continue;
                        }
                        ASSERT_EQ(id, own[i][j]) << "threads " << threads << " row " << i;
                        EXPECT_EQ(mine[j].id, own[i][j]);
                        const double exact = reference(p.type, q, index.vector(own[i][j]));
                        // Bit for bit: the same double, not a close one.
                        EXPECT_EQ(std::memcmp(&d, &exact, sizeof d), 0) << d << " vs " << exact;
                        EXPECT_EQ(std::memcmp(&mine[j].distance, &exact, sizeof d), 0);
                    }
                }
            }
        }
    }
    EXPECT_EQ(index.checkInvariants(), "");
}

INSTANTIATE_TEST_SUITE_P(Metrics, Batch,
                         ::testing::Values(Params{DistanceType::L2, false}, Params{DistanceType::L2, true},
                                           Params{DistanceType::INNER_PRODUCT, false},
                                           Params{DistanceType::INNER_PRODUCT, true},
                                           Params{DistanceType::COSINE, false},
                                           Params{DistanceType::COSINE, true}),
                         paramName);

TEST(Batch, RefusalsComeBeforeAnySearch) {
    const std::vector<float> data = clustered(50, 3);
    HnswCPU index(4, 10);
    index.createFromArray(data.data(), 50, kDim);
    std::vector<float> q = clustered(3, 4);
    std::vector<int64_t> ids(3 * 4, 7);
    std::vector<double> dist(3 * 4, 7.0);
    const auto batch = [&](size_t dim, int k, int ef, int threads) {
        return messageOf([&] { index.searchBatch(q.data(), 3 * kDim / dim, dim, k, ef, threads, ids.data(), dist.data()); });
    };
    EXPECT_EQ(batch(kDim, 0, 5, 1), "k must be positive");
    EXPECT_EQ(batch(kDim, 4, 0, 1), "ef_search must be positive");
    EXPECT_EQ(batch(kDim, 4, 5, -1), "num_threads must not be negative");
    EXPECT_EQ(batch(kDim / 2, 4, 5, 1), "query dimension does not match index");
    q[2 * kDim + 5] = std::nanf("");
    EXPECT_EQ(batch(kDim, 4, 5, 2), "query must be finite");
    // Nothing was written: the bad last row refused the batch up front.
    for (const int64_t id : ids) EXPECT_EQ(id, 7);
    SearchContext ctx;
    EXPECT_EQ(messageOf([&] { index.search(ctx, q.data(), kDim, 0, 5); }), "k must be positive");
    EXPECT_EQ(messageOf([&] { index.search(ctx, q.data(), kDim - 1, 3, 5); }),
              "query dimension does not match index");
    EXPECT_EQ(messageOf([&] { index.search(ctx, q.data() + 2 * kDim, kDim, 3, 5); }), "query must be finite");
    // An empty index has outputs of no columns, whatever the rows hold:
    // nothing is written.
    HnswCPU empty;
    EXPECT_EQ(empty.batchWidth(4), 0u);
    empty.searchBatch(q.data(), 3, kDim, 4, 5, 0, ids.data(), dist.data());
    for (size_t j = 0; j < ids.size(); ++j) {
        EXPECT_EQ(ids[j], 7);
        EXPECT_EQ(dist[j], 7.0);
    }
    // Elsewhere min(k, size()): a huge k costs no more than the vectors present.
    EXPECT_EQ(index.batchWidth(INT_MAX), 50u);
    EXPECT_EQ(index.batchWidth(3), 3u);
    EXPECT_EQ(index.batchWidth(0), 0u);
    EXPECT_TRUE(empty.search(ctx, q.data(), 5, 3, 5).empty());
}

TEST(Batch, StopCheckEndsTheRunAfterTheRunningQueries) {
    const std::vector<float> data = clustered(400, 5);
    HnswCPU index(6, 20);
    index.createFromArray(data.data(), 400, kDim);
    const size_t count = 20000;
    std::vector<float> q(count * kDim);
    for (size_t i = 0; i < count; ++i) std::copy(data.begin(), data.begin() + kDim, q.begin() + i * kDim);
    std::vector<int64_t> ids(count * 3, 7);
    std::vector<double> dist(count * 3);
    int polls = 0;
    EXPECT_THROW(index.searchBatch(q.data(), count, kDim, 3, 200, 2, ids.data(), dist.data(),
                                   [&] { return ++polls == 1; }),
                 lumetra::BuildStopped);
    EXPECT_EQ(polls, 1);
    // Rows are either untouched or fully answered.
    for (size_t i = 0; i < count; ++i) {
        if (ids[i * 3] == 7) EXPECT_EQ(ids[i * 3 + 2], 7);
        else EXPECT_EQ(ids[i * 3], 0);
    }
}

// Several threads search one index at once, each on its own context, while
// others run batches: every answer is the serial one.
TEST(Concurrent, SearchesOnOwnContextsAnswerAsAlone) {
    const std::vector<float> data = clustered(2000, 6);
    const std::vector<float> queries = clustered(40, 7);
    HnswCPU index(8, 40, 11, DistanceType::COSINE);
    index.createFromArray(data.data(), 2000, kDim);
    std::vector<std::vector<HnswCPU::Neighbor>> serial;
    SearchContext own;
    for (size_t i = 0; i < 40; ++i) serial.push_back(index.search(own, queries.data() + i * kDim, kDim, 10, 30));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            SearchContext ctx;
            for (int round = 0; round < 3; ++round) {
                if (t % 2 == 0) {
                    for (size_t i = 0; i < 40; ++i) {
                        const auto got = index.search(ctx, queries.data() + i * kDim, kDim, 10, 30);
                        bool same = got.size() == serial[i].size();
                        for (size_t j = 0; same && j < got.size(); ++j)
                            same = got[j].id == serial[i][j].id && got[j].distance == serial[i][j].distance;
                        wrong += !same;
                    }
                } else {
                    std::vector<int64_t> ids(40 * 10);
                    std::vector<double> dist(40 * 10);
                    index.searchBatch(queries.data(), 40, kDim, 10, 30, 3, ids.data(), dist.data());
                    for (size_t i = 0; i < 40; ++i)
                        for (size_t j = 0; j < serial[i].size(); ++j)
                            wrong += ids[i * 10 + j] != serial[i][j].id || dist[i * 10 + j] != serial[i][j].distance;
                }
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
