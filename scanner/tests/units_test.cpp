// Result classification, masks, configuration loading, the engine adapter
// driven by a scripted engine, and the command-line second pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "files/mask.h"
#include "scanner/options.h"
#include "scanner/qiv_scanner.h"
#include "scanner/scan_result.h"
#include "scanner/scanner_config.h"
#include "scanner/stop_flags.h"
#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

// Both functions take the raw result bits: status_name() is not fed the code that classify()
// returns. The two can also disagree about whether something happened, since 0x400 has the code
// 1024 and yet the name "OK", so a non-zero code is no proof of a name other than "OK".
TEST(ScanResult, ClassificationAndStatusNames) {
    struct Case {
        uint32_t bits;
        uint32_t code;
        const char* name;
    };
    // Rows with several bits fix which bit wins. 0x44 gives 4, so 0x4 beats 0x40, but 0x24 gives
    // 32 and 0xC gives 8, so 0x20 and 0x8 beat 0x4. 0x1000 gives 4128, which is 0x1000 plus 0x20,
    // although the input lacks 0x20. 0x2 and 0x10000 have no code of their own and must come out
    // as 4, "INFECTED", not as "OK".
    const Case cases[] = {
        {0, 0, "OK"},
        {0x24, 32, "CUREFAILED"},
        {0x44, 4, "INFECTED"},
        {0x1000, 4128, "CUREFAILED"},
        {0x1004, 4128, "CUREFAILED"},
        {0xC, 8, "CURED"},
        {0x14, 4, "INFECTED"},
        {0x10, 16, "CURED"},
        {0xC0, 128, "SUSPICION"},
        {0x40, 64, "WARNING"},
        {0x200, 512, "CORRUPTED"},
        {0x300, 512, "CORRUPTED"},
        {0x100, 256, "PROTECTED"},
        {0x400, 1024, "OK"},
        {0x800, 2048, "ERROR"},
        {0x2, 4, "INFECTED"},
        {0x10000, 4, "INFECTED"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan_result::classify(c.bits), c.code) << std::hex << c.bits;
        EXPECT_STREQ(scan_result::status_name(c.bits), c.name) << std::hex << c.bits;
    }
    // A code without a text of its own gets the general text, so callers can print the result
    // without a null check for such codes.
    EXPECT_STREQ(scan_result::engine_error_text(0x80000004u), "Corrupted AV base");
    EXPECT_STREQ(scan_result::engine_error_text(0x8000000Du), "Unknown error");
}

TEST(Masks, MatchMask) {
    struct Case {
        const char* text;
        const char* mask;
        bool match;
    };
    // A mask must cover the whole text, so "*.exe" refuses "a.exe.txt", and case counts. Inside
    // brackets, a "]" or "-" in first place stands for itself, also after "^" in the case of "]".
    // The last row can't match because the text holds no "c". A matcher that tries every split of
    // the text among the eleven stars would run practically forever on it, so the row guards the
    // running time as well as the answer.
    const Case cases[] = {
        {"anything", "*", true},
        {"", "*", true},
        {"", "", true},
        {"", "**", true},
        {"", "?", false},
        {"a.exe", "*.exe", true},
        {"a.exe.txt", "*.exe", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"b1", "[abc]1", true},
        {"d1", "[abc]1", false},
        {"d1", "[^abc]1", true},
        {"m", "[a-z]", true},
        {"M", "[a-z]", false},
        {"]", "[]a]", true},
        {"-", "[-a]", true},
        {"x", "[^]a]", true},
        {"File.EXE", "*.exe", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchMask(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

// A plain prefix comparison would fail here: "/tmpX" begins with "/tmp" but is a different folder.
// A trailing slash on the folder changes nothing, and the folder itself counts as inside. An empty
// folder name contains no path, so an empty list entry can't exclude the whole disk.
TEST(Masks, FoldersMatchWholeComponents) {
    EXPECT_TRUE(path_in_folder("/tmp/x", "/tmp"));
    EXPECT_TRUE(path_in_folder("/tmp", "/tmp"));
    EXPECT_TRUE(path_in_folder("/tmp/x", "/tmp/"));
    EXPECT_FALSE(path_in_folder("/tmpX", "/tmp"));
    EXPECT_FALSE(path_in_folder("/home/username", "/home/user"));
    EXPECT_FALSE(path_in_folder("/tmp", ""));
}

class ConfigTest : public ::testing::Test {
protected:
    // Turns a StartupExit into plain values: the result is null and exit_code holds the code, or 0
    // if nothing was thrown. The error text is copied on both paths because a successful load can
    // write messages too, as the invalid action "Delete" does.
    std::unique_ptr<ScannerConfig> load(std::list<std::string> files, int* exit_code,
                                        std::string* err_text) {
        std::ostringstream err;
        std::unique_ptr<ScannerConfig> c;
        *exit_code = 0;
        try {
            c = loadScannerConfig(files, err);
        } catch (const StartupExit& e) {
            *exit_code = e.code;
        }
        *err_text = err.str();
        return c;
    }
    ScanEnv env;
};

TEST_F(ConfigTest, DefaultsListsActionsAndScanFlags) {
    // The blanks around the colon are dropped: the value becomes the two entries "/proc" and
    // "/sys".
    env.keys["scanner.options"]["ExcludeDirs"] = "/proc : /sys";
    env.keys["scanner.options"]["Packed"] = "no";
    env.keys["scanner.object"]["OnInfected"] = "Move /var/quarantine";
    // An action word that is not known is no startup error. It is reported on the error stream and
    // stays in the settings as written, so code that carries out actions can meet the word
    // "Delete".
    env.keys["scanner.container"]["OnWarning"] = "Delete";
    env.keys["path"]["UpdateServersFile"] = "/etc/servers";
    // An unknown key in [path] is accepted silently, while an unknown key in [scanner.options]
    // ends the load with code 66.
    env.keys["path"]["SomeoneElsesKey"] = "accepted";
    env.write_config();
    int code;
    std::string err;
    auto c = load({env.dir / "main.conf"}, &code, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->settings.excluded_folders, (std::vector<std::string>{"/proc", "/sys"}));
    // The value is split at the blank into the action word and its argument.
    EXPECT_EQ(c->settings.object_actions[kOnInfected], (ScanAction{"Move", "/var/quarantine"}));
    EXPECT_EQ(c->settings.container_actions[kOnWarning].first, "Delete");
    EXPECT_EQ(err,
              "Invalid action in configuration file 'Delete' in section [scanner.container]\n");
    // The comparison is exact, 0x1F40 in total, so a change to any default that feeds the scan
    // flags must be made here as well.
    EXPECT_EQ(c->settings.scan_flags, 0x40u | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000);
    EXPECT_TRUE(c->settings.follow_symlinks);
    EXPECT_EQ(c->settings.bases_folder, env.dir / "bases");
    EXPECT_EQ(c->report_level, 4u);
}

TEST_F(ConfigTest, ErrorsGiveTheirMessagesAndCodes) {
    struct Case {
        std::string section, key, value;  // value "-" removes the whole section
        int code;
        std::string message;
    };
    // Messages give the parameter in small letters however the file spells it: "Recursion" is
    // reported as "recursion". A missing section is reported through a parameter that can't be
    // found in it.
    const Case cases[] = {
        {"scanner.display", "", "-", 66,
         "Error reading config: parameter showcontainerresultonly is not found in section "
         "[scanner.display]\n"},
        {"scanner.options", "foo", "1", 66,
         "Error reading config: unknown parameter foo in section [scanner.options]\n"},
        {"scanner.options", "Recursion", "maybe", 66,
         "Error reading config: wrong value of parameter recursion found in section "
         "[scanner.options]\n"},
        {"scanner.path", "BackupPath", "/no/such/folder", 66,
         "Error reading config: wrong value of parameter backuppath found in section "
         "[scanner.path]\n"},
    };
    for (const Case& c : cases) {
        // A new environment for each row keeps one row's broken value out of the next.
        ScanEnv e;
        if (c.value == "-")
            e.keys.erase(c.section);
        else
            e.keys[c.section][c.key] = c.value;
        e.write_config();
        int code;
        std::string err;
        auto cfg = load({e.dir / "main.conf"}, &code, &err);
        EXPECT_FALSE(cfg);
        EXPECT_EQ(code, c.code) << c.key;
        EXPECT_EQ(err, c.message);
    }
    int code;
    std::string err;
    // Both files are listed and the message names the second, so main.conf was opened without
    // trouble. A file that can't be opened gives 65, unlike the 66 for bad content.
    load({env.dir / "main.conf", env.dir / "absent.conf"}, &code, &err);
    EXPECT_EQ(code, 65);
    EXPECT_EQ(err, "Error reading config: Cannot open " + (env.dir / "absent.conf") + "\n");
}

TEST_F(ConfigTest, LaterFileOverridesSingleKeysAndBackupFolderIsResolved) {
    // The folder must exist before the load, because a BackupPath that does not exist is refused
    // with code 66.
    mkdir((env.dir / "backup").c_str(), 0755);
    // This file sets just Cure in [scanner.options]. Recursion must still be on afterwards, which
    // shows that a later file replaces single keys and not whole sections. The "/./" in the path
    // must be gone from the loaded value.
    write_file(env.dir / "user.conf", "[scanner.options]\nCure=yes\n[scanner.path]\nBackupPath=" +
                                          env.dir.path() + "/./backup\n");
    int code;
    std::string err;
    auto c = load({env.dir / "main.conf", env.dir / "user.conf"}, &code, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_TRUE(c->settings.scan_flags & kFlagCure);
    EXPECT_TRUE(c->settings.recursion);
    EXPECT_EQ(c->settings.backup_folder, env.dir / "backup");
}

TEST_F(ConfigTest, SecondPassOptions) {
    // The configured values are chosen to differ from what the command line asks for, so that the
    // checks below can tell an applied option from a configured one.
    env.keys["scanner.options"]["Packed"] = "no";
    env.keys["scanner.object"]["OnCured"] = "Exec /bin/true";
    env.keys["scanner.container"]["OnInfected"] = "Move /q";
    env.write_config();
    int code;
    std::string err;
    auto c = load({env.dir / "main.conf"}, &code, &err);
    ASSERT_TRUE(c);
    // In the grouped options a capital letter switches on and a small one off: "-eP" turns packed
    // files on against the configured "no", and "-ea" turns archives off. Values are attached to
    // their option, as in "-j10", "-pifile" and "-@list".
    std::vector<std::string> words = {"qivscanner", "-eP", "-ea", "-xNp",    "-mO",    "-j10", "-r",
                                      "-s",         "-l",  "-i3", "-pifile", "-@list", "path1"};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must stay alive and unchanged while
    // argv is in use.
    for (auto& w : words) argv.push_back(w.data());
    ParsedCommandLine line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(line.error);
    // Starts empty, so the 10 checked below can only come from "-j10".
    std::optional<uint32_t> level;
    apply_second_pass(line, *c, level);
    const ScanSettings& s = c->settings;
    EXPECT_TRUE(s.scan_flags & kFlagPacked);
    EXPECT_FALSE(s.scan_flags & kFlagArchives);
    EXPECT_TRUE(s.scan_flags & kFlagCure);
    EXPECT_TRUE(c->display.show_ok);
    EXPECT_FALSE(c->display.show_progress);
    EXPECT_TRUE(c->report.object_only);
    EXPECT_EQ(level, 10u);
    EXPECT_FALSE(s.recursion);
    EXPECT_FALSE(s.follow_symlinks);
    EXPECT_TRUE(s.local_only);
    // The second pass replaces the action word but keeps the configured argument: {"Exec",
    // "/bin/true"} becomes {"", "/bin/true"}, and {"Move", "/q"} becomes {"Remove", "/q"}. An
    // argument that is present therefore does not mean that an action is set; the word has to be
    // looked at first.
    EXPECT_EQ(s.object_actions[kOnCured], (ScanAction{"", "/bin/true"}));
    EXPECT_EQ(s.object_actions[kOnInfected].first, "Remove");
    EXPECT_EQ(s.container_actions[kOnInfected], (ScanAction{"Remove", "/q"}));
    EXPECT_EQ(c->list_infected, "file");
    EXPECT_EQ(c->path_list_file, "list");
    EXPECT_EQ(line.paths, (std::vector<std::string>{"path1"}));
}

// An engine that plays back a fixed script of reports.
class ScriptedEngine : public ScanEngine {
public:
    using Script = std::function<void(EngineEvents&, EngineCheckResult&)>;
    explicit ScriptedEngine(Script s) : script_(std::move(s)) {}
    void set_trusted_key(const std::string&) override {}
    void load_bases(const std::string&, const NameCallback&, int32_t) override {}
    EngineBasesInfo bases_info() const override { return {}; }
    // Path and flags are not passed on: a script that needs the path captures it. Boot records
    // play the same script.
    void check_file(int, const struct stat&, const std::string&, uint32_t, EngineCheckResult& r,
                    EngineEvents& e) override {
        script_(e, r);
    }
    void check_boot_records(int, const std::string&, uint32_t, EngineCheckResult& r,
                            EngineEvents& e) override {
        script_(e, r);
    }
    // Just notes the call; a running script is not interrupted and plays to its end.
    void stop_scan() override { stopped = true; }
    bool stopped = false;

private:
    Script script_;
};

// Serves two callbacks. For a container, virus holds the container's type, such as "ZIP", and
// result is 0.
struct Reported {
    std::string object;
    uint32_t kind;
    std::string virus;
    uint32_t result;
};

// Records what the adapter reports, in place of a scanner that prints or asks.
class AdapterScanner : public QivScanner {
public:
    // The base class gets a factory, and each engine it makes receives its own copy of the script.
    // Variables the script captures by reference must outlive the scanner.
    explicit AdapterScanner(ScriptedEngine::Script s)
        : QivScanner([s] { return std::make_unique<ScriptedEngine>(s); }) {}
    void progress(const std::string& o, uint32_t k, const std::string& v, uint32_t r) override {
        reports.push_back({o, k, v, r});
    }
    void scanObject(const std::string& o, uint32_t k, const std::string& n) override {
        containers.push_back({o, k, n, 0});
    }
    // Passes the call on after recording it, so the base class's own handling still takes place.
    bool scanDone(const std::string& path, uint32_t bits) override {
        done.push_back(bits);
        return QivScanner::scanDone(path, bits);
    }
    bool scanError(const std::string&, const std::string& text) override {
        errors.push_back(text);
        return true;
    }
    // Agrees to the cure and counts the questions, so a cure refused in a test was refused for
    // another reason than the answer.
    bool askCure() override {
        ++asked;
        return true;
    }
    std::vector<Reported> reports, containers;
    std::vector<uint32_t> done;
    std::vector<std::string> errors;
    int asked = 0;
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This flag is global, and a value left over from another test would stop the scan here.
        stop_requested = 0;
        path = dir / "f";
        write_file(path, "content");
        settings.scan_flags = kFlagAlways | kFlagCure;
    }
    TempDir dir;
    std::string path;
    ScanSettings settings;
};

TEST_F(AdapterTest, CleanFileReportsNothingButCleanArchiveMembersDo) {
    // The order matters: message 0 names the object, message 7 then gives its container type, and
    // a member is announced and finished before the outer file is finished.
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(7, "ZIP");
        e.on_object_message(0, path + "/member");
        e.on_object_done(path + "/member", 0);
        e.on_object_done(path, 0);
        r.bits = 0;
    });
    s.load(settings, nullptr, nullptr);
    ASSERT_TRUE(s.checkFile(path));
    // Two objects finish with no bits, but just the member is reported. The check is an ASSERT
    // because the lines below index the vector.
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].object, path + "/member");
    EXPECT_EQ(s.reports[0].kind, 4u);
    ASSERT_EQ(s.containers.size(), 1u);
    EXPECT_EQ(s.containers[0].virus, "ZIP");
    EXPECT_EQ(s.statistics().archives, 1u);
}

TEST_F(AdapterTest, InfectedArchiveMemberIsReportedOnceWithItsName) {
    // The name in message 1 arrives before the member is finished and has to be kept until then.
    // The outer file ends with 0x4 as well, but that must not produce a second report or a second
    // count.
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(7, "ZIP");
        e.on_object_message(0, path + "/bad");
        e.on_object_message(1, "EICAR");
        e.on_object_done(path + "/bad", 0x4);
        e.on_object_done(path, 0x4);
        r.bits = 0x4;
    });
    s.load(settings, nullptr, nullptr);
    s.checkFile(path);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].kind, 4u);
    EXPECT_EQ(s.reports[0].virus, "EICAR");
    EXPECT_EQ(s.reports[0].result, 4u);
    ASSERT_EQ(s.objects().size(), 1u);
    EXPECT_EQ(s.objects()[0].bits, 0x4u);
    EXPECT_EQ(s.statistics().infected, 1u);
}

TEST_F(AdapterTest, UnnamedDetectionIsDroppedAndProtectedArchiveIsProtected) {
    // The first member ends with 0x80 but no message 1 gave a name, so nothing is reported for it.
    // The second needs no name.
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(7, "RAR");
        e.on_object_done(path + "/x", 0x80);
        e.on_object_done(path + "/locked", 0x100);
        r.bits = 0;
    });
    s.load(settings, nullptr, nullptr);
    s.checkFile(path);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].object, path + "/locked");
    // The engine's own result was 0; the 0x100 was taken over from the member.
    EXPECT_EQ(s.done, (std::vector<uint32_t>{0x100}));
    EXPECT_EQ(s.statistics().protected_, 1u);
}

TEST_F(AdapterTest, FailedBackupRefusesTheCureAndReportsMakingBackupError) {
    settings.backup_folder = dir / "not-a-folder";
    // A regular file in the place of the backup folder makes the backup fail whatever rights the
    // test runs with.
    write_file(settings.backup_folder, "in the way");
    bool allowed = true;
    AdapterScanner s([&](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(1, "V");
        allowed = e.before_cure();
        r.bits = 0x4;
    });
    s.load(settings, nullptr, nullptr);
    s.checkFile(path);
    EXPECT_FALSE(allowed);
    // The backup is tried before the question, so nobody is asked about a cure that can't go
    // ahead. The file then ends through scanError(), and scanDone() is not called for it.
    EXPECT_EQ(s.asked, 0);
    EXPECT_EQ(s.errors, (std::vector<std::string>{"Making backup error"}));
    EXPECT_TRUE(s.done.empty());
}

TEST_F(AdapterTest, CureNeedsTheCureFlagAndYieldStopsWhenAsked) {
    settings.scan_flags = kFlagAlways;
    bool allowed = true;
    AdapterScanner s([&](EngineEvents& e, EngineCheckResult& r) {
        allowed = e.before_cure();
        // The stop is requested in the middle of the scan, and on_yield() gives the adapter the
        // chance to notice it. checkFile() then returns false.
        stop_requested = 1;
        e.on_yield();
        r.bits = 0;
    });
    s.load(settings, nullptr, nullptr);
    EXPECT_FALSE(s.checkFile(path));
    EXPECT_FALSE(allowed);
    // Cleared again for tests that do not use this fixture.
    stop_requested = 0;
}

TEST_F(AdapterTest, ContainerActionsServeFilesWithArchivesInside) {
    // An infected member: the container's infected action.
    settings.container_actions[kOnInfected] = {"Remove", ""};
    // A decoy: if the object actions were chosen by mistake, the file would turn up at this path.
    // Message 7 in the script is what makes the container actions apply.
    settings.object_actions[kOnInfected] = {"Move", dir / "never"};
    QivActions_Object objects;
    QivActions_Container containers;
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(7, "ZIP");
        e.on_object_message(0, path + "/m");
        e.on_object_message(1, "V");
        e.on_object_done(path + "/m", 0x4);
        r.bits = 0x4;
    });
    s.load(settings, &objects, &containers);
    EXPECT_TRUE(s.checkFile(path));
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(dir / "never"));
}

TEST_F(AdapterTest, CleanArchiveWithACorruptedMemberGetsTheContainerCorruptedAction) {
    mkdir((dir / "q").c_str(), 0755);
    // The small "move" works like "Move" in the other tests, so the case of the action word does
    // not matter here.
    settings.container_actions[kOnCorrupted] = {"move", dir / "q"};
    QivActions_Object objects;
    QivActions_Container containers;
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(7, "ZIP");
        e.on_object_done(path + "/broken", 0x200);
        r.bits = 0;
    });
    s.load(settings, &objects, &containers);
    EXPECT_TRUE(s.checkFile(path));
    // A corrupted member leaves the file's own result at 0, unlike a protected one, yet it still
    // selects the corrupted action and is counted.
    EXPECT_EQ(s.done, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(exists(dir / "q/f"));
    EXPECT_EQ(s.statistics().corrupted, 1u);
}

TEST_F(AdapterTest, FailingActionIsReportedAsMakingActionError) {
    settings.object_actions[kOnInfected] = {"Move", dir / "file-not-folder"};
    // The target is a regular file, so nothing can be moved into it.
    write_file(dir / "file-not-folder", "");
    QivActions_Object objects;
    QivActions_Container containers;
    AdapterScanner s([this](EngineEvents& e, EngineCheckResult& r) {
        e.on_object_message(0, path);
        e.on_object_message(1, "V");
        e.on_object_done(path, 0x4);
        r.bits = 0x4;
    });
    s.load(settings, &objects, &containers);
    // A failed action does not make the check fail: the error goes to scanError() and the file
    // stays where it was.
    EXPECT_TRUE(s.checkFile(path));
    ASSERT_EQ(s.errors.size(), 1u);
    // rfind() with position 0 tests for a prefix, which leaves the detail after the colon open.
    EXPECT_EQ(s.errors[0].rfind("Making action error: ", 0), 0u) << s.errors[0];
    EXPECT_TRUE(exists(path));
}

}  // namespace
