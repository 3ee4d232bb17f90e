/*
 * Starts the C locale and Xerces-C once, and converts text between UTF-8 and UTF-16. Both
 * directions work character by character: to_xml_text decodes bytes with decode_utf8, filters them
 * through allowed_in_xml and splits large code points into surrogates, while from_xml_text joins
 * surrogates and encodes through append_utf8. Input that cannot be converted turns into U+FFFD
 * instead of stopping the conversion.
 */
#include "ipc/xml_support.h"

#include <clocale>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "ipc/exception.h"

namespace ipc {

std::mutex GLOB_RSP_MTX_;

namespace {

bool initialize_once() {
    std::setlocale(LC_ALL, "");
    try {
        xercesc::XMLPlatformUtils::Initialize("en_US");
    } catch (const xercesc::XMLException& e) {
        throw Exception("Failed to initialise the XML library: " +
                        detail::from_xml_text(e.getMessage()));
    }
    return true;
}

constexpr char16_t kReplacement = 0xFFFD;

bool allowed_in_xml(char32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return c <= 0x10FFFF;
}

}  // namespace

void initialize_library() {
    // A function-local static is initialised by one thread while others wait. If initialize_once
    // throws, it stays uninitialised and the next call tries again, locale included.
    static const bool initialized = initialize_once();
    (void)initialized;
}

namespace detail {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u16string to_xml_text(std::string_view in) {
    std::u16string out;
    // Enough for any input: a replaced byte gives one unit and a four-byte sequence two.
    out.reserve(in.size());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out.push_back(allowed_in_xml(b0) ? static_cast<char16_t>(b0) : kReplacement);
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t len =
            decode_utf8(reinterpret_cast<const unsigned char*>(in.data() + i), n - i, &c);
        const bool valid = len != 0;
        if (!valid) {
            // Only one byte is skipped, so decoding resumes at the next possible start: E2 82 41
            // gives U+FFFD, U+FFFD, then 'A'.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        i += len;
        if (!allowed_in_xml(c)) {
            out.push_back(kReplacement);
        } else if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string from_xml_text(const char16_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // The reverse of the split in to_xml_text: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                 (text[i + 1] - 0xDC00));
            // The low surrogate is used up too; otherwise the next round would take it as unpaired
            // and add U+FFFD.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string from_xml_text(const char16_t* text) {
    if (text == nullptr) return std::string();
    return from_xml_text(text, std::char_traits<char16_t>::length(text));
}

}  // namespace detail
}  // namespace ipc
