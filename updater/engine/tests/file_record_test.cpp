// File records: construction, texts, application filters, descriptions and
// the list operations.
#include "engine/file_record.h"

#include <gtest/gtest.h>

namespace {

using VRUPD::ApplicationFilter;
using VRUPD::FileRecord;
using VRUPD::FileRecordList;
using VRUPD::VersionRange;

// The constructor rewrites the URL it is given: backslashes become slashes, doubled slashes
// collapse, a name followed by ".." cancels out, and the result ends in one slash, so "a\b//c"
// becomes "a/b/c/". An empty URL gives "/" and not an empty text. "..b" is an ordinary name and
// has to survive.
TEST(FileRecord, ConstructionNormalisesTheRelativeUrl) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {{"bases", "bases/"},
                 {"", "/"},
                 {"a\\b//c", "a/b/c/"},
                 {"x/../y", "y/"},
                 {"a/..b", "a/..b/"}};
    for (const auto& c : cases) EXPECT_EQ(FileRecord("f", c.in, 0, false, 0).relativeUrl, c.out);

    const FileRecord r("daily.vrz", "bases", VRUPD::kFileTypeIndex, true, 2);
    EXPECT_EQ(r.fileName, "daily.vrz");
    EXPECT_EQ(r.type, 2);
    EXPECT_TRUE(r.primaryIndex);
    EXPECT_EQ(r.downloadForm, 2);
    EXPECT_TRUE(r.mandatory);
    // -1 stands for a size nobody has set; the Descriptions test shows it printed as "size
    // unknown".
    EXPECT_EQ(r.size, -1);
    EXPECT_EQ(r.transaction.changeStatus, VRUPD::kUnchanged);
    EXPECT_TRUE(r.transaction.currentLocation.empty() && r.transaction.newLocation.empty());
    EXPECT_TRUE(r.applicationFilter.isEmpty() && r.components.empty() && r.md5.empty());
    EXPECT_TRUE(r.isIndex() && r.isIndexToDownload() && !r.isInlined());
}

TEST(FileRecord, CopiesEveryMember) {
    FileRecord r("a.bin", "bases/", 1, false, 1);
    r.applicationFilter = ApplicationFilter::parse("1046;X");
    r.components = {"Updater"};
    r.localPath = "%BaseFolder%";
    r.originalLocalPath = "%BaseFolder%";
    r.applicationVersions = {STRING("6.0")};
    r.toAppVersion = "6.1";
    r.mandatory = false;
    r.signature5 = "sig";
    r.md5 = {1, 2, 3};
    r.operatingSystems = {{"Linux", "2.6"}};
    r.languages = {STRING("en")};
    r.size = 7;
    r.date = "01022003 0405";
    r.comment = "c";
    r.localizationSet = "l";
    r.localizationSetCC = "cc";
    r.fixName = "fix";
    r.inlinedContent = {9};
    r.transaction = {VRUPD::kAdded, "cur/", "new/"};

    FileRecord copy(r);
    // The target starts with a primary flag and a download form unlike those of r, so an
    // assignment that skipped either member would fail the checks below.
    FileRecord assigned("other", "", 0, true, 0);
    assigned = r;
    for (const FileRecord* c : {&copy, &assigned}) {
        // Comparing the full descriptions covers many members at once; the comment, the primary
        // flag and the download form are compared separately.
        EXPECT_EQ(c->toString(true), r.toString(true));
        EXPECT_EQ(c->comment, "c");
        EXPECT_EQ(c->primaryIndex, false);
        EXPECT_EQ(c->downloadForm, 1);
        EXPECT_TRUE(c->isUpdaterComponent() && c->isModifiedOrAdded() && c->isInlined());
    }
    // Changing the source after the copy shows that the copy owns its vectors: it must keep three
    // MD5 bytes and the name "Linux".
    r.md5.push_back(4);
    r.operatingSystems[0].name = "Changed";
    EXPECT_EQ(copy.md5.size(), 3u);
    EXPECT_EQ(copy.operatingSystems[0].name, "Linux");
}

TEST(FileRecord, Texts) {
    // Words are matched with exact case, and an unknown or empty word falls back to type 0 instead
    // of failing. Two words share type 1. These words are not the printed texts: type 2 is read
    // from "desc" but printed as "index".
    struct Word {
        std::string word;
        VRUPD::FileType type;
    } words[] = {{"patch", 1}, {"executable", 1}, {"desc", 2}, {"REGISTRY", 4}, {"VRKEY", 5},
                 {"Patch", 0}, {"base", 0},       {"", 0},     {"registry", 0}};
    for (const auto& w : words) EXPECT_EQ(VRUPD::fileTypeFromWord(w.word), w.type) << w.word;

    EXPECT_EQ(VRUPD::fileTypeText(0), "base");
    EXPECT_EQ(VRUPD::fileTypeText(1), "patch");
    EXPECT_EQ(VRUPD::fileTypeText(2), "index");
    EXPECT_EQ(VRUPD::fileTypeText(4), "signature 6 registry");
    EXPECT_EQ(VRUPD::fileTypeText(5), "signature 6 public key");
    EXPECT_EQ(VRUPD::fileTypeText(9), "unexpected value (9)");
    // 3 lies between valid types and still has no text, so a bounds check on the number alone
    // would not be enough.
    EXPECT_EQ(VRUPD::fileTypeText(3), "unexpected value (3)");

    EXPECT_EQ(VRUPD::changeStatusFromText("Deleted"), 3);
    // Case matters here too: a status word that is not recognised reads as 0.
    EXPECT_EQ(VRUPD::changeStatusFromText("deleted"), 0);
    EXPECT_EQ(VRUPD::changeStatusFromText("Added"), 2);
    EXPECT_EQ(VRUPD::changeStatusFromText("Modified"), 1);
    EXPECT_EQ(VRUPD::changeStatusText(1), "Modified");
    EXPECT_EQ(VRUPD::changeStatusText(7), "Invalid status");
    // The status is a signed number, so the lookup has to guard the lower bound as well as the
    // upper one.
    EXPECT_EQ(VRUPD::changeStatusText(-1), "Invalid status");

    // Only the exact word "Optional" makes a file optional; a misspelt or empty word leaves it
    // mandatory.
    EXPECT_FALSE(VRUPD::isMandatoryWord("optional"));
    EXPECT_TRUE(VRUPD::isMandatoryWord("Optional"));
    EXPECT_TRUE(VRUPD::isMandatoryWord(""));

    EXPECT_EQ((VRUPD::OperatingSystem{"Linux", ""}).toString(), "Linux");
    EXPECT_EQ((VRUPD::OperatingSystem{"Linux", "2.6"}).toString(), "Linux:2.6");
    EXPECT_EQ((VRUPD::TransactionInformation{0, "a/", "b/"}).toString(),
              "current location 'a/', new location 'b/'");
}

// A single number is a range with equal ends, yet "5-5" is refused: two written bounds must
// strictly ascend. Comma and hyphen both separate, and "1--5" shows a repeated hyphen counting as
// one. Spaces, letters and a leading hyphen are refused.
TEST(ApplicationFilter, RangeParsing) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t low, high;
    } cases[] = {
        {"0", true, 0, 0},
        {"1046", true, 1046, 1046},
        {"4294967295", true, 4294967295u, 4294967295u},
        {"10,20", true, 10, 20},
        {"1-5", true, 1, 5},
        {"1--5", true, 1, 5},
        {"0-4294967295", true, 0, 4294967295u},
        {"20-10", false, 0, 0},
        {"5-5", false, 0, 0},
        {"1-2-3", false, 0, 0},
        {"-7", false, 0, 0},
        {"", false, 0, 0},
        {"1a", false, 0, 0},
        {"1-x", false, 0, 0},
        {" 1", false, 0, 0},
        // Past 32 bits: no number and no range.
        {"4294967296", false, 0, 0},
        {"99999999999999999999", false, 0, 0},
        {"1-4294967296", false, 0, 0},
    };
    for (const auto& c : cases) {
        // 77 and 78 are marker values: when parsing fails, the low bound must still be 77, so the
        // caller's range is not half written.
        VersionRange r{77, 78};
        ASSERT_EQ(VersionRange::parse(c.text, r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.low, c.low) << c.text;
            EXPECT_EQ(r.high, c.high) << c.text;
        } else {
            EXPECT_EQ(r.low, 77u) << c.text;
        }
    }
    // A token that is no range is kept as an identifier and not dropped. "20-10" and "4294967296"
    // become the two identifiers, "7" becomes a range and the empty token is ignored.
    ApplicationFilter f;
    f.addToken("20-10");
    f.addToken("");
    f.addToken("4294967296");
    f.addToken("7");
    EXPECT_EQ(f.identifiers.size(), 2u);
    EXPECT_EQ(f.toString(), "20-10;4294967296;7");
}

TEST(ApplicationFilter, PrintedAndMatched) {
    const ApplicationFilter f = ApplicationFilter::parse("1046;1100-1200;X");
    // Identifiers are printed before ranges whatever the input order, so the text does not come
    // back as it was written.
    EXPECT_EQ(f.toString(), "X;1046;1100-1200");
    // A range matches when it overlaps one of the filter's, ends included: 1190-1300 meets
    // 1100-1200, 1000-1046 touches 1046, and 1047-1099 fits exactly in the gap between them.
    // Identifiers compare with exact case, and an empty text matches.
    struct Case {
        std::string text;
        bool matches;
    } cases[] = {{"1150", true},      {"1046", true},  {"X", true},         {"", true},
                 {"1100", true},      {"1200", true},  {"1047", false},     {"x", false},
                 {"1201", false},     {"1099", false}, {"1000-1046", true}, {"1047-1099", false},
                 {"1190-1300", true}, {"Y", false}};
    for (const auto& c : cases) EXPECT_EQ(f.matchesText(c.text), c.matches) << c.text;

    EXPECT_EQ(ApplicationFilter::parse(";;A;;B;1046;1100-1200").toString(), "A;B;1046;1100-1200");
    // Ranges keep the order in which they were given; they are not sorted by number.
    EXPECT_EQ(ApplicationFilter::parse("5;1-3").toString(), "5;1-3");
    EXPECT_TRUE(ApplicationFilter{}.matchesText("anything"));
    EXPECT_TRUE(ApplicationFilter::parse("1046-1100").matchesText("1050"));
    // An empty filter sets no restriction, whichever side of the comparison it is on.
    EXPECT_TRUE(f.matches(ApplicationFilter{}));
    EXPECT_TRUE(ApplicationFilter{}.matches(f));
}

TEST(FileRecord, Descriptions) {
    FileRecord r("daily.vrz", "bases/", 0, false, 0);
    r.localPath = "%BaseFolder%";
    r.originalLocalPath = "%BaseFolder%";
    r.size = 1024;
    EXPECT_EQ(r.toString(false),
              "base 'daily.vrz', relative URL 'bases/', local path '%BaseFolder%', original path "
              "'%BaseFolder%', size 1024, status 'Unchanged'");

    FileRecord all("x.set", "sets", 1, false, 0);
    all.applicationFilter = ApplicationFilter::parse("1046;Y");
    all.components = {"Updater", "Core"};
    all.applicationVersions = {STRING("5.0"), STRING("5.1")};
    all.toAppVersion = "6.0";
    all.mandatory = false;
    all.date = "31122025 2359";
    all.signature5 = "SIG";
    // The MD5 is printed in Base64: the bytes 66 6F 6F give "Zm9v". Three bytes are enough here
    // because the printing does not insist on sixteen.
    all.md5 = {0x66, 0x6F, 0x6F};
    all.operatingSystems = {{"Linux", ""}, {"FreeBSD", "6"}};
    all.languages = {STRING("en"), STRING("ru")};
    all.localizationSet = "L6";
    all.localizationSetCC = "LCC";
    all.inlinedContent = {1};
    all.transaction = {VRUPD::kModified, "/opt/bases/", "/tmp/new/"};
    all.fixName = "F1";
    EXPECT_EQ(
        all.toString(true),
        "inlined patch 'x.set', relative URL 'sets/', local path '', original path '', "
        "size unknown, application filter 'Y;1046', components Updater,Core, application "
        "versions '5.0' '5.1', update to '6.0', optional, date '31122025 2359', signature 5 "
        "'SIG', MD5 'Zm9v', OS: (Linux) (FreeBSD:6), language(s): 'en' 'ru', localization "
        "set 'L6', localization set ControlCenter 'LCC', status 'Modified',\n\t\t\ttransaction "
        "information: current location '/opt/bases/', new location '/tmp/new/', fix 'F1'");
    // The flag controls the transaction locations; the status itself is printed either way, as the
    // first description shows.
    EXPECT_EQ(all.toString(false).str().find("transaction"), std::string::npos);
}

TEST(FileRecordList, SearchesAndReplacesIgnoringCase) {
    FileRecord first("a.bin", "bases/", 0, false, 0);
    first.localPath = "%BaseFolder%";
    FileRecord second("A.BIN", "other/", 0, false, 0);
    second.localPath = "%basefolder%";
    second.size = 5;
    FileRecord third("b.bin", "BASES", 0, false, 0);
    third.localPath = "%BaseFolder%";

    // The flag picks what is compared besides the file name: true takes the relative URL, false
    // the local path. first and second share name and local path but for case, while their URLs
    // "bases/" and "other/" differ.
    EXPECT_TRUE(first.equals(second, false));
    EXPECT_FALSE(first.equals(second, true));
    EXPECT_FALSE(first.equals(third, false));

    FileRecordList list;
    // Starts as true so that the first call has to write false itself.
    bool replaced = true;
    list.addOrReplace(first, replaced, false);
    EXPECT_FALSE(replaced);
    list.addOrReplace(third, replaced, false);
    EXPECT_FALSE(replaced);
    // Replacing happens in place: second takes over position 0 from first and the size stays 2.
    list.addOrReplace(second, replaced, false);
    EXPECT_TRUE(replaced);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].fileName, "A.BIN");
    EXPECT_EQ(list[0].size, 5);

    // By relative URL the second record is another file: it goes to the front.
    list.addOrReplaceFront(second, replaced, true);
    EXPECT_TRUE(replaced);  // list[0] is now `second` itself
    // Same name and URL as second but for case, with an empty local path, so it is found by URL
    // and not by local path.
    FileRecord renamed("A.bin", "OTHER", 0, false, 0);
    // No record matches, so this one is inserted in front and the order becomes new.bin, A.BIN,
    // b.bin; the index check at the end relies on that.
    list.addOrReplaceFront(FileRecord("new.bin", "x", 0, false, 0), replaced, true);
    EXPECT_FALSE(replaced);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].fileName, "new.bin");

    EXPECT_TRUE(list.contains(renamed, true));
    EXPECT_FALSE(list.contains(renamed, false));
    FileRecord found("nothing", "", 0, false, 0);
    EXPECT_TRUE(list.findCopy(third, found, true));
    EXPECT_EQ(found.fileName, "b.bin");
    // A failed search leaves the output record alone, so it still holds b.bin from the search
    // before.
    EXPECT_FALSE(list.findCopy(FileRecord("c.bin", "", 0, false, 0), found, true));
    EXPECT_EQ(found.fileName, "b.bin");

    // The same comparison as a predicate for standard algorithms, with the flag given first.
    const auto it = std::find_if(list.begin(), list.end(), VRUPD::FileRecordMatch(true, renamed));
    EXPECT_EQ(it - list.begin(), 1);
}

}  // namespace
