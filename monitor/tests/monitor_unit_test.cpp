// The parts of the monitor core that need no running neighbours: the path
// filter on real files, the limits and the scan mask of the construction,
// which results call for an action, and the record an action is sent with.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "qivtest/temp_dir.h"

namespace {

// Makes action_configured callable from the tests and replaces daemonise with an empty body, so a
// monitor built here stays in the test process.
class TestMonitor : public Monitor {
public:
    using Monitor::action_configured;
    using Monitor::Monitor;
    void daemonise() override {}
};

class MonitorUnit : public ::testing::Test {
protected:
    // Reading an empty file leaves every setting at its default; the tests then change single
    // fields directly instead of writing configuration text.
    MonitorUnit() {
        qivtest::write_text(dir_ / "monitor.conf", "");
        config_ = new MonitorConfig(dir_ / "monitor.conf");
        config_->read();
        log_ = new QivLog();
    }
    std::unique_ptr<TestMonitor> make() {
        // The monitor shares config_ with the fixture. PathFilter depends on this to change the
        // filters under a living monitor, and the mask test to read back what the construction
        // stored. The last two arguments are null, so the tests must keep to calls that work
        // without them.
        return std::make_unique<TestMonitor>(config_, log_, nullptr, nullptr);
    }

    qivtest::TempDir dir_{"monunit"};
    SmartPtr<MonitorConfig> config_;
    SmartPtr<QivLog> log_;
};

TEST_F(MonitorUnit, PathFilter) {
    const std::string d = dir_.path();
    // The folders come in pairs where one name begins with the other, such as /home and /homework,
    // so a plain prefix comparison would give wrong answers. mkdir creates one level at a time, so
    // /var and /u must precede their subfolders.
    for (const char* folder :
         {"/home", "/homework", "/tmp", "/tmpfiles", "/var", "/var/db", "/u", "/u/src"})
        ::mkdir((d + folder).c_str(), 0700);
    // The leading slash is cut off because the name is taken relative to the temporary folder.
    auto file = [&](const std::string& name) { return dir_.write(name.substr(1), "data"); };
    const std::string home_a = file("/home/a");
    const std::string homework_a = file("/homework/a");
    const std::string tmp_x = file("/tmp/x");
    const std::string tmpfiles_x = file("/tmpfiles/x");
    const std::string log = file("/var/a.log");
    const std::string log1 = file("/var/a.log.1");
    const std::string db = file("/var/db/x.db");
    const std::string source = file("/u/src/main.c");
    const std::string empty = dir_.write("var/empty", "");
    struct Case {
        const char* what;
        // May be empty, for a case that runs with all filters cleared; the loop tests it before
        // calling.
        std::function<void(MonitorConfig&)> set;
        std::string path;
        bool checked;
    } cases[] = {
        {"a plain file", {}, log, true},
        {"an empty file", {}, empty, false},
        {"a missing file", {}, d + "/var/missing", false},
        {"inside the included folder", [&](MonitorConfig& c) { c.includedirs = {d + "/home"}; },
         home_a, true},
        {"a longer folder name is not inside",
         [&](MonitorConfig& c) { c.includedirs = {d + "/home"}; }, homework_a, false},
        {"only empty include entries admit nothing",
         [&](MonitorConfig& c) { c.includedirs = {""}; }, home_a, false},
        {"an include pattern over the whole path",
         [&](MonitorConfig& c) { c.includedirs = {"*/src/*"}; }, source, true},
        {"an include pattern that does not match",
         [&](MonitorConfig& c) { c.includedirs = {"*/src/*"}; }, home_a, false},
        {"inside the excluded folder", [&](MonitorConfig& c) { c.excludedirs = {d + "/tmp"}; },
         tmp_x, false},
        {"a longer folder name is not excluded",
         [&](MonitorConfig& c) { c.excludedirs = {d + "/tmp"}; }, tmpfiles_x, true},
        {"excluded with a trailing slash", [&](MonitorConfig& c) { c.excludedirs = {d + "/tmp/"}; },
         tmp_x, false},
        {"a name mask", [](MonitorConfig& c) { c.excludemask = {"*.log"}; }, log, false},
        {"a name mask is anchored", [](MonitorConfig& c) { c.excludemask = {"*.log"}; }, log1,
         true},
        {"the star excludes everything", [](MonitorConfig& c) { c.excludemask = {"*"}; }, log1,
         false},
        {"an empty mask is skipped", [](MonitorConfig& c) { c.excludemask = {""}; }, log, true},
        {"a set with a range", [](MonitorConfig& c) { c.excludemask = {"a.[j-m]og"}; }, log, false},
        {"a negated set", [](MonitorConfig& c) { c.excludemask = {"a.[^l]og"}; }, log, true},
        {"an escaped star", [](MonitorConfig& c) { c.excludemask = {"a\\*"}; }, log, true},
        {"an unclosed set matches nothing", [](MonitorConfig& c) { c.excludemask = {"a.[log"}; },
         log, true},
        {"the status cache's database",
         [&](MonitorConfig& c) {
             // Both settings are needed to exclude the database. The next case sets the path
             // alone, and the same file is then checked like any other.
             c.vcache = true;
             c.vcachedbfile = db;
         },
         db, false},
        {"the database while the cache is off", [&](MonitorConfig& c) { c.vcachedbfile = db; }, db,
         true},
    };
    auto monitor = make();
    for (const Case& c : cases) {
        // One monitor serves all cases, so every filter field is cleared first; otherwise a mask
        // such as "*" would also reject the files of later cases.
        config_->includedirs.clear();
        config_->excludedirs.clear();
        config_->excludemask.clear();
        config_->vcache = false;
        config_->vcachedbfile.clear();
        if (c.set) c.set(*config_);
        struct stat st {};
        // For a missing file the filter gets a null pointer instead of a stat buffer and must
        // answer false.
        const bool seen = ::lstat(c.path.c_str(), &st) == 0;
        // The verdict must not depend on the operation, so each case is asked three times.
        for (int op : {0, 1, 2})
            EXPECT_EQ(c.checked, monitor->check_needed(c.path, op, seen ? &st : nullptr))
                << c.what << " op " << op;
    }
}

TEST_F(MonitorUnit, ConstructionLimitsAndScanMask) {
    // The limit itself is allowed: 1000000 constructs without an error, and one more throws with
    // code 5.
    config_->kernelcachesize = 1000000;
    make();
    config_->kernelcachesize = 1000001;
    try {
        make();
        ADD_FAILURE() << "a kernel cache above the limit was accepted";
    } catch (const Monitor::Error& e) {
        EXPECT_EQ(5, e.code());
        EXPECT_STREQ("The maximal allowed size for kernel_cache_size is 1000000", e.what());
    }
    config_->kernelcachesize = 0;
    config_->filecachesize = 2000001;
    EXPECT_THROW(make(), Monitor::Error);
    // Back to an accepted size, or every construction in the mask cases below would throw.
    config_->filecachesize = 10;

    // Each case changes the configuration of the one before.
    struct Case {
        // Turning cure on adds 4: 0x1FC2 becomes 0x1FC6. The last case clears that bit and six
        // more, 0x0FC0, as many as the other switches it turns off; 0x1002 remains whatever these
        // switches say.
        std::function<void(MonitorConfig&)> set;
        std::int32_t mask;
    } cases[] = {
        {[](MonitorConfig&) {}, 0x1FC2},
        {[](MonitorConfig& c) { c.cure = true; }, 0x1FC6},
        {[](MonitorConfig& c) {
             c.archives = c.packed = c.selfextarchives = c.mailbases = c.mailplain = false;
             c.heuristic = c.cure = false;
         },
         0x1002},
    };
    for (const Case& c : cases) {
        c.set(*config_);
        auto monitor = make();
        EXPECT_EQ(c.mask, config_->scan_mask);
    }
}

// Both entries are set before the monitor is made, so the result depends on the code alone. Of the
// codes 0 to 12, just 1, 3 and 10 call for an action.
TEST_F(MonitorUnit, ActionsFollowTheResultCodesEntry) {
    config_->oninfected = {"Move", "/q"};
    config_->onerror = {"Remove", ""};
    auto monitor = make();
    for (int code = 0; code <= 12; ++code)
        EXPECT_EQ(code == 1 || code == 3 || code == 10, monitor->action_configured(code)) << code;
}

TEST(MonitorRecord, ActionRecordCarriesNamesAndTheCheckedFile) {
    qivtest::TempDir dir("monrecord");
    const std::string path = dir.write("f", "x");
    CheckResult result;
    result.first = 7;
    result.code = 1;
    result.viruses = {"A", "B"};
    result.cured = {"C"};
    const FileIdentity file = FileIdentity::of_path(path);
    // Lists of names become one string with a space between the names, so {"A", "B"} gives "A B",
    // and a list left empty gives an empty string.
    const ActionRecord r = make_action_record(result, file);
    EXPECT_EQ(7u, r.first);
    EXPECT_EQ(1u, r.code);
    EXPECT_EQ("", r.warnings);
    EXPECT_EQ("A B", r.viruses);
    EXPECT_EQ("", r.suspicious);
    EXPECT_EQ("C", r.cured);
    EXPECT_EQ(static_cast<std::uint64_t>(file.device), r.dev);
    EXPECT_EQ(static_cast<std::uint64_t>(file.inode), r.ino);
    // A default identity stands for an unknown file and must give zero for both device and inode.
    const ActionRecord unknown = make_action_record(result, FileIdentity{});
    EXPECT_EQ(0u, unknown.dev);
    EXPECT_EQ(0u, unknown.ino);
}

}  // namespace
