// Text forms of byte strings used by the update engine: standard base64
// (RFC 4648 alphabet, "=" padding, no line breaks) and the two name forms
// (6-bit groups low bit first, and numbers as 5-bit digits) over the name
// alphabet, which has "-" and "_" in place of "+" and "/". Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace VRUPD {

// Size of the buffer base64Encode gives for `n` input bytes: the text, room
// for a line break pair every 76 characters, and a terminating zero.
int base64EncodedSize(uint32_t n);

// Base64 text of `n` bytes in a zero-filled vector of base64EncodedSize(n)
// bytes, so the vector holds a zero-terminated string.
std::vector<uint8_t> base64Encode(const uint8_t* bytes, uint32_t n);

// Bytes of a zero-terminated base64 text. Characters outside the alphabet
// and "=" are skipped; every complete group of four gives 3, 2 (fourth "=")
// or 1 (third and fourth "=") bytes. An incomplete last group gives nothing.
// A null text gives an empty vector.
std::vector<uint8_t> base64Decode(const char* text);

// (length / 4) * 3, less 1 or 2 for a text ending in "=" or "==". A null
// text gives 0.
int base64DecodedSize(const char* text);

// Writes the bits of `n` bytes, lowest bit of the first byte first, as 6-bit
// name-alphabet characters into out[0..capacity), a last partial group
// padded with zero bits, then, with `pad`, "=" until the count is a multiple
// of 4; stops early when `capacity` is reached. Stores the count written.
// False only when `bytes` (with n > 0), `out` or `count` is null.
bool encodeBitsLowFirst(const uint8_t* bytes, uint32_t n, char* out, uint32_t capacity,
                        uint32_t* count, bool pad);

// Writes `value` as 5-bit digits, least significant first; every digit but
// the last is marked by adding 32 to its alphabet index. True with the count,
// false when `out` or `count` is null or the capacity ends before the last
// digit.
bool encodeNumberDigits(uint32_t value, char* out, uint32_t capacity, uint32_t* count);

}  // namespace VRUPD
