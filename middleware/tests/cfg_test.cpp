// The broker's configuration reader and GlobalCfg::dump, on real files found
// through install information in a private folder.
#include <stdlib.h>

#include <boost/lexical_cast.hpp>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "middleware/global_cfg.h"
#include "qivtest/temp_dir.h"

namespace {

// Checks how the broker finds its configuration file, reads it and writes it back as text. A setup
// file, named by an environment variable, leads to main.conf. Constructing a GlobalCfg follows
// that path, fills its own fields as well as variables at mw namespace level, or throws. The tests
// write one or both files, then construct a new object so that the text is read afresh. Since the
// namespace variables outlive both the object and the test, SetUp has to run before a
// configuration is read.
class MwCfgTest : public ::testing::Test {
protected:
    // Puts back the valid starting state. It writes no main.conf, so a test has to call config()
    // before it constructs a GlobalCfg that should succeed.
    void SetUp() override {
        ::setenv("QIV_APPSETUP_PATH", dir.file("applications.setup").c_str(), 1);
        install("[1046]\r\nDEFAULTCONFIG=" + dir.file("main.conf") + "\r\n");
        mw::ScannerExe.clear();
        mw::DirToStoreFiles = "/var/opt/velmor/";
    }
    void install(const std::string& text) {
        qivtest::write_text(dir.file("applications.setup"), text);
    }
    void config(const std::string& text) { qivtest::write_text(dir.file("main.conf"), text); }

    qivtest::TempDir dir{"mwcfg"};
};

TEST_F(MwCfgTest, InstallInformationNamesTheFileOnlyInTheProductsSection) {
    const std::string conf = dir.file("main.conf");
    struct Case {
        std::string setup;
        std::string expected;
    };
    // The first DEFAULTCONFIG inside [1046] wins, and the key must match exactly: lower case or a
    // blank before '=' gives no path. Section headers, by contrast, may have blanks around them.
    const Case cases[] = {
        {"[1046]\nDEFAULTCONFIG=" + conf + "\n", conf},
        {"  [1046]  \r\n  DEFAULTCONFIG=/a=b/c.conf\r\n", "b/c.conf"},  // after the last '='
        {"[1046]\nOTHER=1\nDEFAULTCONFIG=/first\nDEFAULTCONFIG=/second\n", "/first"},
        {"[1045]\nDEFAULTCONFIG=/other/app.conf\n[1046]\nX=1\n", ""},  // another application's
        {"[1046]\n[1047]\nDEFAULTCONFIG=/other/app.conf\n", ""},
        {"DEFAULTCONFIG=/before/any.conf\n[1046]\n", ""},
        {"[1046]\ndefaultconfig=/lower\nDEFAULTCONFIG =/blank\n", ""},
    };
    for (const Case& c : cases) {
        install(c.setup);
        EXPECT_EQ(mw::get_config_path(), c.expected) << c.setup;
    }
    ::setenv("QIV_APPSETUP_PATH", dir.file("missing.setup").c_str(), 1);
    // A setup file that can't be opened gives an empty path, not an exception.
    EXPECT_EQ(mw::get_config_path(), "");
}

TEST_F(MwCfgTest, ReaderKeysSectionsAndErrors) {
    // CRLF line ends, blanks around '=', a second [path] never read, keys
    // before any header ignored, quotes and further '=' kept in the value.
    config(
        "MiddlewareAddress=/before/header\r\n"
        "[network]\r\n"
        "  MiddlewareAddress   =   /run/mw.sock  \r\n"
        "[path]\r\n"
        "BasesPath = \"/bases\"\r\n"
        "VcacheDbFile=\r\n"
        "no equals sign here\r\n"
        "#BasesPath=/commented\r\n"
        "[path]\r\n"
        "BasesPath=/second/section\r\n"
        "[middleware.options]\r\n"
        "ScannerExe=/bin/scan\r\n"
        "ScannerExe=/bin/scan2 --a=b\r\n"
        "ReportLevel =  7 \r\n"
        "DirToStoreFiles=/store/\r\n");
    mw::GlobalCfg cfg;
    EXPECT_EQ(cfg.MiddlewareAddress, "/run/mw.sock");
    EXPECT_EQ(cfg.BasesPath, "\"/bases\"");
    EXPECT_EQ(cfg.VcacheDbFile, "");
    // Unlike the setup file, a repeated key here takes its last value, and the line is split at
    // its first '=', so "--a=b" stays whole.
    EXPECT_EQ(mw::ScannerExe, "/bin/scan2 --a=b");
    EXPECT_EQ(cfg.ReportLevel, 7);
    EXPECT_EQ(mw::DirToStoreFiles, "/store/");
    EXPECT_EQ(mw::RenewixExe, "");

    struct Failure {
        std::function<void()> prepare;
        std::string text;  // empty: the conversion error
    };
    // The rows lean on the main.conf written at the top of this test: the second one needs it
    // there to delete, and later rows write it anew.
    const Failure failures[] = {
        {[&] { install("[1046]\n"); },
         "Invalid installation, can't find path to configuration file"},
        {[&] { ::unlink(dir.file("main.conf").c_str()); }, "Failed to open config file"},
        {[&] { config(""); }, "Empty config file"},
        {[&] { config("[middleware.options]\nReportLevel=10\n"); },
         "LogsLevel must integer greater or equal to 0 and less or equal to 9 in section "
         "[middleware.options]"},
        {[&] { config("[middleware.options]\nReportLevel=-1\n"); },
         "LogsLevel must integer greater or equal to 0 and less or equal to 9 in section "
         "[middleware.options]"},
        {[&] { config("[middleware.options]\nReportLevel=\n"); }, ""},
        {[&] { config("[middleware.options]\nReportLevel=5x\n"); }, ""},
    };
    for (const Failure& f : failures) {
        // Undoes the previous row's damage; without it the first row's setup file, which names no
        // configuration, would make the later rows fail with the wrong error.
        SetUp();
        f.prepare();
        try {
            mw::GlobalCfg bad;
            ADD_FAILURE() << "no error, expected: " << f.text;
        } catch (const boost::bad_lexical_cast&) {
            EXPECT_EQ(f.text, "");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), f.text);
        }
    }
}

TEST_F(MwCfgTest, ReportLevelValues) {
    // A missing key gives level 0, and both ends of the range 0 to 9 are accepted, as is an
    // explicit plus sign.
    const struct {
        const char* options;
        int level;
    } cases[] = {{"", 0}, {"ReportLevel=0", 0}, {"ReportLevel= 9 ", 9}, {"ReportLevel=+3", 3}};
    for (const auto& c : cases) {
        config(std::string("[middleware.options]\n") + c.options + "\n");
        EXPECT_EQ(mw::GlobalCfg().ReportLevel, c.level) << c.options;
    }
}

TEST_F(MwCfgTest, PeerOutputLimitValues) {
    // Without the key the limit is 4194304. The value 99999999999 doesn't fit a 32-bit int and
    // must be refused, not wrapped.
    const struct {
        const char* options;
        int limit;  // 0: refused
    } cases[] = {{"", 4 * 1024 * 1024},
                 {"PeerOutputLimit=65536", 65536},
                 {"PeerOutputLimit = 1 ", 1},
                 {"PeerOutputLimit=0", 0},
                 {"PeerOutputLimit=-5", 0},
                 {"PeerOutputLimit=4M", 0},
                 {"PeerOutputLimit=99999999999", 0}};
    for (const auto& c : cases) {
        config(std::string("[middleware.options]\n") + c.options + "\n");
        // Zero can mark a refusal because the smallest valid limit is 1.
        if (c.limit != 0) {
            EXPECT_EQ(mw::GlobalCfg().PeerOutputLimit, c.limit) << c.options;
            continue;
        }
        try {
            mw::GlobalCfg cfg;
            ADD_FAILURE() << c.options << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "PeerOutputLimit must be a whole number of at least 1 in section "
                         "[middleware.options]")
                << c.options;
        }
    }
}

TEST_F(MwCfgTest, DumpRewritesOnlyTheMonitorSection) {
    // The section is written with its sixteen keys in fixed order, those absent from the input
    // with an empty value, and closed by an empty line.
    const std::string keys16 =
        "ExcludeDirs=/proc\nExcludeMask=\nIncludeDirs=\nPacked=yes\nArchives=\n"
        "SelfExtArchives=\nMailBases=\nMailPlain=\nHeuristic=\nCure=\nVcache=\n"
        "FileCacheSize=\nKernelCacheSize=\nCheckFilesLimit=\nHashType=\nUseAVbasesSet=\n\n";
    struct Case {
        std::string file;
        std::string dumped;
    };
    // The new section goes to the end wherever the old one stood: in the first row it moves from
    // before [path] to after it.
    const Case cases[] = {
        // Other lines kept trimmed and in order; unknown monitor keys and
        // comments in the old section dropped; an empty line before the new
        // section only when the last kept line is not empty.
        {"[network]\r\n  MiddlewareAddress=/s \r\n[monitor.options]\r\nExcludeDirs=/proc\r\n"
         "Unknown=1\r\n# note\r\nPacked=yes\r\n[path]\r\nBasesPath=/b\r\n",
         "[network]\nMiddlewareAddress=/s\n[path]\nBasesPath=/b\n\n[monitor.options]\n" + keys16},
        {"[path]\nBasesPath=/b\n\n[monitor.options]\nExcludeDirs=/proc\nPacked=yes\n",
         "[path]\nBasesPath=/b\n\n[monitor.options]\n" + keys16},
        {"[monitor.options]\nExcludeDirs=/proc\nPacked=yes\n", "[monitor.options]\n" + keys16},
        // Keys in any case, as the monitor reads them; written back as spelled.
        {"[monitor.options]\nexcludedirs=/proc\nPACKED=yes\n", "[monitor.options]\n" + keys16},
    };
    for (const Case& c : cases) {
        config(c.file);
        EXPECT_EQ(mw::GlobalCfg().dump(), c.dumped) << c.file;
    }
    config("[monitor.options]\nCure=no\n");
    mw::GlobalCfg cfg;
    // Index 9 is Cure, counting from ExcludeDirs at 0, so the order of the keys ties each index to
    // its name. The dump must show the value changed in memory, not the "no" that was read.
    cfg.MonitorOptions[9] = "yes";
    EXPECT_NE(cfg.dump().find("\nCure=yes\n"), std::string::npos);
}

}  // namespace
