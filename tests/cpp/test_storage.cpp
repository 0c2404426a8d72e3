// 16-bit storage: an index that keeps float16 or bfloat16 rows is the float32
// index of the stored values. The same links, levels and answers (every walk,
// selection, repair, exact scan, removal, update and compaction decision is
// the same exact decision over the same float32 values), on the certified
// path and on the reference loop, and for every thread count.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/messages.h"
#include "simd/convert.h"
#include "simd/kernels.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::InsertionRule;
using lumetra::Storage;

// Rows near each other with each type's edge values mixed in: the largest
// finite value, the smallest normal, subnormals, signed zeros and values that
// round to a tie.
std::vector<float> rowsFor(Storage s, size_t n, size_t dim, std::mt19937& gen) {
    // For float16, 0x1p-25f is halfway between zero and the smallest subnormal, 1 + 2^-11 is
    // halfway between 1 and its next value, and 65519 lies above the largest value but below
    // 65520, so it still rounds down to 65504. No entry is out of range, so an index accepts every
    // generated row.
    const std::vector<float> edges =
        s == Storage::FLOAT16
            ? std::vector<float>{65504.0f, -65504.0f, 0x1p-14f, 0x1p-24f, -0x1p-24f, 0x1p-25f, 0.0f, -0.0f,
                                 65519.0f, 1.0f + 0x1p-11f, 3e-6f}
            : std::vector<float>{0x1.FEp127f, -0x1.FEp127f, FLT_MIN, 0x1p-133f, -1e-39f, 0.0f, -0.0f,
                                 1.0f + 0x1p-8f, 1e30f, 1e-30f};
    std::normal_distribution<float> v(0.0f, 1.0f);
    // All rows scatter around this one centre, so their distances are close and a small error in a
    // value could change a decision.
    std::vector<float> base(dim);
    for (float& x : base) x = v(gen);
    std::vector<float> rows(n * dim);
    for (size_t i = 0; i < n; ++i)
        for (size_t d = 0; d < dim; ++d) {
            // The row test comes first and short-circuits the random one. Rows 5, 42, 79 and so on
            // consist of edge values only; elsewhere about one component in 97 is replaced.
            float& x = rows[i * dim + d];
            x = base[d] + 0.3f * v(gen);
            // A few rows are all edge values, and a few components elsewhere.
            if (i % 37 == 5 || gen() % 97 == 0) x = edges[gen() % edges.size()];
        }
    return rows;
}

// Sends each value through the 16-bit type and back, which gives the float32 rows that the wide
// index must be fed to hold the same values as the narrow one.
std::vector<float> roundedRows(Storage s, const std::vector<float>& rows) {
    std::vector<float> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) out[i] = lumetra::convert::roundTrip(s, rows[i]);
    return out;
}

// The ASSERT macros return from this helper only, so after a mismatch the calling test still runs
// its next steps.
void expectSameIndex(const HnswCPU& a, const HnswCPU& b, const std::string& where) {
    ASSERT_EQ(a.checkInvariants(), "") << where;
    // Must come before the level loop, which takes its range from a and uses the same ids in b.
    ASSERT_EQ(a.nodeCount(), b.nodeCount()) << where;
    ASSERT_EQ(a.linkStore(), b.linkStore()) << where;
    ASSERT_EQ(a.getEntryPoint(), b.getEntryPoint()) << where;
    for (int i = 0; i < a.nodeCount(); ++i) ASSERT_EQ(a.node(i).level, b.node(i).level) << where;
}

TEST(Storage, SixteenBitIndexIsTheFloat32IndexOfTheStoredValues) {
    const size_t n = 400;
    for (const Storage s : {Storage::FLOAT16, Storage::BFLOAT16})
        for (const DistanceType type : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE})
            for (const InsertionRule rule : {InsertionRule::FREE_SLOT, InsertionRule::REPAIR})
                for (const size_t dim : {3, 40}) {
                    // Seeded anew for each combination, so every metric and insertion rule sees
                    // the same rows for a given storage type and dimension.
                    std::mt19937 gen(5);
                    const std::vector<float> rows = rowsFor(s, n, dim, gen);
                    const std::vector<float> stored = roundedRows(s, rows);
                    const std::string where = std::string(lumetra::storageName(s)) + " type " +
                                              std::to_string(static_cast<int>(type)) + " rule " +
                                              std::to_string(static_cast<int>(rule)) + " dim " + std::to_string(dim);
                    // The three indexes share M, ef and the seed 42, so they draw the same levels
                    // and any difference comes from storage or the distance path. Only the wide
                    // one gets the rounded rows; the other two round the raw rows themselves.
                    HnswCPU narrow(6, 30, 42, type, false, rule, s);
                    HnswCPU scalar(6, 30, 42, type, true, rule, s);
                    HnswCPU wide(6, 30, 42, type, false, rule, Storage::FLOAT32);
                    // Row by row, on one thread and batched on four: every
                    // way in gives the same graph.
                    narrow.addBatch(rows.data(), n / 2, dim, 4);
                    scalar.addBatch(rows.data(), n / 2, dim, 1);
                    wide.addBatch(stored.data(), n / 2, dim, 3);
                    // The second half goes in one row at a time, on top of a graph built in
                    // batches, so both ways of inserting must agree on the same index.
                    for (size_t i = n / 2; i < n; ++i) {
                        narrow.addWithId(rows.data() + i * dim, dim, nullptr);
                        scalar.addWithId(rows.data() + i * dim, dim, nullptr);
                        wide.addWithId(stored.data() + i * dim, dim, nullptr);
                    }
                    // Both are compared with the wide index, which also makes them equal to each
                    // other.
                    expectSameIndex(narrow, wide, where);
                    expectSameIndex(scalar, wide, where);
                    std::vector<float> got(dim);
                    for (int i = 0; i < static_cast<int>(n); ++i) {
                        narrow.readVector(i, got.data());
                        for (size_t d = 0; d < dim; ++d)
                            ASSERT_EQ(std::signbit(got[d]), std::signbit(stored[i * dim + d])) << where;
                        // Compares bytes, because -0.0f == 0.0f would hide a lost sign. It holds
                        // for COSINE too, so a row must read back as its rounded input, not scaled
                        // to unit length.
                        ASSERT_EQ(0, std::memcmp(got.data(), stored.data() + i * dim, dim * sizeof(float))) << where;
                    }
                    // Removal, update and compaction decide the same way too.
                    std::vector<int64_t> gone;
                    // Removes ids 0, 3, ..., 399, which is 134 of the 400. The reference-loop
                    // index takes no part from here on.
                    for (int64_t id = 0; id < static_cast<int64_t>(n); id += 3) gone.push_back(id);
                    // None of these is a multiple of 3, so all three are still present after the
                    // removal. Their new values are input rows 7, 8 and 9, raw for the narrow
                    // index and rounded for the wide one.
                    const std::vector<int64_t> changed = {1, 4, 10};
                    for (HnswCPU* x : {&narrow, &wide}) x->remove(gone.data(), gone.size());
                    narrow.update(changed.data(), 3, rows.data() + 7 * dim, dim, 2);
                    wide.update(changed.data(), 3, stored.data() + 7 * dim, dim, 1);
                    expectSameIndex(narrow, wide, where + " after update");
                    narrow.compact(3);
                    wide.compact(1);
                    expectSameIndex(narrow, wide, where + " after compact");
                    for (int round = 0; round < 12; ++round) {
                        std::vector<float> q(dim);
                        // Starts from rows 0, 31, 62, ..., 341 and shifts each component by 0.01
                        // per round. Every third round lands on a removed id, whose row must not
                        // come back in one index only. The query itself is not rounded: both
                        // indexes get the same float32 values.
                        for (size_t d = 0; d < dim; ++d) q[d] = rows[(round * 31 % n) * dim + d] + 0.01f * round;
                        for (const bool exact : {false, true})
                            for (const int ef : {1, 20, 80}) {
                                // With 10 results asked for, ef 1 is below that count and 20 and
                                // 80 are above it, so answers must agree at narrow and wide beams
                                // as well as in the exact scan.
                                lumetra::SearchOptions o;
                                o.exact = exact;
                                ASSERT_EQ(narrow.searchIds(q, 10, ef, o), wide.searchIds(q, 10, ef, o))
                                    << where << " ef " << ef << " exact " << exact;
                            }
                    }
                }
}

// A set's float pass over 16-bit rows must give the sums its float32 pass
// gives over the widened rows, bit for bit: the bound is proven for those.
TEST(Storage, NarrowFloatPassEqualsTheFloatPassOverWidenedRows) {
    size_t setCount = 0;
    const lumetra::kernels::KernelSet* sets = lumetra::kernels::kernelSets(setCount);
    std::mt19937 gen(9);
    // Counts the pairs of kernel set and storage type that ran, so that the test cannot pass by
    // skipping everything.
    int checked = 0;
    for (size_t k = 0; k < setCount; ++k) {
        const lumetra::kernels::KernelSet& set = sets[k];
        if (!set.available) continue;
        for (const Storage s : {Storage::FLOAT16, Storage::BFLOAT16}) {
            const lumetra::kernels::ApproxNarrowFn pass = s == Storage::FLOAT16 ? set.approxHalf : set.approxBrain;
            // A set may lack a pass for one of the types; a null pointer marks that and must not
            // be called.
            if (pass == nullptr) continue;
            ++checked;
            // Takes each dimension from 1 to 40, to reach every short vector tail, then 53, 66 and
            // 79.
            for (size_t dim = 1; dim <= 80; dim += dim < 40 ? 1 : 13) {
                constexpr size_t kRows = 5;  // odd: the pair loop and the single-row tail
                // One more row than the batch is generated, and the last serves as the query. Its
                // index is 5, which rowsFor fills with edge values only, so every product here
                // involves one.
                const std::vector<float> values = rowsFor(s, kRows + 1, dim, gen);
                std::vector<uint16_t> bits(values.size());
                lumetra::convert::narrow(s, values.data(), values.size(), bits.data());
                std::vector<float> widened(values.size());
                // Widening the stored bits, not reusing the original values, gives the float32
                // pass exactly the numbers the 16-bit pass reads.
                lumetra::convert::widen(s, bits.data(), bits.size(), widened.data());
                const float* query = widened.data() + kRows * dim;
                std::vector<const uint16_t*> narrowRows;
                std::vector<const float*> wideRows;
                for (size_t r = 0; r < kRows; ++r) {
                    narrowRows.push_back(bits.data() + r * dim);
                    wideRows.push_back(widened.data() + r * dim);
                }
                for (const DistanceType type : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE}) {
                    // The extra slot of got holds -7.0 as a marker; a pass that writes one result
                    // too many overwrites it.
                    std::vector<double> got(kRows + 1, -7.0), want(kRows, 0.0);
                    pass(type, query, narrowRows.data(), kRows, dim, got.data());
                    set.approx(type, query, wideRows.data(), kRows, dim, want.data());
                    ASSERT_EQ(got[kRows], -7.0) << "wrote past the batch";
                    // Edge values can overflow the float sums to infinity or NaN. Comparing bytes
                    // lets equal NaNs match, which == would not.
                    for (size_t r = 0; r < kRows; ++r)
                        ASSERT_EQ(0, std::memcmp(&got[r], &want[r], sizeof(double)))
                            << set.name << " " << lumetra::storageName(s) << " dim " << dim << " row " << r;
                }
            }
        }
    }
    // Every set this machine has with such a pass was checked.
    EXPECT_GT(checked, 0);
}

TEST(Storage, OutOfRangeValuesAreRefusedBeforeAnythingIsStored) {
    struct Case {
        Storage s;
        float value;
        bool fits;
    };
    // The limit is the midpoint above the largest finite value. For float16 that is 65520, between
    // 65504 and 65536: the float just below it, 65519.996, rounds down and fits, while 65520
    // itself is refused. For bfloat16 the midpoint is 0x1.FFp127. Values too small for the type,
    // such as 1e-30 in float16, are accepted.
    const Case cases[] = {
        {Storage::FLOAT16, 65504.0f, true},           {Storage::FLOAT16, 65519.996f, true},
        {Storage::FLOAT16, 65520.0f, false},          {Storage::FLOAT16, -1e6f, false},
        {Storage::FLOAT16, 1e-30f, true},             {Storage::BFLOAT16, 0x1.FEp127f, true},
        {Storage::BFLOAT16, 0x1.FEFFFEp127f, true},   {Storage::BFLOAT16, 0x1.FFp127f, false},
        {Storage::BFLOAT16, -FLT_MAX, false},         {Storage::FLOAT32, FLT_MAX, true},
    };
    for (const Case& c : cases) {
        HnswCPU index(4, 10, 1, DistanceType::L2, false, InsertionRule::FREE_SLOT, c.s);
        const std::vector<float> ok = {1.0f, 2.0f};
        // Gives the index a row to keep, so that the size check after a refusal can tell an
        // untouched index from an emptied one.
        index.add(ok);
        const std::vector<float> row = {0.5f, c.value};
        const std::string where = std::string(lumetra::storageName(c.s)) + " " + std::to_string(c.value);
        if (c.fits) {
            index.add(row);
            index.addBatch(row.data(), 1, 2, 1);
            // The first row plus one through add and one through addBatch.
            EXPECT_EQ(index.size(), 3) << where;
            continue;
        }
        // createFromArray has to be the last call: it leaves the index empty, while the checks
        // after the other two expect the first row to be there still.
        for (int call = 0; call < 3; ++call) {
            try {
                if (call == 0) index.add(row);
                if (call == 1) index.addBatch(row.data(), 1, 2, 1);
                if (call == 2) index.createFromArray(row.data(), 1, 2);
                // Reached only if the call did not throw. It records a failure without leaving the
                // loop, so the remaining entry points are still tried.
                ADD_FAILURE() << where << " call " << call << " was not refused";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), lumetra::msg::kEmbeddingRange) << where;
            }
            // A non-finite value keeps its own message.
            const std::vector<float> bad = {std::numeric_limits<float>::infinity(), c.value};
            // The row holds an infinity and an out-of-range value together, and the finiteness
            // message must win.
            try {
                index.add(bad);
                ADD_FAILURE() << where << " infinity was not refused";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), lumetra::msg::kEmbeddingFinite) << where;
            }
            // create empties the index before its first row.
            EXPECT_EQ(index.size(), call == 2 ? 0 : 1) << where;
        }
    }
    // An unknown storage value is refused by the constructor itself, before any row is given.
    EXPECT_THROW(HnswCPU(4, 10, 1, DistanceType::L2, false, InsertionRule::FREE_SLOT, static_cast<Storage>(3)),
                 std::invalid_argument);
}

}  // namespace
