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
//   version 2 only:
//           8   i64     the next default id (0..2^63-1)
//           8n  i64[n]  the caller's id of each node (0..2^63-1; unique among present nodes)
//           n   u8[n]   removed mark of each node: 0 present, 1 removed
//           4   u32     CRC-32C of everything before it
//
// Version 1 is the index whose ids are the node numbers, with nothing
// removed and the next default id n: save writes it for such an index (so its
// bytes do not change with the format), version 2 for every other one, and
// load reads both.
//
// The generator is stored as the Mersenne twister's 624-word block W and a
// position p: its next output is W[p] tempered, and at p = 624 the block is
// first renewed by the twist. Row norms are not stored; they are recomputed.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace lumetra {

/// The version written when the ids say nothing the node numbers do not.
constexpr uint32_t kIndexFileVersion = 1;
/// The version that carries ids and removed marks.
constexpr uint32_t kIndexFileVersionIds = 2;

/// A file or buffer that is not a valid index; the message names the check
/// that failed ("not a lumetra index file", "index file is truncated", ...).
class IndexFileError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace lumetra
