// Process-wide state of the XML side of the IPC library, and the text
// conversions between the library's strings and the XML library's UTF-16.
//
// Strings of this library are UTF-8 bytes, whatever the process's locale:
// the body of a frame is UTF-8 (the reader always takes it as such), so a
// daemon started with the "C" locale can still carry non-ASCII file names.
// Bytes that are not valid UTF-8, and characters that XML 1.0 cannot carry
// (control characters other than TAB, LF and CR), are written as U+FFFD: a
// message can always be written and always parses again on the other side.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace ipc {

// One-time initialisation of the library, effective once per process and safe
// to call from any thread: sets the C library's locale for all categories from
// the environment and initialises Xerces-C (message locale "en_US"). Every
// write and parse of a message calls it; code that uses Xerces-C directly
// calls it before its first use. Throws ipc::Exception when Xerces-C cannot
// be initialised.
void initialize_library();

// Serialises every use of Xerces-C by this library in this process (held while
// a body that the library's own reader does not take is parsed), so that the
// library may be used from several threads. Code that uses Xerces-C directly
// alongside this library may take it too.
extern std::mutex GLOB_RSP_MTX_;

namespace detail {

// Appends the UTF-8 form of code point c (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);
// The length of the whole, shortest UTF-8 sequence at p (its first byte from
// 0x80; `avail` bytes there) and its code point in *c, or 0 when the bytes
// are no such sequence: overlong forms, surrogates, code points past
// U+10FFFF and sequences cut short are refused. Inline: the broker's own
// reader runs it on every character outside ASCII.
inline std::size_t decode_utf8(const unsigned char* p, std::size_t avail, char32_t* c) {
    const unsigned char b0 = p[0];
    std::size_t len = 0;
    // The valid range of the second byte.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        v = (v << 6) | (b & 0x3F);
    }
    *c = v;
    return len;
}
// UTF-8 bytes to UTF-16 for the XML library; see above for what is replaced.
std::u16string to_xml_text(std::string_view utf8);
// UTF-16 from the XML library to UTF-8; unpaired surrogates become U+FFFD.
std::string from_xml_text(const char16_t* text, std::size_t length);
std::string from_xml_text(const char16_t* text);

// The wire vocabulary.
namespace tag {
inline constexpr char16_t kIpc[] = u"ipc";
inline constexpr char16_t kBool[] = u"bool";
inline constexpr char16_t kInt[] = u"int";
inline constexpr char16_t kInt64[] = u"int64";
inline constexpr char16_t kTimet[] = u"timet";
inline constexpr char16_t kDouble[] = u"double";
inline constexpr char16_t kBinary[] = u"binary";
inline constexpr char16_t kString[] = u"string";
inline constexpr char16_t kArray[] = u"array";
inline constexpr char16_t kStruct[] = u"struct";
inline constexpr char16_t kItem[] = u"item";
inline constexpr char16_t kValue[] = u"value";
inline constexpr char16_t kName[] = u"name";
inline constexpr char16_t kError[] = u"error";
inline constexpr char16_t kType[] = u"type";
inline constexpr char16_t kRequest[] = u"request";
inline constexpr char16_t kEvent[] = u"event";
inline constexpr char16_t kAnswer[] = u"answer";
}  // namespace tag

}  // namespace detail
}  // namespace ipc
