/*
 * Checks ipc::Binary in both directions between bytes and base64 text, plus its incremental
 * Builder. The helpers encode and decode wrap one conversion each, so the tables compare plain
 * strings; the later tests drive base64, builder and clear directly. The expected texts show the
 * dialect: one closing equals sign whatever the length, and a line feed after each 60 characters.
 */
#include "ipc/binary.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/exception.h"

namespace {

// Passes the size explicitly, so zero bytes inside the case's string are encoded too; out must
// start empty because base64 appends to it.
std::string encode(const std::string& bytes) {
    std::string out;
    ipc::Binary(bytes.data(), bytes.size()).base64(out);
    return out;
}

std::string decode(const std::string& text) {
    ipc::Binary b(text);
    return std::string(b.get(), b.get() + b.size());
}

TEST(Binary, EncodesWithOneFinalEqualsSignAndLineFeedsAfterSixtyCharacters) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string line(60, 'A');  // 45 zero bytes encode to 60 "A"
    // 46 zero bytes show the rules together: the first 45 fill a 60-character line, the last one
    // becomes "AA", and the end mark follows.
    const Case cases[] = {
        {"", "="},
        {"a", "YQ="},
        {"ab", "YWI="},
        {"abc", "YWJj="},
        {std::string(45, '\0'), line + "\n="},
        {std::string(46, '\0'), line + "\nAA="},
        {std::string(90, '\0'), line + "\n" + line + "\n="},
        {"\xff\xfe\xfd", "//79="},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.bytes), c.text) << c.text;
}

TEST(Binary, DecodesItsOwnFormAndToleratesWhiteSpaceAndMissingEnd) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"=", ""},
        {"", ""},
        {"YQ=", "a"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YW\nJj=", "abc"},
        {" YW\r\n\tJj = ", "abc"},
        {"YWJj=YWJj", "abc"},  // nothing after the end mark is read
        {"YWJj=!!", "abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(Binary, MalformedTextIsAnErrorNotSilentlyDroppedBytes) {
    const std::string cases[] = {
        "Y",       // a single character cannot carry a byte
        "YWJjY=",  // nor can a single one after whole groups
        "YW.Jj=",  // punctuation outside the alphabet
        "YW-_=",   // the URL-safe alphabet is not this one
        "YW\xc3\xa9Jj=",
        std::string("YW\0Jj=", 6),
    };
    for (const std::string& text : cases) {
        EXPECT_THROW(ipc::Binary b(text), ipc::Exception) << text;
    }
}

TEST(Binary, EveryLengthUpToTwoHundredSurvivesEncodingAndDecoding) {
    std::vector<unsigned char> bytes;
    for (int n = 0; n <= 200; ++n) {
        ipc::Binary original(bytes);
        std::string text;
        original.base64(text);
        EXPECT_EQ(ipc::Binary(text), original) << n;
        // Taken modulo 256, with an odd multiplier, these values do not repeat within the 201
        // bytes pushed.
        bytes.push_back(static_cast<unsigned char>(n * 37 + 11));
    }
}

TEST(Binary, BuilderCarriesItsStateThroughForEachAndAppends) {
    ipc::Binary b("xy", 2);
    const std::string text = "YWJjZA";  // "abcd" without its end
    // for_each works on a copy of the builder and returns it, so finish has to be called on the
    // result. Six characters carry 36 bits: four whole bytes and four bits left over.
    ipc::Binary::Builder done = std::for_each(text.begin(), text.end(), b.builder());
    done.finish();
    EXPECT_EQ(std::string(b.get(), b.get() + b.size()), "xyabcd");

    auto heap = b.builder_ptr();
    (*heap)('Y');
    (*heap)('Q');
    heap->finish();
    EXPECT_EQ(b.size(), 7u);
}

TEST(Binary, Base64AppendsAndClearEmpties) {
    ipc::Binary b("abc", 3);
    std::string out = "x";
    b.base64(out);
    EXPECT_EQ(out, "xYWJj=");
    b.clear();
    EXPECT_EQ(b.size(), 0u);
}

}  // namespace
