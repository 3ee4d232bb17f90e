// File lists read from generated indexes through the download filters,
// the change status of index entries against a folder of local files, the
// enumeration of installed product folders, and the checks around the
// primary index that decide whether and how much to download.
#include "engine/file_list_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "engine/checksums.h"
#include "engine/updater.h"
#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"
#include "zern/zern.h"

namespace {

using VRUPD::FileListBuilder;
using VRUPD::FileRecord;
using VRUPD::FileRecordList;
using VRUPD::Updater;

// The name is appended as it stands, so a folder asked for with its slash, as in
// fixture("lists/"), can be handed straight to a read that joins folder and file name. The traces
// are compared with paths built the same way.
std::string fixture(const std::string& name) {
    return std::string(FILE_LIST_FIXTURES) + "/" + name;
}

// The copy runs over the whole length of the string, so zero bytes inside a signed or binary
// fixture are kept.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::string text = qivtest::read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Creates the last folder of the path if it is not there yet; the result of mkdir is ignored
// because the folder often exists already. A missing parent therefore shows up as a failed write.
// The ASSERT leaves this helper alone: the caller goes on with the test after a failure here.
void writeBytes(const std::string& path, const std::vector<uint8_t>& data) {
    ::mkdir(VRUPD::folderOf(path).c_str(), 0755);
    ASSERT_EQ(VRUPD::LocalFile(path, nullptr).write(data), 0) << path;
}

void copyFile(const std::string& from, const std::string& to) {
    writeBytes(to, bytesOf(from));
}

// Keeps the order and the letter case of the list, so a comparison with a vector also checks where
// an entry landed and which spelling of a duplicate survived.
std::vector<std::string> namesOf(const FileRecordList& list) {
    std::vector<std::string> out;
    for (const FileRecord& r : list) out.push_back(r.fileName.str());
    return out;
}

// A line of the log holds every part.
bool traced(const updtest::RecordingLog& log, const std::vector<std::string>& parts) {
    // The parts may stand in any order but must share one line. Without that, a reason traced for
    // one file together with the name of another file would pass as a match.
    for (const std::string& line : log.lines()) {
        bool all = true;
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// The folder in the record is part of the entry's description and not the place the test index is
// read from; the tests give that folder to readXmlIndex separately. Two calls with one name build
// equal records, which is what the later isIndexRead question relies on.
FileRecord indexRecord(const std::string& name) {
    return FileRecord(name, "index/", VRUPD::kFileTypeIndex, false, 0);
}

// One run's objects over a temporary product: data folder, bases folder,
// working root and retranslation folder.
class Builder : public ::testing::Test {
protected:
    // The data folder comes before the bases folder because mkdir makes one level at a time. The
    // working root is just named here, and configure runs last since it copies root_ into the
    // settings.
    void SetUp() override {
        data_ = dir_.path() + "/data/";
        base_ = data_ + "bases/";
        root_ = dir_.path() + "/root/";
        ::mkdir(data_.c_str(), 0755);
        ::mkdir(base_.c_str(), 0755);
        configure(callbacks_, data_);
    }
    // Both hooks are static members of Updater and outlive the test that set them. The lambdas
    // installed below capture local variables by reference, so a hook left in place would reach
    // into a finished test.
    void TearDown() override {
        Updater::setDownloadHook({});
        Updater::setAttemptHook({});
    }

    // The settings the tables start from. The callbacks and the data folder are parameters because
    // the table tests build fresh callbacks for each row and may point them at an installed
    // fixture. The data path must end with a slash, as "bases/" is appended to it directly.
    void configure(updtest::TestCallbacks& callbacks, const std::string& data) {
        auto& s = callbacks.settings();
        s.temporaryFolder = root_;
        // No folder is made under this name, so a retranslation enumeration finds nothing there
        // unless a test sets another folder.
        s.retranslationFolder = dir_.path() + "/retr/";
        s.language = "English";
        // 150 lies inside the range that build_100_200.avc is named after, so that entry passes by
        // default; the row that sets 300 drops it.
        s.buildNumberFilter = "150";
        s.version = "5.7.13";
        s.operatingSystem = VRUPD::OperatingSystem{"Linux", "6"};
        s.updateComponents = {"Core"};
        // Has no effect on the update rows. In the retranslation rows the same list works as a
        // white list or a black list, depending on the flag the row sets.
        s.retranslationFilter.components = {"Core"};
        s.updateObjects.bases = true;
        s.retranslationObjects.bases = true;
        callbacks.setVariable("DataFolder", data);
        callbacks.setVariable("BaseFolder", data + "bases/");
    }

    qivtest::TempDir dir_;
    std::string data_, base_, root_;
    // Declared before callbacks_, which is given its address, so the log is constructed first and
    // destroyed last of the two.
    updtest::RecordingLog log_;
    updtest::TestCallbacks callbacks_{&log_};
    updtest::RecordingJournal journal_;
};

// ---- file lists -------------------------------------------------------------------

TEST_F(Builder, DownloadFilterTable) {
    using Settings = VRUPD::UpdaterSettings;
    // What passes with the settings of configure. A row that loses one file spells out the
    // remaining names instead of deriving them, so a change of this list has to be carried into
    // those rows by hand.
    const std::vector<std::string> defaults = {
        "plain.avc",     "lang_de_empty.avc", "lang_En.avc",  "build_100_200.avc",
        "comp_core.avc", "ver_5_7_13.avc",    "os_linux.avc", "os_linux6.avc",
        "index.xml",     "inline.txt"};
    struct Case {
        const char* what;
        bool retranslation;
        // Runs after configure and changes just what the row is about; everything else keeps the
        // default settings.
        std::function<void(Settings&)> change;
        // The exact set of files kept. Order and repeated entries are not checked here, because
        // the names are compared as a set.
        std::set<std::string> kept;
        // A selection of the refusals, not the full list: in the row with version 5.8,
        // build_100_200.avc is missing from the kept files too but is not named here. The reason
        // is a piece of the line, which is why some texts have an unclosed quote.
        std::vector<std::pair<std::string, std::string>> refused;  // file, reason
    } cases[] = {
        {"defaults",
         false,
         [](Settings&) {},
         {defaults.begin(), defaults.end()},
         {{"lower_en.avc", "download criteria does not matches: 'language check failed'"},
          {"os_windows.avc", "'platform check failed'"},
          {"app_kav.avc", "'Build number filter does not match (required: 150)'"},
          {"optional_base.avc",
           "mandatory criteria does not matches: 'optional element, base is not requested for "
           "update'"},
          {"patch.bin", "'mandatory element, 'patch' is not requested for update'"},
          {"optional_patch.bin", "'optional element, 'patch' is not requested for update'"}}},
        {"another language: only the empty entry passes",
         false,
         [](Settings& s) { s.language = "French"; },
         {"plain.avc", "lang_de_empty.avc", "build_100_200.avc", "comp_core.avc", "ver_5_7_13.avc",
          "os_linux.avc", "os_linux6.avc", "index.xml", "inline.txt"},
         {{"lang_En.avc", "'language check failed'"}}},
        {"build number outside the range",
         false,
         [](Settings& s) { s.buildNumberFilter = "300"; },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "comp_core.avc", "ver_5_7_13.avc",
          "os_linux.avc", "os_linux6.avc", "index.xml", "inline.txt"},
         {{"build_100_200.avc", "'Build number filter does not match (required: 300)'"}}},
        {"no component selected",
         false,
         [](Settings& s) { s.updateComponents.clear(); },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "build_100_200.avc", "ver_5_7_13.avc",
          "os_linux.avc", "os_linux6.avc", "index.xml", "inline.txt"},
         {{"comp_core.avc", "'component does not match'"}}},
        {"component in another case",
         false,
         [](Settings& s) { s.updateComponents = {"cORE"}; },
         {defaults.begin(), defaults.end()},
         {}},
        {"product 5.7.20 is past 5.7.13",
         false,
         [](Settings& s) { s.version = "5.7.20"; },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "build_100_200.avc", "comp_core.avc",
          "os_linux.avc", "os_linux6.avc", "index.xml", "inline.txt"},
         {{"ver_5_7_13.avc", "'product version failed'"}}},
        {"product 5.7",
         false,
         [](Settings& s) { s.version = "5.7"; },
         {defaults.begin(), defaults.end()},
         {}},
        {"another system version",
         false,
         [](Settings& s) {
             // The system's name stays the same and its version alone changes from 6 to 5, so
             // os_linux6.avc drops out while os_linux.avc stays.
             s.operatingSystem = VRUPD::OperatingSystem{"Linux", "5"};
         },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "build_100_200.avc", "comp_core.avc",
          "ver_5_7_13.avc", "os_linux.avc", "index.xml", "inline.txt"},
         {{"os_linux6.avc", "'platform check failed'"}}},
        {"patches",
         false,
         [](Settings& s) {
             // Replaces the three flags at once, which also switches off the bases flag set by
             // configure. With the third flag alone both patch.bin and optional_patch.bin pass,
             // plain.avc is refused, and index.xml is kept although no base is requested.
             s.updateObjects = {false, false, true};
         },
         {"patch.bin", "optional_patch.bin", "index.xml"},
         {{"plain.avc", "'mandatory element, 'base' is not requested for update'"},
          {"optional_base.avc", "'optional element, base is not requested for update'"}}},
        {"urgent patches alone",
         false,
         [](Settings& s) {
             // The second flag alone accepts the mandatory patch.bin but not optional_patch.bin;
             // the third flag, in the row above, accepts both.
             s.updateObjects = {false, true, false};
         },
         {"patch.bin", "index.xml"},
         {{"optional_patch.bin", "'optional element, 'patch' is not requested for update'"}}},
        {"retranslation of every application",
         true,
         [](Settings&) {},
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "lower_en.avc", "build_100_200.avc",
          "comp_core.avc", "ver_5_7_13.avc", "os_linux.avc", "os_linux6.avc", "os_windows.avc",
          "index.xml", "app_kav.avc"},
         {{"inline.txt",
           "mandatory criteria does not matches: 'inlined files are not copied in retranslation "
           "mode'"},
          {"optional_base.avc", "'optional element, base is not requested for update'"}}},
        {"retranslation white lists",
         true,
         [](Settings& s) {
             // Without this switch the application lists are not applied, as the previous row
             // shows by keeping build_100_200.avc. Once it is on, that file is refused because its
             // application is not listed. comp_core.avc still passes, since configure put Core
             // into the component list.
             s.retranslateOnlyListedApplications = true;
             VRUPD::appendNamedList(s.retranslationFilter.applications, "KAV", {"5.7"});
         },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "lower_en.avc", "comp_core.avc",
          "ver_5_7_13.avc", "os_linux.avc", "os_linux6.avc", "os_windows.avc", "index.xml",
          "app_kav.avc"},
         {{"build_100_200.avc",
           "'Not matches retranslation application filter (White List mode)does not match "
           "retranslation list'"}}},
        {"retranslation white list of a later version",
         true,
         [](Settings& s) {
             // The application is listed, but with version 5.8 where the previous row has 5.7.
             // app_kav.avc is therefore refused with the version reason, which differs from the
             // one for an application that is not listed.
             s.retranslateOnlyListedApplications = true;
             VRUPD::appendNamedList(s.retranslationFilter.applications, "KAV", {"5.8"});
         },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "lower_en.avc", "comp_core.avc",
          "ver_5_7_13.avc", "os_linux.avc", "os_linux6.avc", "os_windows.avc", "index.xml"},
         {{"app_kav.avc",
           "'Not matches retranslation application version filter (While List mode)does not "
           "match retranslation list'"}}},
        {"retranslation black lists",
         true,
         [](Settings& s) {
             // Both lists are turned round. Core, still in the component list from configure, now
             // shuts comp_core.avc out, and the listed application loses app_kav.avc.
             // build_100_200.avc, refused under the white list, comes back because its application
             // is not named.
             s.retranslateOnlyListedApplications = true;
             s.retranslationFilter.applicationsAreWhiteList = false;
             s.retranslationFilter.componentsAreWhiteList = false;
             VRUPD::appendNamedList(s.retranslationFilter.applications, "KAV", {});
         },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "lower_en.avc", "build_100_200.avc",
          "ver_5_7_13.avc", "os_linux.avc", "os_linux6.avc", "os_windows.avc", "index.xml"},
         {{"app_kav.avc", "'Not matches retranslation application filter (Black List mode)"},
          {"comp_core.avc",
           "'Matches retranslation list components failed: Black List mode, entry is filtered "
           "out"}}},
        {"retranslation component white list without the component",
         true,
         [](Settings& s) {
             s.retranslateOnlyListedApplications = true;
             // An empty white list refuses a file that names a component, here comp_core.avc,
             // while files without a component still pass. The application is added below with no
             // versions, which accepts app_kav.avc whatever version it asks for.
             s.retranslationFilter.components.clear();
             VRUPD::appendNamedList(s.retranslationFilter.applications, "KAV", {});
         },
         {"plain.avc", "lang_de_empty.avc", "lang_En.avc", "lower_en.avc", "ver_5_7_13.avc",
          "os_linux.avc", "os_linux6.avc", "os_windows.avc", "index.xml", "app_kav.avc"},
         {{"comp_core.avc",
           "'Matches retranslation list components failed: ComponentID not found in "
           "retranslation list, White List mode, entry is filtered out"}}},
    };
    // Log, callbacks, journal, updater and builder are new for each row, so neither a setting nor
    // a trace line of one row can satisfy the checks of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data_);
        if (c.retranslation) callbacks.settings().retranslationEnabled = true;
        // Must follow configure, which would overwrite the row's settings, and come before the
        // read that applies the filters.
        c.change(callbacks.settings());
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        FileListBuilder builder(updater, checker, c.retranslation);
        EXPECT_EQ(builder.readXmlIndex(fixture("lists/"), indexRecord("filters.xml"), 0, false), 0)
            << log.all();
        checker.release();
        auto names = namesOf(builder.files);
        // Comparing whole sets also catches a file that passes a filter it should not, which the
        // refusal lines below would miss.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.kept) << log.all();
        // The file name is looked for with its quotes. Otherwise the line for 'optional_patch.bin'
        // would also count as one for patch.bin.
        for (const auto& [file, reason] : c.refused)
            EXPECT_TRUE(traced(log, {"\tFile filtered, ", reason, "'" + file + "'"}))
                << file << ": " << reason << "\n"
                << log.all();
        // The acceptance trace is asked for just where plain.avc is in the expected set. The patch
        // rows refuse that file and pass through the second half of the condition.
        EXPECT_TRUE(traced(log, {"\tFile matches download criteria: ", "'plain.avc'"}) ||
                    !c.kept.count("plain.avc"));
        EXPECT_TRUE(log.has("Parsing XML index file '" + fixture("lists/filters.xml") + "'"));
        // Every kept record knows its two transaction folders.
        for (const FileRecord& r : builder.files) {
            // Reading an index does not compare its entries with the local files: the status is
            // still kUnchanged even though the data folder holds none of them. Finding the real
            // status is the work of compareWithLocal, tested further down.
            EXPECT_EQ(r.transaction.changeStatus, VRUPD::kUnchanged);
            EXPECT_EQ(r.transaction.currentLocation, callbacks.localFolderOf(r, c.retranslation));
            EXPECT_EQ(r.transaction.newLocation, callbacks.temporaryFileLocation(r));
        }
    }
}

TEST(VersionCompare, UpTo) {
    struct Case {
        const char *a, *b;
        bool upTo;
    } cases[] = {
        {"5.7", "5.7.13", true},
        {"5.7", "5.7.0.0", true},
        {"5.7", "5.6.99", false},
        {"5.7.13", "5.7.13", true},
        {"5.7.20", "5.7.13", false},
        {"abc", "xyz", true},
        {"5.7.13.1.9", "5.7.13.1", true},
        {"", "1", true},
        {"2", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileListBuilder::isVersionUpTo(c.a, c.b), c.upTo) << c.a << " / " << c.b;
}

// Indexes read into one builder: duplicates, a second read, and the indexes
// that are refused, each leaving the builder as it was.
TEST_F(Builder, IndexReadsTable) {
    std::string huge = dir_.path() + "/huge.xml";
    std::string bound = dir_.path() + "/bound.xml";
    // Two files around the size limit, one byte above it and exactly on it. ftruncate gives them
    // their length without writing data, so they read as zero bytes and take next to no disk
    // space.
    for (auto [path, size] : {std::pair{huge, VRUPD::kMaxIndexFileSize + 1},
                              std::pair{bound, VRUPD::kMaxIndexFileSize}}) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        ::close(fd);
    }
    struct Case {
        const char* what;
        // Read in this order into one builder. The rows are built so that no read before the last
        // one fails; the count of indexes at the end of the loop depends on that.
        std::vector<std::pair<std::string, std::string>> reads;  // folder, name
        int lastResult;
        std::vector<std::string> files;
        // Runs parallel to the names and shows which of two duplicates won. dup.xml alone leaves
        // same.avc with size 2; with dup2.xml read after it the entry is SAME.avc with size 3. The
        // later entry thus replaces both spelling and size, in the same place of the list.
        std::vector<int> sizes;
        // An empty text asks for a log with no lines at all: the second read of an index already
        // taken answers 0 without a trace. The two rows at the size limit share result 22, and
        // just this text tells a refusal by size from a file that was read and failed to parse.
        std::string trace;  // of the last read
    } cases[] = {
        {"the same file twice in one index",
         {{fixture("lists/"), "dup.xml"}},
         0,
         {"same.avc"},
         {2},
         "\tDuplicate file information updated: "},
        {"the same file in two indexes, another case",
         {{fixture("lists/"), "dup.xml"}, {fixture("lists/"), "dup2.xml"}},
         0,
         {"SAME.avc", "other.avc"},
         {3, -1},
         "\tDuplicate file information updated: base 'SAME.avc'"},
        {"an index read twice",
         {{fixture("lists/"), "dup.xml"}, {fixture("lists/"), "dup.xml"}},
         0,
         {"same.avc"},
         {2},
         ""},
        {"empty index",
         {{fixture("lists/"), "dup.xml"}, {fixture("lists/"), "empty.xml"}},
         22,
         {"same.avc"},
         {2},
         "Index XML file '" + fixture("lists/empty.xml") + "' is corrupted, file size is 0"},
        {"index without entries",
         {{fixture("lists/"), "dup.xml"}, {fixture("lists/"), "nofiles.xml"}},
         22,
         {"same.avc"},
         {2},
         "\tXML file parse error '" + fixture("lists/nofiles.xml") + "', file number found 0"},
        {"missing index",
         {{fixture("lists/"), "absent.xml"}},
         3,
         {},
         {},
         "Failed to read XML index file '" + fixture("lists/absent.xml") + "', result '"},
        {"index above the bound",
         {{dir_.path() + "/", "huge.xml"}},
         22,
         {},
         {},
         "Index XML file '" + huge +
             "' is refused, file size 67108865 is above the limit of "
             "67108864"},
        {"index at the bound is read",
         {{dir_.path() + "/", "bound.xml"}},
         22,
         {},
         {},
         "\tXML file parse error '" + bound + "', file number found 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data_);
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        FileListBuilder builder(updater, checker, false);
        int result = -1;
        for (const auto& [folder, name] : c.reads) {
            // Cleared before each read, so the checks see the lines of the last read and not, say,
            // the duplicate trace of the first.
            log.clear();
            result = builder.readXmlIndex(folder, indexRecord(name), 1, false);
        }
        checker.release();
        EXPECT_EQ(result, c.lastResult) << log.all();
        EXPECT_EQ(namesOf(builder.files), c.files);
        std::vector<int> sizes;
        for (const FileRecord& r : builder.files) sizes.push_back(r.size);
        EXPECT_EQ(sizes, c.sizes);
        if (c.trace.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.all();
        } else {
            EXPECT_TRUE(log.has(c.trace)) << log.all();
        }
        if (c.lastResult != 0) {
            // A refused index does not count as read and adds nothing.
            EXPECT_FALSE(builder.isIndexRead(indexRecord(c.reads.back().second)));
            // With dup.xml followed by empty.xml there are two reads and one index counted. An
            // index that failed must stay uncounted, because a counted one is answered with 0 and
            // not read again.
            EXPECT_EQ(builder.indexesRead.size(), c.reads.size() - 1);
        }
    }
}

// With 0 polls allowed, the first question about an abort is already answered with yes. The read
// ends with 19 although dup.xml is sound, and neither the files nor the list of indexes read may
// change.
TEST_F(Builder, AbortBeforeTheRead) {
    callbacks_.abortAfterPolls(0);
    Updater updater(callbacks_, journal_, &log_);
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
    FileListBuilder builder(updater, checker, false);
    EXPECT_EQ(builder.readXmlIndex(fixture("lists/"), indexRecord("dup.xml"), 0, false), 19);
    checker.release();
    EXPECT_TRUE(builder.files.empty());
    EXPECT_TRUE(builder.indexesRead.empty());
}

// X and x are both selected to show that the comparison ignores case: excluding X removes the two
// spellings from the components but is recorded and published once.
TEST_F(Builder, ExcludeComponents) {
    callbacks_.settings().updateComponents = {"X", "x", "Y", "Z"};
    Updater updater(callbacks_, journal_, &log_);
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
    FileListBuilder builder(updater, checker, false);
    ASSERT_EQ(builder.readXmlIndex(fixture("lists/"), indexRecord("components.xml"), 0, true), 0)
        << log_.all();
    checker.release();
    // Drops the lines of the index read, so the removal trace looked for below must come from
    // excludeComponents.
    log_.clear();
    builder.excludeComponents({"X"});
    EXPECT_EQ(builder.components, (std::vector<std::string>{"Y", "Z"}));
    EXPECT_EQ(builder.excludedComponents, (std::vector<std::string>{"X"}));
    // x.avc had no other component and goes. xy.avc stays because Y is still wanted, and none.avc,
    // with no component at all, is not touched by exclusions.
    EXPECT_EQ(namesOf(builder.files),
              (std::vector<std::string>{"xy.avc", "y.avc", "yz.avc", "none.avc"}));
    EXPECT_EQ(builder.files[0].components, (std::vector<std::string>{"Y"}));
    auto published = journal_.withCode(117);
    // A fatal check, because the next lines index the first message.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, "X");
    EXPECT_EQ(published[0].second, "");
    EXPECT_TRUE(traced(log_, {"\tRemoved optional file from download list with Component "
                              "Identifier 'x': ",
                              "'x.avc'"}))
        << log_.all();

    // All of a file's components excluded at once.
    builder.excludeComponents({"y", "Z"});
    // xy.avc goes as well: the first call had left it with Y alone. yz.avc loses its two
    // components in a single call and is traced with a different text than a file that had one.
    EXPECT_EQ(namesOf(builder.files), (std::vector<std::string>{"none.avc"}));
    EXPECT_TRUE(traced(log_, {"\tRemoved optional file from download list, because all its "
                              "Component Identifiers are optional: ",
                              "'yz.avc'"}))
        << log_.all();
    // The journal was not cleared, so this is a running total: one message for X and two more for
    // y and Z.
    EXPECT_EQ(journal_.withCode(117).size(), 3u);
}

// ---- change status ----------------------------------------------------------------

class ChangeStatus : public Builder {
protected:
    // Installs the keys for the whole process, so TearDown has to withdraw them again. The
    // signature 5 key is held in a member and stays alive until then. A failed ASSERT here makes
    // the test framework skip the test body but still run TearDown.
    void SetUp() override {
        Builder::SetUp();
        sign5Key_ = bytesOf(fixture("sign/test.key"));
        ASSERT_EQ(sign_set_builtin_pubkey(sign5Key_.data()), 0);
        auto keys = bytesOf(fixture("sign/first.keys"));
        ASSERT_EQ(ZERN_SetFirstLevelKeys(keys.data(), keys.size()), ZERN_SUCCESS);
    }
    // Undoes SetUp in reverse order. The keys are withdrawn while sign5Key_ still exists, and the
    // base class clears its hooks last.
    void TearDown() override {
        ZERN_SetFirstLevelKeys(nullptr, 0);
        sign_set_builtin_pubkey(nullptr);
        Builder::TearDown();
    }
    std::vector<uint8_t> sign5Key_;
};

TEST_F(ChangeStatus, Table) {
    // Both contents are five bytes long, so the rows for inlined content and MD5 cannot be decided
    // by the file size.
    const std::vector<uint8_t> content = {'l', 'o', 'c', 'a', 'l'};
    const std::vector<uint8_t> other = {'o', 't', 'h', 'e', 'r'};
    const std::string signature5 = qivtest::read_text(fixture("sign/signed.sig"));
    std::vector<uint8_t> damagedSigned = bytesOf(fixture("sign/signed.dat"));
    // Flips one bit of the fourth byte. The length stays the same, so a changed result comes from
    // the signature check.
    damagedSigned[3] ^= 1;
    uint8_t digest[16];
    VRUPD::calcMD5(content.data(), uint32_t(content.size()), digest);
    const std::vector<uint8_t> md5(digest, digest + 16);
    // Sixteen bytes, the length of a real digest, so the record counts as having an MD5. Taken
    // into account, it would report the file as changed.
    const std::vector<uint8_t> wrongMd5(16, 0);

    enum Source { kVendor, kUser };
    struct Local {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        // Applied over a record with the name x, the type of a base and the date 02012026 1200. It
        // sets whatever makes the row special, and its lambdas may refer to the locals above
        // because those live until the loop is done.
        std::function<void(FileRecord&)> record;
        std::vector<Local> local;  // files in the bases folder
        bool consistent;
        // "-" and empty text are different cases: with "-" the local list has no record of the
        // file, while an empty text puts in a record that carries no date.
        std::string listedDate;  // the local list's record of the file ("-": none)
        Source source;
        // 0 is unchanged, 1 is changed and 2 means that there is no usable local file, so the file
        // counts as added.
        int status;
        // The full text the comparison must give. A text that ends with an open bracket is
        // compared as a beginning, because a result follows it there.
        std::string note;
    };
    // Name and type are captured by value, since the returned function runs long after this call
    // has ended.
    auto file = [](const std::string& name, VRUPD::FileType type = VRUPD::kFileTypeBase) {
        return [name, type](FileRecord& r) {
            r.fileName = name;
            r.type = type;
        };
    };
    // The order matters: the name and type are set first, and the second function may then add to
    // the record or override it.
    auto with = [](std::function<void(FileRecord&)> first, std::function<void(FileRecord&)> then) {
        return [first, then](FileRecord& r) {
            first(r);
            then(r);
        };
    };
    // The notes that reach the date step begin with this text. Rows without it were decided
    // earlier, by a missing file, inlined content, signature 5 or MD5.
    const std::string dateNote = "date from index '02012026 1200', local bases are consistent";
    // For a base the date in the local list decides; for an index it is the date inside the local
    // file. In the last row the list says 01012026 but the file says 02012026, which equals the
    // entry's date, so the status is 0. Signature 6 is used when no local date can be had or the
    // local set is not consistent.
    Case cases[] = {
        {"missing local file",
         with(file("a.avc"), [&](FileRecord& r) { r.md5 = md5; }),
         {},
         true,
         "-",
         kVendor,
         2,
         "original files does not exist"},
        {"inline equal",
         with(file("a.avc"), [&](FileRecord& r) { r.inlinedContent = content; }),
         {{"a.avc", content}},
         true,
         "-",
         kVendor,
         0,
         "inlined file is not changed"},
        {"inline different",
         with(file("a.avc"), [&](FileRecord& r) { r.inlinedContent = content; }),
         {{"a.avc", other}},
         true,
         "-",
         kVendor,
         1,
         "inlined file is changed"},
        {"signature 5 kept",
         with(file("a.avc"), [&](FileRecord& r) { r.signature5 = signature5; }),
         {{"a.avc", bytesOf(fixture("sign/signed.dat"))}},
         true,
         "-",
         kVendor,
         0,
         "signature 5 is not changed"},
        {"signature 5 changed",
         with(file("a.avc"), [&](FileRecord& r) { r.signature5 = signature5; }),
         {{"a.avc", damagedSigned}},
         true,
         "-",
         kVendor,
         1,
         "signature 5 is changed"},
        {"signature 5 alone decides over a wrong MD5",
         with(file("a.avc"),
              [&](FileRecord& r) {
                  // Two contradicting descriptions of the file. The result 0 and the note about
                  // signature 5 show that the MD5 was not consulted.
                  r.signature5 = signature5;
                  r.md5 = wrongMd5;
              }),
         {{"a.avc", bytesOf(fixture("sign/signed.dat"))}},
         true,
         "-",
         kVendor,
         0,
         "signature 5 is not changed"},
        {"MD5 equal",
         with(file("a.avc"), [&](FileRecord& r) { r.md5 = md5; }),
         {{"a.avc", content}},
         true,
         "-",
         kVendor,
         0,
         "md5 unchanged"},
        {"MD5 different",
         with(file("a.avc"), [&](FileRecord& r) { r.md5 = md5; }),
         {{"a.avc", other}},
         true,
         "-",
         kVendor,
         1,
         "md5 changed"},
        {"newer date than the local record",
         file("a.avc"),
         {{"a.avc", content}},
         true,
         "01012026 1200",
         kVendor,
         1,
         dateNote + ", modified not-index file is found in local consistent set with date "
                    "'01012026 1200'"},
        {"same date",
         file("a.avc"),
         {{"a.avc", content}},
         true,
         "02012026 1200",
         kVendor,
         0,
         dateNote + ", Unchanged not-index file is found in local consistent set with date "
                    "'02012026 1200'"},
        {"same date from a user source",
         file("a.avc"),
         {{"a.avc", content}},
         true,
         "02012026 1200",
         kUser,
         1,
         dateNote + ", dates are ignored for user-specified sources, Modified not-index file is "
                    "found in local consistent set with date '02012026 1200'"},
        {"local date that does not parse counts as 0",
         file("a.avc"),
         {{"a.avc", content}},
         true,
         "garbage",
         kVendor,
         1,
         dateNote + ", modified not-index file is found in local consistent set with date "
                    "'garbage'"},
        {"no date in the local record: signature 6",
         file("a.avc"),
         {{"a.avc", content}},
         true,
         "",
         kVendor,
         1,
         dateNote + ", not-index file is found in local consistent set, but there is no date in "
                    "index specified, signature 6 check changed ("},
        {"not in the local set: signature 6 passes",
         file("listed.avc"),
         {{"listed.avc", bytesOf(fixture("sign/listed.avc"))}},
         true,
         "-",
         kVendor,
         0,
         dateNote + ", file is not found in local consistent set, signature 6 check unchanged"},
        {"inconsistent local set: signature 6 alone",
         file("listed.avc"),
         {{"listed.avc", bytesOf(fixture("sign/listed.avc"))}},
         false,
         "02012026 1200",
         kVendor,
         0,
         "date from index '02012026 1200', local bases are not consistent, signature 6 check "
         "unchanged"},
        {"signed inside: downloaded again",
         file("inside.avc"),
         {{"inside.avc", bytesOf(fixture("sign/inside.avc"))}},
         true,
         "-",
         kVendor,
         1,
         dateNote + ", file is not found in local consistent set, inside signature 6 check "
                    "unchanged (file needs being downloaded)"},
        {"index whose local copy declares no date",
         file("listed.avc", VRUPD::kFileTypeIndex),
         {{"listed.avc", bytesOf(fixture("sign/listed.avc"))}},
         true,
         "01012026 1200",
         kVendor,
         0,
         dateNote + ", index file is found in local consistent set with empty date, signature 6 "
                    "check unchanged"},
        {"index older locally",
         file("master.xml", VRUPD::kFileTypeIndex),
         {{"master.xml", bytesOf(fixture("dates/v1.xml"))}},
         true,
         "01012026 1200",
         kVendor,
         1,
         dateNote + ", modified index file is found in local consistent set, date from file "
                    "'01012026 1200'"},
        {"index of the same date",
         file("master.xml", VRUPD::kFileTypeIndex),
         {{"master.xml", bytesOf(fixture("dates/v2.xml"))}},
         true,
         "01012026 1200",
         kVendor,
         0,
         dateNote + ", Unchanged index file is found in local consistent set, date from file "
                    "'02012026 1200'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each row, since most rows use the name a.avc; a copy left by an earlier row
        // would spoil the one that needs the file to be missing.
        qivtest::TempDir dir;
        const std::string local = dir.path() + "/";
        for (const Local& l : c.local) writeBytes(local + l.name, l.bytes);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data_);
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        // The kind of source changes the answer: equal dates mean unchanged for the vendor's
        // source and changed for a user's one. first makes the added source the current one.
        updater.sources().add(c.source == kVendor ? VRUPD::VendorSource : VRUPD::UserUrlSource,
                              "http://h.test/", false, "diffs/");
        updater.sources().first(false);
        FileRecord record("x", "bases/", VRUPD::kFileTypeBase, false, 0);
        record.localPath = local;
        // Set before the row's function runs. It is the date quoted in dateNote, so the two texts
        // have to be changed together.
        record.date = "02012026 1200";
        c.record(record);
        updater.localConsistent(false) = c.consistent;
        if (c.listedDate != "-") {
            // Copied after the row's function has run, so the listed record has the same name and
            // type as the entry and differs from it in the date alone.
            FileRecord listed = record;
            listed.date = c.listedDate;
            updater.localFiles(false).push_back(listed);
        }
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        // Given to the checker before the comparison, because the rows that end with signature 6
        // find their files through these registries.
        for (const char* r : {"sign/base.reg", "sign/second.reg", "sign/typed.reg"})
            checker.addRegistry(bytesOf(fixture(r)));
        FileListBuilder builder(updater, checker, false);
        // Starts with a text of its own to prove that the note is replaced and not appended to.
        STRING note = "stale";
        EXPECT_EQ(builder.compareWithLocal(record, note), c.status) << note.str();
        checker.release();
        if (c.note.back() == '(') {
            EXPECT_EQ(note.str().substr(0, c.note.size()), c.note);
        } else {
            EXPECT_EQ(note.str(), c.note);
        }
    }
}

TEST_F(ChangeStatus, UnreadableInlinedFile) {
    Updater updater(callbacks_, journal_, &log_);
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
    FileListBuilder builder(updater, checker, false);
    ::mkdir((base_ + "a.avc").c_str(), 0755);  // a folder cannot be read as a file
    FileRecord record("a.avc", "bases/", VRUPD::kFileTypeBase, false, 0);
    record.localPath = base_;
    record.inlinedContent = {'x'};
    STRING note;
    // The path exists, so the answer is not the one for a missing file, but there is no content to
    // compare with. Counting it as added makes the file one that has to be put in place.
    EXPECT_EQ(builder.compareWithLocal(record, note), VRUPD::kAdded);
    checker.release();
    EXPECT_EQ(note, "inlined file can not be read");
    EXPECT_TRUE(log_.has("Failed to detect change state for inlined file '" + base_ + "a.avc'"))
        << log_.all();
}

// ---- local enumeration ------------------------------------------------------------

TEST_F(Builder, LocalEnumerationTable) {
    // In the order of the resulting list, which is compared as a vector: the secondary index
    // stands before the files read from it.
    const std::vector<std::string> all = {"bases.xml", "daily.avc", "main.avc", "extra.avc"};
    struct Case {
        const char* what;
        // Used as the product's data folder in place, without a copy, so the enumeration runs
        // directly over the fixture.
        std::string folder;       // installed/<folder>
        std::string substituted;  // name of the substituted index ("" none)
        // The number of polls answered with no before the abort. 0 stops the primary index and 1
        // the secondary one, both with an empty list. 3 lets two index reads and the check of one
        // file through, so the list is complete but counts as not consistent.
        int abortAfter;           // -1: never
        bool consistent;
        // Expected in full even where a file is damaged or missing: such a file makes the set
        // inconsistent but does not shorten the list.
        std::vector<std::string> files;
        std::string line;  // "" : no "Failed" line at all
        bool retranslation = false;
    } cases[] = {
        {"sound, an entry for another language", "sound", "", -1, true, all,
         "*** Enumerating local files in update mode succeed ***"},
        {"no primary index, nothing substituted",
         "none",
         "",
         -1,
         false,
         {},
         "*** Failed to enumerate local files, local primary index file does not exist, "
         "application does not substitute index ***"},
        {"substituted index missing", "none", "subst.xml", -1, false, {}, ""},
        {"substituted index", "substituted", "subst.xml", -1, true, all,
         "\tLocal primary index does not exist, trying to enumerate local files from substitute "
         "index"},
        {"primary index listing nothing",
         "empty",
         "",
         -1,
         false,
         {},
         "*** Failed to enumerate local files, because can not parse local primary index, error '" +
             VRUPD::updateResultText(22).str() + "' ***"},
        {"damaged file in the middle", "damaged", "", -1, false, all,
         "*** Failed to enumerate local files, because file is damaged, '" +
             fixture("installed/damaged/bases/main.avc") + "' ("},
        {"missing file", "missing", "", -1, false, all,
         "*** Failed to enumerate local files, because file is damaged, '" +
             fixture("installed/missing/bases/daily.avc") + "' ("},
        // Two index reads poll, then one poll per file: the second file stops.
        {"abort during the checks", "sound", "", 3, false, all,
         "*** Enumerate local files cancelled ***"},
        {"abort before the secondary index",
         "sound",
         "",
         1,
         false,
         {},
         "*** Failed to enumerate local files, because can not parse local secondary index, "
         "error '" +
             VRUPD::updateResultText(19).str() + "' ***"},
        {"retranslation mirror", "mirror", "", -1, true, all,
         "*** Enumerating local files in retranslation mode succeed ***", true},
        // Retranslation keeps every language: the absent file is listed.
        {"retranslation mirror, an entry for another language",
         "mirror-filtered",
         "",
         -1,
         false,
         {"bases.xml", "daily.avc", "main.avc", "extra.avc", "german.avc"},
         "*** Failed to enumerate local files, because file is damaged, '" +
             fixture("installed/mirror-filtered/index/german.avc") + "' (",
         true},
        {"abort before the primary index",
         "sound",
         "",
         0,
         false,
         {},
         "*** Failed to enumerate local files, because can not parse local primary index, error '" +
             VRUPD::updateResultText(19).str() + "' ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = fixture("installed/" + c.folder + "/");
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data);
        if (c.retranslation) {
            callbacks.settings().retranslationEnabled = true;
            // Retranslation is enumerated from its own folder and not from the data folder, so the
            // mirror fixture has to be named here as well, in place of the one from configure.
            callbacks.settings().retranslationFolder = data;
        }
        if (!c.substituted.empty()) {
            FileRecord s(c.substituted, "index/", VRUPD::kFileTypeIndex, true, 0);
            // Given with a variable, which configure has set to the row's data folder; the
            // substituted index is looked for there.
            s.localPath = "%DataFolder%";
            FileRecordList list;
            list.push_back(s);
            callbacks.setSubstitutedIndexes(list);
        }
        // Zero is a real value here, an abort at the first poll, so the test is for a negative
        // number.
        if (c.abortAfter >= 0) callbacks.abortAfterPolls(c.abortAfter);
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        FileRecordList files;
        // A leftover from an earlier enumeration. It must be gone afterwards in the failing rows
        // too, where the expected list may be empty.
        files.push_back(FileRecord("stale", "/", 0, false, 0));
        EXPECT_EQ(updater.enumerateLocalFiles(files, c.retranslation), c.consistent) << log.all();
        EXPECT_EQ(namesOf(files), c.files);
        EXPECT_TRUE(log.has(std::string("*** Enumerating local files in ") +
                            (c.retranslation ? "retranslation" : "update") + " mode ***"));
        if (c.line.empty()) {
            EXPECT_FALSE(log.has("Failed to enumerate")) << log.all();
        } else {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        if (!c.retranslation) {
            EXPECT_FALSE(log.has("german.avc")) << log.all();  // filtered without a trace
        }
        // Enumeration speaks through the log alone; a message in the journal would reach the
        // application before anything was started.
        EXPECT_TRUE(journal.messages().empty());
    }
}

// The run enumerates both operations' local files before the first source
// is selected, and the attempts find the answers in the engine.
TEST_F(Builder, RunEnumeratesBeforeAnySource) {
    struct Case {
        const char* what;
        std::string folder;
        bool consistent;
    } cases[] = {{"sound", "sound", true}, {"damaged", "damaged", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, fixture("installed/" + c.folder + "/"));
        callbacks.settings().retranslationEnabled = true;
        callbacks.settings().sources.add(VRUPD::UserUrlSource, dir_.path() + "/source/", false,
                                         "diffs/");
        updtest::RecordingJournal journal;
        // Starting values that contradict what is expected, 99 files and a consistent mirror among
        // them. If the hook did not run, the checks after doUpdate would fail instead of passing
        // by chance.
        bool update = !c.consistent, retranslation = true;
        size_t updateFiles = 0, retranslationFiles = 99;
        std::vector<int> before;
        // Stands in for the first attempt and looks at the engine as the enumeration left it. The
        // captured locals belong to this pass of the loop; the next pass installs its own hook
        // before its run, and TearDown removes the last one.
        Updater::setAttemptHook([&](Updater& u, bool&) {
            update = u.localConsistent(false);
            retranslation = u.localConsistent(true);
            updateFiles = u.localFiles(false).size();
            retranslationFiles = u.localFiles(true).size();
            // Copied on entry, so the list holds what was published before the attempt. A second
            // attempt would append to it and break the comparison below.
            for (const auto& m : journal.messages()) before.push_back(m.code);
            // The flag decides whether the bases date check is made.
            VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
            FileListBuilder builder(u, checker, false);
            // The answer is 0 in both rows but for different reasons. With damaged files the check
            // is skipped at once; with sound ones it goes on and is skipped because the source is
            // a user's. The two log checks at the end tell them apart.
            EXPECT_EQ(u.checkBasesDate(builder), 0);
            checker.release();
            // Marks both operations as finished so that the loop over the sources ends here.
            u.setFinished(true, true);
        });
        Updater updater(callbacks, journal, &log);
        updater.doUpdate();
        EXPECT_EQ(update, c.consistent) << log.all();
        EXPECT_EQ(updateFiles, 4u);
        // Nothing is installed in the retranslation folder.
        EXPECT_FALSE(retranslation);
        EXPECT_EQ(retranslationFiles, 0u);
        EXPECT_EQ(before, (std::vector<int>{118, 111, 109, 100}));
        EXPECT_TRUE(log.has("*** Enumerating local files in retranslation mode ***"));
        // One of the two skip lines appears in each row and the other must not, which ties the
        // choice to the consistency flag.
        EXPECT_EQ(log.has("Bases date check is not performed, because local files are damaged"),
                  !c.consistent);
        EXPECT_EQ(log.has("Bases date check is not performed for user-specified sources"),
                  c.consistent);
    }
}

// ---- update need checks -----------------------------------------------------------

class NeedChecks : public Builder {
protected:
    // The installed primary index (empty name: none) and the downloaded copy.
    void install(const std::string& installed, const std::string& downloaded) {
        // Uses data_ and root_, so a test that moves them has to do so before it calls install.
        // With an empty name no installed index exists, which makes the primary index count as
        // added.
        if (!installed.empty()) copyFile(fixture(installed), data_ + "master.xml");
        std::string temporary = root_ + "temporaryFolder/index/";
        ASSERT_TRUE(VRUPD::createFolderRecursively(temporary, nullptr));
        // A marker of the table and not the name of a fixture.
        if (downloaded == "huge") {
            // Sparse: larger than any index may be, without using the disk.
            int fd = ::open((temporary + "master.xml").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(VRUPD::kMaxIndexFileSize + 1)), 0);
            ::close(fd);
        } else if (!downloaded.empty()) {
            copyFile(fixture(downloaded), temporary + "master.xml");
        }
    }
};

TEST_F(NeedChecks, PrimaryIndexTable) {
    struct Case {
        const char* what;
        std::string installed, downloaded;
        bool consistent;
        bool vendor;
        // Before the parse the status is 1 or 2, going by whether a file is installed. After it,
        // just the row with identical files turns to 0; an older or newer index stays at 1.
        int status;  // of the record after the reload
        // 0 lets the update go on, 10 says the dates are equal, 20 that the source is older, and
        // 22 that the index could not be used. The dates are written with the day first, so
        // 31122025 is older than 01012026 although its digits are larger: they must be compared as
        // dates and not as text.
        int result;
        std::string line;
    } cases[] = {
        {"same file as installed", "dates/v1.xml", "dates/v1.xml", true, true, 0, 10,
         "Nothing to update, date on source is the same as local date '01012026 1200'"},
        {"nothing installed, local files damaged", "", "dates/v1.xml", false, true, 2, 0,
         "Bases date check is not performed, because local files are damaged"},
        {"older on the source", "dates/v1.xml", "dates/v0.xml", true, true, 1, 20,
         "Nothing to update, date of local update '01012026 1200' is newer then update on source "
         "'31122025 1200'"},
        {"newer on the source", "dates/v1.xml", "dates/v2.xml", true, true, 1, 0,
         "Update needed: local update date '01012026 1200' is older then update on source "
         "'02012026 1200'"},
        {"a user source is not compared", "dates/v1.xml", "dates/v0.xml", true, false, 1, 0,
         "Bases date check is not performed for user-specified sources"},
        {"installed copy declares no date", "lists/empty.xml", "dates/v2.xml", true, true, 1, 0,
         "Error while checking bases date: can not get date for no primary index"},
        {"downloaded copy empty", "dates/v1.xml", "lists/empty.xml", true, true, 1, 22,
         "Primary index parse error '" + VRUPD::updateResultText(22).str() + "'"},
        {"downloaded copy above the bound", "dates/v1.xml", "huge", true, true, 1, 22,
         "is refused, file size 67108865 is above the limit of 67108864"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qivtest::TempDir dir;
        // Moves the fixture's paths into a folder of this row before install and configure use
        // them, so that no index of an earlier row is found.
        data_ = dir.path() + "/data/";
        root_ = dir.path() + "/root/";
        ASSERT_TRUE(VRUPD::createFolderRecursively(data_ + "bases/", nullptr));
        install(c.installed, c.downloaded);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data_);
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        updater.sources().add(c.vendor ? VRUPD::VendorSource : VRUPD::UserUrlSource,
                              "http://h.test/", false, "diffs/");
        updater.sources().first(false);
        updater.localConsistent(false) = c.consistent;
        const FileRecord& built = updater.primaryIndexRecord(false, false);
        // Asked before the downloaded copy is parsed. An installed file counts as changed until
        // the comparison proves otherwise.
        EXPECT_EQ(built.transaction.changeStatus, c.installed.empty() ? 2 : 1);
        EXPECT_TRUE(log.has("Update primary index information: index 'master.xml'")) << log.all();
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        FileListBuilder builder(updater, checker, false);
        EXPECT_EQ(updater.parsePrimaryIndex(builder), c.result) << log.all();
        checker.release();
        // Asked for again after the parse, which is the step that settles the status.
        EXPECT_EQ(updater.primaryIndexRecord(false, false).transaction.changeStatus, c.status);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        // An unusable index adds nothing to the transaction and sets no version, so these checks
        // are for the other rows.
        if (c.result != 22) {
            EXPECT_TRUE(log.has("Primary index file added to transaction index 'master.xml'"));
            // The primary index comes after the entries read from it, and it is in the list even
            // when the result is 10 or 20.
            EXPECT_EQ(namesOf(builder.files),
                      (std::vector<std::string>{"daily.avc", "master.xml"}));
            EXPECT_EQ(updater.currentVersion(), c.downloaded == "dates/v0.xml"   ? "31122025 1200"
                                                : c.downloaded == "dates/v1.xml" ? "01012026 1200"
                                                                                 : "02012026 1200");
        }
        // An installed copy without a date does not stop the update: the result in the table is 0,
        // and the failed date check is just traced.
        if (c.installed == "lists/empty.xml") {
            EXPECT_TRUE(
                log.has("Failed to get date for file 'master.xml', local date '', date of "
                        "downloaded file '02012026 1200'"))
                << log.all();
        }
    }
}

TEST_F(NeedChecks, ExpectedSize) {
    Updater updater(callbacks_, journal_, &log_);
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
    FileListBuilder update(updater, checker, false);
    FileListBuilder retranslation(updater, checker, true);
    // The records share their folder and local path, so two of them describe the same file when
    // their names match without regard to case.
    auto record = [](const std::string& name, int size, int status,
                     VRUPD::FileType type = VRUPD::kFileTypeBase) {
        FileRecord r(name, "bases/", type, false, 0);
        r.localPath = "/p/";
        r.size = size;
        r.transaction.changeStatus = status;
        return r;
    };
    // Has a size and counts as added, yet adds nothing to the sum: its content came with the index
    // and needs no transfer.
    FileRecord inlined = record("inline.txt", 7, 2);
    inlined.inlinedContent = {'x'};
    for (const FileRecord& r :
         {record("a.avc", 100, 2), record("nosize.avc", -1, 1), record("c.avc", 50, 0),
          record("idx.xml", 9, 1, VRUPD::kFileTypeIndex), inlined})
        update.files.push_back(r);
    // A.AVC is a.avc of the update in another case and must not be counted twice. c.avc is
    // unchanged in the update but missing from the mirror, so it has to be fetched after all.
    // e.avc is unchanged and stays out.
    for (const FileRecord& r : {record("A.AVC", 100, 1), record("d.avc", 30, 1),
                                record("c.avc", 50, 2), record("e.avc", 20, 0)})
        retranslation.files.push_back(r);
    // The sum is 100 + 30 + 50 = 180. The index with 9 bytes and the inlined file with 7 are left
    // out, and the size of -1 for nosize.avc must not be added, which would give 179.
    updater.computeExpectedSize(update, retranslation);
    checker.release();
    // a once (changed in the update), d, and c (unchanged in the update).
    EXPECT_EQ(callbacks_.expectedBytes(), 180u);
    EXPECT_TRUE(log_.has("Expected update size is 180 bytes"));
}

TEST_F(NeedChecks, SubstitutedIndexes) {
    struct Case {
        const char* what;
        std::vector<std::string> substituted;
        // The names the application can do without. An index missing on the source is skipped if
        // it is listed here and otherwise ends the substitution.
        std::set<std::string> optional;
        std::set<std::string> onSource;
        // True means that the application's indexes take the place of the primary one, even when
        // every one of them was optional and skipped, which leaves the list empty.
        bool answer;
        // 2 is the plain structure, forced once the substitution holds; 0 is what the source has
        // when there is no substitution or it fails.
        int structure;
        std::vector<std::string> files;
        std::string line;
    } cases[] = {
        {"none substituted",
         {},
         {},
         {},
         false,
         0,
         {},
         "Application does not substitute primary index"},
        {"taken",
         {"v1.xml"},
         {},
         {"v1.xml"},
         true,
         2,
         {"v1.xml", "daily.avc"},
         "Substituted index has been added to file transaction: v1.xml"},
        {"every one skipped",
         {"v1.xml", "v2.xml"},
         {"v1.xml", "v2.xml"},
         {},
         true,
         2,
         {},
         "Force plain structure update source, because substitute index can locate only on "
         "plain structure"},
        {"a mandatory one missing",
         {"v1.xml"},
         {},
         {},
         false,
         0,
         {},
         "Error: missing mandatory file 'dates/v1.xml'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        configure(callbacks, data_);
        FileRecordList substituted;
        for (const std::string& name : c.substituted) {
            FileRecord s(name, "dates/", VRUPD::kFileTypeIndex, true, 0);
            s.localPath = "%DataFolder%";
            substituted.push_back(s);
        }
        callbacks.setSubstitutedIndexes(substituted);
        for (const std::string& name : c.optional) callbacks.addOptionalFile(name);
        // Replaces the transfer: a name not on the source is answered with 6, and any other is
        // copied from the fixtures to the temporary location where the engine then reads it. The
        // hook refers to the current row and is set anew for each one.
        Updater::setDownloadHook(
            [&](Updater& u, const FileRecord& r, FileListBuilder&) -> VRUPD::UpdateResult {
                if (!c.onSource.count(r.fileName.str())) return 6;
                const std::string target =
                    u.callbacks().temporaryFileLocation(r).str() + r.fileName.str();
                // EXPECT and not ASSERT, because the lambda returns a value and a fatal check can
                // only be used where nothing is returned.
                EXPECT_TRUE(VRUPD::createFolderRecursively(VRUPD::folderOf(target), nullptr));
                copyFile(fixture("dates/" + r.fileName.str()), target);
                return 0;
            });
        updtest::RecordingJournal journal;
        Updater updater(callbacks, journal, &log);
        updater.sources().add(VRUPD::VendorSource, "http://h.test/", false, "diffs/");
        updater.sources().first(false);
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        FileListBuilder builder(updater, checker, false);
        EXPECT_EQ(updater.substitutePrimaryIndex(builder), c.answer) << log.all();
        checker.release();
        EXPECT_EQ(updater.sources().currentStructure(), c.structure);
        EXPECT_EQ(namesOf(builder.files), c.files);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        if (!c.files.empty()) {
            // The substituted index stands before the files it lists. It counts as added because
            // nothing is installed in the data folder.
            EXPECT_EQ(builder.files[0].transaction.changeStatus, VRUPD::kAdded);
            // The text with the variable is kept next to the expanded path, so the record still
            // shows what the application gave.
            EXPECT_EQ(builder.files[0].originalLocalPath, "%DataFolder%");
            EXPECT_EQ(builder.files[0].localPath, data_);
        }
    }
}

}  // namespace
