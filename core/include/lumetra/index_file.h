// The index file: what HnswCPU::save writes and HnswCPU::load reads.
//
// Little-endian throughout. A fixed header with its own checksum, then the
// node levels, the link store and the vectors, then a checksum of every byte
// before it (CRC-32C both):
//
//   offset  size        field
//   0       8           magic "LUMETRA\x1a"
//   8       4   u32     format version (kIndexFileVersion)
//   12      4   i32     M
//   16      4   i32     ef_construction
//   20      4   i32     metric: 0 L2, 1 inner product, 2 cosine
//   24      4   u32     force_scalar: 0 or 1
//   28      4   i32     insertion rule: 0 free slot, 1 repair
//   32      8   u64     dimension (0 exactly when the index is empty)
//   40      8   u64     node count n
//   48      8   u64     link slot count
//   56      4   i32     entry point (-1 when empty)
//   60      4   i32     top layer
//   64      4   u32     generator position p (0..624)
//   68      2496 u32[624] generator words W
//   2564    4   u32     CRC-32C of bytes 0..2563
//   2568    4n  i32[n]  level of each node
//           4L  i32[L]  link slots, node after node (layer 0, then layers 1..level)
//           4nd f32     vectors, row after row
//   versions 2 and 3 only:
//           8   i64     the next default id (0..2^63-1)
//           8n  i64[n]  the caller's id of each node (0..2^63-1; unique among present nodes)
//           n   u8[n]   removed mark of each node: 0 present, 1 removed
//   every version:
//           4   u32     CRC-32C of everything before it
//
// Version 1 is the index whose ids are the node numbers, with nothing
// removed and the next default id n: save writes it for such an index (so its
// bytes do not change with the format), version 2 for every other one, and
// load reads both.
//
// Version 3 is the aligned layout, with the rows' storage type. The header
// gains one field and its checksum moves:
//
//   2564    4   u32     storage: 0 float32, 1 float16, 2 bfloat16 (lumetra/storage.h)
//   2568    4   u32     CRC-32C of bytes 0..2567
//   2572    4n  i32[n]  level of each node
//
// and the link store, the vectors and the id section (the next default id
// first) each start at a multiple of 64 bytes, the gap before each filled
// with zero bytes; the final checksum covers the gaps too. A row is dim
// values of the storage's element (4 or 2 bytes). Save writes version 3 for
// an index whose rows are not float32; a float32 index keeps versions 1 and
// 2, whose bytes stay what they were.
//
// Mapping (HnswCPU::load with LoadMode::MAP) uses the link store and the
// vectors in place. It needs each element at a multiple of its own size, not
// 64: the header is 2568 bytes and every section of versions 1 and 2 before
// the vectors is a whole number of 4-byte words, so their link slots and
// float32 rows lie at multiples of 4 in a mapping (page-aligned), and the
// distance kernels read rows with unaligned loads. Files of all three
// versions therefore map; version 3 also puts every section on a cache line.
//
// The generator is stored as the Mersenne twister's 624-word block W and a
// position p: its next output is W[p] tempered, and at p = 624 the block is
// first renewed by the twist. Row norms are not stored; they are recomputed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace lumetra {

class HnswCPU;

/// The version written when the ids say nothing the node numbers do not.
constexpr uint32_t kIndexFileVersion = 1;
/// The version that carries ids and removed marks.
constexpr uint32_t kIndexFileVersionIds = 2;
/// The aligned version with the rows' storage type, ids and removed marks.
constexpr uint32_t kIndexFileVersionAligned = 3;
/// Where version 3 starts the link store, the vectors and the id section: a multiple of this.
constexpr uint64_t kIndexFileAlignment = 64;

/// A file or buffer that is not a valid index; the message names the check
/// that failed ("not a lumetra index file", "index file is truncated", ...).
class IndexFileError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The bytes of `index` in the layout of `version`, where save() picks the
/// version itself: for converting a file to the aligned layout (version 3)
/// and for tests. std::invalid_argument for a version that cannot hold the
/// index (1 for an index with ids or removals, 1 and 2 for rows that are not
/// float32) or an unknown one.
std::vector<unsigned char> serializeAs(const HnswCPU& index, uint32_t version);

}  // namespace lumetra
