// libFuzzer harness for the index loader: bytes in, an index or a clean
// IndexFileError out.
//
// Each input is loaded as it is, and once more with both of its checksums
// recomputed, so that the checks behind them (the header fields, the levels,
// the lists, the vectors) see the mutated content instead of a checksum
// mismatch. Any other exception escapes and libFuzzer reports it. An input
// that loads must give an index that
//   - keeps every graph invariant (checkInvariants());
//   - saves to the same bytes it was loaded from when its generator position
//     is 0 (the form save writes), and otherwise to bytes that load back to
//     the same bytes;
//     (a version-2 file whose ids are the node numbers, with nothing removed,
//     saves as version 1, the form save writes for it);
//   - answers a search with distinct ids of present vectors, nearest first,
//     equal distances by the smaller id;
//   - takes one more vector (unless its default id is taken), after which
//     the invariants still hold.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "io/crc32c.h"
#include "lumetra/hnsw.h"
#include "lumetra/index_file.h"

namespace {

using lumetra::HnswCPU;
using Bytes = std::vector<unsigned char>;

constexpr size_t kHeaderCrcAt = 2564;
constexpr size_t kHeaderSize = 2568;
constexpr size_t kPositionAt = 64;
// A graph of larger M would allocate 2*M slots for the added vector.
constexpr int kMaxAddM = 64;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_load: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void require(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

void checkLoaded(HnswCPU& x, const unsigned char* data, size_t size) {
    const std::string broken = x.checkInvariants();
    require(broken.empty(), "loaded index breaks an invariant: " + broken);
    const Bytes again = x.serialize();
    uint32_t position, version;
    std::memcpy(&position, data + kPositionAt, 4);
    std::memcpy(&version, data + 8, 4);
    const bool sameForm = version == lumetra::kIndexFileVersion || !x.idMap().identity();
    if (position == 0 && sameForm)
        require(again.size() == size && std::memcmp(again.data(), data, size) == 0,
                "a loaded index saves to other bytes");
    else
        require(HnswCPU::deserialize(again.data(), again.size()).serialize() == again,
                "a saved index loads to an index that saves differently");
    const size_t dim = x.getDimension();
    if (x.size() == 0 || dim > 4096) return;
    // Rows are read through readVector: a 16-bit store has no float32 row in place.
    std::vector<float> query(dim), rowA(dim), rowB(dim);
    x.readVector(0, query.data());
    for (size_t i = 0; i < dim; ++i) query[i] = query[i] * 0.5f + 0.25f;
    const std::vector<int64_t> found = x.searchIds(query, 5, 8);
    require(found.size() <= 5, "search gave too many ids");
    require(std::set<int64_t>(found.begin(), found.end()).size() == found.size(), "search repeated an id");
    for (size_t i = 0; i < found.size(); ++i) {
        require(x.contains(found[i]), "search named an id that is not present");
        if (i > 0) {
            x.readVector(x.idMap().find(found[i - 1]), rowA.data());
            x.readVector(x.idMap().find(found[i]), rowB.data());
            const double a = x.distance(query.data(), rowA.data());
            const double b = x.distance(query.data(), rowB.data());
            require(a < b || (a == b && found[i - 1] < found[i]), "search results out of order");
        }
    }
    if (x.getM() > kMaxAddM || x.contains(x.idMap().nextDefault())) return;
    x.add(query);
    const std::string after = x.checkInvariants();
    require(after.empty(), "an add to a loaded index breaks an invariant: " + after);
}

void tryLoad(const unsigned char* data, size_t size) {
    try {
        HnswCPU x = HnswCPU::deserialize(data, size);
        checkLoaded(x, data, size);
    } catch (const lumetra::IndexFileError&) {
        // A refusal is a fine outcome for a mutated file.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tryLoad(data, size);
    if (size < kHeaderSize + 4) return 0;
    Bytes fixed(data, data + size);
    uint32_t crc = lumetra::crc32c::extend(0, fixed.data(), kHeaderCrcAt);
    std::memcpy(&fixed[kHeaderCrcAt], &crc, 4);
    crc = lumetra::crc32c::extend(0, fixed.data(), size - 4);
    std::memcpy(&fixed[size - 4], &crc, 4);
    tryLoad(fixed.data(), fixed.size());
    return 0;
}
