/*
 * Holds text as one narrow byte string and brings other forms to it: wide text goes through
 * fromWide, whether constructed, appended or compared. The operator+ overloads copy the receiver
 * and delegate to the matching +=, so the null handling lives there. toWideBuffer goes the
 * opposite way, byte by byte without the locale, into a static buffer that each call overwrites.
 */
#include "support/STRING.h"

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

uint16_t g_wide_buffer[STRING::kWideBufferUnits];

}  // namespace

STRING::STRING(const char* text) {
    if (text) text_ = text;
}

STRING::STRING(const wchar_t* text) : text_(fromWide(text).text_) {}

STRING STRING::operator+(const STRING& other) const {
    STRING result(*this);
    result += other;
    return result;
}

STRING STRING::operator+(const std::string& other) const {
    STRING result(*this);
    result += other;
    return result;
}

STRING STRING::operator+(const char* other) const {
    STRING result(*this);
    result += other;
    return result;
}

STRING STRING::operator+(const wchar_t* other) const {
    STRING result(*this);
    result += other;
    return result;
}

STRING& STRING::operator+=(const STRING& other) {
    text_ += other.text_;
    return *this;
}

STRING& STRING::operator+=(const std::string& other) {
    text_ += other;
    return *this;
}

STRING& STRING::operator+=(const char* other) {
    if (other) text_ += other;
    return *this;
}

STRING& STRING::operator+=(const wchar_t* other) {
    if (other) text_ += fromWide(other).text_;
    return *this;
}

bool STRING::operator==(const wchar_t* other) const {
    return text_ == fromWide(other).text_;
}

bool STRING::equalsNoCase(const STRING& other) const {
    return strcasecmp(text_.c_str(), other.text_.c_str()) == 0;
}

const uint16_t* STRING::toWideBuffer() const {
    std::memset(g_wide_buffer, 0, sizeof g_wide_buffer);
    // 4095 bytes are copied whole, while 4096 bytes are cut to 4094, not 4095. The memset above
    // supplies the terminating 0.
    size_t n = text_.size() <= kWideBufferUnits - 1 ? text_.size() : kWideBufferUnits - 2;
    for (size_t i = 0; i < n; ++i) g_wide_buffer[i] = static_cast<unsigned char>(text_[i]);
    return g_wide_buffer;
}

bool STRING::isNumber() const {
    for (char c : text_)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool STRING::toInt(int& value) const {
    // isNumber accepts the empty text, hence the separate test. Signs and spaces are refused here,
    // so parsed is never negative: "2147483647" passes, "2147483648" and "-1" do not.
    if (text_.empty() || !isNumber()) return false;
    errno = 0;
    long parsed = std::strtol(text_.c_str(), nullptr, 10);
    // long has 64 bits here: a value past INT_MAX is out of range as well.
    if (errno == ERANGE || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

STRING STRING::fromWide(const wchar_t* text) {
    STRING result;
    if (!text) return result;
    char bytes[MB_LEN_MAX];
    // Start from the initial shift state, as a fresh conversion does.
    (void)std::wctomb(nullptr, 0);
    for (; *text; ++text) {
        int n = std::wctomb(bytes, *text);
        // A negative result means the locale has no form for this character; the rest is still
        // converted.
        if (n < 0) continue;
        result.text_.append(bytes, static_cast<size_t>(n));
    }
    return result;
}
