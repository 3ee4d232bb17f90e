/*
 * Checks how ConfigIni turns INI files into a tree of nested sections. Trees are compared as the
 * text dump makes of them: names in byte order, a section's content in braces, a text in single
 * quotes, a repeated key as a bracketed list. Repeats inside one file collect into such a list,
 * while a later file in the path list replaces the value. The error cases also look at what the
 * tree still holds after read has thrown.
 */
#include "config/config_ini.h"

#include <gtest/gtest.h>

#include "test_util.h"

using QivConfig::ConfigError;
using QivConfig::ConfigIni;
using qivtest::dump;
using qivtest::TempDir;

namespace {

// Returns the dump instead of the tree, since the reader and its folder both end with this call.
std::string read_one(const std::string& content) {
    TempDir dir;
    ConfigIni ini(dir.write("a.ini", content));
    ini.read();
    return dump(*ini.params());
}

struct Case {
    const char* what;
    std::string content;
    std::string tree;
};

}  // namespace

TEST(ConfigIni, LinesToSectionsKeysAndValues) {
    const std::string long_value(1500, 'x');
    // Past the old 1023-byte read size a "=" in the tail used to make a key
    // of its own.
    const std::string tail_key = std::string(1100, 'a') + "=zz";
    // Builds the expected dump of the deepest accepted path. The 63 colons before x give 63 empty
    // names, so x{} is wrapped 63 times, 64 levels in all. With 64 colons there would be 65
    // levels; that header is skipped and its k=1 falls to the section still open, s.
    std::string deep_64 = "x{}";
    for (int i = 0; i < 63; ++i) deep_64 = "{" + deep_64 + "}";
    // A key ahead of any header goes to the section with the empty name, hence the dumps that
    // start with a bare brace. In a header the closing bracket is dropped and the rest kept:
    // "[a]b" names "ab". The NUL case passes the length 8 explicitly, because building the string
    // from the literal alone would end it at the NUL.
    const Case cases[] = {
        {"key before any section", "Key = Value\n", "{key='Value'}"},
        {"comments only at the first byte", "  # not a comment = 1\n#x=1\n;x=1\n",
         "{# not a comment='1'}"},
        {"nothing after a value is a comment", "k=v ; c # d\n", "{k='v ; c # d'}"},
        {"quotes dropped everywhere", "name=\"a b\"\nq=a\"b\"c\nonly=\"\"\"\"\n",
         "{name='a b' only='' q='abc'}"},
        {"section names trimmed and lower-cased, keys too",
         "[ Monitor.Options ]\nKEY=V\n[monitor.options]\n  kEy\t=w\n",
         "monitor.options{key=['V' 'w']}"},
        {"repeated key in two blocks of one section", "[s]\nk=1\n[s]\nk=2\n", "s{k=['1' '2']}"},
        {"repeated key three times in one block", "[s]\nk=1\nk=2\nk=3\n", "s{k=['1' '2' '3']}"},
        {"unclosed section line is skipped", "[s]\na=1\n[t\nb=2\n", "s{a='1' b='2'}"},
        {"key without = skipped, =v makes only the section", "k\n=v\n[s]\nk\n", "{} s{}"},
        {"text after ] stays part of the name", "[a] ; x\nk=1\n[a]b\nj=2\n",
         "a ; x{k='1'} ab{j='2'}"},
        {"[] is the empty section", "[s]\n[]\nk=1", "{k='1'} s{}"},
        {"a:b is b inside a, found again as [b]", "[a:b]\nx=1\n[b]\ny=2\n", "a{b{x='1' y='2'}}"},
        {"carriage returns and tabs trimmed, form feed kept", "K=V\r\n\tT = \fv\f \r\n",
         "{k='V' t='\fv\f'}"},
        {"= inside a value", "url=http://h/?a=b\n", "{url='http://h/?a=b'}"},
        {"empty key makes only the section", " = v\n", "{}"},
        {"the line ends at a NUL byte", std::string("k=ab\0cd\n", 8), "{k='ab'}"},
        {"a long line stays one line", "[s]\nk=" + long_value + "\nn=1\n",
         "s{k='" + long_value + "' n='1'}"},
        {"a long line's tail is no key", "[s]\nk=" + tail_key + "\n", "s{k='" + tail_key + "'}"},
        {"empty file", "", ""},
        {"a section path of 64 levels is taken", "[" + std::string(63, ':') + "x]\n", deep_64},
        {"a deeper one is skipped", "[s]\n[" + std::string(64, ':') + "x]\nk=1\n", "s{k='1'}"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_one(c.content), c.tree) << c.what;
}

// A later file replaces the whole value of a key it names: k=1 followed by a file with k=a and k=b
// gives two items, not three. Keys and sections it does not name stay as they were.
TEST(ConfigIni, LaterFilesMergeKeyByKey) {
    TempDir dir;
    const std::string first = dir.write("1.ini", "[s]\nk=1\nj=3\n[only1]\na=1\n");
    struct MergeCase {
        std::string second;
        std::string tree;
    } cases[] = {
        {"[S]\nk=2\n", "only1{a='1'} s{j='3' k='2'}"},
        {"[s]\nk=a\nk=b\n", "only1{a='1'} s{j='3' k=['a' 'b']}"},
        {"[new]\nx=1\n", "new{x='1'} only1{a='1'} s{j='3' k='1'}"},
        {"", "only1{a='1'} s{j='3' k='1'}"},
    };
    for (const MergeCase& c : cases) {
        // The second file is rewritten for each case, and a new reader starts from an empty tree.
        ConfigIni ini(std::list<std::string>{first, dir.write("2.ini", c.second)});
        ini.read();
        EXPECT_EQ(dump(*ini.params()), c.tree) << c.second;
    }

    // Three files: each later one wins.
    ConfigIni three(std::list<std::string>{first, dir.write("2.ini", "[s]\nk=2\n"),
                                           dir.write("3.ini", "[s]\nj=4\n")});
    three.read();
    // k comes from the second file, j from the third, and a from the first, the only one to set
    // it.
    EXPECT_EQ(dump(*three.params()), "only1{a='1'} s{j='4' k='2'}");
}

TEST(ConfigIni, FileThatCannotBeOpened) {
    TempDir dir;
    const std::string first = dir.write("1.ini", "[s]\nk=1\n");
    const std::string missing = dir.file("missing.ini");

    // The readable file stands first, so the tree shows whether its keys outlive the failure on
    // the second.
    ConfigIni ini(std::list<std::string>{first, missing});
    try {
        ini.read();
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.code, 7);
        EXPECT_EQ(e.section, "");
        EXPECT_EQ(e.parameter, "");
        EXPECT_EQ(e.text, "Cannot open " + missing);
    }
    // What the first file gave stays.
    EXPECT_EQ(dump(*ini.params()), "s{k='1'}");

    // Either outcome passes: the open may be refused with code 7, or it succeeds and the first
    // read fails.
    ConfigIni folder(dir.path());
    try {
        folder.read();
        // Reading a folder fails at the first read: nothing is stored.
        EXPECT_EQ(dump(*folder.params()), "");
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.code, 7);
    }
}

// The two collisions surface as different exception types. A key that meets a section gives a
// ConfigError naming both section and key; a section path that runs into a key gives a
// VRPARAM::Error, checked by its code alone.
TEST(ConfigIni, ColonPathsCollidingWithKeys) {
    TempDir dir;
    // A key whose name is taken by a nested section.
    ConfigIni key_on_section(dir.write("a.ini", "[a:b]\n[a]\nb=1\n"));
    try {
        key_on_section.read();
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.section, "a");
        EXPECT_EQ(e.parameter, "b");
        EXPECT_EQ(e.text, "bad value type in array");
    }
    // A section whose name is taken by a key.
    ConfigIni section_on_key(dir.write("b.ini", "[a]\nk=1\n[a:k]\n"));
    try {
        section_on_key.read();
        FAIL() << "no error";
    } catch (const VRPARAM::Error& e) {
        EXPECT_EQ(e.code, 3);
    }
}

// read does not clear the tree, so a second call adds each value once more and a single text
// becomes a list. Whoever wants a fresh result needs a new reader.
TEST(ConfigIni, SecondReadDoublesEveryKey) {
    TempDir dir;
    ConfigIni ini(dir.write("a.ini", "[s]\nk=1\n"));
    ini.read();
    ini.read();
    EXPECT_EQ(dump(*ini.params()), "s{k=['1' '1']}");
}

// An empty path list is no error; the tree exists and is empty.
TEST(ConfigIni, NoPathsReadsNothing) {
    ConfigIni ini(std::list<std::string>{});
    ini.read();
    EXPECT_TRUE(ini.params()->empty());
}
