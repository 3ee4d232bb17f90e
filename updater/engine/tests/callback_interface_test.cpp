// The callbacks' base class: progress from stages, steps and bytes; the
// folder layout with path variables, the product's answers and (for the
// settings' folders only) the environment; the built-in file descriptions
// and the primary index read from a signed "updcfg.xml"; the defaults.
#include "engine/callback_interface.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "qivtest/temp_dir.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

using updtest::TestCallbacks;
using VRUPD::FileRecord;

bool nonDecreasing(const std::vector<int>& values) {
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] < values[i - 1]) return false;
    return true;
}

// Four shares make up the 100 points: 7 for stage 0, 20 for stage 1, 10 for stage 3 and the
// remaining 63 for the download. The byte cases go straight to stage 2 with no step points taken,
// so a report is the received percentage times 63 / 100, rounded down and held between 1 and 99.
TEST(CallbackProgress, StagesStepsAndBytes) {
    updtest::RecordingJournal journal;
    {
        // A fresh object reports 1 at its first stage change; stage 0
        // publishes 118, stage 3 publishes 119, the others nothing.
        TestCallbacks cb;
        cb.setProgressStage(VRUPD::kStageBuildingList, journal);
        EXPECT_EQ(cb.progress(), std::vector<int>{1});
        cb.setProgressStage(VRUPD::kStageSourceStarted, journal);
        EXPECT_NE(cb.startTime(), 0);
        cb.setProgressStage(VRUPD::kStageDownloading, journal);
        cb.setProgressStage(VRUPD::kStageReplacing, journal);
        ASSERT_EQ(journal.messages().size(), 2u);
        EXPECT_EQ(journal.messages()[0].code, 118);
        EXPECT_EQ(journal.messages()[1].code, 119);
        EXPECT_EQ(journal.messages()[1].first, "");
    }
    // The blocks are fed in one after another, and a call must report even when the number is
    // unchanged. For 500 and 500 of 1000 that is 50 * 63 / 100 = 31 and 100 * 63 / 100 = 63. After
    // 5000 more bytes 600 percent would give 378, which is cut to 99. The last block brings the
    // count to 4000006000: that fits 32 bits, but a hundred times as much doesn't. An expected
    // total of 0 must not be divided by and keeps the report at 1.
    struct Case {
        const char* what;
        uint32_t expected;
        std::vector<uint32_t> blocks;
        std::vector<int> reported;  // after the stage change's report of 1
    } cases[] = {
        {"half and all of 1000", 1000, {500, 500}, {31, 63}},
        {"beyond the expected total", 1000, {990, 10, 5000, 4000000000u}, {62, 63, 99, 99}},
        {"nothing expected", 0, {10, 10}, {1, 1}},
        {"one byte of many", 1000000, {1}, {1}},
    };
    for (const auto& c : cases) {
        TestCallbacks cb;
        cb.setExpectedBytes(c.expected);
        cb.setProgressStage(VRUPD::kStageDownloading, journal);
        for (uint32_t n : c.blocks) cb.bytesTransferred(n);
        std::vector<int> reported(cb.progress().begin() + 1, cb.progress().end());
        EXPECT_EQ(reported, c.reported) << c.what;
    }
    {
        // Bytes outside the download stage only count.
        TestCallbacks cb;
        cb.setExpectedBytes(100);
        cb.bytesTransferred(50);
        EXPECT_TRUE(cb.progress().empty());
        EXPECT_EQ(cb.receivedBytes(), 50u);
    }
}

TEST(CallbackProgress, StepBudgets) {
    updtest::RecordingJournal journal;
    {
        // Stage 1: 25 steps grant its 20 points and no more.
        TestCallbacks cb;
        cb.setProgressStage(VRUPD::kStageSourceStarted, journal);
        // The report of 1 at the stage change plus 20 granted points gives 21. The last five steps
        // find the budget used up and neither raise the percentage nor add a report.
        for (int i = 0; i < 25; ++i) cb.progressStep();
        EXPECT_EQ(cb.percent(), 21u);
        EXPECT_EQ(cb.progress().size(), 21u);  // the stage change and 20 points
        EXPECT_EQ(cb.progress().back(), 21);
    }
    {
        // Stage 0: 199 steps grant nothing, the 200th one point; 7 at most.
        TestCallbacks cb;
        cb.setProgressStage(VRUPD::kStageBuildingList, journal);
        for (int i = 0; i < 199; ++i) cb.progressStep();
        EXPECT_EQ(cb.percent(), 1u);
        cb.progressStep();
        EXPECT_EQ(cb.percent(), 2u);
        // 2000 steps would be worth 10 points, but one of the stage's 7 is already granted, so 6
        // more bring the percentage from 2 to 8.
        for (int i = 0; i < 200 * 10; ++i) cb.progressStep();
        EXPECT_EQ(cb.percent(), 8u);
    }
    {
        // Points already taken shrink the download share and count on top.
        TestCallbacks cb;
        cb.setProgressStage(VRUPD::kStageSourceStarted, journal);
        for (int i = 0; i < 4; ++i) cb.progressStep();  // 16 left, 4 points
        cb.setExpectedBytes(1000);
        // The 4 points come back as the addend in the sum below, and the 16 not yet granted stay
        // reserved next to stage 0's 7 and stage 3's 10. That leaves 67 for the bytes: 50 * 67 /
        // 100 is 33, rounded down before the 4 is added.
        cb.setProgressStage(VRUPD::kStageDownloading, journal);
        cb.bytesTransferred(500);  // 50 * (100-7-16-10) / 100 + 4 = 33 + 4
        EXPECT_EQ(cb.progress().back(), 37);
        cb.progressStep();  // no step in stage 2
        EXPECT_EQ(cb.percent(), 37u);
    }
}

TEST(CallbackProgress, WholeRunNeverDecreasesAndMayReach100) {
    updtest::RecordingJournal journal;
    TestCallbacks cb;
    cb.setProgressStage(VRUPD::kStageBuildingList, journal);
    // 1000 steps at 200 to the point grant 5 of stage 0's 7, and the 8 steps of stage 1 grant 8 of
    // its 20. With 13 points taken and 2 + 12 + 10 reserved, the bytes have 76.
    for (int i = 0; i < 1000; ++i) cb.progressStep();
    cb.setProgressStage(VRUPD::kStageSourceStarted, journal);
    for (int i = 0; i < 8; ++i) cb.progressStep();
    cb.setExpectedBytes(3000);
    cb.setProgressStage(VRUPD::kStageDownloading, journal);
    // 4000 bytes against 3000 expected make 133 percent, or 133 * 76 / 100 + 13 = 114, so the
    // report must stop at 99 and leave room for the last stage.
    for (int i = 0; i < 40; ++i) cb.bytesTransferred(100);
    EXPECT_EQ(cb.progress().back(), 99);
    cb.setProgressStage(VRUPD::kStageReplacing, journal);
    for (int i = 0; i < 12; ++i) cb.progressStep();
    EXPECT_EQ(cb.progress().back(), 100);
    EXPECT_EQ(cb.percent(), 100u);
    EXPECT_TRUE(nonDecreasing(cb.progress()));
    for (int p : cb.progress()) EXPECT_LE(p, 100);
}

TEST(CallbackFolders, LayoutFromVariablesAnswersAndCaches) {
    TestCallbacks cb;
    auto& s = cb.settings();
    // The settings' own variables carry their percent signs in the name, while the product is
    // asked for the bare name, hence DataFolder and Mirror below.
    s.pathVariables = {{"%Root%", "/var/tmp/upd"}, {"%BaseFolder%", "/var/db/bases"}};
    // The expected folders show the clean-up after expansion: a backslash becomes a slash, a
    // doubled slash and a folder followed by ".." vanish, and a closing slash is added. So
    // /opt/data//x/.. ends as /opt/data/, and names can be appended directly.
    s.temporaryFolder = "%Root%\\work";
    s.retranslationFolder = "%Mirror%/pub";
    cb.setVariable("DataFolder", "/opt/data//x/..");
    cb.setVariable("Mirror", "/srv/mirror");

    EXPECT_EQ(cb.updateRootFolder(), "/var/tmp/upd/work/");
    EXPECT_EQ(cb.temporaryFolder(), "/var/tmp/upd/work/temporaryFolder/");
    EXPECT_EQ(cb.rollbackFolder(false), "/var/tmp/upd/work/update/rollback/");
    EXPECT_EQ(cb.rollbackFolder(true), "/var/tmp/upd/work/retranslation/rollback/");
    EXPECT_EQ(cb.rollbackTemporaryFolder(false),
              "/var/tmp/upd/work/temporaryFolder/update/rollbackTemporary/");
    EXPECT_EQ(cb.rollbackTemporaryFolder(true),
              "/var/tmp/upd/work/temporaryFolder/retranslation/rollbackTemporary/");
    EXPECT_EQ(cb.productFolder(false), "/opt/data/");
    EXPECT_EQ(cb.productFolder(true), "/srv/mirror/pub/");
    EXPECT_EQ(cb.baseFolder(), "/var/db/bases/");

    // The retranslation folder is the one expanded in mode 1.
    bool mirrorInMode1 = false;
    for (const auto& [name, mode] : cb.variableQuestions())
        if (name == "Mirror") mirrorInMode1 = mode == 1;
    EXPECT_TRUE(mirrorInMode1);

    FileRecord record("daily.vrz", "bases/daily", VRUPD::kFileTypeBase, false, 0);
    // An update puts the file where the record's localPath expands to; a retranslation ignores
    // localPath and appends relativeUrl to the mirror folder. The temporary location follows
    // relativeUrl as well, and a relativeUrl of "/" adds nothing, so no doubled slash appears.
    record.localPath = "%BaseFolder%/sub";
    EXPECT_EQ(cb.temporaryFileLocation(record), "/var/tmp/upd/work/temporaryFolder/bases/daily/");
    EXPECT_EQ(cb.localFolderOf(record, false), "/var/db/bases/sub/");
    EXPECT_EQ(cb.localFolderOf(record, true), "/srv/mirror/pub/bases/daily/");
    FileRecord atRoot("m.xml", "/", VRUPD::kFileTypeIndex, true, 0);
    EXPECT_EQ(cb.temporaryFileLocation(atRoot), "/var/tmp/upd/work/temporaryFolder/");

    // Computed once: later changes of the settings do not move the folders.
    s.temporaryFolder = "/elsewhere";
    // The calls above have already filled the caches. Folders must stay put during a run, or files
    // written to the old place would be looked for in the new one.
    s.pathVariables.clear();
    cb.setVariable("DataFolder", "/other");
    EXPECT_EQ(cb.updateRootFolder(), "/var/tmp/upd/work/");
    EXPECT_EQ(cb.productFolder(false), "/opt/data/");
    EXPECT_EQ(cb.baseFolder(), "/var/db/bases/");
}

TEST(CallbackFolders, OnlyTheSettingsFoldersReachTheEnvironment) {
    const std::string dir = "/qiv-upd43-env-folder";
    ASSERT_EQ(::setenv("QIV_UPD_TEST_FOLDER", dir.c_str(), 1), 0);
    TestCallbacks cb;
    cb.settings().temporaryFolder = "%QIV_UPD_TEST_FOLDER%/work";
    EXPECT_EQ(cb.updateRootFolder(), dir + "/work/");
    // Without a value the product folder falls back to %DataFolder%, which
    // the environment may give.
    ASSERT_EQ(::setenv("DataFolder", "/from-env", 1), 0);
    EXPECT_EQ(cb.productFolder(false), "/from-env/");
    ::unsetenv("DataFolder");

    // A local path from an index names the same variable: it stays as it is.
    FileRecord record("f", "%QIV_UPD_TEST_FOLDER%", VRUPD::kFileTypeBase, false, 0);
    record.localPath = "%QIV_UPD_TEST_FOLDER%/bases";
    // An index is downloaded data and must not steer a path through the environment. The unknown
    // name is kept as plain text with just the closing slash added, and in relativeUrl it likewise
    // ends up as an ordinary folder name under the temporary folder.
    EXPECT_EQ(cb.localFolderOf(record, false), "%QIV_UPD_TEST_FOLDER%/bases/");
    EXPECT_EQ(cb.temporaryFileLocation(record),
              dir + "/work/temporaryFolder/%QIV_UPD_TEST_FOLDER%/");
    ::unsetenv("QIV_UPD_TEST_FOLDER");
}

// The primary index comes from "updcfg.xml" in the product folder, which
// must carry a signature 5 of the built-in key (the test key while a test
// runs).
class PrimaryIndex : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = qivtest::read_text(fixture("test.key"));
        ASSERT_FALSE(key_.empty());
        ASSERT_EQ(sign_set_builtin_pubkey(key_.data()), 0);
    }
    // The installed key is shared by the process, so it is taken back after each test; with null
    // the test key no longer counts, as the end of the fallback test shows.
    void TearDown() override { sign_set_builtin_pubkey(nullptr); }

    static std::string fixture(const std::string& name) {
        return std::string(UPD_CONFIG_FIXTURES) + "/" + name;
    }

    // The primary index with the product folder `folder`.
    FileRecord primaryIndexIn(const std::string& folder) {
        // The product folder is worked out once per callbacks object, so this must come before the
        // first question about it, and a second call on the same object would still read the first
        // folder's file.
        cb_.setVariable("DataFolder", folder);
        return cb_.primaryIndexFile();
    }

    std::string key_;
    updtest::RecordingLog log_;
    TestCallbacks cb_{&log_};
};

TEST_F(PrimaryIndex, SignedFileGivesTheDescription) {
    const FileRecord r = primaryIndexIn(fixture("signed"));
    EXPECT_EQ(r.fileName, "index.xml");
    EXPECT_EQ(r.relativeUrl, "x/index/");
    EXPECT_EQ(r.localPath, "%BaseFolder%/idx/");
    EXPECT_TRUE(r.primaryIndex);
    EXPECT_EQ(r.type, VRUPD::kFileTypeIndex);
    // The "hardcoded" trace also appears when the fallback is used, so it is the missing "Failed"
    // line together with the name index.xml that shows the file was accepted.
    EXPECT_FALSE(log_.has("Failed to get primary index")) << log_.all();
    EXPECT_TRUE(log_.has("Using hardcoded primary index 'version 1': index 'index.xml'"))
        << log_.all();
}

TEST_F(PrimaryIndex, FallbackForEveryBadFile) {
    qivtest::TempDir tmp;
    const std::string empty = tmp.path() + "/empty";
    const std::string missing = tmp.path() + "/missing";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    qivtest::write_text(empty + "/updcfg.xml", "");
    struct Case {
        std::string folder;
        std::string trace;
    } cases[] = {
        {fixture("unsigned"),
         "XML configuration file has wrong signature '" + fixture("unsigned") + "/updcfg.xml'"},
        {empty, "XML configuration file '" + empty + "/updcfg.xml' is corrupted, file size is 0"},
        {missing, "Failed to read XML configuration file '" + missing +
                      "/updcfg.xml', result 'No such file or directory'"},
        {fixture("refused"),
         "Configuration file parse exception: 'Invalid parent section for UpdateFileDescription'"},
        {fixture("nodescription"), "XML configuration file '" + fixture("nodescription") +
                                       "/updcfg.xml' describes no primary index"},
    };
    for (const auto& c : cases) {
        log_.clear();
        updtest::RecordingLog log;
        // A new object for each case, because the product folder is cached; one shared object
        // would read the first case's file five times.
        TestCallbacks cb(&log);
        cb.setVariable("DataFolder", c.folder);
        const FileRecord r = cb.primaryIndexFile();
        EXPECT_EQ(r.fileName, "master.xml") << c.folder;
        EXPECT_EQ(r.relativeUrl, "index/") << c.folder;
        EXPECT_EQ(r.localPath, c.folder + "/") << c.folder;
        EXPECT_TRUE(r.primaryIndex);
        EXPECT_TRUE(log.has(c.trace)) << log.all();
        EXPECT_TRUE(
            log.has("Failed to get primary index 'version 1' from updater configuration "
                    "file, default value is used"))
            << log.all();
        EXPECT_TRUE(log.has("Using hardcoded primary index 'version 1': index 'master.xml'"))
            << log.all();
    }
    // Without the test key the signed file is refused as well.
    sign_set_builtin_pubkey(nullptr);
    // cb_ has not been asked yet in this test, so its folder is still open. The same file gave
    // index.xml in the test above; with the key gone the built-in master.xml comes back.
    EXPECT_EQ(primaryIndexIn(fixture("signed")).fileName, "master.xml");
}

// Only the settings, as the program's callbacks without overrides.
class PlainCallbacks : public VRUPD::CallbackInterface {
public:
    explicit PlainCallbacks(VRUPD::Log* log) : CallbackInterface(log), settings_(log, 0, 0, "") {}
    VRUPD::UpdaterSettings& updaterSettings() override { return settings_; }

private:
    VRUPD::UpdaterSettings settings_;
};

TEST(CallbackDefaults, AnswersAndTraces) {
    updtest::RecordingLog log;
    PlainCallbacks cb(&log);
    cb.updaterSettings().pathVariables = {{"%BaseFolder%", "/b"}};

    const FileRecord cfg = cb.updaterConfigurationFile();
    EXPECT_EQ(cfg.fileName, "updcfg.xml");
    EXPECT_EQ(cfg.relativeUrl, "index/");
    EXPECT_EQ(cfg.localPath, "/b/");
    EXPECT_EQ(cfg.type, VRUPD::kFileTypeBase);
    EXPECT_FALSE(cfg.primaryIndex);
    EXPECT_EQ(log.lines().back(), "Using hardcoded updater configuration file 'product line 5': " +
                                      cfg.toString(false).str());
    const FileRecord sites = cb.sitesFile();
    EXPECT_EQ(sites.fileName, "sites.xml");
    EXPECT_EQ(sites.localPath, "/b/");

    log.clear();
    EXPECT_FALSE(cb.writeUpdateSettingsVariable({"n", "t", "v"}, false));
    EXPECT_FALSE(cb.replaceFileOnReboot("/a/new", "/a/old"));
    cb.switchToSystemContext();
    cb.switchToUserContext();
    const std::vector<std::string> traces = {
        "Write 'UpdateSettings' variable to settings storage is not implemented in this product",
        "Replace file on reboot by product is not implemented '/a/new' into '/a/old'",
        "Switch to system context is not implemented",
        "Switch to user context is not implemented",
    };
    // Comparing the whole log, cleared just before, also proves the order and that the four calls
    // trace nothing else.
    EXPECT_EQ(log.lines(), traces);

    VRUPD::FileRecordList list;
    list.push_back(cfg);
    // A false answer must leave the caller's data alone: the list keeps its one record here, and
    // value stays "kept" when no variable is found below.
    EXPECT_FALSE(cb.readRollbackFiles(list));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(cb.removeRollbackInformation());
    EXPECT_FALSE(cb.updateAborted());
    EXPECT_FALSE(cb.isOptionalFile(cfg, false));
    EXPECT_TRUE(cb.substitutedIndexFiles(false).empty());
    STRING user, password;
    EXPECT_FALSE(cb.requestProxyCredentials(user, password));
    STRING value = "kept";
    EXPECT_FALSE(cb.expandVariable("DataFolder", value, 0));
    EXPECT_EQ(value, "kept");

    // Without a log the defaults answer the same and trace nothing.
    PlainCallbacks silent(nullptr);
    EXPECT_FALSE(silent.replaceFileOnReboot("a", "b"));
    EXPECT_EQ(silent.updaterConfigurationFile().fileName, "updcfg.xml");
}

TEST(CallbackDouble, AnswersSetByTheTest) {
    TestCallbacks cb;
    cb.abortAfterPolls(2);
    EXPECT_FALSE(cb.updateAborted());
    EXPECT_FALSE(cb.updateAborted());
    // The limit counts polls that are let through: with 2, the third is the first to answer true,
    // and polls() counts it as well.
    EXPECT_TRUE(cb.updateAborted());
    EXPECT_EQ(cb.polls(), 3);

    cb.addOptionalFile("opt.vrz");
    EXPECT_TRUE(cb.isOptionalFile(FileRecord("opt.vrz", "", 0, false, 0), false));
    EXPECT_FALSE(cb.isOptionalFile(FileRecord("other.vrz", "", 0, false, 0), false));

    STRING user, password;
    EXPECT_FALSE(cb.requestProxyCredentials(user, password));
    cb.setProxyCredentials("bob", "pw");
    EXPECT_TRUE(cb.requestProxyCredentials(user, password));
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "pw");
    cb.proxyCredentialsAccepted(user, password);
    ASSERT_EQ(cb.acceptedCredentials().size(), 1u);

    VRUPD::FileRecordList substituted;
    substituted.push_back(FileRecord("sub.xml", "", VRUPD::kFileTypeIndex, true, 0));
    cb.setSubstitutedIndexes(substituted);
    EXPECT_EQ(cb.substitutedIndexFiles(false).size(), 1u);
}

}  // namespace
