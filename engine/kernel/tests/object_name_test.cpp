#include "kernel/object_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qivkernel {
namespace {

// A names block as the loader leaves it: a line feed in front, every line
// ended by a NUL. Returns the block and the start of every line.
struct Block {
    std::vector<char> bytes;
    std::vector<size_t> starts;
    NamesBlock view() const { return {bytes.data(), bytes.data() + bytes.size()}; }
    const char* line(size_t i) const { return bytes.data() + starts[i]; }
};

Block make_block(const std::vector<std::string>& lines) {
    Block b;
    b.bytes.push_back('\n');
    for (const std::string& l : lines) {
        b.starts.push_back(b.bytes.size());
        b.bytes.insert(b.bytes.end(), l.begin(), l.end());
        b.bytes.push_back('\0');
    }
    return b;
}

std::string compose(const Block& b, size_t i) {
    char buffer[kObjectNameBufferSize];
    return compose_object_name(buffer, b.view(), b.line(i));
}

TEST(ObjectName, ComposesCompressedNames) {
    const Block b =
        make_block({"Alpha.Beta.Gamma", "#note", "..Delta", "Alpha.Beta", ".Y", ".X", "Plain"});
    EXPECT_EQ(compose(b, 0), "Alpha.Beta.Gamma");
    EXPECT_EQ(compose(b, 2), "Alpha.Beta.Delta");
    EXPECT_EQ(compose(b, 1), "Alpha.Beta.Gamma");
    EXPECT_EQ(compose(b, 5), "Alpha.X");
    EXPECT_EQ(compose(b, 6), "Plain");
    char buffer[kObjectNameBufferSize] = "junk";
    EXPECT_STREQ(compose_object_name(buffer, b.view(), nullptr), "");
}

TEST(ObjectName, PreviousLineAndEdges) {
    const Block b = make_block({"First", "", "Third"});
    EXPECT_EQ(previous_name_line(b.view(), b.line(0)), nullptr);
    EXPECT_EQ(previous_name_line(b.view(), b.line(1)), b.line(0));
    EXPECT_EQ(previous_name_line(b.view(), b.line(2)), b.line(1));
    // Only comments before: nothing to compose.
    const Block c = make_block({"#a", "#b"});
    EXPECT_EQ(compose(c, 1), "");
    // Dots without lines before them are dropped.
    const Block d = make_block({"..Lonely"});
    EXPECT_EQ(compose(d, 0), "Lonely");
}

TEST(ObjectName, LengthLimit) {
    const Block b = make_block({std::string(502, 'a'), std::string(503, 'b')});
    EXPECT_EQ(compose(b, 0), std::string(502, 'a'));
    EXPECT_EQ(compose(b, 1), "");
}

}  // namespace
}  // namespace qivkernel
