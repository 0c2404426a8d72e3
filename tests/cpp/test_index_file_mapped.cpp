// The aligned layout (version 3) and mapped loads: the layout against an
// independent conversion of a version-2 file, its own refusals in both load
// modes, a mapped index that answers as the copied one and refuses changes,
// and copies of it that own their data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "io/crc32c.h"
#include "lumetra/hnsw.h"
#include "lumetra/id_set.h"
#include "lumetra/index_file.h"
#include "lumetra/messages.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::IndexFileError;
using lumetra::LoadMode;
using Bytes = std::vector<unsigned char>;

// Offsets of the layout in lumetra/index_file.h.
constexpr size_t kVersionAt = 8, kDimAt = 32, kCountAt = 40, kSlotsAt = 48, kStorageAt = 2564,
                 kHeaderSize = 2568, kAlignedHeaderSize = 2572;

// Reads through memcpy(), as a byte offset into the vector need not be aligned for a 64-bit load.
uint64_t get64(const Bytes& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void append(Bytes& to, const Bytes& from, size_t at, size_t n) {
    // Copies n bytes starting at `at`, which must lie within `from`. With n = 0 nothing is added,
    // which the empty index relies on for its sections.
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
              from.begin() + static_cast<std::ptrdiff_t>(at + n));
}
// Rounds the size up to a multiple of 64 and fills with zeros: 2572 becomes 2635 / 64 * 64 = 2624,
// while 2624 stays as it is. The zeros matter, since the loader refuses other values in a gap.
void padTo64(Bytes& b) { b.resize((b.size() + 63) / 64 * 64, 0); }

// Where the sections of a version-3 file start.
struct Sections {
    // Byte offsets in the version-3 file. The levels need no entry because they follow the header
    // directly, at 2572.
    size_t links, vectors, idSection;
};

// The version-3 bytes of the index whose version-2 file is v2, built from
// the layout's description alone; `at` gets where the sections start.
Bytes toAligned(const Bytes& v2, Sections* at = nullptr) {
    const size_t n = get64(v2, kCountAt), slots = get64(v2, kSlotsAt), dim = get64(v2, kDimAt);
    // The first 2564 bytes are common to both versions except for the version number. Version 2
    // has its header checksum at 2564; version 3 puts the storage word there and moves the
    // checksum to 2568.
    Bytes out(v2.begin(), v2.begin() + kStorageAt);
    put32(out, kVersionAt, 3);
    out.resize(kAlignedHeaderSize, 0);  // storage 0: float32
    // Taken after the version and storage words are in place, since it covers both: 2568 bytes in
    // total.
    put32(out, kAlignedHeaderSize - 4, lumetra::crc32c::extend(0, out.data(), kAlignedHeaderSize - 4));
    // `from` walks the version-2 file, where sections touch, while `out` grows with gaps, so the
    // two positions drift apart. With 401 nodes the levels end at 2572 + 1604 = 4176 and the links
    // start at 4224, after a gap of 48 bytes.
    size_t from = kHeaderSize;
    append(out, v2, from, 4 * n);
    from += 4 * n;
    padTo64(out);
    // Recorded after padding and before the links are appended, so the size at this moment is the
    // section's start.
    const Sections s0{out.size(), 0, 0};
    append(out, v2, from, 4 * slots);
    from += 4 * slots;
    padTo64(out);
    const size_t vectors = out.size();
    append(out, v2, from, 4 * n * dim);
    from += 4 * n * dim;
    padTo64(out);
    if (at) *at = Sections{s0.links, vectors, out.size()};
    // The id section takes 8 + 9 * n bytes and is copied unchanged, with no padding between it and
    // the checksum. For an empty index the sections all start at 2624, and the file ends at 2624 +
    // 8 + 4 = 2636.
    append(out, v2, from, 8 + 9 * n);
    // Computed before the file grows by its last four bytes, because the checksum does not cover
    // itself.
    const uint32_t crc = lumetra::crc32c::extend(0, out.data(), out.size());
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, crc);
    return out;
}

// Both checksums of a version-3 file recomputed after an edit.
void fixAligned(Bytes& b) {
    // The header's checksum lies inside the range of the file's, so it has to be written first.
    // There is no check of the length here: edits that ask for this must leave the file's size
    // alone.
    put32(b, kAlignedHeaderSize - 4, lumetra::crc32c::extend(0, b.data(), kAlignedHeaderSize - 4));
    put32(b, b.size() - 4, lumetra::crc32c::extend(0, b.data(), b.size() - 4));
}

// The numbers depend on the seed and shape alone, so answers() can draw identical queries for two
// indexes it is called on separately.
std::vector<float> randomRows(size_t n, size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * dim);
    for (float& v : rows) v = normal(gen);
    return rows;
}

std::string tempDir() {
    // The X characters are overwritten with the name of a new directory, so tests running side by
    // side do not share files.
    std::string tmpl = ::testing::TempDir() + "lumetra_mapped_XXXXXX";
    char* made = ::mkdtemp(&tmpl[0]);
    EXPECT_NE(made, nullptr);
    return tmpl;
}

void writeFile(const std::string& path, const Bytes& b) {
    // The stream is a temporary, closed when the statement ends, so a load on the next line sees
    // the whole file. The file at this path is truncated in place, not replaced by a new one,
    // which matters if an index still maps it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The indexes every test runs over: empty, an odd node count (so the levels
// leave the link store off a multiple of 8 in versions 1 and 2), and one
// with ids and removed vectors; each with its row length and metric.
struct Case {
    const char* name;
    HnswCPU index;
    size_t dim;
};

std::vector<Case> cases() {
    // Tests pick entries by position: 1 has plain ids, 2 has its own ids and removals, 3 is built
    // row by row. Reordering or inserting entries here changes what they test.
    std::vector<Case> out;
    // The row length 0 is never used for a search, as answers() returns early for an index without
    // nodes.
    out.push_back({"empty", HnswCPU(4, 20, 3), 0});
    {
        const size_t n = 301, dim = 13;
        const std::vector<float> rows = randomRows(n, dim, 7);
        HnswCPU x(5, 30, 9, DistanceType::COSINE);
        // With 301 nodes the levels take 1204 bytes, so in version 1 or 2 the links start at 2568
        // + 1204 = 3772, which is 4 past a multiple of 8.
        x.createBatch(rows.data(), n, dim, 2);
        out.push_back({"odd count, cosine", std::move(x), dim});
    }
    {
        // 401 rows of 13: every version-3 section is followed by a gap.
        const size_t n = 401, dim = 13;
        const std::vector<float> rows = randomRows(n, dim, 8);
        std::vector<int64_t> ids(n);
        // Node i gets id 1000 + 3 * i, so ids and node numbers differ and a mix-up between them
        // shows in the answers. The ids removed below belong to nodes 0, 1, 200 and 399, which
        // leaves 397 of 401 present.
        for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(1000 + 3 * i);
        HnswCPU x(6, 40, 11, DistanceType::L2, false, lumetra::InsertionRule::REPAIR);
        x.createBatch(rows.data(), n, dim, 2, {}, lumetra::BatchSchedule(), ids.data());
        const int64_t gone[] = {1000, 1003, 1600, 2197};
        x.remove(gone, 4);
        out.push_back({"ids and removals, L2", std::move(x), dim});
    }
    {
        const size_t n = 250, dim = 40;
        const std::vector<float> rows = randomRows(n, dim, 9);
        HnswCPU x(8, 40, 12, DistanceType::INNER_PRODUCT, true);
        x.createFromArray(rows.data(), n, dim);
        out.push_back({"row by row, inner product, scalar", std::move(x), dim});
    }
    return out;
}

// What b answers, searched by every path: one query at a time with exact
// values, a batch, a filtered batch and an exact scan; and the stored rows.
struct Answers {
    std::vector<int64_t> ids;
    std::vector<double> distances;
    std::vector<float> rows;
    bool operator==(const Answers& o) const {
        // Bit for bit: the distances compared as their bytes.
        const auto sameBytes = [](const auto& x, const auto& y) {
            // Comparing bytes tells 0.0 from -0.0 and accepts equal NaN patterns, unlike ==. The
            // empty() test keeps memcmp() from receiving the null pointer an empty vector may
            // return.
            return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
        };
        return ids == o.ids && sameBytes(distances, o.distances) && sameBytes(rows, o.rows);
    }
};

Answers answers(const HnswCPU& x, size_t dim) {
    Answers a;
    // Without nodes there is nothing to search or fetch, so two empty indexes compare equal here
    // by their empty answers.
    if (x.size() == 0) return a;
    const size_t q = 16, k = 10;
    const std::vector<float> queries = randomRows(q, dim, 99);
    lumetra::SearchContext ctx;
    for (size_t i = 0; i < q; ++i)
        for (const HnswCPU::Neighbor& nb : x.search(ctx, queries.data() + i * dim, dim, k, 30)) {
            a.ids.push_back(nb.id);
            a.distances.push_back(nb.distance);
        }
    std::vector<int64_t> ids(q * k);
    std::vector<double> distances(q * k);
    // size() counts the vectors present and not the removed ones, so this buffer has exactly the
    // room presentIds() fills: 397 entries for the index with 401 nodes.
    std::vector<int64_t> present(static_cast<size_t>(x.size()));
    x.presentIds(present.data());
    // The filter lets through the first third of the present ids, 397 / 3 = 132 in that case,
    // which is still more than the k = 10 asked for. The options below hold a pointer to this set,
    // so it has to outlive the searches.
    const lumetra::IdSet some(present.data(), present.size() / 3);
    const lumetra::SearchOptions filtered{&some, false}, exact{nullptr, true};
    for (const lumetra::SearchOptions& options : {lumetra::SearchOptions{}, filtered, exact}) {
        // Three threads share the 16 queries, and the same two buffers are overwritten for each
        // set of options, so their contents are appended to the answers before the next round.
        x.searchBatch(queries.data(), q, dim, static_cast<int>(k), 30, 3, ids.data(), distances.data(), {}, options);
        a.ids.insert(a.ids.end(), ids.begin(), ids.end());
        a.distances.insert(a.distances.end(), distances.begin(), distances.end());
    }
    a.rows.resize(present.size() * dim);
    // Rows are fetched by id and not by node number, so this also checks that the id map leads to
    // the right rows.
    x.get(present.data(), present.size(), a.rows.data());
    return a;
}

TEST(AlignedLayout, IsTheVersionTwoFileWithEverySectionOnALine) {
    for (Case& c : cases()) {
        const Bytes v2 = lumetra::serializeAs(c.index, 2);
        Sections at{};
        const Bytes want = toAligned(v2, &at);
        EXPECT_EQ(at.links % 64, 0u);
        EXPECT_EQ(at.vectors % 64, 0u);
        EXPECT_EQ(at.idSection % 64, 0u);
        const Bytes v3 = lumetra::serializeAs(c.index, 3);
        // The writer's bytes are held against toAligned(), which shares no code with it beyond the
        // checksum function. Agreement covers the gaps and both checksums as well as the sections.
        EXPECT_EQ(v3, want) << c.name;
        // It loads as the index, whose own save keeps its version.
        HnswCPU back = HnswCPU::deserialize(v3.data(), v3.size());
        // Loading a version-3 file must not make the index save as version 3 afterwards.
        // serialize() picks the version from the index's content, so both sides give the same
        // bytes.
        EXPECT_EQ(back.serialize(), c.index.serialize()) << c.name;
        EXPECT_TRUE(answers(back, c.dim) == answers(c.index, c.dim)) << c.name;
        EXPECT_EQ(back.checkInvariants(), "") << c.name;
    }
    // Version 1 holds only an index whose ids are its node numbers.
    const std::vector<Case> all = cases();
    // Entry 2 has ids of its own, which version 1 has no place for, and 4 is not a known version.
    // Both are errors in the argument, not in a file. Entry 1 has plain ids, and its own save is a
    // version 1 file.
    EXPECT_THROW(lumetra::serializeAs(all[2].index, 1), std::invalid_argument);
    EXPECT_THROW(lumetra::serializeAs(all[1].index, 4), std::invalid_argument);
    EXPECT_EQ(lumetra::serializeAs(all[1].index, 1), all[1].index.serialize());
}

// The load's outcome: "<n nodes>" or the refusal's message.
std::string outcome(const std::function<HnswCPU()>& load) {
    // The loaded index is a temporary that dies within this statement, so a mapping made here is
    // gone before the caller rewrites the file.
    try {
        return "<" + std::to_string(load().size()) + " nodes>";
    } catch (const IndexFileError& e) {
        return e.what();
    }
}

TEST(AlignedLayout, DamageIsRefusedAlikeByBothLoads) {
    const std::vector<Case> all = cases();
    const HnswCPU& index = all[2].index;
    Sections at{};
    const Bytes good = toAligned(lumetra::serializeAs(index, 2), &at);
    // Both gaps are needed by the padding cases, which write to the byte just before a section.
    // Without a gap that byte would be a level or a vector component, and a different message
    // would come out. The 401 counts removed nodes too, while a load reports 397.
    ASSERT_GT(at.links, kAlignedHeaderSize + 4 * 401);  // a gap before the links
    ASSERT_GT(at.idSection, at.vectors + 4 * 401 * 13);  // and before the ids
    const auto set32 = [](size_t where, uint32_t v) { return [=](Bytes& b) { put32(b, where, v); }; };
    struct Damage {
        const char* name;
        std::function<void(Bytes&)> edit;
        bool fix;
        std::string message;
    };
    // Rows that change the length leave the checksums alone, as the length is judged first. A gap
    // byte appears both ways: with stale checksums it is a mismatch, and with recomputed ones it
    // has to be found by the padding check itself. In the float16 row the vectors shrink from
    // 20852 to 10426 bytes, so the real file is too long.
    const std::vector<Damage> table = {
        {"untouched", [](Bytes&) {}, false, "<397 nodes>"},
        {"storage 3", set32(kStorageAt, 3), true, "index file has an invalid storage type"},
        {"storage 2^31", set32(kStorageAt, 0x80000000u), true, "index file has an invalid storage type"},
        // Rows of 2 bytes: the file is longer than such a header declares.
        {"storage float16", set32(kStorageAt, 1), true, "index file has data after its end"},
        {"flipped storage", [](Bytes& b) { b[kStorageAt] ^= 1; }, false, "index file checksum mismatch"},
        {"cut in the header", [](Bytes& b) { b.resize(kAlignedHeaderSize - 2); }, false, "index file is truncated"},
        {"cut in the gap before the links", [&](Bytes& b) { b.resize(at.links - 1); }, false,
         "index file is truncated"},
        {"byte in the gap before the links", [&](Bytes& b) { b[at.links - 1] = 1; }, true,
         "index file has nonzero padding"},
        {"byte in the gap before the ids", [&](Bytes& b) { b[at.idSection - 1] = 0x80; }, true,
         "index file has nonzero padding"},
        {"flipped gap byte", [&](Bytes& b) { b[at.links - 1] = 1; }, false, "index file checksum mismatch"},
        {"a byte more", [](Bytes& b) { b.push_back(0); }, false, "index file has data after its end"},
    };
    const std::string path = tempDir() + "/aligned.lmt";
    for (const Damage& d : table) {
        Bytes b = good;
        d.edit(b);
        if (d.fix) fixAligned(b);
        // The same damaged bytes go through three routes: from memory, from a file by copying, and
        // from a file by mapping. A check present in one route only would show up as a differing
        // message.
        writeFile(path, b);
        EXPECT_EQ(outcome([&] { return HnswCPU::deserialize(b.data(), b.size()); }), d.message) << d.name;
        EXPECT_EQ(outcome([&] { return HnswCPU::load(path); }), d.message) << d.name;
        EXPECT_EQ(outcome([&] { return HnswCPU::load(path, {}, LoadMode::MAP); }), d.message) << d.name;
    }
}

TEST(MappedLoad, EveryVersionMapsInPlaceAndAnswersAsTheCopy) {
    const std::string dir = tempDir();
    for (Case& c : cases())
        for (const uint32_t version : {1u, 2u, 3u}) {
            // Version 1 cannot express ids that differ from the node numbers, and serializeAs()
            // would throw for them.
            if (version == 1 && !c.index.idMap().identity()) continue;
            const std::string where = std::string(c.name) + ", version " + std::to_string(version);
            const std::string path = dir + "/v" + std::to_string(version) + ".lmt";
            // The path is reused for each case, and writeFile() truncates it in place. That works
            // because the mapped index of the previous case goes out of scope at the end of its
            // loop round.
            writeFile(path, lumetra::serializeAs(c.index, version));
            const HnswCPU copied = HnswCPU::load(path);
            const HnswCPU mapped = HnswCPU::load(path, {}, LoadMode::MAP);
            EXPECT_FALSE(copied.mapped()) << where;
            EXPECT_TRUE(mapped.mapped()) << where;
            // The slots and rows are the file's bytes, not a copy of them.
            if (c.index.size() > 0) {
                EXPECT_TRUE(mapped.links().borrowsSlots()) << where;
                EXPECT_TRUE(mapped.vectors().borrowsRows()) << where;
            }
            // The + 1 turns the comparison into "at most", so an index with nothing to borrow may
            // use the same amount of memory as its copy.
            EXPECT_LT(mapped.memoryBytes(), copied.memoryBytes() + 1) << where;
            EXPECT_EQ(mapped.checkInvariants(), "") << where;
            EXPECT_TRUE(answers(mapped, c.dim) == answers(copied, c.dim)) << where;
            EXPECT_EQ(mapped.serialize(), copied.serialize()) << where;
            EXPECT_EQ(mapped.generator(), copied.generator()) << where;
        }
}

TEST(MappedLoad, EveryChangeIsRefusedAndChangesNothing) {
    const std::string path = tempDir() + "/index.lmt";
    const std::vector<Case> all = cases();
    all[2].index.save(path);
    HnswCPU mapped = HnswCPU::load(path, {}, LoadMode::MAP);
    const Bytes before = mapped.serialize();
    const size_t dim = all[2].dim;
    const std::vector<float> rows = randomRows(3, dim, 1);
    // Ids 1006 and 1009 belong to nodes 2 and 3 and were not removed, and 5 is not in use. The
    // calls below would thus be valid on an index that owns its data, which leaves the mapping as
    // the reason for a refusal.
    const int64_t present[] = {1006, 1009}, fresh = 5;
    const std::vector<std::pair<const char*, std::function<void()>>> writers = {
        {"add", [&] { mapped.add(std::vector<float>(rows.begin(), rows.begin() + dim)); }},
        {"addWithId", [&] { mapped.addWithId(rows.data(), dim, &fresh); }},
        {"create", [&] { mapped.create({std::vector<float>(rows.begin(), rows.begin() + dim)}); }},
        {"createFromArray", [&] { mapped.createFromArray(rows.data(), 3, dim); }},
        {"addBatch", [&] { mapped.addBatch(rows.data(), 3, dim, 1); }},
        {"createBatch", [&] { mapped.createBatch(rows.data(), 3, dim, 1); }},
        {"update", [&] { mapped.update(present, 2, rows.data(), dim, 1); }},
        {"remove", [&] { mapped.remove(present, 2); }},
        {"compact", [&] { mapped.compact(1); }},
        {"reset", [&] { mapped.reset(); }},
        // Refused before the arguments are looked at.
        {"addBatch, negative threads", [&] { mapped.addBatch(rows.data(), 3, dim, -1); }},
    };
    // Only ReadOnlyIndex is caught, so the call with -1 threads would fail the test if it
    // complained about its argument first. The bytes are compared after each call, which names the
    // writer that changed something.
    for (const auto& [name, call] : writers) {
        try {
            call();
            ADD_FAILURE() << name << " changed a mapped index";
        } catch (const lumetra::ReadOnlyIndex& e) {
            EXPECT_STREQ(e.what(), lumetra::msg::kMappedReadOnly) << name;
        }
        EXPECT_EQ(mapped.serialize(), before) << name;
    }
}

TEST(MappedLoad, ACopyOwnsItsDataAndAMoveKeepsTheMapping) {
    const std::string path = tempDir() + "/index.lmt";
    const std::vector<Case> all = cases();
    const size_t dim = all[1].dim;
    all[1].index.save(path);
    HnswCPU mapped = HnswCPU::load(path, {}, LoadMode::MAP);
    const Answers want = answers(mapped, dim);

    // The copy constructor brings links and rows into memory of the copy's own, so the changes
    // below must work on it and must not reach the file's pages that `mapped` still reads.
    HnswCPU copy(mapped);
    EXPECT_FALSE(copy.mapped());
    EXPECT_FALSE(copy.links().borrowsSlots());
    EXPECT_FALSE(copy.vectors().borrowsRows());
    EXPECT_TRUE(answers(copy, dim) == want);
    const std::vector<float> row = randomRows(1, dim, 4);
    copy.add(row);
    copy.compact(1);
    // No vector was removed from this index, so compacting drops nothing and the one added row is
    // the whole difference.
    EXPECT_EQ(copy.size(), mapped.size() + 1);
    EXPECT_EQ(copy.checkInvariants(), "");
    EXPECT_TRUE(answers(mapped, dim) == want);

    // A copy assigned over a mapped index makes it an index that owns its data.
    HnswCPU assigned = HnswCPU::load(path, {}, LoadMode::MAP);
    // The target gives up its mapping and takes over owned data. The add() that follows would
    // throw ReadOnlyIndex if a trace of the read-only state were left.
    assigned = copy;
    EXPECT_FALSE(assigned.mapped());
    assigned.add(row);

    // `mapped` is not used after this line; its mapping now belongs to `moved`. The answers are
    // checked again, as pointers into the mapped bytes have to stay valid through the move.
    HnswCPU moved(std::move(mapped));
    EXPECT_TRUE(moved.mapped());
    EXPECT_TRUE(answers(moved, dim) == want);
    // The target starts with other parameters and its own storage, so the move assignment has to
    // replace both and not just the mapping.
    HnswCPU movedAgain(3, 10, 1);
    movedAgain = std::move(moved);
    EXPECT_TRUE(movedAgain.mapped());
    EXPECT_TRUE(answers(movedAgain, dim) == want);
}

TEST(MappedLoad, AReplacedFileLeavesTheMappedIndexAsItWas) {
    const std::string path = tempDir() + "/index.lmt";
    const std::vector<Case> all = cases();
    all[1].index.save(path);
    HnswCPU mapped = HnswCPU::load(path, {}, LoadMode::MAP);
    const Answers want = answers(mapped, all[1].dim);
    // Another index saved over the path, then the mapped index onto its own path.
    all[3].index.save(path);
    EXPECT_TRUE(answers(mapped, all[1].dim) == want);
    // At this point the path holds the other index's file, while the mapped one still reads its
    // original bytes. Saving writes those back under the path, so the load below gives entry 1
    // again and not entry 3.
    mapped.save(path);
    EXPECT_TRUE(answers(mapped, all[1].dim) == want);
    EXPECT_EQ(HnswCPU::load(path).serialize(), all[1].index.serialize());
}

TEST(MappedLoad, OnlyARegularFileMaps) {
    try {
        // The device opens without trouble but is not a regular file with bytes to map, so the
        // refusal comes as a system error with ENODEV and not as a message about the file's
        // content.
        HnswCPU::load("/dev/null", {}, LoadMode::MAP);
        ADD_FAILURE() << "mapped a device";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENODEV);
    }
    const std::string dir = tempDir();
    try {
        HnswCPU::load(dir, {}, LoadMode::MAP);
        ADD_FAILURE() << "mapped a directory";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    // mmap() rejects a length of zero, so an empty file needs its own handling to end in the same
    // message as an empty buffer and not in a system error.
    writeFile(dir + "/empty.lmt", {});
    EXPECT_EQ(outcome([&] { return HnswCPU::load(dir + "/empty.lmt", {}, LoadMode::MAP); }),
              "not a lumetra index file");
}

}  // namespace
