// Portable CRC-32C and the choice of path. The table path reads eight bytes
// per step through eight tables (table k advances a byte by k further zero
// bytes), so the eight lookups of a step are independent of each other.
#include "io/crc32c.h"

#include <array>
#include <cstring>

namespace lumetra {
namespace crc32c {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b;
        for (int i = 0; i < 8; ++i) r = (r & 1u) ? (r >> 1) ^ kPoly : r >> 1;
        t[0][b] = r;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}

constexpr Tables kTables = makeTables();

using Fn = uint32_t (*)(uint32_t, const void*, size_t);

Fn choose() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? extendHardware : extendPortable;
}

}  // namespace

uint32_t extendPortable(uint32_t crc, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t r = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        // Little-endian words, assembled byte by byte so the host order does not matter.
        const uint32_t lo = r ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        r = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; n > 0; --n, ++p) r = (r >> 8) ^ kTables[0][(r ^ *p) & 0xFFu];
    return ~r;
}

bool hardwareAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

uint32_t extend(uint32_t crc, const void* data, size_t n) {
    static const Fn fn = choose();
    return fn(crc, data, n);
}

}  // namespace crc32c
}  // namespace lumetra
