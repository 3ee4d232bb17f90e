/*
 * Exercises AppSetup, which takes the path of the main configuration from section 1046 of a setup
 * file and leaves it in default_config. The load cases write a setup file into a temporary folder,
 * call load and compare both the path and the error, flattened by error_of to
 * "code|section|key|text". Other cases set QIV_APPSETUP_PATH, which belongs to the whole process,
 * and unset it again so that it does not leak into later tests. The last test follows the whole
 * chain from the variable through the setup file to the tree of the main configuration.
 */
#include "config/app_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "config/config_ini.h"
#include "qivtest/config_files.h"
#include "test_util.h"

using QivConfig::AppSetup;
using QivConfig::ConfigError;

namespace {

using qivtest::error_of;

// Section 1045 carries another DEFAULTCONFIG, so a lookup in the wrong section would show. In 1046
// the lower-cased keys sort as defaultconfig, id, name, version; only the first is in the key
// table, so a checked load stops at id.
const char* const kFullSection =
    "[1045]\n"
    "ID=1045\n"
    "DEFAULTCONFIG=/opt/other/other.conf\n"
    "\n"
    "[1046]\n"
    "ID=1046\n"
    "DEFAULTCONFIG=/etc/qiv/main.conf\n"
    "VERSION=5.0\n"
    "NAME=\"Qiv anti-virus\"\n";

}  // namespace

TEST(AppSetup, LookupOfTheProductsMainConfiguration) {
    qivtest::TempDir dir;
    struct Case {
        const char* what;
        std::string content;
        bool check;
        std::string path;   // the result when there is no error
        std::string error;  // "code|section|key|text" or "no error"
    } cases[] = {
        {"full section, check off", kFullSection, false, "/etc/qiv/main.conf", "no error"},
        {"full section, check on: keys visited in byte order", kFullSection, true, "",
         "1|1046|id|unknown parameter found"},
        {"only defaultconfig, check on", "[1046]\nDefaultConfig = /etc/qiv/main.conf\n", true,
         "/etc/qiv/main.conf", "no error"},
        {"missing section, check off", "[1045]\nDEFAULTCONFIG=/x\n", false, "", "no error"},
        {"missing section, check on", "[1045]\nDEFAULTCONFIG=/x\n", true, "",
         "0|1046|defaultconfig|paramater is mandatory"},
        {"missing key, check off", "[1046]\nNAME=x\n", false, "", "no error"},
        {"missing key, check on", "[1046]\n", true, "",
         "0|1046|defaultconfig|paramater is mandatory"},
        {"empty key, check on", "[1046]\nDEFAULTCONFIG=\n", true, "",
         "0|1046|defaultconfig|mandatory parameter cannot be empty"},
        {"empty key, check off", "[1046]\nDEFAULTCONFIG=\n", false, "", "no error"},
        {"key given twice: the first wins", "[1046]\nDEFAULTCONFIG=/a\nDEFAULTCONFIG=/b\n", true,
         "/a", "no error"},
    };
    for (const Case& c : cases) {
        // Each case gets a new object, so a path found by an earlier case cannot stand in for the
        // empty one expected after an error or a missing key.
        AppSetup setup(0, dir.write("applications.setup", c.content), c.check);
        EXPECT_EQ(error_of([&] { setup.load(); }), c.error) << c.what;
        EXPECT_EQ(setup.default_config, c.path) << c.what;
        // The key table is expected with the check off as well: the flag decides whether it is
        // applied, not whether it is filled.
        ASSERT_EQ(setup.param_table.size(), 1u) << c.what;
        const auto& keys = setup.param_table.at("1046");
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].key, "defaultconfig");
        EXPECT_TRUE(keys[0].mandatory);
    }
}

// Ties the two constants together: a file written with one spelling is found under the other only
// if lower_name maps the first to the second.
TEST(AppSetup, TheKeyAsWrittenIsTheKeyAsRead) {
    EXPECT_EQ(QivConfig::lower_name(QivConfig::kDefaultConfigKeyAsWritten),
              QivConfig::kDefaultConfigKey);
}

TEST(AppSetup, MissingFile) {
    qivtest::TempDir dir;
    const std::string missing = dir.file("applications.setup");
    AppSetup setup(0, missing, false);
    // Section and parameter are empty in the expected text because the failure concerns the file,
    // not a key.
    EXPECT_EQ(error_of([&] { setup.load(); }), "7|||Cannot open " + missing);
}

TEST(AppSetup, FailedLoadKeepsThePreviousPath) {
    qivtest::TempDir dir;
    const std::string file = dir.write("applications.setup", "[1046]\nDEFAULTCONFIG=/first\n");
    AppSetup setup(0, file, true);
    setup.load();
    EXPECT_EQ(setup.default_config, "/first");
    // The new path is valid on its own, but the unlisted key extra fails the check; that /first
    // survives shows that a rejected file does not replace the path.
    dir.write("applications.setup", "[1046]\nDEFAULTCONFIG=/second\nextra=1\n");
    EXPECT_EQ(error_of([&] { setup.load(); }), "1|1046|extra|unknown parameter found");
    EXPECT_EQ(setup.default_config, "/first");
    // Each load reads afresh: no doubled values.
    dir.write("applications.setup", "[1046]\nDEFAULTCONFIG=/third\n");
    setup.load();
    EXPECT_EQ(setup.default_config, "/third");
}

// The storage type must fit the constructor form: type 0 goes with paths, type 1 with the four
// strings. A mismatch throws from the constructor itself, while a matching type 1 object can be
// built and throws only in load.
TEST(AppSetup, ConstructorFormsAndStorageTypes) {
    EXPECT_EQ(error_of([] { AppSetup s(1, "/x", false); }),
              "9|||wrong number of params in constructor");
    EXPECT_EQ(error_of([] { AppSetup s(1, std::list<std::string>{"/x"}, false); }),
              "9|||wrong number of params in constructor");
    EXPECT_EQ(error_of([] { AppSetup s(0, "/loc", "a", "b", "c", false); }),
              "9|||wrong number of params in constructor");
    AppSetup storage1(1, "/does/not/exist", "a", "b", "c", true);
    EXPECT_EQ(error_of([&] { storage1.load(); }), "9|||This type of storage in unimplemented");
}

TEST(AppSetup, SeveralFilesMerge) {
    qivtest::TempDir dir;
    const std::string a = dir.write("a", "[1046]\nDEFAULTCONFIG=/a\n");
    const std::string b = dir.write("b", "[1046]\nDEFAULTCONFIG=/b\n");
    AppSetup setup(0, std::list<std::string>{a, b}, false);
    setup.load();
    // Across files the last one wins, whereas a key repeated inside one file yields its first
    // value.
    EXPECT_EQ(setup.default_config, "/b");
}

TEST(AppSetup, PathInEffect) {
    const std::string compiled = QivConfig::default_appsetup_path();
    EXPECT_FALSE(compiled.empty());
    unsetenv("QIV_APPSETUP_PATH");
    EXPECT_EQ(QivConfig::appsetup_path(), compiled);
    // An empty variable counts as unset, so the compiled path applies again.
    setenv("QIV_APPSETUP_PATH", "", 1);
    EXPECT_EQ(QivConfig::appsetup_path(), compiled);
    setenv("QIV_APPSETUP_PATH", "/tmp/elsewhere.setup", 1);
    EXPECT_EQ(QivConfig::appsetup_path(), "/tmp/elsewhere.setup");
    unsetenv("QIV_APPSETUP_PATH");
}

TEST(AppSetup, FromInstallInformationToTheMainConfiguration) {
    qivtest::TempDir dir;
    const std::string main_conf = dir.write("qiv.conf", "[Path]\nBasesPath=/var/db/qiv/bases\n");
    qivtest::write_app_setup(dir / "applications.setup", main_conf);
    setenv("QIV_APPSETUP_PATH", (dir / "applications.setup").c_str(), 1);
    AppSetup setup(0, QivConfig::appsetup_path(), false);
    setup.load();
    // Unset before the ASSERT below, which leaves the test on failure and would otherwise skip the
    // cleanup.
    unsetenv("QIV_APPSETUP_PATH");
    ASSERT_EQ(setup.default_config, main_conf);

    QivConfig::ConfigIni ini(setup.default_config);
    ini.read();
    EXPECT_EQ(qivtest::dump(*ini.params()), "path{basespath='/var/db/qiv/bases'}");
}
