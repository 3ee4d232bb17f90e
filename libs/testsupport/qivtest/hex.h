// Bytes as lower-case hexadecimal text and back, for tests that compare
// digests, keys and signatures with published values.
#ifndef QIVTEST_HEX_H
#define QIVTEST_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qivtest {

// Two lower-case digits per byte.
inline std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The bytes of pairs of hexadecimal digits (either case); an odd last digit
// is left out. Throws std::invalid_argument on a character that is no digit.
inline std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace qivtest

#endif  // QIVTEST_HEX_H
