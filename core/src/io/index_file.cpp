// Writing and reading the index file (layout in lumetra/index_file.h).
//
// Reading trusts nothing it has not checked: the header's own checksum
// before any field is used, the sizes the header declares against the
// length of the input before anything is allocated (so no allocation exceeds
// what the input holds), and the checksum of the whole content before any
// finding about the body is reported. A damaged byte therefore always reads as
// a checksum mismatch, and the specific messages are left to inputs whose
// checksums are right but whose content is not. The body is read in chunks
// straight into the index's own containers, each chunk checksummed and
// checked while it is in cache; nothing else of the input's size is held.
#include "lumetra/index_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "graph/list_rules.h"
#include "io/crc32c.h"
#include "simd/convert.h"
#include "simd/fpenv.h"
#include "simd/kernels.h"
#include "util/finite.h"
#include "lumetra/hnsw.h"
#include "lumetra/storage.h"

// Sections are written and read as host-order arrays.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the index file is little-endian and is read and written as host-order arrays"
#endif

namespace lumetra {
namespace {

static_assert(sizeof(int) == 4 && sizeof(float) == 4, "links and vectors are stored as 32-bit words");

constexpr unsigned char kMagic[8] = {'L', 'U', 'M', 'E', 'T', 'R', 'A', 0x1A};
constexpr size_t kMagicSize = sizeof kMagic;
constexpr size_t kStateWords = 624;
constexpr size_t kWordsAt = 68;
constexpr size_t kHeaderCrcAt = kWordsAt + 4 * kStateWords;
constexpr size_t kHeaderSize = kHeaderCrcAt + 4;
// Version 3 puts the storage type where the others have the header's
// checksum, and the checksum after it.
constexpr size_t kStorageAt = kHeaderCrcAt;
constexpr size_t kAlignedHeaderSize = kHeaderSize + 4;
/// Bytes per chunk of a section: large enough that the per-call costs vanish,
/// small enough to stay in cache between reading, checksumming and checking.
constexpr size_t kChunk = size_t{1} << 20;

constexpr const char* kNotIndex = "not a lumetra index file";
constexpr const char* kTruncated = "index file is truncated";
constexpr const char* kTrailing = "index file has data after its end";
constexpr const char* kChecksum = "index file checksum mismatch";
constexpr const char* kBadM = "index file has an invalid M";
constexpr const char* kBadEf = "index file has an invalid ef_construction";
constexpr const char* kBadMetric = "index file has an invalid metric";
constexpr const char* kBadForceScalar = "index file has an invalid force_scalar flag";
constexpr const char* kBadInsertion = "index file has an invalid insertion rule";
constexpr const char* kBadDimension = "index file has an invalid dimension";
constexpr const char* kBadCount = "index file has an invalid node count";
constexpr const char* kBadLinkCount = "index file has an invalid link count";
constexpr const char* kBadEntry = "index file has an invalid entry point";
constexpr const char* kBadTop = "index file has an invalid top layer";
constexpr const char* kBadGenerator = "index file has an invalid generator state";
constexpr const char* kBadLevel = "index file has an invalid node level";
constexpr const char* kLinkRange = "index file has a link out of range";
constexpr const char* kBadList = "index file has an invalid link list";
constexpr const char* kNotFinite = "index file has a non-finite vector";
constexpr const char* kBadId = "index file has an invalid id";
constexpr const char* kRepeatedId = "index file has a repeated id";
constexpr const char* kBadMark = "index file has an invalid removed mark";
constexpr const char* kBadNextId = "index file has an invalid next id";
constexpr const char* kBadStorage = "index file has an invalid storage type";
constexpr const char* kBadPadding = "index file has nonzero padding";

[[noreturn]] void refuse(const char* message) { throw IndexFileError(message); }

[[noreturn]] void osError(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), path);
}

void putU32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void putI32(unsigned char* p, int32_t v) { std::memcpy(p, &v, 4); }
void putU64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t getU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int32_t getI32(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t getU64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// ---- the Mersenne twister's state -----------------------------------------
//
// std::mt19937 shows its state only as text whose layout differs between
// standard libraries, so the state is taken from what the generator does: its
// next 624 outputs, untempered, are the block its next outputs come from.
// Restoring goes through seed(), which every library implements as the
// standard says: the seed sequence's 624 words become the state the next
// block is twisted from. That state is found by running the twist backwards
// (only the low 31 bits of its first word are lost, and the twist never reads
// them).

constexpr size_t kShift = 397;
constexpr uint32_t kUpperBit = 0x80000000u;
constexpr uint32_t kLowerBits = 0x7FFFFFFFu;
constexpr uint32_t kTwistMatrix = 0x9908B0DFu;

// y = x ^ ((x << s) & mask) fixes the low s bits of x, and every pass of
// x = y ^ ((x << s) & mask) fixes s more; likewise from the top for >>.
uint32_t undoLeft(uint32_t y, int s, uint32_t mask) {
    uint32_t x = y;
    for (int i = 0; i <= 32 / s; ++i) x = y ^ ((x << s) & mask);
    return x;
}
uint32_t undoRight(uint32_t y, int s) {
    uint32_t x = y;
    for (int i = 0; i <= 32 / s; ++i) x = y ^ (x >> s);
    return x;
}

/// The state word an output of std::mt19937 was tempered from.
uint32_t untemper(uint32_t y) {
    y = undoRight(y, 18);
    y = undoLeft(y, 15, 0xEFC60000u);
    y = undoLeft(y, 7, 0x9D2C5680u);
    return undoRight(y, 11);
}

/// The next block from the block w, in place.
void twist(uint32_t* w) {
    for (size_t k = 0; k < kStateWords; ++k) {
        const uint32_t y = (w[k] & kUpperBit) | (w[(k + 1) % kStateWords] & kLowerBits);
        w[k] = w[(k + kShift) % kStateWords] ^ (y >> 1) ^ ((y & 1u) ? kTwistMatrix : 0u);
    }
}

/// A block p whose twist is f, if f is the twist of any block.
void untwist(const uint32_t* f, uint32_t* p) {
    // f[k] = q ^ A(y): A's constant has its top bit set and y >> 1 never
    // does, so the top bit of f[k] ^ q tells whether y was odd.
    const auto undoA = [](uint32_t t) {
        const bool odd = (t & kUpperBit) != 0;
        return ((odd ? t ^ kTwistMatrix : t) << 1) | (odd ? 1u : 0u);
    };
    std::fill(p, p + kStateWords, 0u);
    // Words k >= 227 were twisted with q from the new block.
    for (size_t k = kStateWords - kShift; k < kStateWords; ++k) {
        const uint32_t y = undoA(f[k] ^ f[k + kShift - kStateWords]);
        p[k] |= y & kUpperBit;
        if (k + 1 < kStateWords) p[k + 1] |= y & kLowerBits;
    }
    // The rest with q = p[k + 397], complete by now.
    for (size_t k = 0; k < kStateWords - kShift; ++k) {
        const uint32_t y = undoA(f[k] ^ p[k + kShift]);
        p[k] |= y & kUpperBit;
        p[k + 1] |= y & kLowerBits;
    }
}

/// A seed sequence that hands over fixed words.
struct WordSequence {
    using result_type = uint32_t;
    const uint32_t* words;
    template <class It>
    void generate(It first, It last) const {
        for (size_t i = 0; first != last; ++first, ++i) *first = words[i];
    }
    size_t size() const { return kStateWords; }
};

/// The block the generator's next 624 outputs are tempered from.
void nextBlock(const std::mt19937& rng, uint32_t* block) {
    std::mt19937 g = rng;
    for (size_t k = 0; k < kStateWords; ++k) block[k] = untemper(static_cast<uint32_t>(g()));
}

/// A generator in the stored state (w, position), or false when no generator
/// can be in it.
bool restoreGenerator(const uint32_t* w, uint32_t position, std::mt19937& out) {
    if (position > kStateWords) return false;
    std::vector<uint32_t> both(2 * kStateWords);
    std::copy(w, w + kStateWords, both.begin());
    std::copy(w, w + kStateWords, both.begin() + kStateWords);
    twist(both.data() + kStateWords);
    const uint32_t* next = both.data() + position;
    std::vector<uint32_t> previous(kStateWords);
    untwist(next, previous.data());
    WordSequence seq{previous.data()};
    out.seed(seq);
    // Only blocks that are some block's twist can be reached (and seed()
    // replaces an all-zero state): a stored block that is neither would make
    // a different generator.
    uint32_t check[kStateWords];
    nextBlock(out, check);
    return std::equal(check, check + kStateWords, next);
}

bool knownVersion(uint32_t version) {
    return version == kIndexFileVersion || version == kIndexFileVersionIds || version == kIndexFileVersionAligned;
}

/// Header bytes of a file of `version`, its checksum included.
size_t headerSize(uint32_t version) {
    return version == kIndexFileVersionAligned ? kAlignedHeaderSize : kHeaderSize;
}

/// Where each section of a file starts; `end` is where the final checksum is.
struct Layout {
    uint32_t version = 0;
    uint64_t header = 0;    ///< header bytes, its checksum included: where the levels start
    uint64_t links = 0;     ///< the link store
    uint64_t vectors = 0;   ///< the rows
    uint64_t idSection = 0; ///< the next default id, the ids and the marks (versions 2 and 3)
    uint64_t end = 0;       ///< the final checksum
    uint64_t rowBytes = 0;  ///< bytes of one row
    bool withIds() const { return version != kIndexFileVersion; }
    uint64_t total() const { return end + 4; }
};

/// a + b, rounded up to the alignment of version 3 when `aligned`; false on overflow.
bool advance(uint64_t a, uint64_t b, bool aligned, uint64_t& out) {
    if (__builtin_add_overflow(a, b, &out)) return false;
    if (!aligned) return true;
    const uint64_t mask = kIndexFileAlignment - 1;
    if (__builtin_add_overflow(out, mask, &out)) return false;
    out &= ~mask;
    return true;
}

/// The layout of a file of `version` with these counts and `element`-byte
/// values; false when it does not fit in 64 bits.
bool layoutOf(uint32_t version, uint64_t n, uint64_t slots, uint64_t dim, uint64_t element, Layout& out) {
    out = Layout{};
    out.version = version;
    out.header = headerSize(version);
    const bool aligned = version == kIndexFileVersionAligned;
    uint64_t levelBytes = 0, linkBytes = 0, vectorBytes = 0, idBytes = 0;
    if (__builtin_mul_overflow(n, uint64_t{4}, &levelBytes) || __builtin_mul_overflow(slots, uint64_t{4}, &linkBytes) ||
        __builtin_mul_overflow(dim, element, &out.rowBytes) || __builtin_mul_overflow(n, out.rowBytes, &vectorBytes) ||
        __builtin_mul_overflow(n, uint64_t{9}, &idBytes) || !advance(out.header, levelBytes, aligned, out.links) ||
        !advance(out.links, linkBytes, aligned, out.vectors))
        return false;
    if (!out.withIds()) return !__builtin_add_overflow(out.vectors, vectorBytes, &out.end);
    uint64_t idsEnd = 0;
    return advance(out.vectors, vectorBytes, aligned, out.idSection) && advance(out.idSection, 8, false, idsEnd) &&
           advance(idsEnd, idBytes, false, out.end);
}

/// The element size of the rows a header declares (version 3's storage
/// field, float32 before it); false for a storage outside the enumeration.
bool elementOf(const unsigned char* h, uint64_t& element) {
    if (getU32(h + 8) != kIndexFileVersionAligned) {
        element = 4;
        return true;
    }
    const uint32_t storage = getU32(h + kStorageAt);
    if (storage > static_cast<uint32_t>(INT32_MAX) || !validStorage(static_cast<int32_t>(storage))) return false;
    element = elementBytes(static_cast<Storage>(storage));
    return true;
}

/// The layout the header h declares; false when it names no known version
/// or storage or does not fit in 64 bits.
bool declaredLayout(const unsigned char* h, Layout& out) {
    const uint32_t version = getU32(h + 8);
    uint64_t element = 0;
    if (!knownVersion(version) || !elementOf(h, element)) return false;
    return layoutOf(version, getU64(h + 40), getU64(h + 48), getU64(h + 32), element, out);
}

/// The header's checksum is right (h holds headerSize(version) bytes).
bool headerIntact(const unsigned char* h) {
    const size_t crcAt = headerSize(getU32(h + 8)) - 4;
    return crc32c::extend(0, h, crcAt) == getU32(h + crcAt);
}

int32_t metricCode(DistanceType t) {
    switch (t) {
        case DistanceType::INNER_PRODUCT: return 1;
        case DistanceType::COSINE: return 2;
        default: return 0;  // any other value computes as L2
    }
}

/// An open descriptor closed at scope exit unless released.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

using InterruptCheck = HnswCPU::InterruptCheck;

/// The result of a system call (a descriptor or a count; negative with errno on
/// failure), made again while a signal interrupts it. `interrupted` runs before
/// each retry and may throw to abandon the call.
template <class Call>
auto retrying(const InterruptCheck& interrupted, Call call) {
    for (;;) {
        const auto r = call();
        if (r >= 0 || errno != EINTR) return r;
        if (interrupted) interrupted();
    }
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inDirectory(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

/// The format's writer and reader; a friend of the index and its parts, so the only code outside
/// the index that touches its stores.
class IndexFile {
public:
    /// Where the bytes go: a file or a buffer.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void write(const unsigned char* p, size_t n) = 0;
    };
    /// Where the bytes come from: read() copies the next n bytes to `to`.
    class Source {
    public:
        virtual ~Source() = default;
        virtual uint64_t length() const = 0;
        virtual void read(void* to, size_t n) = 0;
        /// The next n bytes in place, for a source over memory that outlives
        /// the read; null for a source that can only copy.
        virtual const unsigned char* take(size_t) { return nullptr; }
    };

    /// The version save() writes for x: the aligned one for rows that are not
    /// float32, else the one without ids where the ids say nothing.
    static uint32_t versionFor(const HnswCPU& x) {
        if (x.store.storage() != Storage::FLOAT32) return kIndexFileVersionAligned;
        return x.ids.identity() ? kIndexFileVersion : kIndexFileVersionIds;
    }

    static Layout layout(const HnswCPU& x, uint32_t version) {
        Layout l;
        // The index holds what it counts, so its layout fits in 64 bits.
        const bool fits = layoutOf(version, x.graph.nodes_.size(), x.graph.slotCount(), x.store.dim_,
                                   elementBytes(x.store.storage()), l);
        assert(fits);
        (void)fits;
        return l;
    }

    static uint64_t size(const HnswCPU& x, uint32_t version) { return layout(x, version).total(); }

    static void write(const HnswCPU& x, Sink& out, uint32_t version) {
        const Layout l = layout(x, version);
        const bool withIds = l.withIds();
        unsigned char h[kAlignedHeaderSize] = {};
        std::memcpy(h, kMagic, kMagicSize);
        putU32(h + 8, version);
        putI32(h + 12, x.graph.M_);
        putI32(h + 16, x.efConstruction);
        putI32(h + 20, metricCode(x.getDistanceType()));
        putU32(h + 24, x.getForceScalar() ? 1u : 0u);
        putI32(h + 28, x.insertion == InsertionRule::REPAIR ? 1 : 0);
        putU64(h + 32, x.store.dim_);
        putU64(h + 40, x.graph.nodes_.size());
        putU64(h + 48, x.graph.slotCount());
        putI32(h + 56, x.graph.entryPoint_);
        putI32(h + 60, x.graph.maxLevel_);
        putU32(h + 64, 0);  // the block below is the one the next output comes from
        uint32_t block[kStateWords];
        nextBlock(x.levels.rng, block);
        for (size_t k = 0; k < kStateWords; ++k) putU32(h + kWordsAt + 4 * k, block[k]);
        if (version == kIndexFileVersionAligned) putU32(h + kStorageAt, static_cast<uint32_t>(x.store.storage()));
        const size_t headerBytes = static_cast<size_t>(l.header);
        putU32(h + headerBytes - 4, crc32c::extend(0, h, headerBytes - 4));
        uint32_t crc = crc32c::extend(0, h, headerBytes);
        out.write(h, headerBytes);

        std::vector<int32_t> levels(std::min(x.graph.nodes_.size(), kChunk / 4));
        for (size_t i = 0; i < x.graph.nodes_.size(); i += levels.size()) {
            const size_t m = std::min(levels.size(), x.graph.nodes_.size() - i);
            for (size_t j = 0; j < m; ++j) levels[j] = x.graph.nodes_[i + j].level;
            crc = putChecked(out, crc, levels.data(), 4 * m);
        }
        crc = putPadding(out, crc, l.header + 4 * static_cast<uint64_t>(x.graph.nodes_.size()), l.links);
        crc = putArray(out, crc, x.graph.slotData(), 4 * x.graph.slotCount());
        crc = putPadding(out, crc, l.links + 4 * static_cast<uint64_t>(x.graph.slotCount()), l.vectors);
        const size_t rowBytes = x.store.values() * elementBytes(x.store.storage());
        crc = putArray(out, crc, x.store.rowBytesStart(), rowBytes);
        if (withIds) {
            crc = putPadding(out, crc, l.vectors + rowBytes, l.idSection);
            unsigned char next[8];
            putU64(next, static_cast<uint64_t>(x.ids.nextDefault_));
            crc = putChecked(out, crc, next, 8);
            crc = putArray(out, crc, x.ids.idOf_.data(), 8 * x.ids.idOf_.size());
            // The marks are one byte each in the file (0 present, 1 removed).
            const size_t n = x.ids.nodes();
            std::vector<uint8_t> marks(std::min(n, kChunk));
            for (size_t i = 0; i < n; i += marks.size()) {
                const size_t m = std::min(marks.size(), n - i);
                for (size_t j = 0; j < m; ++j) marks[j] = x.ids.removed(static_cast<int>(i + j)) ? 1 : 0;
                crc = putChecked(out, crc, marks.data(), m);
            }
        }
        unsigned char tail[4];
        putU32(tail, crc);
        out.write(tail, 4);
    }

    /// The index `in` holds. With `mapping` set, `in` reads that mapping (its
    /// take() gives bytes in place) and the link store and the vectors are
    /// checked and used where they are, the mapping kept by the index;
    /// without it every section is copied into the index's containers.
    static HnswCPU read(Source& in, std::shared_ptr<const void> mapping = {}) {
        // A load computes: the row norms and the float bound of the
        // dimension, which must round as they did when the index was built.
        const FloatEnvGuard fpenv;
        const bool inPlace = mapping != nullptr;
        const uint64_t length = in.length();
        unsigned char h[kAlignedHeaderSize];
        const size_t first = static_cast<size_t>(std::min<uint64_t>(length, kHeaderSize));
        if (first > 0) in.read(h, first);
        if (length == 0 || std::memcmp(h, kMagic, std::min(first, kMagicSize)) != 0) refuse(kNotIndex);
        if (first >= 12 && !knownVersion(getU32(h + 8)))
            throw IndexFileError("unsupported index file version " + std::to_string(getU32(h + 8)));
        const uint32_t version = getU32(h + 8);
        const size_t headerBytes = headerSize(version);
        if (length < headerBytes) refuse(kTruncated);
        if (headerBytes > kHeaderSize) in.read(h + kHeaderSize, headerBytes - kHeaderSize);
        if (!headerIntact(h)) refuse(kChecksum);

        // ---- header fields, in file order ------------------------------------
        const int32_t M = getI32(h + 12);
        const int32_t ef = getI32(h + 16);
        const int32_t metric = getI32(h + 20);
        const uint32_t scalar = getU32(h + 24);
        const int32_t rule = getI32(h + 28);
        const uint64_t dim = getU64(h + 32);
        const uint64_t n = getU64(h + 40);
        const uint64_t slots = getU64(h + 48);
        const int32_t entry = getI32(h + 56);
        const int32_t top = getI32(h + 60);
        if (M < 1 || M > INT_MAX / 2) refuse(kBadM);
        if (ef < 1) refuse(kBadEf);
        if (metric < 0 || metric > 2) refuse(kBadMetric);
        if (scalar > 1) refuse(kBadForceScalar);
        if (rule < 0 || rule > 1) refuse(kBadInsertion);
        if ((dim == 0) != (n == 0)) refuse(kBadDimension);
        if (n > static_cast<uint64_t>(INT_MAX)) refuse(kBadCount);
        const uint64_t maxM0 = 2 * static_cast<uint64_t>(M);
        // Every node has its layer-0 list at least.
        if (n == 0 ? slots != 0 : slots / maxM0 < n) refuse(kBadLinkCount);
        if (n == 0 ? entry != -1 : entry < 0 || static_cast<uint64_t>(entry) >= n) refuse(kBadEntry);
        if (n == 0 ? top != 0 : top < 0) refuse(kBadTop);
        uint32_t words[kStateWords];
        for (size_t k = 0; k < kStateWords; ++k) words[k] = getU32(h + kWordsAt + 4 * k);
        std::mt19937 rng;
        if (!restoreGenerator(words, getU32(h + 64), rng)) refuse(kBadGenerator);
        uint64_t element = 0;
        if (!elementOf(h, element)) refuse(kBadStorage);
        const Storage storage =
            version == kIndexFileVersionAligned ? static_cast<Storage>(getU32(h + kStorageAt)) : Storage::FLOAT32;

        // ---- sizes against the input, before anything is allocated ------------
        Layout l;
        if (!declaredLayout(h, l) || l.total() > length) refuse(kTruncated);
        if (l.total() < length) refuse(kTrailing);

        const DistanceType type = metric == 1   ? DistanceType::INNER_PRODUCT
                                  : metric == 2 ? DistanceType::COSINE
                                                : DistanceType::L2;
        HnswCPU x(M, ef, 0, type, scalar == 1, rule == 1 ? InsertionRule::REPAIR : InsertionRule::FREE_SLOT,
                  storage);
        x.levels.rng = rng;
        const size_t count = static_cast<size_t>(n);
        const size_t rowBytes = static_cast<size_t>(l.rowBytes);
        const size_t rowsPerChunk = rowBytes == 0 ? 1 : std::max<size_t>(1, kChunk / rowBytes);
        // Each chunk is read into a staging area of its element type, checked
        // there while it is in cache, then appended: the containers grow by
        // copies only, never by zero-filling memory that is overwritten next.
        std::vector<int32_t> stage;
        uint32_t crc = crc32c::extend(0, h, headerBytes);
        // The first finding about the body; reported only once the checksum is right.
        const char* finding = nullptr;

        // ---- levels, and from them every node's block -------------------------
        x.graph.nodes_.reserve(count);
        int64_t offset = 0;
        int highest = -1;
        int firstHighest = -1;
        for (size_t i = 0; i < count;) {
            const size_t m = std::min(kChunk / 4, count - i);
            stage.resize(m);
            in.read(stage.data(), 4 * m);
            crc = crc32c::extend(crc, stage.data(), 4 * m);
            for (size_t j = 0; j < m; ++j, ++i) {
                int32_t level = stage[j];
                if (level < 0 || level > top) {
                    if (!finding) finding = kBadLevel;
                    level = 0;
                }
                x.graph.nodes_.push_back(LinkGraph::NodeInfo{level, offset});
                // Bounded: level <= top < 2^31 and M < 2^30, and the sum is
                // compared with the slot count before any link is read.
                if (offset <= INT64_MAX / 2) offset += static_cast<int64_t>(maxM0) + static_cast<int64_t>(level) * M;
                if (level > highest) {
                    highest = level;
                    firstHighest = static_cast<int>(i);
                }
            }
        }
        if (!finding && count > 0) {
            if (static_cast<uint64_t>(offset) != slots) finding = kBadLinkCount;
            else if (highest != top) finding = kBadTop;
            else if (firstHighest != entry) finding = kBadEntry;
        }

        // ---- links, each list checked once it is complete ----------------------
        crc = readPadding(in, crc, l.header + 4 * n, l.links, finding);
        const unsigned char* mappedLinks = nullptr;
        if (inPlace && slots > 0) {
            mappedLinks = in.take(static_cast<size_t>(4 * slots));
            // 4-byte aligned in every version (index_file.h), as an int must be.
            assert(reinterpret_cast<uintptr_t>(mappedLinks) % alignof(int) == 0);
            x.graph.borrowed_ = reinterpret_cast<const int*>(mappedLinks);
            x.graph.borrowedCount_ = static_cast<size_t>(slots);
        } else {
            x.graph.links_.reserve(static_cast<size_t>(slots));
        }
        ListCheck check(x);
        size_t checked = 0;
        for (uint64_t done = 0; done < slots;) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(kChunk / 4, slots - done));
            if (mappedLinks) {
                crc = crc32c::extend(crc, mappedLinks + 4 * done, 4 * m);
            } else {
                stage.resize(m);
                in.read(stage.data(), 4 * m);
                crc = crc32c::extend(crc, stage.data(), 4 * m);
                x.graph.links_.insert(x.graph.links_.end(), stage.begin(), stage.end());
            }
            done += m;
            while (!finding && checked < count &&
                   static_cast<uint64_t>(x.graph.nodes_[checked].linkOffset) + blockOf(x, checked) <= done)
                finding = check.node(static_cast<int>(checked++));
        }

        // ---- vectors, with their norms -----------------------------------------
        stage = std::vector<int32_t>();
        crc = readPadding(in, crc, l.links + 4 * slots, l.vectors, finding);
        // 16-bit rows are widened chunk by chunk for the finiteness check and
        // the norms: a bit pattern of infinity or NaN is refused like a float32 one.
        const bool wide = storage == Storage::FLOAT32;
        const size_t values = count * static_cast<size_t>(dim);
        const unsigned char* mappedRows = nullptr;
        if (inPlace && count > 0) {
            mappedRows = in.take(count * rowBytes);
            // Aligned to the element in every version (index_file.h).
            assert(reinterpret_cast<uintptr_t>(mappedRows) % (wide ? alignof(float) : alignof(uint16_t)) == 0);
            x.store.borrowed_ = mappedRows;
            x.store.borrowedValues_ = values;
        } else if (wide) {
            x.store.data_.reserve(values);
        } else {
            x.store.narrow_.reserve(values);
        }
        std::vector<float> rowStage, wideStage;
        std::vector<uint16_t> narrowStage;
        if (x.store.keepsNorms_) x.store.norms_.reserve(count);
        for (size_t row = 0; row < count;) {
            const size_t rows = std::min(rowsPerChunk, count - row);
            const size_t n = rows * static_cast<size_t>(dim);
            const void* chunk = nullptr;
            if (mappedRows) {
                chunk = mappedRows + row * rowBytes;
            } else if (wide) {
                rowStage.resize(n);
                in.read(rowStage.data(), rows * rowBytes);
                chunk = rowStage.data();
            } else {
                narrowStage.resize(n);
                in.read(narrowStage.data(), rows * rowBytes);
                chunk = narrowStage.data();
            }
            crc = crc32c::extend(crc, chunk, rows * rowBytes);
            const float* values32 = static_cast<const float*>(chunk);
            if (!wide) {
                wideStage.resize(n);
                convert::widen(storage, static_cast<const uint16_t*>(chunk), n, wideStage.data());
                values32 = wideStage.data();
            }
            if (!finding && !allFinite(values32, n)) finding = kNotFinite;
            if (!mappedRows && wide) x.store.data_.insert(x.store.data_.end(), rowStage.begin(), rowStage.end());
            if (!mappedRows && !wide)
                x.store.narrow_.insert(x.store.narrow_.end(), narrowStage.begin(), narrowStage.end());
            if (x.store.keepsNorms_) {
                x.store.norms_.resize(row + rows);
                kernels::normUpRows(values32, rows, static_cast<size_t>(dim), x.store.norms_.data() + row);
            }
            row += rows;
        }

        // ---- ids and removed marks -------------------------------------------
        IdMap& idMap = x.ids;
        if (l.withIds()) {
            crc = readPadding(in, crc, l.vectors + count * rowBytes, l.idSection, finding);
            unsigned char next[8];
            in.read(next, 8);
            crc = crc32c::extend(crc, next, 8);
            const uint64_t nextId = getU64(next);
            if (!finding && nextId > static_cast<uint64_t>(IdMap::kMaxId)) finding = kBadNextId;
            idMap.nextDefault_ = static_cast<int64_t>(nextId & static_cast<uint64_t>(IdMap::kMaxId));
            idMap.idOf_.reserve(count);
            std::vector<int64_t> idStage;
            for (size_t i = 0; i < count;) {
                const size_t m = std::min(kChunk / 8, count - i);
                idStage.resize(m);
                in.read(idStage.data(), 8 * m);
                crc = crc32c::extend(crc, idStage.data(), 8 * m);
                for (int64_t& id : idStage)
                    if (id < 0) {
                        if (!finding) finding = kBadId;
                        id = 0;
                    }
                idMap.idOf_.insert(idMap.idOf_.end(), idStage.begin(), idStage.end());
                i += m;
            }
            idStage = std::vector<int64_t>();
            idMap.removed_.assign((count + 63) / 64, 0);
            std::vector<uint8_t> markStage;
            for (size_t i = 0; i < count;) {
                const size_t m = std::min(kChunk, count - i);
                markStage.resize(m);
                in.read(markStage.data(), m);
                crc = crc32c::extend(crc, markStage.data(), m);
                for (size_t j = 0; j < m; ++j) {
                    const uint8_t mark = markStage[j];
                    if (mark > 1 && !finding) finding = kBadMark;
                    if (mark != 0) idMap.removed_[(i + j) >> 6] |= uint64_t{1} << ((i + j) & 63);
                }
                i += m;
            }
        } else {
            // A file without ids: node i has id i and the next default id is n.
            idMap.idOf_.reserve(count);
            idMap.removed_.assign((count + 63) / 64, 0);
            for (size_t i = 0; i < count; ++i) idMap.idOf_.push_back(static_cast<int64_t>(i));
            idMap.nextDefault_ = static_cast<int64_t>(count);
        }
        // The lookup table; a present id twice is a finding.
        if (!idMap.rebuildFromNodes() && !finding) finding = kRepeatedId;

        unsigned char tail[4];
        in.read(tail, 4);
        if (getU32(tail) != crc) refuse(kChecksum);
        if (finding) refuse(finding);

        x.setDimension(static_cast<size_t>(dim));
        x.graph.entryPoint_ = entry;
        x.graph.maxLevel_ = top;
        x.mapping.file = std::move(mapping);
        return x;
    }

private:
    static uint64_t blockOf(const HnswCPU& x, size_t id) {
        return static_cast<uint64_t>(x.graph.maxM0_) + static_cast<uint64_t>(x.graph.nodes_[id].level) * x.graph.M_;
    }

    /// The zero bytes from `at` to `to` (a gap before an aligned section).
    static uint32_t putPadding(Sink& out, uint32_t crc, uint64_t at, uint64_t to) {
        static const unsigned char zeros[kIndexFileAlignment] = {};
        assert(at <= to && to - at < kIndexFileAlignment);
        return putChecked(out, crc, zeros, static_cast<size_t>(to - at));
    }

    /// Reads the gap from `at` to `to`; a byte that is not zero is a finding.
    static uint32_t readPadding(Source& in, uint32_t crc, uint64_t at, uint64_t to, const char*& finding) {
        unsigned char gap[kIndexFileAlignment];
        const size_t n = static_cast<size_t>(to - at);
        assert(at <= to && n < kIndexFileAlignment);
        if (n == 0) return crc;
        in.read(gap, n);
        if (!finding && std::any_of(gap, gap + n, [](unsigned char b) { return b != 0; })) finding = kBadPadding;
        return crc32c::extend(crc, gap, n);
    }

    static uint32_t putChecked(Sink& out, uint32_t crc, const void* p, size_t n) {
        crc = crc32c::extend(crc, p, n);
        out.write(static_cast<const unsigned char*>(p), n);
        return crc;
    }

    /// A section in chunks, each checksummed just before it is written.
    static uint32_t putArray(Sink& out, uint32_t crc, const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i += kChunk) crc = putChecked(out, crc, b + i, std::min(kChunk, n - i));
        return crc;
    }

    /// The list rules (graph/list_rules.h) over the lists of a node being
    /// loaded, with the file's two messages: an id out of range, or a list
    /// that breaks any other rule.
    class ListCheck {
    public:
        explicit ListCheck(const HnswCPU& x)
            : x_(x), rules_(x.graph.nodes_.size(), static_cast<size_t>(x.graph.maxM0_)) {}

        const char* node(int id) {
            const auto& nodes = x_.graph.nodes_;
            for (int lc = 0; lc <= nodes[static_cast<size_t>(id)].level; ++lc) {
                int slot = 0;
                const ListFault f = rules_.check(x_.getNeighborPtr(id, lc), x_.getNeighborCount(lc), id, lc,
                                                 nodes.size(), nodes.data(), &slot);
                if (f == ListFault::kOutOfRange) return kLinkRange;
                if (f != ListFault::kNone) return kBadList;
            }
            return nullptr;
        }

    private:
        const HnswCPU& x_;
        ListRules rules_;
    };
};

namespace {

class FileSink : public IndexFile::Sink {
public:
    FileSink(int fd, const std::string& path, const InterruptCheck& interrupted)
        : fd_(fd), path_(path), interrupted_(interrupted) {
        buffer_.reserve(kBuffer);
    }
    void write(const unsigned char* p, size_t n) override {
        if (buffer_.size() + n <= kBuffer) {
            buffer_.insert(buffer_.end(), p, p + n);
            return;
        }
        flush();
        if (n < kBuffer) buffer_.insert(buffer_.end(), p, p + n);
        else writeAll(p, n);
    }
    void flush() {
        writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr size_t kBuffer = size_t{1} << 16;
    /// Written bytes are handed to the disk every this many, so that the
    /// writeback runs while the rest is produced and the final fsync waits
    /// only for the tail.
    static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
    void writeAll(const unsigned char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = retrying(interrupted_, [&] { return ::write(fd_, p, n); });
            if (w < 0) osError(errno, path_);
            p += w;
            n -= static_cast<size_t>(w);
            written_ += static_cast<uint64_t>(w);
        }
        if (written_ - started_ >= kWritebackStep) {
            // Only starts the writeback; a failure shows in the fsync.
            (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                    SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
    }
    uint64_t written_ = 0;
    uint64_t started_ = 0;
    int fd_;
    const std::string& path_;
    const InterruptCheck& interrupted_;
    std::vector<unsigned char> buffer_;
};

class MemorySink : public IndexFile::Sink {
public:
    explicit MemorySink(unsigned char* out) : out_(out) {}
    void write(const unsigned char* p, size_t n) override {
        std::memcpy(out_, p, n);
        out_ += n;
    }

private:
    unsigned char* out_;
};

class FileSource : public IndexFile::Source {
public:
    FileSource(int fd, uint64_t length, const std::string& path, const InterruptCheck& interrupted)
        : fd_(fd), length_(length), path_(path), interrupted_(interrupted) {}
    uint64_t length() const override { return length_; }
    void read(void* to, size_t n) override {
        unsigned char* out = static_cast<unsigned char*>(to);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = retrying(interrupted_, [&] { return ::read(fd_, out + got, n - got); });
            if (r < 0) osError(errno, path_);
            if (r == 0) refuse(kTruncated);  // shortened while it was read
            got += static_cast<size_t>(r);
        }
    }

private:
    int fd_;
    uint64_t length_;
    const std::string& path_;
    const InterruptCheck& interrupted_;
};

class MemorySource : public IndexFile::Source {
public:
    MemorySource(const unsigned char* p, size_t n) : p_(p), n_(n) {}
    uint64_t length() const override { return n_; }
    void read(void* to, size_t n) override {
        std::memcpy(to, p_ + used_, n);
        used_ += n;
    }
    const unsigned char* take(size_t n) override {
        const unsigned char* at = p_ + used_;
        used_ += n;
        return at;
    }

private:
    const unsigned char* p_;
    size_t n_;
    size_t used_ = 0;
};

/// The bytes of a stream (a pipe, a terminal): read to its end, but never
/// past one byte more than a valid header declares, so that the loader sees
/// the same length, and gives the same message, as for a regular file of
/// those bytes while an endless stream is not held in memory.
std::vector<unsigned char> readStream(int fd, const std::string& path, const InterruptCheck& interrupted) {
    std::vector<unsigned char> bytes;
    const auto fill = [&](uint64_t upTo) {
        while (bytes.size() < upTo) {
            const size_t at = bytes.size();
            const size_t step = static_cast<size_t>(std::min<uint64_t>(kChunk, upTo - at));
            bytes.resize(at + step);
            const ssize_t r = retrying(interrupted, [&] { return ::read(fd, bytes.data() + at, step); });
            if (r < 0) osError(errno, path);
            bytes.resize(at + static_cast<size_t>(r));
            if (r == 0) return;
        }
    };
    fill(kHeaderSize);
    if (bytes.size() < kHeaderSize || !knownVersion(getU32(bytes.data() + 8))) return bytes;
    fill(headerSize(getU32(bytes.data() + 8)));
    Layout l;
    if (bytes.size() == headerSize(getU32(bytes.data() + 8)) && headerIntact(bytes.data()) &&
        declaredLayout(bytes.data(), l) && l.total() < UINT64_MAX)
        fill(l.total() + 1);
    return bytes;
}

// ---- the file a save replaces ---------------------------------------------

/// Links followed before a save gives up with ELOOP, as the kernel does.
constexpr int kMaxLinks = 40;

/// The file a save to `path` replaces: path itself, or the file its chain of
/// symbolic links ends at, which need not exist (a save then creates it, as
/// opening the link for writing would). A relative link is resolved against
/// the directory of the link. Whatever stat cannot tell is left to the save's
/// own calls, which report it.
std::string followLinks(const std::string& path) {
    std::string at = path;
    std::vector<char> target(PATH_MAX + 1);
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (hops == kMaxLinks) osError(ELOOP, path);
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        // Replaced by something else meanwhile, or too long to be a path.
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return at;
        const std::string next(target.data(), static_cast<size_t>(n));
        at = next[0] == '/' ? next : inDirectory(directoryOf(at), next);
    }
}

// ---- temporary files ------------------------------------------------------
//
// A save writes `.<hash>.<pid>.<counter>.lmt-tmp` in the directory of the file
// it replaces, <hash> the 16 hex digits of a 64-bit FNV-1a hash of that file's
// name: short whatever the target's name, so any name the file system takes
// can be saved to, and tied to the target, so a save finds the temporaries of
// earlier saves to the same file. The writer holds an exclusive flock on its
// temporary until it is renamed or removed. A later save removes one only when
// its pid names no process and no lock is held on it: a running writer keeps
// its lock, and a pid reused by a live process is left alone. A pid of another
// pid namespace that is live there may name no process here; its writer's lock
// still protects it. Files named `<name>.tmp<pid>.<n>.<n>`, the long form that
// spells out the target's name, are removed under the same rule.

uint64_t nameHash(const std::string& name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::string temporaryPrefix(const std::string& name) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nameHash(name)));
    return std::string(".") + hex + ".";
}

/// A temporary's name for the file `name`; O_EXCL tells whether another save uses it.
std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned long long> counter{0};
    return temporaryPrefix(name) + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".lmt-tmp";
}

/// Reads a run of decimal digits at s[at] into value; false when there is none
/// or it does not fit in 64 bits.
bool digits(const std::string& s, size_t& at, uint64_t& value) {
    const size_t from = at;
    value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(s[at] - '0'), &value))
            return false;
        ++at;
    }
    return at > from;
}

/// The writer's pid when `entry` is the name of a temporary of a save to the
/// file whose temporaries start with `prefix` (new form) or `oldPrefix`
/// (`<name>.tmp`, the long form), else 0.
pid_t temporaryOwner(const std::string& entry, const std::string& prefix, const std::string& oldPrefix) {
    static const std::string kSuffix = ".lmt-tmp";
    uint64_t pid = 0, n = 0;
    size_t at = 0;
    const auto skip = [&](char c) { return at < entry.size() && entry[at++] == c; };
    if (entry.compare(0, prefix.size(), prefix) == 0) {
        at = prefix.size();
        if (!digits(entry, at, pid) || !skip('.') || !digits(entry, at, n) ||
            entry.compare(at, std::string::npos, kSuffix) != 0)
            return 0;
    } else if (entry.compare(0, oldPrefix.size(), oldPrefix) == 0) {
        at = oldPrefix.size();
        if (!digits(entry, at, pid) || !skip('.') || !digits(entry, at, n) || !skip('.') || !digits(entry, at, n) ||
            at != entry.size())
            return 0;
    } else {
        return 0;
    }
    return pid > 0 && pid <= static_cast<uint64_t>(INT_MAX) ? static_cast<pid_t>(pid) : 0;
}

/// Removes the temporary `entry` of directory `dir` if its writer is gone:
/// pid names no process and nobody holds a lock on it. It is unlinked while
/// this holds the lock, and only if the name still is the file locked.
void removeIfAbandoned(int dir, const char* entry, pid_t pid) {
    if (::kill(pid, 0) == 0 || errno != ESRCH) return;  // live, or not this process's to judge
    struct stat named, held;
    if (::fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    Descriptor file;
    // Read-write where possible: over NFS an exclusive flock needs a descriptor open for writing.
    file.fd = ::openat(dir, entry, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) file.fd = ::openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;
    if (::fstat(file.fd, &held) != 0 || ::fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return;
    (void)::unlinkat(dir, entry, 0);
}

/// Removes the temporaries of earlier saves to the file `name` in `dir` whose
/// writers are gone. Best effort: a failure leaves a file where it is and
/// never fails the save.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = temporaryPrefix(name), oldPrefix = name + ".tmp";
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = temporaryOwner(e->d_name, prefix, oldPrefix);
        if (pid > 0) removeIfAbandoned(::dirfd(d), e->d_name, pid);
    }
    ::closedir(d);
}

/// Takes the writer's lock on the temporary just created as `tmp`; false when
/// the name no longer is that file (a save in another pid namespace took the
/// pid for a dead one and removed the file before the lock was held). A file
/// system without flock leaves the temporary unlocked: the pid still guards it.
bool lockTemporary(int fd, const std::string& tmp, const InterruptCheck& interrupted) {
    (void)retrying(interrupted, [&] { return ::flock(fd, LOCK_EX); });
    struct stat held, named;
    if (::fstat(fd, &held) != 0) return true;
    if (::stat(tmp.c_str(), &named) != 0) return errno != ENOENT;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

size_t HnswCPU::serializedSize() const {
    return static_cast<size_t>(IndexFile::size(*this, IndexFile::versionFor(*this)));
}

void HnswCPU::serializeInto(unsigned char* out, size_t size) const {
    if (size != serializedSize()) throw std::invalid_argument("buffer size does not match the serialized size");
    MemorySink sink(out);
    IndexFile::write(*this, sink, IndexFile::versionFor(*this));
}

std::vector<unsigned char> serializeAs(const HnswCPU& index, uint32_t version) {
    if (!knownVersion(version) || (version == kIndexFileVersion && !index.idMap().identity()))
        throw std::invalid_argument("the index cannot be written in that file version");
    if (version != kIndexFileVersionAligned && index.vectors().storage() != Storage::FLOAT32)
        throw std::invalid_argument("the index cannot be written in that file version");
    std::vector<unsigned char> out(static_cast<size_t>(IndexFile::size(index, version)));
    MemorySink sink(out.data());
    IndexFile::write(index, sink, version);
    return out;
}

std::vector<unsigned char> HnswCPU::serialize() const {
    std::vector<unsigned char> out(serializedSize());
    serializeInto(out.data(), out.size());
    return out;
}

HnswCPU HnswCPU::deserialize(const unsigned char* bytes, size_t size) {
    MemorySource source(bytes, size);
    return IndexFile::read(source);
}

void HnswCPU::save(const std::string& path, const InterruptCheck& interrupted) const {
    const std::string target = followLinks(path);
    const std::string dir = directoryOf(target), name = fileNameOf(target);
    removeStaleTemporaries(dir, name);
    std::string tmp;
    Descriptor file;
    for (unsigned attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        tmp = inDirectory(dir, temporaryName(name));
        // 0666 before the umask, as any newly created file.
        file.fd = retrying(interrupted,
                           [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (file.fd < 0 && errno != EEXIST) osError(errno, path);
        if (file.fd < 0) continue;
        bool held = false;
        try {
            held = lockTemporary(file.fd, tmp, interrupted);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
        if (!held) {  // the name is not this file's any more: nothing to remove
            ::close(file.fd);
            file.fd = -1;
        }
    }
    if (file.fd < 0) osError(EEXIST, path);
    try {
        FileSink sink(file.fd, path, interrupted);
        IndexFile::write(*this, sink, IndexFile::versionFor(*this));
        sink.flush();
        // On disk before the name points at it: a crash after the rename
        // must not leave the new name on missing data.
        if (::fsync(file.fd) != 0) osError(errno, path);
        // Renamed while the lock is held (closing releases it), so no other
        // save ever sees this temporary unlocked under its name.
        if (::rename(tmp.c_str(), target.c_str()) != 0) osError(errno, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The data were on disk before the rename (fsync reported any failure),
    // so a close that fails now changes nothing the save did.
    const int fd = file.fd;
    file.fd = -1;
    (void)::close(fd);
    // The rename itself is durable once the directory is. A file system that
    // cannot sync directories says EINVAL; there is nothing more to do there.
    Descriptor directory;
    directory.fd = retrying(interrupted, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (directory.fd < 0) osError(errno, path);
    if (::fsync(directory.fd) != 0 && errno != EINVAL) osError(errno, path);
}

namespace {

/// The file of `fd`, `length` bytes, mapped read-only and unmapped when the last owner goes.
std::shared_ptr<const void> mapFile(int fd, uint64_t length, const std::string& path) {
    if (length > static_cast<uint64_t>(SIZE_MAX)) osError(EFBIG, path);
    const size_t bytes = static_cast<size_t>(length);
    // Private and read-only: no write reaches the file, and pages are shared
    // with every other process that maps or reads it through the page cache.
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) osError(errno, path);
    return std::shared_ptr<const void>(p, [bytes](const void* at) { ::munmap(const_cast<void*>(at), bytes); });
}

}  // namespace

HnswCPU HnswCPU::load(const std::string& path, const InterruptCheck& interrupted, LoadMode mode) {
    Descriptor file;
    file.fd = retrying(interrupted, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (file.fd < 0) osError(errno, path);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) osError(errno, path);
    if (S_ISDIR(st.st_mode)) osError(EISDIR, path);
    if (mode == LoadMode::MAP) {
        // Only a regular file maps; mmap says what anything else is.
        if (!S_ISREG(st.st_mode)) osError(ENODEV, path);
        const uint64_t length = static_cast<uint64_t>(st.st_size);
        // An empty file has nothing to map and is refused as a copying load refuses it.
        if (length == 0) {
            MemorySource nothing(nullptr, 0);
            return IndexFile::read(nothing);
        }
        std::shared_ptr<const void> mapping = mapFile(file.fd, length, path);
        MemorySource source(static_cast<const unsigned char*>(mapping.get()), static_cast<size_t>(length));
        return IndexFile::read(source, std::move(mapping));
    }
    if (!S_ISREG(st.st_mode)) {
        // A stream has no length to check the header's sizes against before
        // reading, so it is read first: the index's memory and the stream's bytes.
        const std::vector<unsigned char> bytes = readStream(file.fd, path, interrupted);
        MemorySource source(bytes.data(), bytes.size());
        return IndexFile::read(source);
    }
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileSource source(file.fd, static_cast<uint64_t>(st.st_size), path, interrupted);
    return IndexFile::read(source);
}

}  // namespace lumetra
