/*
 * Splits a byte buffer into lines and collects base names and one verdicts byte. parse_set_file
 * keeps the position and advances it by the count read_text_line returns. That count is at least 1
 * while data is left and `room` is 2 or more, so the loop ends; a smaller `room` gives an empty
 * result.
 */
#include "kernel/set_file.h"

#include <cstring>

namespace qivkernel {

namespace {

bool is_line_end(uint8_t c) {
    return c == '\r' || c == '\n' || c == '\0';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

size_t read_text_line(const uint8_t* data, size_t data_size, size_t pos, size_t size,
                      std::string& line) {
    line.clear();
    if (size < 2 || pos >= data_size) return 0;
    const size_t piece = std::min(size - 1, data_size - pos);
    const uint8_t* p = data + pos;
    for (size_t i = 0; i < piece; ++i) {
        if (!is_line_end(p[i])) continue;
        line.assign(reinterpret_cast<const char*>(p), i);
        size_t taken = i + 1;
        // If the piece limit splits a CR LF pair, the LF comes back as an empty line on the next
        // call, which parse_set_file skips.
        if (taken < piece && (p[taken] == '\r' || p[taken] == '\n')) ++taken;
        return taken;
    }
    line.assign(reinterpret_cast<const char*>(p), piece);
    return piece;
}

SetFileContents parse_set_file(const uint8_t* data, size_t size, size_t room) {
    SetFileContents out;
    const size_t prefix_length = std::strlen(kVerdictsPrefix);
    std::string line;
    size_t pos = 0;
    for (;;) {
        const size_t taken = read_text_line(data, size, pos, room, line);
        if (taken == 0) break;
        pos += taken;
        // This test must precede the ';' test below, which would drop the line as a comment.
        if (line.compare(0, prefix_length, kVerdictsPrefix) == 0) {
            uint32_t value = 0;
            for (size_t i = prefix_length; i < line.size(); ++i) {
                const int digit = hex_value(line[i]);
                if (digit < 0) break;
                value = (value << 4) | static_cast<uint32_t>(digit);
            }
            // Only the low byte is kept: "1A2" stores 0xA2. Without digits 0 is stored, and a
            // later such line replaces the value.
            out.verdicts = static_cast<uint8_t>(value & 0xFF);
            continue;
        }
        if (line.empty() || line[0] == ';' || line[0] == ' ' || line[0] == '\t') continue;
        out.bases.push_back(line);
    }
    return out;
}

}  // namespace qivkernel
