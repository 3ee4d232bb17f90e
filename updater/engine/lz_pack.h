// The LZ packer and unpacker of AVC bases and SQZE files. The stream is a
// sequence of 16-bit little-endian control words (bits used from the lowest
// up, the next word read as soon as the 16th bit is used) mixed with the data
// bytes of literals, short matches (2 to 5 bytes within 255 or 256), long
// matches (3 to 256 bytes within 8192), no-op marks and the end mark.
//
// The packer's output is a fixed function of its input (a 0x4500-byte window
// sliding by 0x2000, and an unbounded search of the match chains), since
// difference files are checked by re-packing data and comparing CRCs. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace VRUPD {

// Appends the stream of `n` bytes (n >= 1) to `out` and returns the number of
// bytes appended; 0 and nothing appended when n is 0 or `bytes` is null.
int lzPack(const uint8_t* bytes, uint32_t n, std::vector<uint8_t>& out);

// Expands `size` stream bytes into out[0..capacity) and returns the number of
// bytes produced when the end mark is reached. A token that would read past
// the stream, write past `capacity` or copy from before the start of the
// output is not carried out: the count produced so far is returned, which is
// below what the caller's header expects.
int lzUnpack(const uint8_t* stream, uint32_t size, uint8_t* out, uint32_t capacity);
int lzUnpack(const std::vector<uint8_t>& stream, uint8_t* out, uint32_t capacity);

}  // namespace VRUPD
