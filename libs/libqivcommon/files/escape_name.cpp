/*
 * Copies a name byte by byte, replacing control bytes and backslashes with backslash sequences; as
 * the backslash itself is doubled, the result can be decoded without ambiguity.
 */
#include "files/escape_name.h"

std::string escape_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below, so
        // UTF-8 would be escaped.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F && c != '\\') {
            out += c;
            continue;
        }
        out += '\\';
        switch (c) {
            case '\\':
                out += '\\';
                break;
            case '\a':
                out += 'a';
                break;
            case '\b':
                out += 'b';
                break;
            case '\t':
                out += 't';
                break;
            case '\n':
                out += 'n';
                break;
            case '\v':
                out += 'v';
                break;
            case '\f':
                out += 'f';
                break;
            case '\r':
                out += 'r';
                break;
            default:
                // Three digits of 2, 3 and 3 bits: 0x1B becomes \033 and DEL becomes \177.
                out += static_cast<char>('0' + (u >> 6));
                out += static_cast<char>('0' + ((u >> 3) & 7));
                out += static_cast<char>('0' + (u & 7));
                break;
        }
    }
    return out;
}
