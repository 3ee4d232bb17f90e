// The updater program's process services: the pid file, the child
// commands, the temporary folder, the log-file check, the work folder and
// the user switch.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "program/child_command.h"
#include "program/pid_file.h"
#include "program/program_state.h"
#include "program/run_update.h"
#include "program/work_folder.h"
#include "program_fixture.h"
#include "qivtest/test_users.h"

namespace {

using renewixtest::ProgramFixture;

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Another process holding the write lock on `path` until destroyed.
struct LockHolder {
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            const char ok = fd >= 0 && renewix::setPidFileLock(fd) ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 'n';
        locked = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool locked = false;
};

TEST(PidFile, Table) {
    struct Case {
        const char* what;
        std::string path;    // @D@: the folder; "" no pid file
        std::string before;  // content made before; "@LINK@" a link to target
        bool lockedByOther;
        bool checked, written;
        std::vector<std::string> messages;  // "F ..." lines
    } cases[] = {
        {"no pid file", "", "", false, true, true, {}},
        {"fresh", "@D@/renewix.pid", "", false, true, true, {}},
        {"stale, longer content",
         "@D@/renewix.pid",
         "123456789\nold text\n",
         false,
         true,
         true,
         {}},
        {"held by another",
         "@D@/renewix.pid",
         "1\n",
         true,
         false,
         false,
         {"F Other renewix instance is running.", "F Other renewix instance is running."}},
        {"folder missing",
         "@D@/none/renewix.pid",
         "",
         false,
         false,
         false,
         {"F Could not open pid file @D@/none/renewix.pid: No such file or directory",
          "F Could not open pid file @D@/none/renewix.pid: No such file or directory"}},
        {"a link at the path",
         "@D@/renewix.pid",
         "@LINK@",
         false,
         false,
         false,
         {"F Could not open pid file @D@/renewix.pid: Too many levels of symbolic links",
          "F Could not open pid file @D@/renewix.pid: Too many levels of symbolic links"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFixture fixture(renewix::kConsoleSilent);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@D@")) != std::string::npos;)
                text.replace(at, 3, fixture.dir.path());
            return text;
        };
        const std::string path = expand(c.path);
        const std::string target = fixture.dir / "target";
        qivtest::write_text(target, "target\n");
        if (c.before == "@LINK@")
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        else if (!c.before.empty())
            qivtest::write_text(path, c.before);
        renewix::updaterConfig().PidFile = path;
        std::unique_ptr<LockHolder> holder;
        if (c.lockedByOther) {
            holder = std::make_unique<LockHolder>(path);
            ASSERT_TRUE(holder->locked);
        }

        EXPECT_EQ(renewix::checkPidFile(), c.checked);
        if (c.before.empty() && !path.empty()) {
            EXPECT_FALSE(qivtest::exists_nofollow(path));
        }
        EXPECT_EQ(renewix::writePidFile(), c.written);
        if (c.written && !path.empty()) {
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u & ~static_cast<unsigned>(umask(022)));
            // Another process sees the lock and the pid alone. (Not read
            // here: closing any descriptor of the file would drop this
            // process's lock.)
            const std::string content = std::to_string(getpid()) + "\n";
            const pid_t probe = fork();
            if (probe == 0) {
                const int fd = open(path.c_str(), O_RDWR);
                _exit(fd >= 0 && renewix::pidFileLockedByOther(fd) &&
                              qivtest::read_text(path) == content
                          ? 0
                          : 1);
            }
            int status = -1;
            waitpid(probe, &status, 0);
            EXPECT_EQ(status, 0);
            // Held: this process's own check passes.
            EXPECT_TRUE(renewix::checkPidFile());
        }
        EXPECT_TRUE(renewix::removePidFile());
        if (!path.empty() && c.written) {
            EXPECT_FALSE(qivtest::exists_nofollow(path));
        }
        EXPECT_EQ(qivtest::read_text(target), "target\n");
        std::vector<std::string> critical;
        for (const std::string& line : fixture.logLines())
            if (line[0] == 'F') critical.push_back(line);
        std::vector<std::string> expected;
        for (const std::string& m : c.messages) expected.push_back(expand(m));
        EXPECT_EQ(critical, expected);
    }
}

TEST(ChildCommand, Table) {
    struct Case {
        const char* what;
        std::string command;
        int console;
        bool announce;
        int result;
        int exitCode;  // when result is 0
        std::string out;
        std::vector<std::string> log;
    } cases[] = {
        {"exit 0",
         "exit 0",
         1,
         true,
         0,
         0,
         "Executing command exit 0\n",
         {"D Executing command exit 0"}},
        {"exit 5", "exit 5", 1, false, 0, 5, "", {}},
        {"not found", "no-such-command-of-renewix", 2, false, -1, 0, "", {}},
        {"killed",
         "kill -KILL $$",
         1,
         true,
         -1,
         0,
         "Executing command kill -KILL $$\nExecuting of command  kill -KILL $$ was abnormal "
         "terminated\n",
         {"D Executing command kill -KILL $$",
          "I Executing of command  kill -KILL $$ was abnormal terminated"}},
        {"output at console level 1", "echo shown; echo also >&2", 1, false, 0, 0, "shown\n", {}},
        {"output at console level 2", "echo hidden", 2, false, 0, 0, "", {}},
        {"output at console level 3", "echo hidden", 3, false, 0, 0, "", {}},
        // No newline is added; the last line still runs.
        {"several lines", "a=4\nexit $a", 1, false, 0, 4, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFixture fixture(c.console);
        testing::internal::CaptureStdout();
        int status = -1;
        const int result = renewix::execCommand(c.command, &status, c.announce);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(result, c.result);
        if (result == 0) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        }
        EXPECT_EQ(fixture.logLines(), c.log);
        EXPECT_TRUE(folderEntries(ProgramFixture::temporaryFolder()).empty());
        EXPECT_EQ(renewix::childPid(), -1);
    }
}

// The child starts clean: default dispositions, nothing blocked, only
// descriptors 0 to 2 (a descriptor this process left open does not reach
// it), its own process group.
TEST(ChildCommand, CleanStart) {
    ProgramFixture fixture(renewix::kConsoleSilent);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(leaked, 57), 57);
    const std::string report = fixture.dir / "report";
    int status = -1;
    // The shell's own state is read with builtins: a shell blocks its
    // signals for a moment around each fork.
    ASSERT_EQ(renewix::execCommand(
                  "while read -r name value; do case $name in Sig[BI]*) echo \"$name $value\";; "
                  "esac; done < /proc/$$/status > " +
                      report + "; ls /proc/$$/fd >> " + report + "; ps -o pgid= -p $$ >> " + report,
                  &status, false),
              0);
    const std::string text = qivtest::read_text(report);
    EXPECT_NE(text.find("SigBlk: 0000000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SigIgn: 0000000000000000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n57\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" " + std::to_string(getpgrp()) + "\n"), std::string::npos) << text;
    // A SIGTERM the updater ignores still ends the child.
    EXPECT_EQ(renewix::execCommand("kill -TERM $$; exit 0", &status, false), -1);
    close(57);
    close(leaked);
}

TEST(ChildCommand, NoTemporaryFolder) {
    ProgramFixture fixture(renewix::kConsoleAll);
    // The temporary folder is chosen once per process: make it unusable.
    const std::string folder = ProgramFixture::temporaryFolder();
    ASSERT_EQ(renewix::tempDir(), folder);
    const std::string moved = folder + ".moved";
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    testing::internal::CaptureStdout();
    int status = 0;
    const int result = renewix::execCommand("exit 0", &status, false);
    const std::string out = testing::internal::GetCapturedStdout();
    rename(moved.c_str(), folder.c_str());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Can't create temp file '' for exec command\n");
}

TEST(TempDir, Choice) {
    // Each case in a child of its own: the choice is kept per process.
    ProgramFixture fixture;
    const std::string usable = fixture.dir / "usable";
    mkdir(usable.c_str(), 0700);
    struct Case {
        const char* tmp;
        const char* temp;
        std::string expected;
    } cases[] = {
        {usable.c_str(), nullptr, usable},
        {"/nonexistent-folder", usable.c_str(), usable},
        {"/nonexistent-folder", nullptr, "/tmp"},
        {nullptr, nullptr, "/tmp"},
        {"", usable.c_str(), usable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (c.tmp)
                setenv("TMP", c.tmp, 1);
            else
                unsetenv("TMP");
            if (c.temp)
                setenv("TEMP", c.temp, 1);
            else
                unsetenv("TEMP");
            const std::string chosen = renewix::tempDir();
            if (write(pipes[1], chosen.data(), chosen.size()) < 0) _exit(1);
            _exit(0);
        }
        close(pipes[1]);
        char buffer[512];
        const ssize_t n = read(pipes[0], buffer, sizeof buffer);
        close(pipes[0]);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), c.expected);
    }
}

TEST(LogFileCheck, Table) {
    ProgramFixture fixture;
    const std::string existing = fixture.dir / "existing.log";
    qivtest::write_text(existing, "kept\n");
    const std::string fresh = fixture.dir / "fresh.log";
    const std::string missingFolder = fixture.dir / "none/renewix.log";
    testing::internal::CaptureStdout();
    renewix::checkLogFile(existing);
    renewix::checkLogFile(fresh);
    renewix::checkLogFile(missingFolder);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't open log file: " + missingFolder + "\n");
    EXPECT_EQ(qivtest::read_text(existing), "kept\n");
    EXPECT_FALSE(qivtest::exists_nofollow(fresh));
    EXPECT_FALSE(qivtest::exists_nofollow(missingFolder));
    EXPECT_EQ(fixture.logLines(),
              (std::vector<std::string>{"W Can't open log file: " + missingFolder}));
}

TEST(WorkFolder, Names) {
    // 2026-03-04 05:06:07 local time.
    struct tm fields {};
    fields.tm_year = 126;
    fields.tm_mon = 2;
    fields.tm_mday = 4;
    fields.tm_hour = 5;
    fields.tm_min = 6;
    fields.tm_sec = 7;
    fields.tm_isdst = -1;
    const time_t when = mktime(&fields);
    // Year 126 % 60 = 6, month 2, day 4, hour 5, minute 6, second 7, pid
    // 123 % 60 = 3.
    EXPECT_EQ(renewix::makeUniqueName(when, 123),
              "6245673"
              "000"
              "00123");
    EXPECT_EQ(renewix::makeUniqueName(when, 123),
              "6245673"
              "001"
              "00123");
    EXPECT_EQ(renewix::makeUniqueName(when + 1, 123),
              "6245683"
              "000"
              "00123");
    EXPECT_EQ(renewix::makeUniqueName(when + 1, 1234567),
              "6245687"
              "001"
              "1234567");
    fields.tm_mday = 31;
    fields.tm_hour = 23;
    fields.tm_min = 59;
    fields.tm_sec = 59;
    EXPECT_EQ(renewix::makeUniqueName(mktime(&fields), 59),
              "62VNxxx"
              "000"
              "00059");
}

TEST(WorkFolder, CreateAndRemove) {
    ProgramFixture fixture;
    const std::string base = fixture.dir / "base";
    mkdir(base.c_str(), 0777);
    renewix::UpdaterConfig& config = renewix::updaterConfig();
    const mode_t previous = umask(0);
    ASSERT_TRUE(config.createWorkFolder(base));
    const std::string first = config.workFolder;
    ASSERT_TRUE(config.createWorkFolder(base));
    umask(previous);
    const std::string second = config.workFolder;
    EXPECT_NE(first, second);
    EXPECT_EQ(second.back(), '/');
    // The second creation removed the first folder.
    EXPECT_FALSE(qivtest::exists_nofollow(first));
    struct stat st {};
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Nested folders, files and a link to a folder outside.
    const std::string outside = fixture.dir / "outside";
    mkdir(outside.c_str(), 0700);
    qivtest::write_text(outside + "/keep", "keep\n");
    mkdir((second + "a").c_str(), 0700);
    mkdir((second + "a/b").c_str(), 0700);
    qivtest::write_text(second + "a/b/file", "x");
    qivtest::write_text(second + "top", "x");
    ASSERT_EQ(symlink(outside.c_str(), (second + "link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (second + "a/b/link").c_str()), 0);
    config.removeWorkFolder();
    EXPECT_FALSE(qivtest::exists_nofollow(second));
    EXPECT_EQ(qivtest::read_text(outside + "/keep"), "keep\n");
    config.removeWorkFolder();
    EXPECT_EQ(folderEntries(base), std::vector<std::string>{});

    // clearFolder keeps the folder itself.
    mkdir((base + "/c").c_str(), 0700);
    qivtest::write_text(base + "/c/f", "x");
    renewix::clearFolder(base);
    EXPECT_TRUE(folderEntries(base).empty());
    EXPECT_TRUE(qivtest::exists_nofollow(base));

    // A work folder that became a link: nothing is followed.
    ASSERT_TRUE(config.createWorkFolder(base));
    const std::string made = config.workFolder.substr(0, config.workFolder.size() - 1);
    ASSERT_EQ(rmdir(made.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), made.c_str()), 0);
    config.removeWorkFolder();
    EXPECT_EQ(qivtest::read_text(outside + "/keep"), "keep\n");
    unlink(made.c_str());

    EXPECT_FALSE(config.createWorkFolder(fixture.dir / "none"));
    EXPECT_EQ(config.errorText, "Access failed to temp dir, " + fixture.dir / "none");
}

// As root: the updater takes the user's groups (initgroups), then the group,
// then the user; every id is read back.
TEST(UserSwitch, RootTakesTheUsersGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(qivtest::ensure_test_users());
    const struct passwd* user = getpwnam("mw1");
    const struct group* group = getgrnam("vrusers");
    ASSERT_TRUE(user && group);
    const uid_t uid = user->pw_uid;
    const gid_t gid = group->gr_gid;
    int expectedCount = 64;
    std::vector<gid_t> expected(64);
    ASSERT_GE(getgrouplist("mw1", gid, expected.data(), &expectedCount), 0);
    expected.resize(static_cast<size_t>(expectedCount));
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    ProgramFixture fixture(renewix::kConsoleSilent);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::string report;
        if (renewix::switchUserAndGroup(uid, gid)) {
            uid_t r, e, s;
            gid_t gr, ge, gs;
            getresuid(&r, &e, &s);
            getresgid(&gr, &ge, &gs);
            report = std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " " +
                     std::to_string(gr) + " " + std::to_string(ge) + " " + std::to_string(gs);
            gid_t groups[64];
            const int n = getgroups(64, groups);
            std::vector<gid_t> held(groups, groups + (n > 0 ? n : 0));
            std::sort(held.begin(), held.end());
            for (gid_t g : held) report += " " + std::to_string(g);
            report += setuid(0) == 0 ? " regained" : "";
        }
        if (write(pipes[1], report.data(), report.size()) < 0) _exit(1);
        _exit(0);
    }
    close(pipes[1]);
    char buffer[1024];
    const ssize_t n = read(pipes[0], buffer, sizeof buffer);
    close(pipes[0]);
    waitpid(child, nullptr, 0);
    std::string expectedReport;
    for (int i = 0; i < 3; ++i) expectedReport += std::to_string(uid) + " ";
    for (int i = 0; i < 3; ++i) expectedReport += std::to_string(gid) + (i < 2 ? " " : "");
    for (gid_t g : expected) expectedReport += " " + std::to_string(g);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), expectedReport);
}

}  // namespace
