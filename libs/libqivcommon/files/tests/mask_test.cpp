// The shared name-mask matcher and folder rule: the rules the monitor's
// path filter is configured with (sets, ranges, escapes, stars), what an
// unclosed set or a trailing backslash does, and a bounded cost.
#include <string>

#include <gtest/gtest.h>

#include "files/mask.h"

namespace {

TEST(Mask, Rules) {
    struct Case {
        std::string text;
        std::string mask;
        bool match;
    } cases[] = {
        {"bx", "[a-c]x", true},
        {"dx", "[a-c]x", false},
        {"dx", "[^a-c]x", true},
        {"bx", "[^a-c]x", false},
        {"]y", "[]x]y", true},
        {"xy", "[]x]y", true},
        {"zy", "[]x]y", false},
        {"-", "[-a]", true},
        {"-", "[a-]", true},
        {"b", "[a-]", false},
        {"d", "[a-c-e]", true},  // a range starts at the previous member
        {"a*", "a\\*", true},
        {"ab", "a\\*", false},
        {"a\\", "a\\", false},  // a trailing backslash matches nothing
        {"a", "a\\", false},
        {"a[b", "a[b", false},  // an unclosed set matches nothing
        {"a[", "*[", false},
        {"\xc3\xa9", "[\x80-\xff][\x80-\xff]", true},
        {"a", "[\x01-\xff]", false},  // ranges compare signed bytes
        {"/home/u/src/main.c", "*/src/*", true},
        {"/var/a.log", "*.log", true},
        {"/var/a.log.1", "*.log", false},
        {"", "*", true},
        {"", "*?", false},
        {"abc", "a*?", true},
        {"ab", "a**b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, matchMask(c.text, c.mask)) << c.text << " ~ " << c.mask;
}

TEST(Mask, ManyStarsAgainstALongNameReturn) {
    const std::string name(10000, 'a');
    std::string mask;
    for (int i = 0; i < 200; ++i) mask += "*a";
    EXPECT_FALSE(matchMask(name, mask + "*b"));
    EXPECT_TRUE(matchMask(name + "b", mask + "*b"));
    EXPECT_FALSE(matchMask(name, mask + "[b-c]"));
}

TEST(Mask, FoldersOnWholeComponents) {
    struct Case {
        std::string path;
        std::string folder;
        bool inside;
    } cases[] = {
        {"/home/a", "/home", true},
        {"/home", "/home", true},
        {"/homework/a", "/home", false},
        {"/home/a", "/home/", true},
        {"/tmpfiles/x", "/tmp", false},
        {"/x", "/", true},
        {"/x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, path_in_folder(c.path, c.folder)) << c.path << " in " << c.folder;
}

}  // namespace
