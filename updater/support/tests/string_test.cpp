// The updater's text type: constructors, appending, comparison, the digit
// tests and the two wide conversions.
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "support/STRING.h"

namespace {

TEST(String, NullPointersGiveAndAppendNothing) {
    EXPECT_TRUE(STRING(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(STRING(static_cast<const wchar_t*>(nullptr)).empty());
    STRING s("ab");
    s += static_cast<const char*>(nullptr);
    s += static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(s.toString(), "ab");
    EXPECT_EQ((s + static_cast<const char*>(nullptr)).toString(), "ab");
    EXPECT_EQ((s + static_cast<const wchar_t*>(nullptr)).toString(), "ab");
    EXPECT_TRUE(STRING() == static_cast<const wchar_t*>(nullptr));
}

TEST(String, EveryFormAppendsAndCompares) {
    STRING a("ab");
    EXPECT_EQ((a + STRING("c")).toString(), "abc");
    EXPECT_EQ((a + std::string("c")).toString(), "abc");
    EXPECT_EQ((a + "c").toString(), "abc");
    EXPECT_EQ((a + L"c").toString(), "abc");
    STRING b;
    b += STRING("1");
    b += std::string("2");
    b += "3";
    b += L"4";
    EXPECT_EQ(b.toString(), "1234");
    EXPECT_EQ(a.toString(), "ab");  // operator+ left the receiver as it was

    STRING copy(b);
    copy += "5";
    EXPECT_EQ(b.toString(), "1234");  // copies are independent

    EXPECT_TRUE(STRING("abc") == STRING("abc"));
    EXPECT_TRUE(STRING("abc") == std::string("abc"));
    EXPECT_TRUE(STRING("abc") == "abc");
    EXPECT_TRUE(STRING("abc") == L"abc");
    EXPECT_FALSE(STRING("abc") == "ABC");
    EXPECT_TRUE(STRING("abc") != "ABC");
    EXPECT_TRUE(STRING("abc") != L"abcd");
    EXPECT_TRUE(STRING("abc").equalsNoCase(STRING("ABC")));
    EXPECT_FALSE(STRING("abc").equalsNoCase(STRING("abd")));
}

TEST(String, EmbeddedNulCountsForEqualityButEndsTheCaseBlindComparison) {
    STRING one(std::string("ab\0cd", 5));
    STRING two(std::string("ab\0xy", 5));
    EXPECT_EQ(one.size(), 5u);
    EXPECT_FALSE(one == two);
    EXPECT_TRUE(one == std::string("ab\0cd", 5));
    EXPECT_FALSE(one == "ab");  // the C text has 2 bytes, the value 5
    EXPECT_TRUE(one.equalsNoCase(two));
    EXPECT_TRUE(one.equalsNoCase(STRING("AB")));
}

TEST(String, DigitTests) {
    struct Case {
        std::string text;
        bool number;
        bool converts;
        int value;
    };
    const Case cases[] = {
        {"", true, false, 0},
        {"007", true, true, 7},
        {"0", true, true, 0},
        {"2147483647", true, true, 2147483647},
        {"2147483648", true, false, 0},
        {"99999999999999999999999", true, false, 0},
        {"-1", false, false, 0},
        {"+1", false, false, 0},
        {" 1", false, false, 0},
        {"1 ", false, false, 0},
        {"1a", false, false, 0},
        {"1.5", false, false, 0},
        {std::string("1\0"
                     "2",
                     3),
         false, false, 0},
    };
    for (const auto& c : cases) {
        STRING s(c.text);
        EXPECT_EQ(s.isNumber(), c.number) << c.text;
        int value = -77;
        EXPECT_EQ(s.toInt(value), c.converts) << c.text;
        EXPECT_EQ(value, c.converts ? c.value : -77) << c.text;
    }
}

size_t units_before_zero(const uint16_t* buffer) {
    size_t n = 0;
    while (n < STRING::kWideBufferUnits && buffer[n]) ++n;
    return n;
}

TEST(String, WideBufferWidensBytesAndCutsLongTexts) {
    struct Case {
        size_t length;
        size_t copied;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {4094, 4094}, {4095, 4095}, {4096, 4094}, {5000, 4094}};
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        const uint16_t* w = STRING(text).toWideBuffer();
        EXPECT_EQ(units_before_zero(w), c.copied) << c.length;
        for (size_t i = c.copied; i < STRING::kWideBufferUnits; ++i)
            ASSERT_EQ(w[i], 0) << c.length << " unit " << i;  // a shorter call clears the rest
        if (c.copied) {
            EXPECT_EQ(w[0], 'a');
            EXPECT_EQ(w[c.copied - 1], uint16_t('a' + (c.copied - 1) % 26));
        }
    }
    const uint16_t* w = STRING("\xE9\x80\xFF").toWideBuffer();
    EXPECT_EQ(w[0], 0x00E9);
    EXPECT_EQ(w[1], 0x0080);
    EXPECT_EQ(w[2], 0x00FF);
    EXPECT_EQ(w[3], 0);
}

// Restores the locale a test changed.
class LocaleGuard {
public:
    LocaleGuard() : saved_(std::setlocale(LC_CTYPE, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

TEST(String, FromWideDropsWhatTheLocaleCannotWrite) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(STRING::fromWide(L"ab\u00e9cd").toString(), "abcd");
    EXPECT_EQ(STRING(L"x\u20acy").toString(), "xy");
    EXPECT_EQ(STRING::fromWide(L"").toString(), "");
    EXPECT_EQ(STRING::fromWide(nullptr).toString(), "");
    EXPECT_TRUE(STRING("ab") == L"a\u00e9b");

    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(STRING::fromWide(L"ab\u00e9cd").toString(),
              "ab\xC3\xA9"
              "cd");
}

}  // namespace
