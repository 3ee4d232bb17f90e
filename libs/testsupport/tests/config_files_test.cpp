/*
 * Checks the configuration file helpers and TempDir by writing into a temporary folder and
 * comparing exact bytes or parsed maps. Text written from a map must parse back to an equal map.
 */
#include "qivtest/config_files.h"

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"

namespace {

TEST(ConfigFiles, IniTextReadsBackAsWritten) {
    const qivtest::IniSections sections = {
        {"path", {{"BasesPath", "/var/db/qiv bases"}, {"TrustedKeyFile", ""}}},
        {"scanner.object", {{"OnInfected", "Exec echo a=b > /tmp/x"}}},
        {"locale", {{"DateFormat", "%d-%m-%Y"}}},
    };
    qivtest::TempDir dir;
    qivtest::write_ini(dir / "a.conf", sections);
    // The sections are given as path, scanner.object, locale but come out in name order. An empty
    // value still gets its "TrustedKeyFile=" line.
    EXPECT_EQ(qivtest::read_text(dir / "a.conf"),
              "[locale]\nDateFormat=%d-%m-%Y\n[path]\nBasesPath=/var/db/qiv bases\n"
              "TrustedKeyFile=\n[scanner.object]\nOnInfected=Exec echo a=b > /tmp/x\n");
    // The OnInfected value holds an "=" itself, so the parser has to split at the first one in the
    // line.
    EXPECT_EQ(qivtest::parse_ini(qivtest::read_text(dir / "a.conf")), sections);
}

TEST(ConfigFiles, ParseTakesTheLastValueAndPassesOverOtherLines) {
    const qivtest::IniSections parsed =
        qivtest::parse_ini("k=before any section\n# comment\n[s]\nk=1\nnot a key\nk=2\n[t]\n");
    // The key before the first section is dropped, k=2 replaces k=1, and section t is kept though
    // it has no keys.
    const qivtest::IniSections expected = {{"s", {{"k", "2"}}}, {"t", {}}};
    EXPECT_EQ(parsed, expected);
}

TEST(ConfigFiles, InstallInformationNamesTheMainConfiguration) {
    qivtest::TempDir dir;
    qivtest::write_app_setup(dir / "applications.setup", "/etc/qiv/main.conf");
    EXPECT_EQ(qivtest::read_text(dir / "applications.setup"),
              "[1046]\nID=1046\nDEFAULTCONFIG=/etc/qiv/main.conf\n");
}

TEST(TempDir, WritesFilesAndTakesAnotherParent) {
    qivtest::TempDir parent("qivtest-parent");
    std::string inner;
    {
        qivtest::TempDir dir("inner", parent.path());
        inner = dir.path();
        // A tag of its own still gives a name of the project's.
        EXPECT_EQ(inner.rfind(parent.path() + "/qivtest-inner-", 0), 0u) << inner;
        // "qivtest-parent-" has 15 characters, so 21 from the end means six more follow the tag.
        EXPECT_EQ(parent.path().rfind("qivtest-parent-"), parent.path().size() - 21);
        EXPECT_EQ(dir.write("f.txt", "text"), dir / "f.txt");
        EXPECT_EQ(qivtest::read_text(dir / "f.txt"), "text");
        EXPECT_THROW(qivtest::write_text(dir / "no/such/folder", "x"), std::runtime_error);
    }
    EXPECT_FALSE(qivtest::exists_nofollow(inner));
    // The parent folder has to exist already; the constructor does not make it.
    EXPECT_THROW(qivtest::TempDir("x", parent / "missing"), std::runtime_error);
}

}  // namespace
