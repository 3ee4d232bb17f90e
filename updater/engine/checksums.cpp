/*
 * Computes the checksums over the caller's buffers: CRC-32 through a table built at compile time,
 * the AVC checksum by plain shifts, and MD5 through libgcrypt, which is initialized before each
 * use.
 */
#include "engine/checksums.h"

#include <array>

#include "support/gcrypt_init.h"

#include <gcrypt.h>

namespace VRUPD {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32(const uint8_t* bytes, uint32_t length, uint32_t start) {
    uint32_t r = start;
    for (uint32_t i = 0; i < length; ++i) r = kCrcTable[(r ^ bytes[i]) & 0xFF] ^ (r >> 8);
    return r;
}

uint32_t avcChecksum(const uint8_t* bytes, uint32_t length) {
    uint32_t h = 0;
    // The old value is mixed in twice, plain and shifted. Bytes 1, 2 give 1, then 1 ^ 0x100 ^ 2 =
    // 0x103.
    for (uint32_t i = 0; i < length; ++i) h = h ^ (h << (i < 4 ? 8 : 1)) ^ bytes[i];
    return h;
}

void calcMD5(const uint8_t* bytes, uint32_t length, uint8_t out[16]) {
    initGcrypt();
    // An empty vector may hand over a null pointer, so a valid address stands in.
    static const uint8_t kNothing = 0;
    gcry_md_hash_buffer(GCRY_MD_MD5, out, length ? bytes : &kNothing, length);
}

void md5Fold8(const std::vector<uint8_t>& bytes, uint8_t out[8]) {
    uint8_t digest[16];
    calcMD5(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
    for (int i = 0; i < 8; ++i) out[i] = digest[i] ^ digest[i + 8];
}

}  // namespace VRUPD
