// CRC-32C with the SSE4.2 crc32 instruction. Compiled with -msse4.2 and
// called only after the run-time check (crc32c.cpp).
//
// One crc32 instruction takes three cycles but a new one can start every
// cycle, so a single chain runs at a third of the unit's rate. Long inputs
// are therefore cut into blocks of three stretches that run as three
// independent chains; the registers are then joined by the linearity of the
// CRC: crc(A B) = crc(A) * x^(8|B|) + crc(B started from 0), in GF(2)[x] mod P.
#include <nmmintrin.h>

#include <cstring>

#include "io/crc32c.h"

namespace lumetra {
namespace crc32c {
namespace {

constexpr size_t kStretch = 16384;
constexpr uint32_t kShift1 = shiftFactor(kStretch);
constexpr uint32_t kShift2 = shiftFactor(2 * kStretch);

inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

uint32_t extendHardware(uint32_t crc, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t r = ~crc;
    while (n >= 3 * kStretch) {
        uint64_t a = r, b = 0, c = 0;
        for (size_t i = 0; i < kStretch; i += 8) {
            a = _mm_crc32_u64(a, load64(p + i));
            b = _mm_crc32_u64(b, load64(p + kStretch + i));
            c = _mm_crc32_u64(c, load64(p + 2 * kStretch + i));
        }
        r = mulMod(static_cast<uint32_t>(a), kShift2) ^ mulMod(static_cast<uint32_t>(b), kShift1) ^
            static_cast<uint32_t>(c);
        p += 3 * kStretch;
        n -= 3 * kStretch;
    }
    for (; n >= 8; n -= 8, p += 8) r = _mm_crc32_u64(r, load64(p));
    uint32_t r32 = static_cast<uint32_t>(r);
    for (; n > 0; --n, ++p) r32 = _mm_crc32_u8(r32, *p);
    return ~r32;
}

}  // namespace crc32c
}  // namespace lumetra
