/*
 * Checks how set file text becomes a verdicts value and a list of base names, and how the line
 * reader advances through a buffer from a given offset.
 */
#include "kernel/set_file.h"

#include <gtest/gtest.h>

#include <string>

namespace qivkernel {
namespace {

SetFileContents parse(const std::string& text, size_t room = 512) {
    return parse_set_file(reinterpret_cast<const uint8_t*>(text.data()), text.size(), room);
}

TEST(SetFile, LineRules) {
    const std::string text = std::string("; VERDICTS=1f\r\n; comment\n base_blank.avc\r") +
                             "one.avc\n\rtwo.avc\r\n\nthree.avc" + std::string(1, '\0') +
                             "four.avc";
    const SetFileContents s = parse(text);
    EXPECT_EQ(s.verdicts, 0x1F);
    EXPECT_EQ(s.bases, (std::vector<std::string>{"one.avc", "two.avc", "three.avc", "four.avc"}));
    EXPECT_EQ(parse("; VERDICTS=\n").verdicts, 0);
    // The result is the low byte of 0x123; merging it with the earlier 0x1F would give 0x3F.
    EXPECT_EQ(parse("; VERDICTS=1f\n; VERDICTS=123\n").verdicts, 0x23);
    EXPECT_TRUE(parse("").bases.empty());
}

TEST(SetFile, LongLineIsSplitAtTheRoom) {
    const SetFileContents s = parse("abcdefghij\nk\n", 5);  // 4 bytes per line
    EXPECT_EQ(s.bases, (std::vector<std::string>{"abcd", "efgh", "ij", "k"}));
}

TEST(SetFile, ReadTextLineTakesOneLineEnd) {
    const std::string data = "ab\r\ncd";
    std::string line;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // The return value counts the bytes consumed, line end included: 2 + 2 here, 2 for the
    // unterminated last line, and 0 once the offset reaches the end.
    EXPECT_EQ(read_text_line(p, data.size(), 0, 512, line), 4u);
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(read_text_line(p, data.size(), 4, 512, line), 2u);
    EXPECT_EQ(line, "cd");
    EXPECT_EQ(read_text_line(p, data.size(), 6, 512, line), 0u);
}

}  // namespace
}  // namespace qivkernel
