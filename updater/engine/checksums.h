// Checksums of the update engine: the CRC-32 register of the packed and
// difference formats, the block checksum of AVC bases, and MD5 (RFC 1321)
// with its fold to 8 bytes. Pure functions over byte buffers, except the two
// file forms, which read a whole file. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "support/STRING.h"

namespace VRUPD {

// Runs the reflected CRC-32 register (polynomial 0xEDB88320) over `length`
// bytes from `start` and returns the register; neither the start value nor
// the result is complemented. The standard CRC-32 is
// ~crc32(p, n, 0xFFFFFFFF); the raw CRC-32 of the formats is crc32(p, n, 0).
uint32_t crc32(const uint8_t* bytes, uint32_t length, uint32_t start);

// Raw CRC-32 of the whole file at `path` into `out` (set to 0 first). False
// when the file cannot be read.
bool calcFileCrc32(const STRING& path, uint32_t& out);

// Checksum of AVC base blocks and headers; 0 for an empty buffer.
uint32_t avcChecksum(const uint8_t* bytes, uint32_t length);

// MD5 of `length` bytes into out[0..15].
void calcMD5(const uint8_t* bytes, uint32_t length, uint8_t out[16]);

// MD5 of the whole file at `path`: `out` becomes exactly the 16 digest bytes
// and true is returned; false, with `out` unchanged, when the file cannot be
// read.
bool calcFileMD5(const STRING& path, std::vector<uint8_t>& out);

// The MD5 of `bytes` folded to 8 bytes: out[i] = digest[i] ^ digest[i + 8].
void md5Fold8(const std::vector<uint8_t>& bytes, uint8_t out[8]);

}  // namespace VRUPD
