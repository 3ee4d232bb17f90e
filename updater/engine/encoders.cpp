/*
 * Turns bytes and numbers into printable characters, and base64 text back into bytes. The base64
 * encoder fills a vector sized beforehand by base64EncodedSize, so the two must stay in step,
 * while the decoder grows its output as groups complete. Base64 takes bits from the highest down;
 * the two name writers take them from the lowest up and write into a caller's buffer.
 */
#include "engine/encoders.h"

#include <cstring>

namespace VRUPD {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// "=" is accepted because padding has to fill its place in a group of four.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Value of a character of a group: "=" stands for 61 (its bits are never
// used), anything outside the alphabet for 0.
uint32_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 61;
    return 0;
}

}  // namespace

// For 58 bytes: 19 full groups give 76 characters, the odd byte 4 more, 80 in all; one line break
// pair and the zero make 83.
int base64EncodedSize(uint32_t n) {
    const uint64_t text = (static_cast<uint64_t>(n) / 3) * 4 + (n % 3 ? 4 : 0);
    return static_cast<int>(text + (text / 76) * 2 + 1);
}

std::vector<uint8_t> base64Encode(const uint8_t* bytes, uint32_t n) {
    std::vector<uint8_t> out(static_cast<size_t>(base64EncodedSize(n)), 0);
    size_t o = 0;
    uint32_t i = 0;
    // Written as a subtraction because i + 3 could wrap around for n near the top of uint32_t; i
    // never passes n.
    for (; n - i >= 3; i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    if (n - i == 2) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = '=';
    } else if (n - i == 1) {
        // A single byte 0x4D becomes "TQ==": its top six bits are 19, and the other two, followed
        // by zeros, are 16.
        const uint32_t v = uint32_t{bytes[i]} << 16;
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    }
    return out;
}

std::vector<uint8_t> base64Decode(const char* text) {
    std::vector<uint8_t> out;
    if (!text) return out;
    char group[4];
    int filled = 0;
    for (const char* p = text; *p; ++p) {
        // Skipped characters don't advance `filled`, so a line break may fall inside a group.
        if (!isBase64Char(*p)) continue;
        group[filled++] = *p;
        if (filled < 4) continue;
        filled = 0;
        const uint32_t v = (base64Value(group[0]) << 18) | (base64Value(group[1]) << 12) |
                           (base64Value(group[2]) << 6) | base64Value(group[3]);
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (group[3] == '=' && group[2] == '=') continue;
        out.push_back(static_cast<uint8_t>(v >> 8));
        if (group[3] == '=') continue;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Works from the raw length, so it agrees with base64Decode only for whole groups without skipped
// characters and with padding just at the end: "TQ==" gives 3 - 2 = 1.
int base64DecodedSize(const char* text) {
    if (!text) return 0;
    const size_t length = std::strlen(text);
    int size = static_cast<int>((length / 4) * 3);
    if (length >= 2 && text[length - 1] == '=' && text[length - 2] == '=') return size - 2;
    if (length >= 1 && text[length - 1] == '=') return size - 1;
    return size;
}

bool encodeBitsLowFirst(const uint8_t* bytes, uint32_t n, char* out, uint32_t capacity,
                        uint32_t* count, bool pad) {
    if ((n > 0 && !bytes) || !out || !count) return false;
    uint32_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t i = 0; i < n && written < capacity; ++i) {
        // At most 5 bits are left over from before, so `acc` never holds more than 13. The single
        // byte 0x01 gives "BA", or "BA==" with padding.
        acc |= uint32_t{bytes[i]} << bits;
        bits += 8;
        while (bits >= 6 && written < capacity) {
            out[written++] = kNameAlphabet[acc & 63];
            acc >>= 6;
            bits -= 6;
        }
    }
    if (bits > 0 && written < capacity) out[written++] = kNameAlphabet[acc & 63];
    if (pad)
        while (written % 4 != 0 && written < capacity) out[written++] = '=';
    *count = written;
    return true;
}

// 100 is written as "kD": digit 4 plus 32 is index 36, then the last digit 3. Zero still gives one
// character, "A". When capacity runs out, `count` is left unset though characters may already be
// in `out`.
bool encodeNumberDigits(uint32_t value, char* out, uint32_t capacity, uint32_t* count) {
    if (!out || !count) return false;
    uint32_t written = 0;
    do {
        if (written >= capacity) return false;
        const uint32_t digit = value & 31;
        value >>= 5;
        out[written++] = kNameAlphabet[value ? digit + 32 : digit];
    } while (value);
    *count = written;
    return true;
}

}  // namespace VRUPD
