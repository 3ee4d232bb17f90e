// The LZ packer gives exactly the stream of qivgen's independent port (the
// corpus is written by make_lz_corpus.py at build time), and the unpacker
// restores it and stops short on damaged streams.
#include "engine/lz_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes pack(const Bytes& in) {
    Bytes out;
    const int n = VRUPD::lzPack(in.data(), static_cast<uint32_t>(in.size()), out);
    EXPECT_EQ(static_cast<size_t>(n), out.size());
    return out;
}

Bytes unpack(const Bytes& stream, uint32_t capacity) {
    Bytes out(capacity);
    const int n = VRUPD::lzUnpack(stream, out.data(), capacity);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(LzPack, OneByteStream) {
    const Bytes stream = pack({0x5A});
    EXPECT_EQ(stream, (Bytes{0x05, 0x00, 0x5A, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(unpack(stream, 1), Bytes{0x5A});
}

TEST(LzPack, AppendsToWhatTheVectorHolds) {
    Bytes out{1, 2, 3};
    const uint8_t v = 7;
    EXPECT_EQ(VRUPD::lzPack(&v, 1, out), 6);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 0x05, 0x00, 0x07, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(VRUPD::lzPack(&v, 0, out), 0);
    EXPECT_EQ(out.size(), 9u);
}

TEST(LzPack, RunOfEqualBytesIsALiteralAndLongMatchesOfDistanceOne) {
    const Bytes run(300, 0x41);
    const Bytes stream = pack(run);
    // Literal (bit 1), a 256-byte match (bits 0 1: 01 E0 FF), a 43-byte match
    // (bits 0 1: 01 E0 2A), the end (bits 0 1: FF 00 00); bits low first:
    // 1 0 1 0 1 0 1 = 0x55.
    EXPECT_EQ(stream,
              (Bytes{0x55, 0x00, 0x41, 0xFF, 0xF8, 0xFF, 0xFF, 0xF8, 0x2A, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(unpack(stream, 300), run);
}

TEST(LzUnpack, HandMadeTokens) {
    struct Case {
        const char* what;
        Bytes stream;
        uint32_t capacity;
        Bytes expected;
    } cases[] = {
        // Literal, no-op mark (d = 1), literal, end: bits 1 0 1 1 0 1.
        {"no-op mark", {0x2D, 0x00, 'a', 0xFF, 0xF8, 0x01, 'b', 0xFF, 0x00, 0x00}, 8, {'a', 'b'}},
        // Literal, short match length 5 distance 1 (bits 0 0 1 1, x = FF), end.
        {"short match", {0x59, 0x00, 'z', 0xFF, 0xFF, 0x00, 0x00}, 8, Bytes(6, 'z')},
        // Literal, long match L = 3 (length 5) distance 1, end: bits 1 0 1 0 1.
        {"long match", {0x15, 0x00, 'q', 0xFF, 0xFB, 0xFF, 0x00, 0x00}, 8, Bytes(6, 'q')},
        {"end mark only", {0x02, 0x00, 0xFF, 0x00, 0x00}, 8, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(unpack(c.stream, c.capacity), c.expected) << c.what;
}

TEST(LzUnpack, DamagedStreamsStopWithAShortCount) {
    const Bytes data(1000, 'x');
    Bytes text;
    for (int i = 0; i < 400; ++i) text.push_back(static_cast<uint8_t>("packed text "[i % 12]));
    const Bytes stream = pack(text);
    ASSERT_EQ(unpack(stream, 400), text);

    // Cut at every length: a prefix of the data, short unless only the end
    // mark was cut, and never a read past the cut (the copy is exactly as long
    // as the cut, so the sanitizer build sees any such read).
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        const Bytes out = unpack(part, 400);
        if (cut + 3 < stream.size()) {
            EXPECT_LT(out.size(), text.size()) << cut;
        }
        EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin())) << cut;
    }
    // Too small a capacity: the match that would overrun is not carried out.
    const Bytes runs = pack(data);
    for (uint32_t capacity : {0u, 1u, 100u, 257u, 999u}) {
        const Bytes out = unpack(runs, capacity);
        EXPECT_LE(out.size(), capacity);
        EXPECT_LT(out.size(), data.size());
    }
    // A match that reaches before the start: literal, then distance 2.
    EXPECT_EQ(unpack({0x59, 0x00, 'z', 0xFE, 0xFF, 0x00, 0x00}, 8), Bytes{'z'});
    // A long match 8192 back after one byte.
    EXPECT_EQ(unpack({0x15, 0x00, 'q', 0x00, 0x01, 0xFF, 0x00, 0x00}, 8), Bytes{'q'});
    // No end mark: the count of what was produced.
    EXPECT_EQ(unpack({0x03, 0x00, 'a', 'b'}, 8), (Bytes{'a', 'b'}));
    EXPECT_EQ(VRUPD::lzUnpack(nullptr, 0, nullptr, 0), 0);
}

class LzCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(LzCorpus, SameBytesAsTheGeneratorAndRestored) {
    const std::string base = std::string(LZ_CORPUS) + "/" + GetParam();
    const Bytes data = readFile(base + ".bin");
    const Bytes expected = readFile(base + ".lz");
    ASSERT_FALSE(data.empty());
    ASSERT_FALSE(expected.empty());
    const Bytes stream = pack(data);
    EXPECT_TRUE(stream == expected)
        << "packed " << stream.size() << " bytes, generator " << expected.size();
    EXPECT_TRUE(unpack(stream, static_cast<uint32_t>(data.size())) == data);
    // One byte less room stops short.
    EXPECT_EQ(unpack(stream, static_cast<uint32_t>(data.size() - 1)).size() < data.size(), true);
}

INSTANTIATE_TEST_SUITE_P(Corpus, LzCorpus,
                         ::testing::Values("one", "two", "random", "text", "runs", "reach",
                                           "near256", "past16k", "slides", "mib"));

}  // namespace
