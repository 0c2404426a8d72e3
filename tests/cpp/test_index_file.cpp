// The index file: checksum paths, round trips, the generator's state,
// damaged inputs and failing saves.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "io/crc32c.h"
#include "lumetra/hnsw.h"
#include "lumetra/index_file.h"

namespace {

using lumetra::DistanceType;
using lumetra::HnswCPU;
using lumetra::IndexFileError;
using Bytes = std::vector<unsigned char>;

// Offsets of the layout in lumetra/index_file.h.
constexpr size_t kVersionAt = 8, kMAt = 12, kEfAt = 16, kMetricAt = 20, kScalarAt = 24, kRuleAt = 28,
                 kDimAt = 32, kCountAt = 40, kSlotsAt = 48, kEntryAt = 56, kTopAt = 60, kPositionAt = 64,
                 kWordsAt = 68, kHeaderCrcAt = 2564, kHeaderSize = 2568;

// Bit-by-bit CRC-32C straight from the polynomial's definition.
uint32_t crcReference(const unsigned char* p, size_t n) {
    // CRC-32C starts from a register of all ones and inverts it at the end, so leading zero bytes
    // still change the result. Zero bytes of input give ~0xFFFFFFFF = 0, which is what the length
    // 0 case below expects of the library with seed 0.
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        // The low bit leaves first, so the polynomial appears in its bit-reversed form 0x82F63B78
        // and is XORed in when the bit shifted out was 1. Eight shifts use up the byte just mixed
        // into the low end.
        for (int b = 0; b < 8; ++b) r = (r & 1u) ? (r >> 1) ^ 0x82F63B78u : r >> 1;
    }
    return ~r;
}

TEST(Crc32c, EveryPathMatchesTheDefinition) {
    const char* check = "123456789";
    // The published check value of CRC-32C anchors the reference itself. Without it, a wrong
    // reference and a library wrong in the same way would agree.
    EXPECT_EQ(crcReference(reinterpret_cast<const unsigned char*>(check), 9), 0xE3069283u);
    std::mt19937 gen(7);
    // The longest run starts at offset 7 and reads 199990 bytes, ending at 199997, so the buffer
    // must stay at least that large if lengths or offsets grow.
    Bytes buf(200000);
    for (auto& b : buf) b = static_cast<unsigned char>(gen());
    // Lengths around the three-stretch blocks of the hardware path (3 * 16 KiB),
    // at every alignment.
    const size_t lengths[] = {0, 1, 7, 8, 9, 63, 4096, 16384 * 3 - 1, 16384 * 3, 16384 * 3 + 5,
                              16384 * 6 + 13, 199990};
    for (size_t len : lengths)
        for (size_t off = 0; off < 8; ++off) {
            const unsigned char* p = buf.data() + off;
            const uint32_t want = crcReference(p, len);
            EXPECT_EQ(lumetra::crc32c::extendPortable(0, p, len), want) << len << " @" << off;
            EXPECT_EQ(lumetra::crc32c::extend(0, p, len), want) << len << " @" << off;
            // The hardware function is called directly only where the processor supports it.
            // extend() is tested regardless, whichever path it picks.
            if (lumetra::crc32c::hardwareAvailable()) {
                EXPECT_EQ(lumetra::crc32c::extendHardware(0, p, len), want) << len << " @" << off;
            }
            // Extended piece by piece.
            const size_t cut = len / 3;
            // A finished checksum is passed back in as the seed, so extend() has to undo and redo
            // the final inversion itself. For lengths 0 and 1 the cut is 0, which also requires an
            // empty first piece to hand the seed 0 back unchanged.
            EXPECT_EQ(lumetra::crc32c::extend(lumetra::crc32c::extend(0, p, cut), p + cut, len - cut), want);
        }
}

// The rows lie one after another in a single array. The same seed and shape give the same numbers
// on each call, so a test can name its data by seed.
std::vector<float> randomRows(size_t n, size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(n * dim);
    for (float& v : rows) v = normal(gen);
    return rows;
}

// Copies the floats from i * dim up to (i + 1) * dim. With dim 6, row 2 is elements 12 to 17.
std::vector<float> row(const std::vector<float>& rows, size_t i, size_t dim) {
    return std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * dim),
                              rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
}

// Everything observable of two indexes is equal: parameters, nodes, links,
// vectors, the generator's next outputs and the answers to queries.
void expectSame(HnswCPU& a, HnswCPU& b, size_t dim) {
    // The loop below indexes both indexes by the size of a, so a difference in size has to stop
    // here. The ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.getM(), b.getM());
    EXPECT_EQ(a.getEfConstruction(), b.getEfConstruction());
    EXPECT_EQ(a.getDistanceType(), b.getDistanceType());
    EXPECT_EQ(a.getForceScalar(), b.getForceScalar());
    EXPECT_EQ(a.getInsertion(), b.getInsertion());
    EXPECT_EQ(a.getDimension(), b.getDimension());
    EXPECT_EQ(a.getEntryPoint(), b.getEntryPoint());
    EXPECT_EQ(a.getMaxLevel(), b.getMaxLevel());
    EXPECT_EQ(a.linkStore(), b.linkStore());
    for (int i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.node(i).level, b.node(i).level);
        EXPECT_EQ(a.node(i).linkOffset, b.node(i).linkOffset);
        // Components are compared as bytes, so a stored vector has to survive exactly and not
        // merely within a tolerance. A zero that changed its sign would fail too.
        EXPECT_EQ(0, std::memcmp(a.vector(i), b.vector(i), dim * sizeof(float)));
    }
    // The generators are copied, so drawing from them does not advance the indexes. 2000 outputs
    // run past three full blocks of 624 (1872), which compares the state after several refills and
    // not just the words stored at the start.
    std::mt19937 ga = a.generator(), gb = b.generator();
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(ga(), gb()) << "output " << k;
    EXPECT_EQ(b.checkInvariants(), "");
    if (a.size() > 0) {
        const std::vector<float> queries = randomRows(20, dim, 99);
        for (size_t q = 0; q < 20; ++q)
            EXPECT_EQ(a.search(row(queries, q, dim), 10, 30), b.search(row(queries, q, dim), 10, 30));
    }
}

std::string tempDir() {
    // mkdtemp() replaces the six X characters in place, so the string passed in holds the
    // directory's real name afterwards and is what gets returned. It needs a writable, terminated
    // buffer, hence &tmpl[0].
    std::string tmpl = ::testing::TempDir() + "lumetra_index_file_XXXXXX";
    char* made = ::mkdtemp(&tmpl[0]);
    EXPECT_NE(made, nullptr);
    return tmpl;
}

Bytes readFile(const std::string& path) {
    // A file that cannot be opened reads as empty here, with no error of its own. The comparison
    // in the caller is what then fails.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    // readdir() returns names in no defined order. Sorting lets callers compare against a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(IndexFile, RoundTripKeepsEverything) {
    const size_t dim = 6;
    const std::vector<float> rows = randomRows(260, dim, 3);
    const std::vector<float> extra = randomRows(40, dim, 4);
    const std::string dir = tempDir();
    for (DistanceType metric : {DistanceType::L2, DistanceType::INNER_PRODUCT, DistanceType::COSINE})
        for (bool scalar : {false, true})
            for (int build = 0; build < 4; ++build) {
                SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric) << " scalar "
                                                  << scalar << " build " << build);
                // Build 0 adds nothing, so the round trip also runs over an empty index, which
                // then receives its first vectors after loading. The other builds give one vector,
                // 260 rows from an array, and 200 rows added singly.
                HnswCPU a(5, 24, 11, metric, scalar);
                if (build == 1) a.add(row(rows, 0, dim));  // one vector
                if (build == 2) a.createFromArray(rows.data(), 260, dim);
                if (build == 3)
                    for (size_t i = 0; i < 200; ++i) a.add(row(rows, i, dim));
                // The bytes are taken before expectSame() runs its searches, and the file is saved
                // after them. Equality of the two below therefore also shows that searching leaves
                // the saved state alone.
                const Bytes bytes = a.serialize();
                HnswCPU b = HnswCPU::deserialize(bytes.data(), bytes.size());
                expectSame(a, b, dim);
                // The file holds the same bytes, and loads to the same index.
                const std::string path = dir + "/index.lmt";
                a.save(path);
                EXPECT_EQ(readFile(path), bytes);
                HnswCPU c = HnswCPU::load(path);
                expectSame(a, c, dim);
                // The loaded generator continues where the saved one stood:
                // adding to both gives the same index, byte for byte.
                for (size_t i = 0; i < 40; ++i) {
                    // Both indexes receive the same rows in the same order. Inserting depends on
                    // the generator, so a state restored one output off would show up as different
                    // levels or links in the bytes compared next.
                    a.add(row(extra, i, dim));
                    b.add(row(extra, i, dim));
                }
                EXPECT_EQ(a.serialize(), b.serialize());
                expectSame(a, b, dim);
            }
}

TEST(IndexFile, CopyOfACopyIsTheSameFile) {
    HnswCPU a(3, 10, 5, DistanceType::COSINE);
    const std::vector<float> rows = randomRows(100, 3, 8);
    a.createFromArray(rows.data(), 100, 3);
    const Bytes first = a.serialize();
    const Bytes second = HnswCPU::deserialize(first.data(), first.size()).serialize();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), a.serializedSize());
    // One byte too many is refused as well: the size passed to serializeInto() has to equal
    // serializedSize(), and a buffer that is merely large enough does not do.
    Bytes wrong(first.size() + 1);
    EXPECT_THROW(a.serializeInto(wrong.data(), wrong.size()), std::invalid_argument);
}

// ---- editing files --------------------------------------------------------

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
// memcpy() writes at an arbitrary byte offset without needing an aligned pointer. The value goes
// in with the machine's own byte order.
void put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// Both checksums recomputed, so that the checks behind them are reached.
void fixChecksums(Bytes& b) {
    // A shorter buffer has no room for both the header checksum at 2564 to 2567 and a separate
    // trailing one, so it is left as it is. Writing regardless could run past the end.
    if (b.size() < kHeaderSize + 4) return;
    // The header checksum goes first because the file checksum covers it. In the reverse order the
    // trailing value would be stale as soon as the header's was written.
    put32(b, kHeaderCrcAt, lumetra::crc32c::extend(0, b.data(), kHeaderCrcAt));
    put32(b, b.size() - 4, lumetra::crc32c::extend(0, b.data(), b.size() - 4));
}

std::string tempDir();

// What a load of the bytes b gives, "<loaded n nodes>" or the refusal's
// message; a mapped load of a file of those bytes must give the same.
std::string loadMessage(const Bytes& b) {
    // Only an IndexFileError becomes text. Another exception type passes through and fails the
    // test, so a load that breaks in a different way is not mistaken for a refusal. The loaded
    // index dies inside this lambda, along with its mapping.
    const auto outcome = [](const std::function<HnswCPU()>& load) -> std::string {
        try {
            HnswCPU x = load();
            return "<loaded " + std::to_string(x.size()) + " nodes>";
        } catch (const IndexFileError& e) {
            return e.what();
        }
    };
    const std::string copied = outcome([&] { return HnswCPU::deserialize(b.data(), b.size()); });
    // Being static, the directory is made once, on the first call, and the same file is rewritten
    // for each later one. That relies on the previous mapped index being gone before the file is
    // truncated again.
    static const std::string path = tempDir() + "/mapped.lmt";
    // The temporary stream closes at the end of this statement, which flushes the bytes before the
    // mapped load opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                   static_cast<std::streamsize>(b.size()));
    const std::string mapped = outcome([&] { return HnswCPU::load(path, {}, lumetra::LoadMode::MAP); });
    EXPECT_EQ(mapped, copied) << "a mapped load of the same bytes";
    return copied;
}

TEST(IndexFile, GeneratorStateAtAnyPosition) {
    // An empty index's file holds the block its first outputs come from;
    // stored with position p it is the generator after p outputs.
    const Bytes fresh = HnswCPU(4, 10, 1234).serialize();
    // Position 0 has the whole block still to give, 623 has one word left, and 624 has none, so
    // its first output needs a refill. 396 and 397 lie around the generator's shift size of 397.
    for (uint32_t p : {0u, 1u, 396u, 397u, 623u, 624u}) {
        Bytes b = fresh;
        put32(b, kPositionAt, p);
        fixChecksums(b);
        HnswCPU x = HnswCPU::deserialize(b.data(), b.size());
        std::mt19937 want(1234);
        want.discard(p);
        std::mt19937 got = x.generator();
        // From position 0, 1500 outputs use the stored 624 words and need two refills, at 624 and
        // 1248. A block that gave the right words but refilled wrongly would fail after the first
        // boundary.
        for (int k = 0; k < 1500; ++k) ASSERT_EQ(got(), want()) << "position " << p << " output " << k;
    }
}

struct Damage {
    const char* name;
    // The edit changes a fresh copy of the good file in place. The index it came from is passed
    // along as well, though the file positions used are mostly worked out beforehand.
    std::function<void(Bytes&, const HnswCPU&)> edit;
    bool fix;  // recompute both checksums after the edit
    std::string message;
};

TEST(IndexFile, DamagedFilesAreRefusedWithTheirMessage) {
    const size_t dim = 4;
    HnswCPU index(3, 16, 21, DistanceType::INNER_PRODUCT);
    const std::vector<float> rows = randomRows(60, dim, 5);
    index.createFromArray(rows.data(), 60, dim);
    // Several cases below need a node on layer 1, so the seed and row count have to give an index
    // with more than the ground layer. Changing either may make this fail.
    ASSERT_GT(index.getMaxLevel(), 0);
    const Bytes good = index.serialize();
    const size_t n = 60;
    const size_t slots = index.linkStore().size();
    // Levels, links and vectors follow the header without gaps, four bytes per entry. With 60
    // nodes the levels start at 2568 and the links at 2568 + 240 = 2808. The size check below
    // confirms the sum, leaving four bytes for the file checksum.
    const size_t levelsAt = kHeaderSize, linksAt = levelsAt + 4 * n, vectorsAt = linksAt + 4 * slots;
    ASSERT_EQ(good.size(), vectorsAt + 4 * n * dim + 4);
    // The pointer's distance from the start of the link store is the slot number in the file, as
    // the store is written out in order. A list starting at slot 12 has its slot s = 1 at 2808 + 4
    // * 13 = 2860.
    const auto slotAt = [&](int id, int level, int s) {
        return linksAt + 4 * static_cast<size_t>(index.getNeighborPtr(id, level) - index.linkStore().data() + s);
    };
    // A node on layer 1 with a used first slot there, and a node that has
    // only layer 0 and is not in that list.
    int upper = -1;
    // Slots 0 and 1 are both required to be used, so overwriting slot 0 later leaves a valid link
    // behind it.
    for (int i = 0; i < index.size() && upper < 0; ++i)
        if (index.node(i).level >= 1 && index.getNeighborPtr(i, 1)[0] >= 0 && index.getNeighborPtr(i, 1)[1] >= 0)
            upper = i;
    ASSERT_GE(upper, 0);
    int groundOnly = -1;
    // A node of level 0 cannot be in a layer 1 list, so writing it into one breaks the layer rule
    // alone and does not create a duplicate.
    for (int i = 0; i < index.size() && groundOnly < 0; ++i)
        if (index.node(i).level == 0 && i != upper) groundOnly = i;
    // A list with an empty slot after a used one.
    int partial = -1, used = 0;
    for (int i = 0; i < index.size() && partial < 0; ++i) {
        const int* l = index.getNeighborPtr(i, 0);
        int u = 0;
        while (u < 6 && l[u] >= 0) ++u;
        // Layer 0 has six slots here, twice M = 3. At least two used slots are needed for the
        // duplicate and -2 cases, and fewer than six so that slot number `used` exists and is
        // empty.
        if (u >= 2 && u < 6) partial = i, used = u;
    }
    ASSERT_GE(partial, 0);
    const int top = index.getMaxLevel();
    // The search starts after the entry point, which has to be the first node of the top level. A
    // later node of that level is in range and high enough, so only the rule about being first can
    // refuse it. The value stays -1 if there is none.
    int notFirstTop = -1;
    for (int i = index.getEntryPoint() + 1; i < index.size(); ++i)
        if (index.node(i).level == top) notFirstTop = i;

    // The returned closures capture by value, so the table can keep them after the helper's own
    // arguments are gone.
    const auto set32 = [](size_t at, uint32_t v) { return [=](Bytes& b, const HnswCPU&) { put32(b, at, v); }; };
    const auto set64 = [](size_t at, uint64_t v) { return [=](Bytes& b, const HnswCPU&) { put64(b, at, v); }; };
    const auto flip = [](size_t at) { return [=](Bytes& b, const HnswCPU&) { b[at] ^= 0x10; }; };
    const auto cut = [](size_t len) { return [=](Bytes& b, const HnswCPU&) { b.resize(len); }; };
    const std::string truncated = "index file is truncated", checksum = "index file checksum mismatch";
    // With fix false the checksums stay stale, so the expected message shows what is judged before
    // them: magic, version and length. With fix true the checksums match again and the field's own
    // check has to answer. "Dimension one more" asks for 60 * 5 * 4 = 1200 vector bytes where 960
    // exist, hence truncated; "slots one less" leaves four bytes over, hence data after the end.
    std::vector<Damage> table = {
        {"empty", cut(0), false, "not a lumetra index file"},
        {"other bytes", [](Bytes& b, const HnswCPU&) { b.assign({'h', 'e', 'l', 'l', 'o'}); }, false,
         "not a lumetra index file"},
        {"magic", flip(3), false, "not a lumetra index file"},
        {"version 7", set32(kVersionAt, 7), false, "unsupported index file version 7"},
        {"version 0", set32(kVersionAt, 0), true, "unsupported index file version 0"},
        {"magic only", cut(5), false, truncated},
        {"cut in version", cut(10), false, truncated},
        {"cut after version", cut(12), false, truncated},
        {"cut in header", cut(kHeaderSize - 1), false, truncated},
        {"header only", cut(kHeaderSize), false, truncated},
        {"cut in levels", cut(levelsAt + 10), false, truncated},
        {"cut in links", cut(linksAt + 4 * slots / 2), false, truncated},
        {"cut in vectors", cut(vectorsAt + 7), false, truncated},
        {"cut in checksum", cut(good.size() - 1), false, truncated},
        {"a byte more", [](Bytes& b, const HnswCPU&) { b.push_back(0); }, false, "index file has data after its end"},
        {"flipped header byte", flip(kDimAt), false, checksum},
        {"flipped generator word", flip(kWordsAt + 100), false, checksum},
        {"flipped header checksum", flip(kHeaderCrcAt), false, checksum},
        {"flipped level", flip(levelsAt + 4 * 7), false, checksum},
        {"flipped link", flip(linksAt + 4 * 20 + 1), false, checksum},
        {"flipped vector", flip(vectorsAt + 4 * 33 + 2), false, checksum},
        {"flipped file checksum", flip(good.size() - 2), false, checksum},
        {"M 0", set32(kMAt, 0), true, "index file has an invalid M"},
        {"M too large", set32(kMAt, 1u << 30), true, "index file has an invalid M"},
        {"ef_construction 0", set32(kEfAt, 0), true, "index file has an invalid ef_construction"},
        {"metric 3", set32(kMetricAt, 3), true, "index file has an invalid metric"},
        {"metric -1", set32(kMetricAt, 0xFFFFFFFFu), true, "index file has an invalid metric"},
        {"force_scalar 2", set32(kScalarAt, 2), true, "index file has an invalid force_scalar flag"},
        {"insertion 2", set32(kRuleAt, 2), true, "index file has an invalid insertion rule"},
        {"dimension 0", set64(kDimAt, 0), true, "index file has an invalid dimension"},
        {"dimension huge", set64(kDimAt, uint64_t{1} << 62), true, truncated},
        {"dimension one more", set64(kDimAt, dim + 1), true, truncated},
        {"count 0", set64(kCountAt, 0), true, "index file has an invalid dimension"},
        {"count past int", set64(kCountAt, uint64_t{1} << 31), true, "index file has an invalid node count"},
        {"count oversized",
         [](Bytes& b, const HnswCPU&) {
             // Both fields change together so that six slots per node still holds and the link
             // count check passes. The refusal then has to come from comparing sizes, before
             // memory for two billion nodes is requested. The 64-bit factor keeps the product from
             // overflowing an int.
             put64(b, kCountAt, INT_MAX);
             put64(b, kSlotsAt, uint64_t{6} * INT_MAX);
         },
         true, truncated},
        {"count oversized, slots kept", set64(kCountAt, INT_MAX), true, "index file has an invalid link count"},
        {"count one less", set64(kCountAt, n - 1), true, "index file has data after its end"},
        {"slots below one list each", set64(kSlotsAt, 6 * n - 1), true, "index file has an invalid link count"},
        {"slots oversized", set64(kSlotsAt, uint64_t{1} << 62), true, truncated},
        {"slots one less", set64(kSlotsAt, slots - 1), true, "index file has data after its end"},
        {"entry -1", set32(kEntryAt, 0xFFFFFFFFu), true, "index file has an invalid entry point"},
        {"entry past the nodes", set32(kEntryAt, n), true, "index file has an invalid entry point"},
        {"top -1", set32(kTopAt, 0xFFFFFFFFu), true, "index file has an invalid top layer"},
        {"position 625", set32(kPositionAt, 625), true, "index file has an invalid generator state"},
        {"generator all zero",
         [](Bytes& b, const HnswCPU&) { std::memset(&b[kWordsAt], 0, 4 * 624); }, true,
         "index file has an invalid generator state"},
        {"generator word no twist makes", flip(kWordsAt), true, "index file has an invalid generator state"},
        {"top above every level", set32(kTopAt, top + 1), true, "index file has an invalid top layer"},
        {"level -1", set32(levelsAt + 4 * 9, 0xFFFFFFFFu), true, "index file has an invalid node level"},
        {"level above the top", set32(levelsAt + 4 * 9, top + 1), true, "index file has an invalid node level"},
        {"level changes the blocks", set32(levelsAt + 4 * groundOnly, 1), true, "index file has an invalid link count"},
        {"link past the nodes", set32(slotAt(partial, 0, 0), n), true, "index file has a link out of range"},
        {"link -2", set32(slotAt(partial, 0, 1), 0xFFFFFFFEu), true, "index file has a link out of range"},
        {"link to itself", set32(slotAt(partial, 0, 0), partial), true, "index file has an invalid link list"},
        {"duplicate link",
         [&](Bytes& b, const HnswCPU&) { put32(b, slotAt(partial, 0, 1), get32(b, slotAt(partial, 0, 0))); }, true,
         "index file has an invalid link list"},
        {"used slot after an empty one",
         [&](Bytes& b, const HnswCPU&) {
             // The last link is copied one slot to the right before its old slot is emptied; the
             // reverse order would copy -1. With used = 3, slot 3 gets the link of slot 2 and slot
             // 2 becomes -1, a hole inside an otherwise valid list.
             put32(b, slotAt(partial, 0, used), get32(b, slotAt(partial, 0, used - 1)));
             put32(b, slotAt(partial, 0, used - 1), 0xFFFFFFFFu);
         },
         true, "index file has an invalid link list"},
        {"link to a node without the layer", set32(slotAt(upper, 1, 0), groundOnly), true,
         "index file has an invalid link list"},
        {"NaN component", set32(vectorsAt + 4 * 17, 0x7FC00000u), true, "index file has a non-finite vector"},
        {"infinite component", set32(vectorsAt + 4 * (n * dim - 1), 0xFF800000u), true,
         "index file has a non-finite vector"},
    };
    // The case is added only if a second node reaches the top level; otherwise there is no node
    // number to write.
    if (notFirstTop >= 0)
        table.push_back({"entry not the first top node", set32(kEntryAt, notFirstTop), true,
                         "index file has an invalid entry point"});
    for (const Damage& d : table) {
        Bytes b = good;
        d.edit(b, index);
        // Recomputing has to follow the edit, as the checksums are taken over the changed bytes.
        if (d.fix) fixChecksums(b);
        EXPECT_EQ(loadMessage(b), d.message) << d.name;
    }
    // The untouched file loads, and refusals come out of load() as well.
    EXPECT_EQ(loadMessage(good), "<loaded 60 nodes>");
    const std::string path = tempDir() + "/bad.lmt";
    Bytes bad = good;
    bad.resize(kHeaderSize + 3);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    // The exception is caught by hand because the message matters as well as the type. ADD_FAILURE
    // covers the path on which nothing is thrown.
    try {
        HnswCPU::load(path);
        ADD_FAILURE() << "loaded a truncated file";
    } catch (const IndexFileError& e) {
        EXPECT_EQ(std::string(e.what()), truncated);
    }
}

// Returns 0 when the call succeeds, so a missing error shows up as a mismatch with the expected
// errno value. Exceptions other than std::system_error pass through.
int errnoOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST(IndexFile, FileErrorsCarryErrno) {
    const std::string dir = tempDir();
    HnswCPU index;
    EXPECT_EQ(errnoOf([&] { HnswCPU::load(dir + "/missing"); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { HnswCPU::load(dir); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { index.save(dir + "/no/such/dir/index"); }), ENOENT);
    // A directory in the way: the rename fails, and nothing is left behind.
    ::mkdir((dir + "/taken").c_str(), 0755);
    EXPECT_EQ(errnoOf([&] { index.save(dir + "/taken"); }), EISDIR);
    // The listing holds just the directory made above, so the failed saves removed whatever they
    // had written beside the target.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"taken"});
}

TEST(IndexFile, FailedSaveKeepsTheOldFile) {
    const std::string dir = tempDir();
    const std::string path = dir + "/index.lmt";
    HnswCPU small(4, 10, 1);
    const std::vector<float> rows = randomRows(3000, 16, 2);
    small.createFromArray(rows.data(), 20, 16);
    small.save(path);
    const Bytes before = readFile(path);
    HnswCPU big(4, 10, 1);
    big.createFromArray(rows.data(), 3000, 16);
    // The expected bytes are taken before the save is tried, so the comparison after the failure
    // can show that the index itself did not change.
    const Bytes bigBytes = big.serialize();
    // A file size limit below the new file: the write fails part way with
    // EFBIG (its signal ignored), as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ ends the process by default. Ignoring it makes the write return EFBIG, which save()
    // can then report.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    // Only the soft limit is lowered, so the process may raise it again. The vectors of the big
    // index alone take 3000 * 16 * 4 = 192000 bytes, far beyond the small file plus 4096, so some
    // bytes get written before the failure.
    tight.rlim_cur = before.size() + 4096;
    ASSERT_LT(tight.rlim_cur, bigBytes.size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // errnoOf() catches the error, so control comes back here and the limit and signal handler are
    // restored before anything is checked. Both apply to the whole process and would affect later
    // tests.
    const int err = errnoOf([&] { big.save(path); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(err, EFBIG);
    // The old file must be intact byte for byte, and the directory must hold nothing beside it, so
    // a partial write can neither reach the target path nor stay behind.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"index.lmt"});
    // The index is untouched and saves once there is room.
    EXPECT_EQ(big.serialize(), bigBytes);
    big.save(path);
    EXPECT_EQ(readFile(path), bigBytes);
}

}  // namespace
