// The caller's id set in both of its layouts, and filtered and exact search
// under every floating-point mode a caller may have set.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/id_set.h"
#include "lumetra/messages.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::IdSet;
using lumetra::SearchOptions;

// Each id list is loaded into both an IdSet and a std::set, and the two must agree on size, order
// and membership. The fixed seed makes every run use the same ids.
TEST(IdSet, MembershipMatchesAModelInEveryLayout) {
    std::mt19937_64 rng(3);
    struct Case {
        const char* name;
        std::vector<int64_t> ids;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"zero only", {0}});
    // dense draws 5000 times from 6000 values, so its range is small for its count. sparse shifts
    // out one bit to keep ids non-negative. runs holds 2000 ids over about 41 million values, some
    // 20000 per id, and its three parts occupy separate bits, so no two ids coincide.
    std::vector<int64_t> dense, sparse, runs, wide;
    for (int i = 0; i < 5000; ++i) dense.push_back(static_cast<int64_t>(rng() % 6000));
    for (int i = 0; i < 3000; ++i) sparse.push_back(static_cast<int64_t>(rng() >> 1));
    // Runs of consecutive ids far apart: the hashed layout with keys that
    // differ in their low bits only.
    for (int r = 0; r < 40; ++r)
        for (int i = 0; i < 50; ++i) runs.push_back(int64_t{1} << 40 | static_cast<int64_t>(r) << 20 | i);
    // Range just past the bitset's limit of about 128 ids of range per id.
    for (int i = 0; i < 100; ++i) wide.push_back(static_cast<int64_t>(i) * 500);
    // With 0 also present, the range max - min + 1 is 2^63, one more than int64_t can hold, so
    // sizing the layout must survive that.
    wide.push_back(INT64_MAX);
    cases.push_back({"dense with repeats", dense});
    cases.push_back({"sparse", sparse});
    cases.push_back({"runs", runs});
    cases.push_back({"wide", wide});
    for (const Case& c : cases) {
        const IdSet set(c.ids.data(), c.ids.size());
        const std::set<int64_t> model(c.ids.begin(), c.ids.end());
        // Repeats count once, and sorted() must return the distinct ids in ascending order.
        EXPECT_EQ(set.size(), model.size()) << c.name;
        EXPECT_EQ(set.sorted(), std::vector<int64_t>(model.begin(), model.end())) << c.name;
        std::vector<int64_t> probes(c.ids.begin(), c.ids.end());
        for (int i = 0; i < 2000; ++i) probes.push_back(static_cast<int64_t>(rng() >> 1));
        // Neighbours of members are the likeliest false hits; an id 64 away has the same low six
        // bits. The guard skips sums past INT64_MAX, while id 0 yields the probes -1 and -64,
        // which must be answered as absent.
        for (const int64_t id : c.ids)
            for (const int64_t d : {-1, 1, 64, -64})
                if (d < 0 || id <= INT64_MAX - d) probes.push_back(id + d);
        for (const int64_t p : {int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{0}}) probes.push_back(p);
        for (const int64_t p : probes) EXPECT_EQ(set.contains(p), model.count(p) == 1) << c.name << " id " << p;
    }
}

TEST(IdSet, DenseIdsCostBitsNotSlots) {
    // 2^20 ids take 8 MiB sorted plus 128 KiB of bits. One extra 8-byte slot per id would add
    // another 8 MiB and break the bound below.
    std::vector<int64_t> ids(1 << 20);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
    const IdSet set(ids.data(), ids.size());
    // The sorted ids (8 bytes each) and one bit per id in the range.
    EXPECT_LE(set.memoryBytes(), ids.size() * 8 + ids.size() / 8 + 64);
}

TEST(IdSet, RefusesANegativeId) {
    // The negative id is neither first nor last, so checking only the ends of the input would miss
    // it.
    const std::vector<int64_t> ids = {4, 9, -2, 7};
    try {
        IdSet set(ids.data(), ids.size());
        FAIL() << "a negative id was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), lumetra::msg::kIdRange);
    }
}

// Caller registers: flush-to-zero with denormals-are-zero, and rounding up.
constexpr unsigned kModes[] = {0x9FC0u, 0x5F80u, 0x3F80u};

TEST(FilteredSearch, AnswersDoNotDependOnTheCallersMode) {
    // Rows whose squares are subnormal beside ordinary ones: flushing them
    // to zero, or rounding up, would reorder the answers.
    const size_t dim = 8, n = 400;
    std::vector<float> rows(n * dim);
    std::mt19937 rng(8);
    std::normal_distribution<float> normal;
    // Every third row, starting with row 0, is scaled to about 2^-66. Its components are still
    // normal floats, but their squares fall near 2^-132, below the smallest normal float, 2^-126.
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < dim; ++i) rows[j * dim + i] = (j % 3 == 0 ? 0x1p-66f : 1.0f) * normal(rng);
    // Even ids let through half the rows, both tiny ones (0, 6, 12) and ordinary ones (2, 4, 8).
    std::vector<int64_t> allowed;
    for (int64_t id = 0; id < static_cast<int64_t>(n); id += 2) allowed.push_back(id);
    const IdSet set(allowed.data(), allowed.size());
    for (DistanceType type : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE}) {
        // The reference is forced scalar and built in the mode the test started with; the indexes
        // under test take the same arguments but are not forced scalar. A mismatch can therefore
        // come from the code path as well as from the mode.
        HnswCPU ref(6, 40, 2, type, true);
        ref.createFromArray(rows.data(), n, dim);
        // Under inner product and cosine the zero query scores all rows as 0, so the order of ties
        // is compared too. The tiny query is a copy of row 0.
        const std::vector<float> zero(dim, 0.0f);
        const std::vector<float> tiny(rows.begin(), rows.begin() + static_cast<long>(dim));
        // Covers the filter without and with exact search, then exact search over all rows. The
        // options hold a pointer to set, which must outlive the searches.
        for (const SearchOptions options : {SearchOptions{&set, false}, SearchOptions{&set, true},
                                            SearchOptions{nullptr, true}}) {
            std::vector<std::vector<int64_t>> want;
            for (const auto& q : {zero, tiny}) want.push_back(ref.searchIds(q, 20, 1, options));
            std::vector<int64_t> wantBatch(40), gotBatch(40);
            std::vector<double> wantDist(40), gotDist(40);
            // The batch call reads its queries back to back, zero first; 2 queries of 20 answers
            // fill the 40 slots.
            std::vector<float> both(zero);
            both.insert(both.end(), tiny.begin(), tiny.end());
            ref.searchBatch(both.data(), 2, dim, 20, 1, 2, wantBatch.data(), wantDist.data(), {}, options);
            for (const unsigned csr : kModes) {
                // A fresh index for each mode, because the build must be independent of the mode
                // as well as the search.
                HnswCPU index(6, 40, 2, type, false);
                std::vector<std::vector<int64_t>> got;
                const unsigned before = _mm_getcsr();
                _mm_setcsr(csr);
                index.createFromArray(rows.data(), n, dim);
                for (const auto& q : {zero, tiny}) got.push_back(index.searchIds(q, 20, 1, options));
                index.searchBatch(both.data(), 2, dim, 20, 1, 2, gotBatch.data(), gotDist.data(), {}, options);
                // Restored before any result is compared, so the checks run in the mode the test
                // started with.
                _mm_setcsr(before);
                const std::string where = "mode " + std::to_string(csr) + " type " +
                                          std::to_string(static_cast<int>(type)) + (options.exact ? " exact" : "");
                EXPECT_EQ(got, want) << where;
                EXPECT_EQ(gotBatch, wantBatch) << where;
                // Distances are compared without a tolerance, so a last-place rounding change
                // fails even when the ids agree.
                EXPECT_EQ(gotDist, wantDist) << where;
            }
        }
    }
}

}  // namespace
