// STRING: the text value of the whole updater. Every name, path, URL,
// message argument and setting that crosses a function of the updater is
// passed as a STRING: one narrow byte string (any byte, NUL included),
// copied as a value, with conversions from wide text through the process
// locale, byte-exact and case-blind comparison and two digit tests.
//
// Values may be used from any thread; toWideBuffer() returns one buffer
// shared by the whole process and is not re-entrant.
#ifndef QIV_UPDATER_SUPPORT_STRING_H
#define QIV_UPDATER_SUPPORT_STRING_H

#include <cstddef>
#include <cstdint>
#include <string>

class STRING {
public:
    // Units of the buffer of toWideBuffer(), the terminating 0 included.
    static constexpr size_t kWideBufferUnits = 4096;

    STRING() = default;
    STRING(const STRING&) = default;
    STRING(STRING&&) noexcept = default;
    STRING(const std::string& text) : text_(text) {}
    // A null pointer gives the empty text.
    STRING(const char* text);
    // fromWide() of the text; a null pointer gives the empty text.
    STRING(const wchar_t* text);
    virtual ~STRING() = default;

    STRING& operator=(const STRING&) = default;
    STRING& operator=(STRING&&) noexcept = default;

    // The receiver followed by the argument; null pointers append nothing.
    STRING operator+(const STRING& other) const;
    STRING operator+(const std::string& other) const;
    STRING operator+(const char* other) const;
    STRING operator+(const wchar_t* other) const;
    STRING& operator+=(const STRING& other);
    STRING& operator+=(const std::string& other);
    STRING& operator+=(const char* other);
    STRING& operator+=(const wchar_t* other);

    // Same length and same bytes. The C text must not be null; a null wide
    // text compares as the empty text.
    bool operator==(const STRING& other) const { return text_ == other.text_; }
    bool operator==(const std::string& other) const { return text_ == other; }
    bool operator==(const char* other) const { return text_ == other; }
    bool operator==(const wchar_t* other) const;
    bool operator!=(const STRING& other) const { return !(*this == other); }
    bool operator!=(const std::string& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }
    bool operator!=(const wchar_t* other) const { return !(*this == other); }

    std::string toString() const { return text_; }
    // strcasecmp of both texts: ASCII letters without case, each text ends
    // at its first NUL byte.
    bool equalsNoCase(const STRING& other) const;
    // The text in the process-wide buffer of kWideBufferUnits 16-bit units,
    // each byte widened by itself (0..255), followed by 0 units. A text
    // longer than 4095 bytes is cut to its first 4094 (file name hashes of
    // the signature registries depend on that cut). Valid until the next call.
    const uint16_t* toWideBuffer() const;
    // Every byte a decimal digit (the empty text counts as a number).
    bool isNumber() const;
    // A non-empty run of decimal digits whose value fits a signed 32-bit
    // integer: stores it in `value` and answers true; otherwise false and
    // `value` is left as it was.
    bool toInt(int& value) const;
    // The wide text converted character by character with wctomb in the
    // process locale (LC_CTYPE); characters it cannot represent are dropped.
    // A null pointer gives the empty text.
    static STRING fromWide(const wchar_t* text);

    // Access for the C library and the standard containers.
    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }
    size_t size() const { return text_.size(); }
    size_t length() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    // Byte order, for ordered containers.
    bool operator<(const STRING& other) const { return text_ < other.text_; }

private:
    std::string text_;
};

#endif
