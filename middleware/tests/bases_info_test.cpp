// The bases information readers on generated files: the release date of
// "master.xml" and the newest entry time of the bases folder.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "middleware/bases_info.h"
#include "qivtest/temp_dir.h"

namespace {

// Each test case runs in a process of its own: the zone is this process's.
class BasesInfoTest : public ::testing::Test {
protected:
    // The expected epoch values hold only in this zone: 15:30 local time is 14:30 UTC in December
    // but 13:30 UTC in July. The last argument of setenv replaces a zone already in the
    // environment, and tzset makes the C library take it up before a date is converted.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // GoogleTest builds a new fixture for each test, so no test finds the master.xml of another.
    qivtest::TempDir dir{"basesinfo"};
};

// The date goes in as given, so that a case can pass a malformed one.
std::string tag_with_date(const std::string& date) {
    return "<master UpdateDate=\"" + date + "\"/>";
}

TEST_F(BasesInfoTest, ReleaseDateOfGeneratedFiles) {
    // Pushes UpdateDate some 4000 bytes into the first tag, where it must still be found.
    const std::string long_attribute(4000, 'a');
    const std::string dtd_path = dir.file("evil.dtd");
    // Were the external subset loaded, the first element would get a default
    // UpdateDate from it.
    qivtest::write_text(dtd_path, "<!ATTLIST master UpdateDate CDATA \"15122006 1530\">\n");
    // An expected 0 means that no date was obtained. Dates read day, month, year, then hour and
    // minute: "05032007 0905" is 5 March 2007, 09:05 in Berlin or 08:05 UTC, which is 1173081900.
    const struct {
        const char* what;
        std::string text;
        std::time_t expected;
    } cases[] = {
        {"winter date", tag_with_date("15122006 1530"), 1166193000},
        {"leading zeros dropped", tag_with_date("05032007 0905"), 1173081900},
        {"summer time from the C library", tag_with_date("15072006 1530"), 1152970200},
        {"with declaration and content",
         "<?xml version=\"1.0\"?>\n<master UpdateDate=\"15122006 1530\" x=\"1\">\n"
         "  <file name=\"a.avc\"/>\n</master>\n",
         1166193000},
        {"date without time (8 characters)", tag_with_date("15122006"), 0},
        {"time without minute (11 characters)", tag_with_date("15122006 15"), 0},
        {"blank inside a number", tag_with_date("15 22006 1530"), 0},
        {"attribute on a later element only",
         "<master version=\"1\"><info UpdateDate=\"15122006 1530\"/></master>", 0},
        {"first element without it", "<master/>", 0},
        {"mostly its first tag",
         "<master pad=\"" + long_attribute + "\" UpdateDate=\"15122006 1530\"/>", 1166193000},
        {"malformed after the first tag", tag_with_date("15122006 1530") + "<<&&</x>", 1166193000},
        // As an update source signs it: the signature's bytes follow the
        // document, and they are not UTF-8.
        {"signed: bytes that are not text after the document",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- a > b -->\n"
         "<master x='>' UpdateDate=\"15122006 1530\">\n<file/>\n</master>\n"
         "; Update source key of tzRTfEdts3c\xad\xad",
         1166193000},
        {"not well-formed before it", "<master UpdateDate=\"15122006 1530\" <", 0},
        {"not XML", "UpdateDate=15122006 1530", 0},
        {"empty file", "", 0},
        {"internal document type with a default",
         "<!DOCTYPE master [<!ATTLIST master UpdateDate CDATA \"15122006 1530\">]><master/>", 0},
        {"external document type", "<!DOCTYPE master SYSTEM \"" + dtd_path + "\"><master/>", 0},
        {"external entity",
         "<!DOCTYPE master [<!ENTITY d SYSTEM \"" + dtd_path +
             "\">]><master UpdateDate=\"15122006 1530\">&d;</master>",
         0},
    };
    for (const auto& c : cases) {
        // One name serves all cases, so each write has to replace the previous text completely.
        const std::string path = dir.file("master.xml");
        qivtest::write_text(path, c.text);
        EXPECT_EQ(mw::readBasesDate(path), c.expected) << c.what;
    }
}

TEST_F(BasesInfoTest, ReleaseDateOfWhatIsNoReadableFile) {
    EXPECT_EQ(mw::readBasesDate(dir.file("missing.xml")), 0);
    // On Linux a folder can be opened for reading but the read itself fails, so this takes another
    // path than the missing file.
    EXPECT_EQ(mw::readBasesDate(dir.path()), 0);
}

TEST_F(BasesInfoTest, OnlyTheHeadOfAHugeFileIsRead) {
    std::string text = tag_with_date("15122006 1530");
    // Blanks after the root element are legal XML, so the size is the only unusual thing about
    // this file.
    text += std::string(3 * mw::kMasterXmlReadLimit, ' ');
    qivtest::write_text(dir.file("master.xml"), text);
    EXPECT_EQ(mw::readBasesDate(dir.file("master.xml")), 1166193000);

    // A first tag that does not end within the bound gives nothing.
    qivtest::write_text(dir.file("master.xml"), "<master pad=\"" +
                                                    std::string(mw::kMasterXmlReadLimit, 'a') +
                                                    "\" UpdateDate=\"15122006 1530\"/>");
    // The padding alone is as long as the limit, so the date attribute starts beyond it.
    EXPECT_EQ(mw::readBasesDate(dir.file("master.xml")), 0);
}

// Sets the time of a link itself, not of its target, which the link cases below depend on. A
// failed ASSERT leaves only this helper; the calling test goes on.
void set_mtime(const std::string& path, std::time_t t) {
    const timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST_F(BasesInfoTest, NewestEntryTime) {
    const std::string bases = dir.file("bases");
    ASSERT_EQ(::mkdir(bases.c_str(), 0755), 0);
    // The new folder's own time is the present, so 0 also shows that "." and ".." do not count.
    EXPECT_EQ(mw::newestEntryTime(bases), 0) << "no entry";
    EXPECT_EQ(mw::newestEntryTime(dir.file("nothing")), 0) << "no folder";

    qivtest::write_text(bases + "/a.avc", "a");
    set_mtime(bases + "/a.avc", 1000000000);
    ASSERT_EQ(::mkdir((bases + "/sub").c_str(), 0755), 0);
    qivtest::write_text(bases + "/sub/deep.avc", "d");
    set_mtime(bases + "/sub/deep.avc", 2000000000);  // never looked at
    // This has to follow the writing of deep.avc, because creating a file in a folder renews the
    // folder's time.
    set_mtime(bases + "/sub", 1100000000);
    ASSERT_EQ(::symlink("gone", (bases + "/dangling").c_str()), 0);
    // The subfolder's 1100000000 beats the 1000000000 of a.avc. The dangling link was made just
    // now, so its own time would win if it counted.
    EXPECT_EQ(mw::newestEntryTime(bases), 1100000000);

    const std::time_t future = std::time(nullptr) + 10 * 365 * 24 * 3600;
    qivtest::write_text(bases + "/next.avc", "n");
    set_mtime(bases + "/next.avc", future);
    // A time ahead of the present is returned as it is, not cut down to now.
    EXPECT_EQ(mw::newestEntryTime(bases), future);

    // A link counts with the time of what it names.
    const std::string other = dir.file("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::symlink((bases + "/next.avc").c_str(), (other + "/link").c_str()), 0);
    // If the link's own time were used, the result would be 5.
    set_mtime(other + "/link", 5);
    EXPECT_EQ(mw::newestEntryTime(other), future);
}

}  // namespace
