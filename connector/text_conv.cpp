/*
 * Converts between wide text and the two forms the broker carries: multibyte strings in the
 * current C locale, and binaries holding the raw 4-byte characters. The string conversions never
 * report bad input but return what came before it, while a binary of the wrong length throws.
 */
#include "text_conv.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <typeinfo>

static_assert(sizeof(wchar_t) == 4, "the broker carries wide text as 4-byte characters");

std::wstring string2wstring(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::mbstate_t state{};
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        wchar_t wc;
        const std::size_t n = std::mbrtowc(&wc, p, left, &state);
        // An invalid or incomplete sequence, or an embedded NUL, ends the text.
        if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            break;
        }
        out.push_back(wc);
        p += n;
        left -= n;
    }
    return out;
}

std::string wstring2string(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (wchar_t wc : text) {
        if (wc == L'\0') break;
        const std::size_t n = std::wcrtomb(buf, wc, &state);
        // A character the locale cannot express ends the text; the part already converted is kept.
        if (n == static_cast<std::size_t>(-1)) break;
        out.append(buf, n);
    }
    return out;
}

std::string wstring2string(const wchar_t* text) {
    return text ? wstring2string(std::wstring(text)) : std::string();
}

ipc::Binary wstring2binary(const std::wstring& text) {
    return ipc::Binary(text.data(), text.size() * sizeof(wchar_t));
}

std::wstring binary2wstring(const ipc::Binary& bytes) {
    // 20 bytes give 5 characters; 6 bytes would leave half a character, so they are refused.
    if (bytes.size() % sizeof(wchar_t) != 0) throw std::bad_cast();
    std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
    if (!out.empty()) std::memcpy(out.data(), bytes.get(), bytes.size());
    return out;
}
