/*
 * Checks file-name masks from storage to use: adding a mask rewrites it into a folded form,
 * matching runs on that form, and selection combines exclusion and program lists with the option
 * bits.
 */
#include "kernel/mask_list.h"

#include <gtest/gtest.h>

namespace qivkernel {
namespace {

TEST(MaskList, AddStoresConvertedMasksAndClears) {
    MaskList list;
    EXPECT_EQ(mask_list_add(list, "readme.*"), 1);
    EXPECT_EQ(list[0], "readme**");
    // Here ".*" stays as written because "b" follows; it becomes "**" at the end of the mask or
    // before a slash or backslash.
    EXPECT_EQ(mask_list_add(list, "a.*b"), 2);
    EXPECT_EQ(list[1], "a.*b");
    EXPECT_EQ(mask_list_add(list, "dir.*/x.*\\y"), 3);
    EXPECT_EQ(list[2], "dir**/x**|y");  // backslash gets bit 0x20 like every tail character
    // The first character is stored unfolded, so "A" survives while "BC" becomes "bc".
    EXPECT_EQ(mask_list_add(list, "ABC"), 4);
    EXPECT_EQ(list[3], "Abc");
    EXPECT_EQ(mask_list_add(list, ""), 0);
    EXPECT_TRUE(list.empty());
    // Refill the list first, so that the null case proves clearing rather than finding it already
    // empty.
    mask_list_add(list, "x");
    EXPECT_EQ(mask_list_add(list, nullptr), 0);
    EXPECT_TRUE(list.empty());
}

TEST(MaskList, MatchTable) {
    struct Case {
        const char* text;
        const char* mask;
        bool expected;
    };
    // Masks are given in stored form: "readme**" accepts a name with or without an extension. In
    // "abcabd" the star must retry after failing at "abc", and an unclosed "[" matches nothing.
    const Case cases[] = {
        {"readme", "readme**", true},
        {"readme.txt", "readme**", true},
        {"readm", "readme**", false},
        {"a.exe", "*.exe", true},
        {"a.exe.txt", "*.exe", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"ab", "ab?", false},
        {"b1", "[a-c]1", true},
        {"d1", "[a-c]1", false},
        {"d1", "[!a-c]1", true},
        {"a1", "[!a-c]1", false},
        {"x", "[xyz", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
        {"abcabd", "*abd", true},
        {"mississippi", "m*iss*ppi", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_match(c.text, c.mask), c.expected) << c.text << " ~ " << c.mask;
    }
}

TEST(MaskList, NameMatchesAndSelection) {
    MaskList exclusions, programs;
    mask_list_add(exclusions, "*.log");
    mask_list_add(programs, "*.EXE");
    EXPECT_TRUE(name_matches_masks("Trace.LOG", "x", exclusions));
    EXPECT_FALSE(name_matches_masks(nullptr, "x", exclusions));
    // A mask equal to the object's own (lower-cased) name matches any entry.
    MaskList own;
    mask_list_add(own, "/srv/Data.bin");
    EXPECT_TRUE(name_matches_masks("entry", "/srv/Data.bin", own));

    // Bit 0x10 switches the exclusion list on; without it the same name is selected.
    EXPECT_FALSE(name_selected("a.log", "obj", 0x10, exclusions, programs));
    EXPECT_TRUE(name_selected("a.log", "obj", 0x00, exclusions, programs));
    // Low bits 3 demand a program-mask match, whereas 2 accepts "a.txt" too.
    EXPECT_TRUE(name_selected("a.exe", "obj", 0x03, exclusions, programs));
    EXPECT_FALSE(name_selected("a.txt", "obj", 0x03, exclusions, programs));
    EXPECT_TRUE(name_selected("a.txt", "obj", 0x02, exclusions, programs));
}

}  // namespace
}  // namespace qivkernel
