#include "kernel/lz_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qivkernel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Decodes with a roomy output; returns the text, or "<fail>".
std::string decode(const Bytes& in, size_t capacity = 4096) {
    std::vector<uint8_t> out(capacity);
    const int64_t n = lz_decode(in.data(), in.size(), out.data(), out.size());
    if (n < 0) return "<fail>";
    return std::string(out.begin(), out.begin() + n);
}

const Bytes kEnd = {0, 0, 0};  // long-match token with hi & 7 = 0 and n = 0

TEST(LzDecode, TokenTable) {
    struct Case {
        const char* what;
        Bytes in;
        std::string expected;
    };
    const Case cases[] = {
        // bits 1,1 (literals), 0,1 (end)
        {"literals", Bytes{0x0B, 0x00} + text("AB") + kEnd, "AB"},
        // literals a b; short match 0,0,1,0 -> length 4 at distance 256-254=2
        {"short match", Bytes{0x93, 0x00} + text("ab") + Bytes{0xFE} + kEnd, "ababab"},
        // literals x y z; long match distance 3 (lo FD, hi FB) length 3+2=5
        {"long match", Bytes{0x57, 0x00} + text("xyz") + Bytes{0xFD, 0xFB} + kEnd, "xyzxyzxy"},
        // literal q; long match with n=1 (no output); literal r; end
        {"empty token", Bytes{0x2D, 0x00} + text("q") + Bytes{0x00, 0x00, 0x01} + text("r") + kEnd,
         "qr"},
        // literal m; long match with n = 9 -> length 10 at distance 1 (lo FF, hi F8)
        {"long count", Bytes{0x15, 0x00} + text("m") + Bytes{0xFF, 0xF8, 0x09} + kEnd,
         std::string(11, 'm')},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.expected) << c.what;
}

TEST(LzDecode, ReloadsRightAfterTheSixteenthBit) {
    // Sixteen literals: the second control word sits before the 16th byte.
    const Bytes in =
        Bytes{0xFF, 0xFF} + text("abcdefghijklmno") + Bytes{0x02, 0x00} + text("p") + kEnd;
    EXPECT_EQ(decode(in), "abcdefghijklmnop");
}

TEST(LzDecode, RefusesBadStreams) {
    struct Case {
        const char* what;
        Bytes in;
        size_t capacity;
    };
    const Case cases[] = {
        {"empty", Bytes{}, 16},
        {"no end mark", Bytes{0x0B, 0x00} + text("AB"), 16},
        {"truncated end", Bytes{0x0B, 0x00} + text("AB") + Bytes{0, 0}, 16},
        {"output too small", Bytes{0x0B, 0x00} + text("AB") + kEnd, 1},
        {"distance before start", Bytes{0x93, 0x00} + text("ab") + Bytes{0x00} + kEnd, 64},
        {"match past capacity", Bytes{0x93, 0x00} + text("ab") + Bytes{0xFE} + kEnd, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.in, c.capacity), "<fail>") << c.what;
}

// Writes a stream the way an encoder must: a new control word is reserved
// as soon as the previous one has used its sixteenth bit.
class StreamWriter {
public:
    StreamWriter() { reserve(); }
    void bit(unsigned b) {
        if (b) {
            const unsigned mask = 1u << used_;
            out_[word_at_] |= static_cast<uint8_t>(mask & 0xFF);
            out_[word_at_ + 1] |= static_cast<uint8_t>(mask >> 8);
        }
        if (++used_ == 16) reserve();
    }
    void byte(uint8_t b) { out_.push_back(b); }
    Bytes finish() {
        bit(0);
        bit(1);
        out_.insert(out_.end(), {0, 0, 0});
        return out_;
    }

private:
    void reserve() {
        word_at_ = out_.size();
        out_.insert(out_.end(), {0, 0});
        used_ = 0;
    }
    Bytes out_;
    size_t word_at_ = 0;
    unsigned used_ = 0;
};

TEST(LzDecode, YieldsAtTheSecondAndEverySixthReload) {
    StreamWriter w;
    std::string expected;
    for (int i = 0; i < 16 * 14; ++i) {  // fourteen full control words of literals
        const char c = static_cast<char>('a' + i % 26);
        w.bit(1);
        w.byte(static_cast<uint8_t>(c));
        expected.push_back(c);
    }
    const Bytes in = w.finish();
    int yields = 0;
    std::vector<uint8_t> out(4096);
    const int64_t n = lz_decode(in.data(), in.size(), out.data(), out.size(), [&] { ++yields; });
    ASSERT_EQ(n, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(yields, 3);  // reloads 2, 8 and 14
}

TEST(LzDecode, DescrambleXorsWithTheOffset) {
    std::vector<uint8_t> data(300, 0);
    descramble_block(data.data(), data.size());
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[7], 7);
    EXPECT_EQ(data[256], 0);
    EXPECT_EQ(data[299], 43);
}

}  // namespace
}  // namespace qivkernel
