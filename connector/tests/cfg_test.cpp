// The connector's configuration lookup and its text conversions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <stdexcept>
#include <typeinfo>

#include "cfg_base.h"
#include "qivtest/temp_dir.h"
#include "text_conv.h"

namespace {

// The environment variable leads the lookup to a file in the temporary directory. It is removed
// after each test, because it belongs to the whole process.
class CfgTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1); }
    void TearDown() override { ::unsetenv("QIV_APPSETUP_PATH"); }
    qivtest::TempDir dir{"conncfg"};
};

// Each row writes a complete install file and compares the path found in it. An empty expected
// path means that nothing was found.
TEST_F(CfgTest, ConfigPathFromInstallInformation) {
    const std::string conf = dir.file("main.conf");
    struct Case {
        const char* what;
        std::string setup;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "[1046]\nDEFAULTCONFIG=" + conf + "\n", conf},
        {"blanks and tabs around lines", "  \t[1046] \n\t DEFAULTCONFIG=" + conf + " \t\n", conf},
        // All text after the key, as the other programs read it.
        {"path holding '='", "[1046]\nDEFAULTCONFIG=/etc/a=b/c.conf\n", "/etc/a=b/c.conf"},
        {"first of two lines", "[1046]\nDEFAULTCONFIG=/one\nDEFAULTCONFIG=/two\n", "/one"},
        {"key in another section", "[1045]\nDEFAULTCONFIG=/other\n[1046]\nX=1\n", ""},
        {"section ends at the next one", "[1046]\n[1047]\nDEFAULTCONFIG=/other\n", ""},
        {"blanks inside the brackets", "[ 1046 ]\nDEFAULTCONFIG=/x\n", ""},
        {"key in another case", "[1046]\ndefaultconfig=/x\n", ""},
        {"no section", "DEFAULTCONFIG=/x\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file is rewritten for every row, so the lookup has to read it afresh on each
        // call.
        qivtest::write_text(dir.file("app.setup"), c.setup);
        EXPECT_EQ(get_config_path(), c.expected);
    }
    ::unlink(dir.file("app.setup").c_str());
    // A missing install file gives an empty path here, not an exception; the error comes later,
    // from CfgBase.
    EXPECT_EQ(get_config_path(), "");
}

// The table covers the values and the empty file. The two cases after it, a missing file and an
// install file without the path, need other preparations.
TEST_F(CfgTest, NetworkSectionAndErrors) {
    const std::string conf = dir.file("main.conf");
    qivtest::write_text(dir.file("app.setup"), "[1046]\nDEFAULTCONFIG=" + conf + "\n");
    struct Case {
        const char* what;
        std::string text;  // null-like "-": no file
        std::string address;
        int timeout;
        std::string error;
    };
    // A time-out that is 0, not a plain number or too large falls back to 60 seconds, the same as
    // a missing one; just the 5 is taken over.
    const Case cases[] = {
        {"plain", "[network]\nMiddlewareAddress=/run/mw.sock\n", "/run/mw.sock", 60, ""},
        {"blanks around key, '=' and value", "[network]\n  MiddlewareAddress \t= /a b \t\n", "/a b",
         60, ""},
        {"last line wins", "[network]\nMiddlewareAddress=/1\nMiddlewareAddress=/2\n", "/2", 60, ""},
        {"comment ignored", "[network]\n#MiddlewareAddress=/c\nMiddlewareAddress=/d\n", "/d", 60,
         ""},
        {"quotes kept", "[network]\nMiddlewareAddress=\"/q\"\n", "\"/q\"", 60, ""},
        {"value with '='", "[network]\nMiddlewareAddress=/a=b\n", "/a=b", 60, ""},
        {"other section", "[path]\nMiddlewareAddress=/p\n[network]\nX=1\n", "", 60, ""},
        {"section in another case", "[Network]\nMiddlewareAddress=/p\n", "", 60, ""},
        {"next section ends it", "[network]\n[other]\nMiddlewareAddress=/p\n", "", 60, ""},
        {"time-out", "[network]\nMiddlewareTimeout=5\n", "", 5, ""},
        {"time-out 0 is the default", "[network]\nMiddlewareTimeout=0\n", "", 60, ""},
        {"time-out not a number", "[network]\nMiddlewareTimeout=5s\n", "", 60, ""},
        {"time-out too large", "[network]\nMiddlewareTimeout=99999999999\n", "", 60, ""},
        {"empty file", "", "", 0, "Empty config file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qivtest::write_text(conf, c.text);
        try {
            CfgBase cfg;
            // Reached when the constructor did not throw, so a row that expects an error fails
            // here.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(cfg.middleware_address(), c.address);
            EXPECT_EQ(cfg.middleware_timeout_seconds(), c.timeout);
            EXPECT_EQ(cfg.config_path(), conf);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    ::unlink(conf.c_str());
    // The inner handler checks the text and throws again, so the outer check also fails if no
    // exception comes at all.
    EXPECT_THROW(
        {
            try {
                CfgBase cfg;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to open config file");
                throw;
            }
        },
        std::runtime_error);
    // The section is there but holds no path, which is reported differently from a path whose file
    // cannot be opened.
    qivtest::write_text(dir.file("app.setup"), "[1046]\n");
    try {
        CfgBase cfg;
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid installation, can't find path to configuration file");
    }
}

TEST_F(CfgTest, GetSectionCopiesOrErases) {
    std::vector<std::string> lines = {"[a]", "x=1", "[network]", "k=v", "", "[b]", "y=2"};
    std::vector<std::string> out;
    // The copy holds the heading and everything up to the next heading, the blank line included.
    // Without the erase flag the seven source lines stay.
    CfgBase::get_section(out, "[network]", lines, false);
    EXPECT_EQ(out, (std::vector<std::string>{"[network]", "k=v", ""}));
    EXPECT_EQ(lines.size(), 7u);
    out.clear();
    // With the flag set, the same three lines leave the source and the neighbouring sections close
    // up.
    CfgBase::get_section(out, "[network]", lines, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"[a]", "x=1", "[b]", "y=2"}));
}

TEST(TextConvTest, ConversionsAndBinary) {
    // The conversions follow the process locale, so the UTF-8 rows depend on this call.
    std::setlocale(LC_ALL, "C.UTF-8");
    struct Case {
        std::string narrow;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {"plain text", L"plain text"},
        {"\xc3\xa4\xe2\x82\xac", L"\u00e4\u20ac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(string2wstring(c.narrow), c.wide);
        EXPECT_EQ(wstring2string(c.wide), c.narrow);
        EXPECT_EQ(wstring2string(c.wide.c_str()), c.narrow);
        const ipc::Binary b = wstring2binary(c.wide);
        // Each wide character takes four bytes: the last row has five narrow bytes, two characters
        // and eight binary bytes.
        EXPECT_EQ(b.size(), 4 * c.wide.size());
        EXPECT_EQ(binary2wstring(b), c.wide);
    }
    EXPECT_EQ(wstring2string(static_cast<const wchar_t*>(nullptr)), "");
    // Six bytes are one character and a half, so they cannot be split into whole characters and
    // the conversion must throw.
    const unsigned char six[6] = {'a', 0, 0, 0, 'b', 0};
    EXPECT_THROW(binary2wstring(ipc::Binary(six, 6)), std::bad_cast);
}

// Text the locale cannot carry ends the result at that character, and no
// conversion reads or writes past its buffers (AddressSanitizer watches).
TEST(TextConvTest, UnconvertibleTextStopsBeforeIt) {
    std::setlocale(LC_ALL, "C.UTF-8");
    // The literal is split because a hex escape takes all hex digits that follow, and "cd" would
    // become part of it.
    EXPECT_EQ(string2wstring("ab\xff\xfe"
                             "cd"),
              L"ab");
    EXPECT_EQ(string2wstring("ab\xe2\x82"), L"ab");  // cut sequence at the end
    const std::wstring surrogate = std::wstring(L"xy") + static_cast<wchar_t>(0xD800) + L"z";
    EXPECT_EQ(wstring2string(surrogate), "xy");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(wstring2string(std::wstring(L"ok\u00e4no")), "ok");
    // The bad byte follows 3000 good ones, so a long text must come back whole up to it.
    EXPECT_EQ(string2wstring(std::string(3000, 'a') + "\x80"), std::wstring(3000, L'a'));
    // The locale is shared by the whole process, so it is set back for tests that run later.
    std::setlocale(LC_ALL, "C.UTF-8");
}

}  // namespace
