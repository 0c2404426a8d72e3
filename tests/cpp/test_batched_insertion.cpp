// The batched insertion (addBatch, createBatch) against the plain reference
// batch model, across thread counts and both distance paths, with size-1
// batches against the row-by-row build, and after a refused call, a stop and
// an allocation failure: the index left must always be a fresh batched build
// of the rows it kept. The suite BatchedInsertion holds the tests that run
// several threads (the ThreadSanitizer stage runs those); InsertionBatches
// the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lumetra/hnsw.h"
#include "support.h"

#include "failing_allocator.h"

namespace {

using lumetra::BatchSchedule;
using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::InsertionRule;
using lumetra_test::Graph;
using lumetra_test::ReferenceLevels;
using lumetra_test::difference;
using lumetra_test::messageOf;
using lumetra_test::snapshot;

const DistanceType kMetrics[] = {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE};

// n rows of dim floats: integer grid values (ties everywhere) or blobs.
std::vector<float> makeRows(size_t n, size_t dim, unsigned seed, bool grid, size_t clusters = 8) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, grid ? 1.0f : 0.15f);
    std::vector<float> centres(clusters * dim);
    std::mt19937 centreGen(1);  // the same centres for data and queries
    for (float& c : centres) c = std::uniform_real_distribution<float>(-1, 1)(centreGen);
    std::vector<float> out(n * dim);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = gen() % clusters;
        for (size_t k = 0; k < dim; ++k)
            out[i * dim + k] = grid ? static_cast<float>(static_cast<int>(gen() % 3) - 1)
                                    : centres[c * dim + k] + noise(gen);
    }
    return out;
}

// The batch lengths a call appending `count` rows from id `start` uses,
// spelled out from the rule: max(1, s / divisor) rows, at most cap.
std::vector<size_t> batchesOf(size_t start, size_t count, const BatchSchedule& s) {
    std::vector<size_t> out;
    for (size_t done = 0; done < count;) {
        const size_t b = std::min(count - done, std::min(s.cap, std::max<size_t>(1, (start + done) / s.divisor)));
        out.push_back(b);
        done += b;
    }
    return out;
}

bool isBoundary(size_t start, size_t count, const BatchSchedule& s, size_t kept) {
    size_t at = 0;
    for (const size_t b : batchesOf(start, count, s)) {
        if (at == kept) return true;
        at += b;
    }
    return at == kept;
}

// Everything the graph is made of, and the generator's position.
void expectSameGraph(const HnswCPU& a, const HnswCPU& b) {
    EXPECT_EQ(difference(snapshot(a), snapshot(b)), "");
    EXPECT_EQ(a.linkStore(), b.linkStore());
    EXPECT_EQ(a.getDimension(), b.getDimension());
    EXPECT_TRUE(a.generator() == b.generator());
}

std::vector<std::vector<int>> answers(HnswCPU& index, const std::vector<float>& queries, size_t dim) {
    std::vector<std::vector<int>> out;
    for (size_t q = 0; q * dim < queries.size(); ++q)
        out.push_back(index.search(std::vector<float>(queries.begin() + static_cast<long>(q * dim),
                                                      queries.begin() + static_cast<long>((q + 1) * dim)),
                                   10, 30));
    return out;
}

TEST(InsertionBatches, IsTheReferenceBatchModel) {
    // Small batches early, wide ones later: divisor 4 lets batches reach the
    // cap of 24 within a few hundred rows.
    BatchSchedule schedule;
    schedule.divisor = 4;
    schedule.cap = 24;
    const size_t dim = 5, head = 30, n = 260;
    for (const InsertionRule rule : {InsertionRule::FREE_SLOT, InsertionRule::REPAIR})
    for (DistanceType type : kMetrics) {
        for (const bool grid : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (grid ? " grid" : " blobs") +
                         (rule == InsertionRule::REPAIR ? " repair" : ""));
            const std::vector<float> rows = makeRows(n, dim, 5, grid);
            // createBatch of everything, and addBatch onto a row-by-row head.
            HnswCPU created(4, 16, 77, type, false, rule), appended(4, 16, 77, type, false, rule);
            created.createBatch(rows.data(), n, dim, 3, {}, schedule);
            for (size_t i = 0; i < head; ++i)
                appended.add(std::vector<float>(rows.begin() + static_cast<long>(i * dim),
                                                rows.begin() + static_cast<long>((i + 1) * dim)));
            appended.addBatch(rows.data() + head * dim, n - head, dim, 2, {}, schedule);
            ASSERT_EQ(created.checkInvariants(), "");
            ASSERT_EQ(appended.checkInvariants(), "");

            for (const size_t from : {size_t{0}, head}) {
                ReferenceLevels levels(77, 4);
                Graph want = lumetra_test::emptyGraph(type, 4);
                for (size_t i = 0; i < from; ++i)
                    lumetra_test::referenceAdd(want, rows.data() + i * dim, dim, levels.next(), 16, rule);
                size_t at = from;
                for (const size_t b : batchesOf(from, n - from, schedule)) {
                    std::vector<const float*> batch;
                    std::vector<int> lv;
                    for (size_t j = 0; j < b; ++j) {
                        batch.push_back(rows.data() + (at + j) * dim);
                        lv.push_back(levels.next());
                    }
                    lumetra_test::referenceAddBatch(want, batch, dim, lv, 16, rule);
                    at += b;
                }
                const HnswCPU& got = from == 0 ? created : appended;
                EXPECT_EQ(difference(snapshot(got), want), "") << "from " << from;
                EXPECT_TRUE(got.generator() == levels.gen) << "one draw per row";
            }
        }
    }
}

// One case per insertion rule and metric, so that CTest runs the six in
// parallel: each is a hundred batched builds, minutes under a sanitizer.
class SameIndexForEveryPath : public ::testing::TestWithParam<std::tuple<InsertionRule, DistanceType>> {};

TEST_P(SameIndexForEveryPath, ThreadCountAndPath) {
    const auto [rule, type] = GetParam();
    // Under ThreadSanitizer, which slows the build about fiftyfold, and
    // AddressSanitizer (tenfold), fewer rows still give batches of many rows
    // planned on every thread.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const size_t dim = 12, n = 1200, head = 300;
#else
    const size_t dim = 12, n = 3000, head = 700;
#endif
    const std::vector<float> rows = makeRows(n, dim, 9, false);
    const std::vector<float> queries = makeRows(40, dim, 10, false);
    HnswCPU first(8, 40, 3, type, false, rule);
    first.createBatch(rows.data(), n, dim, 1);
    ASSERT_EQ(first.checkInvariants(), "");
    const auto firstAnswers = answers(first, queries, dim);
    HnswCPU firstAppended(8, 40, 3, type, false, rule);
    firstAppended.createFromArray(rows.data(), head, dim);
    firstAppended.addBatch(rows.data() + head * dim, n - head, dim, 1);
    for (const bool scalar : {false, true}) {
        for (const int threads : {1, 2, 3, 8, 0}) {
            SCOPED_TRACE(std::to_string(threads) + (scalar ? " scalar" : ""));
            HnswCPU index(8, 40, 3, type, scalar, rule);
            index.createBatch(rows.data(), n, dim, threads);
            expectSameGraph(index, first);
            EXPECT_EQ(index.getEntryPoint(), first.getEntryPoint());
            EXPECT_EQ(index.getMaxLevel(), first.getMaxLevel());
            EXPECT_EQ(answers(index, queries, dim), firstAnswers);

            HnswCPU appended(8, 40, 3, type, scalar, rule);
            appended.createFromArray(rows.data(), head, dim);
            appended.addBatch(rows.data() + head * dim, n - head, dim, threads);
            expectSameGraph(appended, firstAppended);
        }
    }
}

// Named BatchedInsertion/... so that the ThreadSanitizer stage's filter (^Batch) takes them.
INSTANTIATE_TEST_SUITE_P(
    BatchedInsertion, SameIndexForEveryPath,
    ::testing::Combine(::testing::Values(InsertionRule::FREE_SLOT, InsertionRule::REPAIR),
                       ::testing::ValuesIn(kMetrics)),
    [](const ::testing::TestParamInfo<SameIndexForEveryPath::ParamType>& info) {
        const DistanceType type = std::get<1>(info.param);
        const std::string metric = type == DistanceType::L2 ? "L2" : type == DistanceType::INNER_PRODUCT ? "IP" : "Cosine";
        return metric + (std::get<0>(info.param) == InsertionRule::REPAIR ? "_repair" : "_free_slot");
    });

TEST(InsertionBatches, SizeOneBatchesAreTheRowByRowBuild) {
    BatchSchedule one;
    one.cap = 1;
    const size_t dim = 6, n = 400;
    for (const InsertionRule rule : {InsertionRule::FREE_SLOT, InsertionRule::REPAIR})
    for (DistanceType type : kMetrics) {
        SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (rule == InsertionRule::REPAIR ? " repair" : ""));
        const std::vector<float> rows = makeRows(n, dim, 21, true);
        HnswCPU batched(5, 20, 8, type, false, rule), rowByRow(5, 20, 8, type, false, rule);
        batched.createBatch(rows.data(), n, dim, 3, {}, one);
        rowByRow.createFromArray(rows.data(), n, dim);
        expectSameGraph(batched, rowByRow);
        batched.addBatch(rows.data(), 100, dim, 2, {}, one);
        for (size_t i = 0; i < 100; ++i)
            rowByRow.add(std::vector<float>(rows.begin() + static_cast<long>(i * dim),
                                            rows.begin() + static_cast<long>((i + 1) * dim)));
        expectSameGraph(batched, rowByRow);
        // The default schedule differs from it once batches hold more than one row.
        HnswCPU wide(5, 20, 8, type, false, rule);
        wide.createBatch(rows.data(), n, dim, 3);
        EXPECT_NE(wide.linkStore(), rowByRow.linkStore());
    }
}

TEST(InsertionBatches, RefusedCallsChangeNothing) {
    const size_t dim = 3;
    std::vector<float> good = makeRows(50, dim, 4, true);
    const struct {
        size_t row, column;  // where a bad value goes (row 50: none)
        float value;
        size_t dim;
        int threads;
        const char* message;
    } table[] = {
        {50, 0, 0, 3, -1, "num_threads must not be negative"},
        {0, 0, NAN, 3, -7, "num_threads must not be negative"},
        {50, 0, 0, 0, 1, "embedding dimension must be positive"},
        {50, 0, 0, 4, 1, "embedding dimension does not match index"},
        {49, 2, NAN, 3, 2, "embedding must be finite"},
        {0, 0, -INFINITY, 3, 0, "embedding must be finite"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.message);
        std::vector<float> rows = good;
        rows.resize(50 * std::max<size_t>(c.dim, 1), 0.5f);
        if (c.row < 50) rows[c.row * c.dim + c.column] = c.value;
        HnswCPU base(4, 10, 2);
        base.createFromArray(good.data(), 20, dim);
        HnswCPU appended(base), created(base), empty(4, 10, 2);
        EXPECT_EQ(messageOf([&] { appended.addBatch(rows.data(), 50, c.dim, c.threads); }), c.message);
        expectSameGraph(appended, base);
        // createBatch checks the rows against no old dimension: a new length replaces the content.
        const bool newLength = c.dim == 4;
        const std::string createMessage =
            messageOf([&] { created.createBatch(rows.data(), 50, c.dim, c.threads); });
        if (newLength) {
            EXPECT_EQ(createMessage, "<no std::invalid_argument>");
            EXPECT_EQ(created.size(), 50);
            EXPECT_EQ(created.getDimension(), 4u);
        } else {
            EXPECT_EQ(createMessage, c.message);
            expectSameGraph(created, base);
        }
        // On an empty index nothing fixes the dimension either.
        if (!newLength) {
            EXPECT_EQ(messageOf([&] { empty.addBatch(rows.data(), 50, c.dim, c.threads); }), c.message);
            EXPECT_EQ(empty.getDimension(), 0u);
            EXPECT_EQ(empty.size(), 0);
            EXPECT_TRUE(empty.generator() == HnswCPU(4, 10, 2).generator());
        }
    }
    // No rows: addBatch changes nothing, createBatch empties.
    HnswCPU index(4, 10, 2);
    index.createFromArray(good.data(), 20, dim);
    const HnswCPU before(index);
    index.addBatch(nullptr, 0, 7, 1);
    expectSameGraph(index, before);
    index.createBatch(nullptr, 0, 7, 1);
    EXPECT_EQ(index.size(), 0);
    EXPECT_EQ(index.getDimension(), 0u);
    EXPECT_EQ(index.checkInvariants(), "");
}

// What a batched call that ended early (a stop, a failed allocation) must
// leave: the rows of whole batches, built as a fresh call with just those
// rows builds them, and the rest added later gives the uninterrupted build.
void expectFinishedBatches(HnswCPU& index, const HnswCPU& before, const std::vector<float>& rows,
                           size_t count, size_t dim, bool create, const BatchSchedule& schedule) {
    ASSERT_EQ(index.checkInvariants(), "");
    const size_t start = create ? 0 : static_cast<size_t>(before.size());
    const size_t kept = static_cast<size_t>(index.size()) - start;
    ASSERT_LE(kept, count);
    EXPECT_TRUE(isBoundary(start, count, schedule, kept)) << kept << " rows kept";
    HnswCPU fresh(before);
    if (create) fresh.createBatch(rows.data(), kept, dim, 1, {}, schedule);
    else fresh.addBatch(rows.data(), kept, dim, 1, {}, schedule);
    expectSameGraph(index, fresh);
    if (kept == 0 && !create) {
        EXPECT_EQ(index.getDimension(), before.getDimension());
    }

    HnswCPU whole(before);
    if (create) whole.createBatch(rows.data(), count, dim, 2, {}, schedule);
    else whole.addBatch(rows.data(), count, dim, 2, {}, schedule);
    index.addBatch(rows.data() + kept * dim, count - kept, dim, 3, {}, schedule);
    expectSameGraph(index, whole);
}

TEST(BatchedInsertion, StopKeepsTheFinishedBatches) {
    const size_t dim = 8, n = 1500;
    const std::vector<float> rows = makeRows(n, dim, 31, false);
    BatchSchedule schedule;
    schedule.divisor = 8;
    schedule.cap = 64;
    for (const bool create : {true, false}) {
        for (const int threads : {1, 3}) {
            for (const int stopAt : {1, 2, 3, 6}) {
                SCOPED_TRACE(std::to_string(create) + " threads " + std::to_string(threads) + " stop at " +
                             std::to_string(stopAt));
                HnswCPU index(6, 24, 13, DistanceType::COSINE);
                for (int i = 0; i < 30; ++i) index.add({1.0f, float(i), 2.0f});  // other content
                if (!create) index.createFromArray(rows.data() + 1000 * dim, 90, dim);
                const HnswCPU before(index);
                // A check that takes 25 ms is asked again at the next batch
                // boundary at the latest: stops land on different batches.
                int polls = 0;
                const auto stop = [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                    return ++polls == stopAt;
                };
                EXPECT_THROW(create ? index.createBatch(rows.data(), n, dim, threads, stop, schedule)
                                    : index.addBatch(rows.data(), n, dim, threads, stop, schedule),
                             lumetra::BuildStopped);
                EXPECT_EQ(polls, stopAt);
                if (stopAt == 1) {
                    EXPECT_EQ(index.size(), create ? 0 : before.size()) << "asked before the first batch";
                }
                expectFinishedBatches(index, before, rows, n, dim, create, schedule);
            }
        }
    }
}

TEST(BatchedInsertion, StopInsideOneLongBatch) {
    // 3000 rows onto 3000 with divisor 1: one batch, planned for far longer
    // than the 20 ms between checks. The second check comes while it is
    // planned, and the whole batch is dropped.
    const size_t dim = 32, n = 3000;
    const std::vector<float> rows = makeRows(2 * n, dim, 41, false);
    BatchSchedule schedule;
    schedule.divisor = 1;
    schedule.cap = n;
    for (const int threads : {1, 4}) {
        HnswCPU index(16, 200, 5);
        index.createBatch(rows.data() + n * dim, n, dim, 0);
        const HnswCPU before(index);
        int polls = 0;
        EXPECT_THROW(index.addBatch(rows.data(), n, dim, threads, [&] { return ++polls == 2; }, schedule),
                     lumetra::BuildStopped);
        EXPECT_EQ(polls, 2);
        EXPECT_EQ(index.size(), static_cast<int>(n)) << "the long batch is dropped";
        expectFinishedBatches(index, before, rows, n, dim, false, schedule);
    }
}

TEST(InsertionBatches, AllocationFailureKeepsTheFinishedBatches) {
    const size_t dim = 6, n = 700;
    const std::vector<float> rows = makeRows(n, dim, 51, true);
    BatchSchedule schedule;
    schedule.divisor = 8;
    schedule.cap = 40;
    int failed = 0;
    for (const bool create : {true, false}) {
        for (const int threads : {1, 3}) {
            for (const long budget : {0L, 1L, 2L, 5L, 17L, 60L, 200L, 700L, 2000L, 6000L}) {
                SCOPED_TRACE(std::to_string(create) + " threads " + std::to_string(threads) + " budget " +
                             std::to_string(budget));
                HnswCPU index(4, 16, 23, DistanceType::INNER_PRODUCT);
                index.createFromArray(rows.data() + 500 * dim, create ? 10 : 150, dim);
                const HnswCPU before(index);
                bool threw = false;
                gAllocBudget.store(budget);
                try {
                    if (create) index.createBatch(rows.data(), n, dim, threads, {}, schedule);
                    else index.addBatch(rows.data(), n, dim, threads, {}, schedule);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                gAllocBudget.store(-1);
                failed += threw;
                expectFinishedBatches(index, before, rows, n, dim, create, schedule);
            }
        }
    }
    EXPECT_GE(failed, 20) << "most budgets run out inside the call";
}

TEST(InsertionBatches, RecallCloseToTheRowByRowGraph) {
    // Well past 32 * 256 rows, where the batches of the default schedule
    // (BatchSchedule) reach their cap of 256 rows. Under AddressSanitizer,
    // which slows the two builds tenfold (three minutes, the longest test of
    // that suite), 12,000 rows: the last third still comes in batches at the cap.
#if defined(__SANITIZE_ADDRESS__)
    const size_t dim = 24, n = 12000, nq = 300, k = 10;
#else
    const size_t dim = 24, n = 40000, nq = 300, k = 10;
#endif
    const std::vector<float> rows = makeRows(n, dim, 61, false, 8);
    const std::vector<float> queries = makeRows(nq, dim, 62, false, 8);
    HnswCPU rowByRow(16, 100, 4), batched(16, 100, 4);
    rowByRow.createFromArray(rows.data(), n, dim);
    batched.createBatch(rows.data(), n, dim, 0);
    std::vector<std::vector<int>> truth(nq);
    for (size_t q = 0; q < nq; ++q) {
        std::vector<std::pair<double, int>> all(n);
        for (size_t i = 0; i < n; ++i)
            all[i] = {rowByRow.distance(queries.data() + q * dim, rowByRow.vector(static_cast<int>(i))),
                      static_cast<int>(i)};
        std::partial_sort(all.begin(), all.begin() + k, all.end());
        for (size_t j = 0; j < k; ++j) truth[q].push_back(all[j].second);
    }
    const auto recall = [&](HnswCPU& index, int ef) {
        size_t hits = 0;
        for (size_t q = 0; q < nq; ++q)
            for (int id : index.search(std::vector<float>(queries.begin() + static_cast<long>(q * dim),
                                                          queries.begin() + static_cast<long>((q + 1) * dim)),
                                       static_cast<int>(k), ef))
                hits += std::count(truth[q].begin(), truth[q].end(), id);
        return static_cast<double>(hits) / static_cast<double>(nq * k);
    };
    for (const int ef : {10, 20, 50}) {
        const double base = recall(rowByRow, ef), got = recall(batched, ef);
        std::printf("ef %d: row-by-row %.4f batched %.4f\n", ef, base, got);
        EXPECT_GE(got, base - 0.01) << "ef " << ef;
    }
}

}  // namespace
