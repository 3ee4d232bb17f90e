// Decompressor of the packed blocks of base files.
//
// A stream of 16-bit little-endian control words (bits taken from the low
// end) mixed with data bytes: literals, short matches (2 to 5 bytes within
// 256), long matches (up to 256 bytes within 8192) and an end mark. Pure
// function, bounded by both buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qivkernel {

// Decodes `in` into `out` (capacity `out_capacity`). Returns the number of
// bytes written when the end mark was reached, or -1 when the stream would
// read past `in`, write past `out_capacity`, or copy from before the start of
// the output. `yield`, when given, is called at the second reload of a
// control word and then at every sixth one, so a long decode gives the host
// control regularly.
int64_t lz_decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity,
                  const std::function<void()>& yield = nullptr);

// Undoes the scrambling of a stored block: every byte is combined by
// exclusive or with the low eight bits of its own offset in the block.
void descramble_block(uint8_t* data, size_t size);

}  // namespace qivkernel
