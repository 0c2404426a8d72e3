// CRC-32C (the Castagnoli polynomial, reflected), the checksum of index files.
//
// Values follow the usual convention: the register starts at all ones and the
// result is inverted, so crc32c("123456789") is 0xE3069283 and a checksum is
// extended piece by piece: extend(extend(0, a), b) == extend(0, a + b).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetra {
namespace crc32c {

/// The polynomial 0x1EDC6F41, bit-reversed: bit 31 is x^0, bit 0 is x^31.
constexpr uint32_t kPoly = 0x82F63B78u;

/// a * b mod P on raw registers in the reflected representation.
constexpr uint32_t mulMod(uint32_t a, uint32_t b) {
    uint32_t p = 0;
    for (uint32_t m = 0x80000000u; m != 0; m >>= 1) {
        if (a & m) p ^= b;
        b = (b & 1u) ? (b >> 1) ^ kPoly : b >> 1;  // b *= x
    }
    return p;
}

/// x^(8 * bytes) mod P: what a raw register is multiplied by when `bytes`
/// zero bytes pass through it.
constexpr uint32_t shiftFactor(uint64_t bytes) {
    uint32_t result = 0x80000000u;  // x^0
    uint32_t power = 0x00800000u;   // x^8
    for (uint64_t e = bytes; e != 0; e >>= 1) {
        if (e & 1u) result = mulMod(result, power);
        power = mulMod(power, power);
    }
    return result;
}

/// The checksum `crc` of some bytes extended by n more at `data`, on the
/// fastest path this CPU has (chosen once).
uint32_t extend(uint32_t crc, const void* data, size_t n);
/// The same with table lookups only; runs anywhere.
uint32_t extendPortable(uint32_t crc, const void* data, size_t n);
/// The same with the SSE4.2 crc32 instruction. Only when hardwareAvailable().
uint32_t extendHardware(uint32_t crc, const void* data, size_t n);
bool hardwareAvailable();

}  // namespace crc32c
}  // namespace lumetra
