// Folder form of paths and splitting at separator characters.
#include "transport/path.h"

#include <gtest/gtest.h>

namespace {

// Every row goes through both functions, the STRING one and the std::string one, so the two must
// agree. A pair of leading backslashes and the pair after a scheme's colon survive, other runs of
// separators shrink to one, and a closing slash is added even to an empty path.
TEST(NormalizePath, Cases) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\\\\server\\share\\dir", "\\\\server/share/dir/"},
        {"\\a\\b", "/a/b/"},
        {"\\", "/"},
        {"http://host//a///b", "http://host/a/b/"},
        {"ftp://h/x", "ftp://h/x/"},
        {"//a", "/a/"},
        {"a//", "a/"},
        {"/x/y/../../z", "/z/"},
        {"a/b/../c", "a/c/"},
        {"b/../c", "c/"},
        {"a/..", "/"},
        {"a/b/..", "a/"},
        {"/..", "/../"},
        {"/../a/../b", "/../a/../b/"},  // a leading "/.." stops the steps
        {"", "/"},
        {"bases", "bases/"},
        {"bases/", "bases/"},
        // "/.." inside a name is no parent step.
        {"a/..b/c", "a/..b/c/"},
        {"a/...", "a/.../"},
        {"a/..b/../c", "a/c/"},
        {"x/..\\y", "y/"},
    };
    for (const auto& c : cases) {
        STRING path(c.in);
        VRUPD::normalizePath(path);
        EXPECT_EQ(path.str(), c.out) << c.in;
        std::string text = c.in;
        VRUPD::normalizePathString(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// The separators form a set of single characters, not one sequence: "1,2-3" with "-," gives 1, 2
// and 3. Empty pieces are dropped, so ";;;" gives nothing, and with no separators the whole text
// is one piece.
TEST(SplitString, Cases) {
    struct Case {
        std::string text;
        std::string separators;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a;;b;", ";", {"a", "b"}}, {";;;", ";", {}},    {"", ";", {}},
        {"1-5", "-,", {"1", "5"}},  {"-7", "-,", {"7"}}, {"1,2-3", "-,", {"1", "2", "3"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VRUPD::splitStdString(c.text, c.separators), c.pieces) << c.text;
        const auto pieces = VRUPD::splitString(STRING(c.text), STRING(c.separators));
        // The sizes must match before the loop, which uses the index of one list in the other.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.text;
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].str(), c.pieces[i]);
    }
}

}  // namespace
