// Checksums and text encoders against published values (ISO-HDLC CRC-32,
// RFC 1321, RFC 4648) and the values the formats depend on.
#include "engine/checksums.h"
#include "engine/encoders.h"
#include "qivtest/hex.h"

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "support/STRING.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

using qivtest::hex;

// crc32 works on the bare register: the caller picks the start value and takes the complement if
// the convention wants one. That is why the register can be carried on: feeding the first 4 bytes
// and then the other 5, with the first result as start, gives the same as one call, here the
// complement of 0xCBF43926.
TEST(Checksums, Crc32InBothConventions) {
    const std::string check = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(~VRUPD::crc32(p, 9, 0xFFFFFFFF), 0xCBF43926u);
    // The register can be carried from one piece to the next.
    EXPECT_EQ(VRUPD::crc32(p + 4, 5, VRUPD::crc32(p, 4, 0xFFFFFFFF)), 0xCBF43926u ^ 0xFFFFFFFF);

    const std::vector<uint8_t> zeros(1000, 0);
    // Zero bytes leave a zero register unchanged, so with start 0 a run of zeros can't be told
    // from no data at all; a start of all ones does tell them apart.
    EXPECT_EQ(VRUPD::crc32(zeros.data(), 1000, 0), 0u);
    EXPECT_NE(~VRUPD::crc32(zeros.data(), 1000, 0xFFFFFFFF), 0u);
    EXPECT_EQ(VRUPD::crc32(nullptr, 0, 0), 0u);
    EXPECT_EQ(~VRUPD::crc32(nullptr, 0, 0xFFFFFFFF), 0u);
}

// From the fifth byte on a step is register ^ (register << 1) ^ byte. In the fifth case that is
// 0x01010101 ^ 0x02020202 = 0x03030303. In the last, four zeros leave 0, the 7 becomes the
// register, and 7 ^ 14 ^ 1 gives 8.
TEST(Checksums, AvcChecksum) {
    struct Case {
        std::vector<uint8_t> in;
        uint32_t expected;
    } cases[] = {
        {{}, 0},
        {{0x01}, 1},
        {{0x01, 0x00}, 0x101},
        {{0x01, 0x00, 0x00, 0x00}, 0x01010101},
        // From the fifth byte on the register shifts by one bit.
        {{0x01, 0x00, 0x00, 0x00, 0x00}, 0x01010101 ^ 0x02020202},
        {{0x00, 0x00, 0x00, 0x00, 0x07, 0x01}, (0x07 ^ (0x07 << 1)) ^ 0x01},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VRUPD::avcChecksum(c.in.data(), static_cast<uint32_t>(c.in.size())), c.expected)
            << hex(c.in.data(), c.in.size());
}

// MD5 appends at least 9 bytes of padding and length and works in blocks of 64, so the two longest
// inputs, of 62 and 80 bytes, are the ones that need a second block.
TEST(Checksums, Md5SuiteOfRfc1321) {
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        VRUPD::calcMD5(reinterpret_cast<const uint8_t*>(c.in.data()),
                       static_cast<uint32_t>(c.in.size()), digest);
        EXPECT_EQ(hex(digest, 16), c.digest) << c.in;
    }
}

TEST(Checksums, Md5FoldOfNothingAndOfText) {
    // d41d8cd98f00b204 ^ e9800998ecf8427e
    uint8_t folded[8];
    VRUPD::md5Fold8({}, folded);
    EXPECT_EQ(hex(folded, 8), "3d9d854163f8f07a");
    // 900150983cd24fb0 ^ d6963f7d28e17f72
    VRUPD::md5Fold8(bytesOf("abc"), folded);
    EXPECT_EQ(hex(folded, 8), "46976fe5143330c2");
}

TEST(Checksums, FileForms) {
    qivtest::TempDir dir("upd-checksums");
    const std::string text = dir.write("text", "123456789");
    const std::string empty = dir.write("empty", "");
    const std::string missing = dir / "missing";

    // Starting from 1 shows that a 0 comes from the call. A failed call also sets crc to 0, the
    // value of an empty file, so the bool alone tells the two apart. calcFileMD5 differs: success
    // replaces the vector's old content, failure leaves it as it was.
    uint32_t crc = 1;
    ASSERT_TRUE(VRUPD::calcFileCrc32(STRING(text), crc));
    // The raw convention: start 0, no complement.
    EXPECT_EQ(crc, VRUPD::crc32(reinterpret_cast<const uint8_t*>("123456789"), 9, 0));
    EXPECT_NE(crc, ~0xCBF43926u);
    EXPECT_TRUE(VRUPD::calcFileCrc32(STRING(empty), crc));
    EXPECT_EQ(crc, 0u);
    crc = 1;
    EXPECT_FALSE(VRUPD::calcFileCrc32(STRING(missing), crc));
    EXPECT_EQ(crc, 0u);
    EXPECT_FALSE(VRUPD::calcFileCrc32(STRING(dir.path()), crc));

    std::vector<uint8_t> md5{7};
    ASSERT_TRUE(VRUPD::calcFileMD5(STRING(empty), md5));
    EXPECT_EQ(hex(md5.data(), md5.size()), "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(VRUPD::calcFileMD5(STRING(text), md5));
    EXPECT_EQ(md5.size(), 16u);
    md5 = {1, 2};
    EXPECT_FALSE(VRUPD::calcFileMD5(STRING(missing), md5));
    EXPECT_EQ(md5, (std::vector<uint8_t>{1, 2}));
}

TEST(Encoders, Base64OfRfc4648AndItsSizes) {
    struct Case {
        std::string in;
        std::string text;
        int size;
    } cases[] = {
        {"", "", 1},
        {"f", "Zg==", 5},
        {"fo", "Zm8=", 5},
        {"foo", "Zm9v", 5},
        {"foob", "Zm9vYg==", 9},
        {"fooba", "Zm9vYmE=", 9},
        {"foobar", "Zm9vYmFy", 9},
    };
    // The encoded size is 4 characters for each started group of 3 bytes plus a closing zero: 4
    // bytes need 2 groups, so 9. That zero lets the buffer be read as a C string. The decoded size
    // leaves out the = signs and counts no closing zero.
    for (const auto& c : cases) {
        const auto in = bytesOf(c.in);
        const auto n = static_cast<uint32_t>(in.size());
        EXPECT_EQ(VRUPD::base64EncodedSize(n), c.size) << c.in;
        const auto out = VRUPD::base64Encode(in.data(), n);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.size)) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), c.text);
        EXPECT_TRUE(
            std::all_of(out.begin() + c.text.size(), out.end(), [](uint8_t b) { return !b; }));
        EXPECT_EQ(VRUPD::base64Decode(c.text.c_str()), in) << c.text;
        EXPECT_EQ(VRUPD::base64DecodedSize(c.text.c_str()), static_cast<int>(in.size())) << c.text;
    }
    // 57 bytes make one full line of 76 characters; the buffer keeps room
    // for a line break pair that is never written.
    const std::vector<uint8_t> line(57, 0xA5);
    const auto out = VRUPD::base64Encode(line.data(), 57);
    EXPECT_EQ(out.size(), 79u);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(out.data())), 76u);
}

// Characters outside the alphabet are dropped before the text is cut into groups of four, so a
// break may fall inside a group. Zm9vYmE has 7 usable characters: the first 4 give foo, the other
// 3 make no full group and yield nothing.
TEST(Encoders, Base64DecodeSkipsStrayCharactersAndIncompleteGroups) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm\n9v", "foo"},  // a line break inside a group
        {" Zm9 vYg= = ", "foob"},
        {"Zm8=", "fo"},
        {"Zm9vYmE", "foo"},  // the last, incomplete group is dropped
        {"Z", ""},
        {"", ""},
        {"!!**", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(VRUPD::base64Decode(c.text), bytesOf(c.bytes)) << c.text;
    EXPECT_TRUE(VRUPD::base64Decode(nullptr).empty());
}

TEST(Encoders, NameForms) {
    char out[16];
    uint32_t count = 99;
    // A digit holds 5 bits, lowest first, and adds 32 when more follow. 31 fits one digit, f; 32
    // becomes 0 + 32 = g and then 1 = B; 0xFFFFFFFF takes six digits of 63 (_) and a last 3 (D). A
    // buffer too short for all digits makes the call fail.
    struct Number {
        uint32_t value;
        uint32_t capacity;
        bool ok;
        std::string text;
    } numbers[] = {
        {0, 16, true, "A"}, {31, 16, true, "f"}, {32, 16, true, "gB"},
        {32, 1, false, ""}, {32, 2, true, "gB"}, {0xFFFFFFFF, 16, true, "______D"},
    };
    for (const auto& c : numbers) {
        count = 99;
        ASSERT_EQ(VRUPD::encodeNumberDigits(c.value, out, c.capacity, &count), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(std::string(out, count), c.text) << c.value;
        }
    }

    // Here 6 bits go into a character, lowest first: 0xFF gives 63 (_) and the remaining 3 (D),
    // and padding fills up to a multiple of four. Unlike the number form, a short buffer is no
    // failure: the text is cut to the capacity, as with _D= at 3, and the call still returns true.
    struct Bits {
        std::vector<uint8_t> in;
        uint32_t capacity;
        bool pad;
        std::string text;
    } bits[] = {
        {{0, 0, 0}, 16, false, "AAAA"},   {{0, 0, 0}, 16, true, "AAAA"},
        {{0xFF}, 16, false, "_D"},        {{0xFF}, 16, true, "_D=="},
        {{0xFF}, 3, true, "_D="},         {{0xFF, 0xFF, 0xFF}, 2, false, "__"},
        {{0x3E, 0x00}, 16, false, "-AA"}, {{}, 16, true, ""},
    };
    for (const auto& c : bits) {
        count = 99;
        ASSERT_TRUE(VRUPD::encodeBitsLowFirst(c.in.data(), static_cast<uint32_t>(c.in.size()), out,
                                              c.capacity, &count, c.pad));
        EXPECT_EQ(std::string(out, count), c.text);
    }
    const uint8_t one = 1;
    EXPECT_FALSE(VRUPD::encodeBitsLowFirst(nullptr, 1, out, 16, &count, false));
    EXPECT_FALSE(VRUPD::encodeBitsLowFirst(&one, 1, nullptr, 16, &count, false));
    EXPECT_FALSE(VRUPD::encodeNumberDigits(1, nullptr, 16, &count));
}

}  // namespace
