// qivscanner run as root over trees an unprivileged user controls: deep
// trees, long paths, unreadable files, files swapped between the walk and
// the check, names holding control characters, a planted report file, odd
// path lists and closed standard descriptors.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qivtest/waits.h"
#include "scanner/qiv_scanner.h"
#include "scanner/stop_flags.h"
#include "scanner/tests/standin_engine.h"
#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Makes `depth` nested folders named `name` below `top` and writes `content`
// as `file` in the deepest one, all through descriptors (the whole path may
// be far longer than PATH_MAX).
void make_nested(const std::string& top, int depth, const std::string& name,
                 const std::string& file, const std::string& content) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << i;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    const int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    close(fd);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(out);
}

std::string summary_field(const std::string& report, const std::string& key) {
    const std::size_t line = report.rfind("Scan summary:");
    if (line == std::string::npos) return "<no summary>";
    const std::size_t at = report.find(" " + key + "=", line);
    if (at == std::string::npos) return "<no " + key + ">";
    const std::size_t begin = at + key.size() + 2;
    return report.substr(begin, report.find(' ', begin) - begin);
}

TEST(HostileTree, TwentyThousandNestedFoldersAreWalkedToTheInfectedFileAtTheBottom) {
    ScanEnv env;
    make_nested(env.dir / "scan", 20000, "d", "eicar.com", kEicar);
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out.substr(0, 2000) << r.err;
    EXPECT_FALSE(has(r.out, "sigmentation fault"));
    const std::string report = env.report();
    EXPECT_EQ(summary_field(report, "Infected"), "1");
    EXPECT_EQ(summary_field(report, "Folders"), "20000");
    EXPECT_EQ(summary_field(report, "Files"), "1");
}

TEST(HostileTree, FileUnderAPathLongerThanPathMaxIsChecked) {
    ScanEnv env;
    // 40 folders of 200 characters: about 8 000 characters of path.
    make_nested(env.dir / "scan", 40, std::string(200, 'n'), "eicar.com", kEicar);
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out.substr(0, 2000) << r.err;
    const std::string report = env.report();
    EXPECT_EQ(summary_field(report, "Files"), "1");
    EXPECT_EQ(summary_field(report, "Infected"), "1");
    EXPECT_EQ(summary_field(report, "Error"), "0");
    EXPECT_FALSE(has(report, "File name too long"));
}

// Runs the scanner as an unprivileged user (the environment's folder is
// opened to it for the run).
RunResult run_as(ScanEnv& env, uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    RunResult r;
    const std::string out_path = env.dir / "stdout.txt", err_path = env.dir / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(env.dir.path().c_str()) != 0) _exit(127);
        setenv("QIV_APPSETUP_PATH", (env.dir / "app.setup").c_str(), 1);
        setenv("QIV_MONITOR_DEVICE", (env.dir / "no-device").c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        std::vector<char*> argv;
        std::string program = QIVSCANNER_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// Needs root, and runs the scanner as the user "nobody".
TEST(HostileTree, UnreadableFileCountsAsAnErrorAndTheRunDoesNotEndClean) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the scanner as nobody";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    ScanEnv env;
    ASSERT_EQ(chmod(env.dir.path().c_str(), 0755), 0);
    write_file(env.dir / "scan/readable.txt", "clean");
    write_file(env.dir / "scan/secret.txt", "clean too");
    ASSERT_EQ(chmod((env.dir / "scan/secret.txt").c_str(), 0600), 0);
    write_file(env.dir / "report.log", "");
    ASSERT_EQ(chown((env.dir / "report.log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    RunResult r = run_as(env, nobody->pw_uid, nobody->pw_gid, {env.dir / "scan"});
    EXPECT_EQ(r.code, 15) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "secret.txt : Permission denied")) << r.out;
    const std::string report = env.report();
    EXPECT_EQ(summary_field(report, "Files"), "1") << report;
    EXPECT_EQ(summary_field(report, "Error"), "1");
}

// A driver over the test engine that, when the walk announces `target`,
// lets `swap` replace it before it is opened: the race of a user who
// replaces a file between the walk and the check, made certain.
class SwappingScanner : public QivScanner {
public:
    SwappingScanner() : QivScanner([] { return std::make_unique<StandInEngine>(); }) {}
    bool scanFile(const std::string& path, uint64_t size, bool is_folder) override {
        if (path == target && swap) swap();
        return QivScanner::scanFile(path, size, is_folder);
    }
    bool scanDone(const std::string& path, uint32_t bits) override {
        done.push_back(path);
        done_bits.push_back(bits);
        return QivScanner::scanDone(path, bits);
    }
    bool scanError(const std::string& path, const std::string& text) override {
        errors.push_back(path + ": " + text);
        return true;
    }
    std::string target;
    std::function<void()> swap;
    std::vector<std::string> done, errors;
    std::vector<uint32_t> done_bits;
};

// A folder "t" holding the clean file "victim", beside the infected file
// "bad" and the stand-in bases; the settings walk it without following links.
struct RaceTree {
    TempDir dir;
    std::string folder = dir / "t";
    std::string file = folder + "/victim";
    RaceTree() {
        mkdir((dir / "bases").c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        write_file(dir / "bases/standin.bases", standin_bases());
        write_file(dir / "bad", kEicar);
        write_file(file, "clean");
    }
    ScanSettings settings() const {
        ScanSettings settings;
        settings.bases_folder = dir / "bases";
        settings.recursion = true;
        settings.follow_symlinks = false;
        return settings;
    }
};

TEST(HostileRace, FileSwappedBetweenWalkAndCheckIsNeverOpenedAsWhatItBecame) {
    struct Case {
        const char* name;
        bool as_argument;
        // Replaces the file at path (the folder holds an infected file "bad").
        std::function<void(const std::string& path, const std::string& folder)> swap;
        std::vector<std::string> errors;  // the texts expected, after the path
    };
    const std::vector<Case> cases = {
        {"FIFO in a folder",
         false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         },
         {}},
        {"link to a device in a folder",
         false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
         },
         {}},
        {"link to an infected file in a folder",
         false,
         [](const std::string& p, const std::string& folder) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink((folder + "/../bad").c_str(), p.c_str()), 0);
         },
         {}},
        {"FIFO as an argument",
         true,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         },
         {"not a device or regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop_requested = 0;
        const RaceTree tree;
        const std::string& folder = tree.folder;
        const std::string& file = tree.file;
        ScanSettings settings = tree.settings();
        SwappingScanner s;
        s.load(settings, nullptr, nullptr);
        s.target = file;
        s.swap = [&] { c.swap(file, folder); };
        s.scanPath(c.as_argument ? file : folder);
        EXPECT_TRUE(s.done.empty()) << s.done.front();
        EXPECT_EQ(s.statistics().files, 0u);
        std::vector<std::string> expected;
        for (const std::string& e : c.errors) expected.push_back(file + ": " + e);
        EXPECT_EQ(s.errors, expected);
    }
}

// With the read-ahead the file in a folder is opened before the walk reaches
// it: a swap after that (here made certain) is met as it is today after the
// open. What is checked is the regular file that was opened, with its own
// content (clean here), never what the name became (no FIFO waited on, no
// device read, no link to the infected file followed).
TEST(HostileRace, FileSwappedAfterTheReadAheadOpenedItIsCheckedAsItWas) {
    const std::vector<
        std::pair<const char*, std::function<void(const std::string&, const std::string&)>>>
        swaps = {
            {"FIFO",
             [](const std::string& p, const std::string&) {
                 ASSERT_EQ(unlink(p.c_str()), 0);
                 ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             }},
            {"link to a device",
             [](const std::string& p, const std::string&) {
                 ASSERT_EQ(unlink(p.c_str()), 0);
                 ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
             }},
            {"link to an infected file",
             [](const std::string& p, const std::string& folder) {
                 ASSERT_EQ(unlink(p.c_str()), 0);
                 ASSERT_EQ(symlink((folder + "/../bad").c_str(), p.c_str()), 0);
             }},
        };
    for (const auto& [name, swap] : swaps) {
        SCOPED_TRACE(name);
        stop_requested = 0;
        const RaceTree tree;
        const std::string& folder = tree.folder;
        const std::string& file = tree.file;
        ScanSettings settings = tree.settings();
        settings.read_ahead = 4;
        SwappingScanner s;
        s.load(settings, nullptr, nullptr);
        s.target = file;
        // The swap waits for the read-ahead to have the file open.
        s.swap = [&, swap = swap] {
            const auto open = [&] {
                for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                    std::error_code ec;
                    if (std::filesystem::read_symlink(e.path(), ec) == file) return true;
                }
                return false;
            };
            for (int round = 0; round < 20000 && !open(); ++round) qivtest::pause_briefly();
            ASSERT_TRUE(open());
            swap(file, folder);
        };
        s.scanPath(folder);
        EXPECT_EQ(s.done, std::vector<std::string>{file});
        EXPECT_EQ(s.done_bits, std::vector<uint32_t>{0u});
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    }
}

TEST(HostileNames, ControlCharactersAndBackslashesAreEscapedInListsAndReport) {
    ScanEnv env;
    const std::string prefix = env.dir / "scan/";
    const struct {
        std::string raw, shown;
    } names[] = {
        {"line\nforged", "line\\nforged"},
        {"tab\there", "tab\\there"},
        {"back\\slash\x01", "back\\\\slash\\001"},
    };
    for (const auto& n : names) write_file(prefix + n.raw, kEicar);
    RunResult r = env.run({"-pi" + (env.dir / "infected.lst"), env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    const std::string list = read_file(env.dir / "infected.lst");
    const std::string report = env.report();
    std::size_t lines = 0;
    for (char ch : list) lines += ch == '\n';
    EXPECT_EQ(lines, std::size(names)) << list;
    for (const auto& n : names) {
        EXPECT_TRUE(has(list, prefix + n.shown + "\n")) << list;
        EXPECT_TRUE(has(report, prefix + n.shown + "\tINFECTED\t")) << report;
        EXPECT_FALSE(has(report, prefix + n.raw)) << report;
    }
}

TEST(HostileStartup, PathListsThatAreNoRegularFileEndWith30AndOverlongLinesFailAlone) {
    struct Case {
        const char* name;
        std::function<std::string(ScanEnv&)> list;  // makes the list, gives its path
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"device", [](ScanEnv&) { return std::string("/dev/zero"); }, 30, "/dev/zero : "},
        {"folder", [](ScanEnv& env) { return env.dir / "scan"; }, 30, "Is a directory"},
        {"missing", [](ScanEnv& env) { return env.dir / "none"; }, 30, "No such file"},
        {"overlong line",
         [](ScanEnv& env) {
             write_file(env.dir / "list",
                        std::string(100000, 'a') + "\n" + (env.dir / "scan/eicar.com") + "\n");
             return env.dir / "list";
         },
         25, "File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        write_file(env.dir / "scan/eicar.com", kEicar);
        RunResult r = env.run({"-@" + c.list(env)});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
    }
}

TEST(HostileStartup, ClosedStandardOutputDoesNotSendConsoleTextIntoTheReport) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    // Standard output closed in the child before the program starts.
    const std::string program = QIVSCANNER_PATH;
    pid_t pid = fork();
    if (pid == 0) {
        close(1);
        if (chdir(env.dir.path().c_str()) != 0) _exit(127);
        setenv("QIV_APPSETUP_PATH", (env.dir / "app.setup").c_str(), 1);
        setenv("QIV_MONITOR_DEVICE", (env.dir / "no-device").c_str(), 1);
        std::string scan = env.dir / "scan";
        char* argv[] = {const_cast<char*>(program.c_str()), scan.data(), nullptr};
        execv(program.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 25);
    const std::string report = env.report();
    EXPECT_TRUE(has(report, "Scan summary:"));
    // The console's result line (blank-separated) stays out of the report.
    EXPECT_FALSE(has(report, env.dir / "scan/eicar.com infected")) << report;
}

// Needs root: the planted file belongs to "nobody".
TEST(HostileStartup, AppendingReportRefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as nobody";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    ScanEnv env;
    env.keys["scanner.report"]["Append"] = "yes";
    env.write_config();
    write_file(env.dir / "report.log", "planted\n");
    ASSERT_EQ(chmod((env.dir / "report.log").c_str(), 0666), 0);
    ASSERT_EQ(chown((env.dir / "report.log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 30) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Cannot create " + (env.dir / "report.log"))) << r.err;
    EXPECT_EQ(env.report(), "planted\n");

    // The same file owned by the running user is appended to.
    ASSERT_EQ(chown((env.dir / "report.log").c_str(), 0, 0), 0);
    r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(env.report().rfind("planted\n", 0), 0u);
    EXPECT_TRUE(has(env.report(), "Scan summary:"));
}

}  // namespace
