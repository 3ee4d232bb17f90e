// The real renewix through its run driver up to the engine's run: the
// instance check with its pid file, the group and user switch, the report
// file, the work folder, the overrides of the command line, the broker
// address and the sites information. The update source of every run is the
// empty folder mirror/ (the run then fails with 10).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "program/pid_file.h"
#include "qivtest/test_users.h"
#include "renewix_run.h"

namespace {

using renewixtest::RenewixEnv;

std::string expand(std::string text, const std::string& folder) {
    for (size_t at; (at = text.find("@D@")) != std::string::npos;) text.replace(at, 3, folder);
    return text;
}

// The instance check comes before any engine object; the work folder made
// before it is gone at exit. A link at the pid file's path is not followed.
TEST(RenewixRun, PidFile) {
    RenewixEnv env;
    const std::string held = env.dir / "held.pid";
    const int fd = open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "4242\n", 5), 5);
    ASSERT_TRUE(renewix::setPidFileLock(fd));
    qivtest::write_text(env.dir / "target", "target\n");
    ASSERT_EQ(symlink((env.dir / "target").c_str(), (env.dir / "link.pid").c_str()), 0);
    qivtest::write_text(env.dir / "stale.pid", "99999999\nlonger old content\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string configLines;
        int code;
        std::string out;  // "*": not compared
    } cases[] = {
        {"held, by -d",
         {"-e", "-d", "@D@/held.pid"},
         "",
         11,
         "Other renewix instance is running.\n"},
        {"held, by the configuration",
         {"-e"},
         "PidFile=@D@/held.pid\n",
         11,
         "Other renewix instance is running.\n"},
        {"-d replaces the configured file",
         {"-e", "-d", "@D@/other.pid"},
         "PidFile=@D@/held.pid\n",
         10,
         "*"},
        {"a link",
         {"-e", "-d", "@D@/link.pid"},
         "",
         11,
         "Could not open pid file @D@/link.pid: Too many levels of symbolic links\n"},
        {"folder missing",
         {"-e", "-d", "@D@/none/renewix.pid"},
         "",
         11,
         "Could not open pid file @D@/none/renewix.pid: No such file or directory\n"},
        {"stale file taken", {"-e", "-d", "@D@/stale.pid"}, "", 10, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.write_config(c.configLines.empty()
                             ? ""
                             : "[updater.path]\n" + expand(c.configLines, env.dir.path()));
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, env.dir.path()));
        const qivtest::RunResult r = env.run(args);
        EXPECT_EQ(r.code, c.code);
        if (c.out != "*") {
            EXPECT_EQ(r.out, expand(c.out, env.dir.path()));
        }
        EXPECT_TRUE(env.temporary_entries().empty());
    }
    // Untouched by the others; the ones the runs took are gone.
    EXPECT_EQ(qivtest::read_text(env.dir / "target"), "target\n");
    EXPECT_FALSE(qivtest::exists_nofollow(env.dir / "stale.pid"));
    EXPECT_FALSE(qivtest::exists_nofollow(env.dir / "other.pid"));
    close(fd);
    EXPECT_EQ(qivtest::read_text(held), "4242\n");
}

TEST(RenewixRun, SettingsOfTheRun) {
    RenewixEnv env;
    qivtest::write_text(env.dir / "file", "x");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string extra;  // configuration lines
        int code;
        std::string out;  // "*": not compared; else exact
    } cases[] = {
        {"-t missing",
         {"-e", "-t", "@D@/none"},
         "",
         75,
         "Can't set temp dir to @D@/none: Access failed to temp dir, @D@/none\n"},
        {"-b a file",
         {"-e", "-b", "@D@/file"},
         "",
         75,
         "Can't set backup dir to @D@/file: directory does not exists\n"},
        {"-b missing",
         {"-e", "-b", "@D@/none"},
         "",
         75,
         "Can't set backup dir to @D@/none: directory does not exists\n"},
        {"a broker host name", {}, "[network]\nMiddlewareAddress=localhost:9999\n", 10, "*"},
        {"KeepSilent", {}, "[updater.options]\nKeepSilent=yes\n", 10, ""},
        {"KeepSilent, -e",
         {"-e"},
         "[updater.options]\nKeepSilent=yes\n",
         10,
         "Update 'Velmor Anti-Virus' failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.write_config(c.extra);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, env.dir.path()));
        const qivtest::RunResult r = env.run(args);
        EXPECT_EQ(r.code, c.code);
        if (c.out != "*") {
            EXPECT_EQ(r.out, expand(c.out, env.dir.path()));
        }
        EXPECT_TRUE(env.temporary_entries().empty());
    }
    env.write_config("[network]\nMiddlewareAddress=localhost:9999\n");
    const qivtest::RunResult r = env.run({});
    EXPECT_NE(r.out.find("GUI interaction disabled. Cannot resolve address: localhost:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Update 'Velmor Anti-Virus' failed\n"), std::string::npos);
}

// The configured report file: emptied at the start unless Append; "-l"
// takes its place and leaves it alone.
TEST(RenewixRun, ReportFile) {
    RenewixEnv env;
    const std::string report = env.dir / "report.log";
    for (bool append : {true, false}) {
        SCOPED_TRACE(append);
        qivtest::write_text(report, "old line\n");
        env.write_config("[updater.report]\nReportFileName=" + report +
                         "\nAppend=" + (append ? "yes" : "no") + "\n");
        EXPECT_EQ(env.run({"-q"}).code, 10);
        const std::string text = qivtest::read_text(report);
        EXPECT_EQ(text.find("old line\n") == 0, append) << text;
        EXPECT_NE(text.find(" F] Update 'Velmor Anti-Virus' failed\n"), std::string::npos);
        qivtest::write_text(report, "old line\n");
        EXPECT_EQ(env.run({"-q", "-l", env.dir / "other.log"}).code, 10);
        EXPECT_EQ(qivtest::read_text(report), "old line\n");
    }
}

TEST(RenewixRun, SitesInformation) {
    RenewixEnv env;
    for (const char* quiet : {"-e", "-q"}) {
        SCOPED_TRACE(quiet);
        const qivtest::RunResult r = env.run({quiet, "-s"});
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(
            std::regex_match(r.out, std::regex("Update sites info \\(URL and regions\\)\n"
                                               "((http|ftp)://[^\t\n]+\t\t[^\t\n]+\n){10}")))
            << r.out;
    }
}

// As root with User and Group of a test user: the report file is made by
// that user; the work folder is made and removed as that user.
TEST(RenewixRun, RootSwitchesUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(qivtest::ensure_test_users());
    const struct passwd* user = getpwnam("mw1");
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    RenewixEnv env;
    ASSERT_EQ(chmod(env.dir.path().c_str(), 0711), 0);
    const std::string logs = env.dir / "logs";
    mkdir(logs.c_str(), 0700);
    ASSERT_EQ(chown(logs.c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown((env.dir / "tmp").c_str(), uid, static_cast<gid_t>(-1)), 0);
    env.write_config("[options]\nUser=mw1\nGroup=vrusers\n[updater.report]\nReportFileName=" +
                     logs + "/renewix.log\n");
    const qivtest::RunResult r = env.run({"-e"});
    EXPECT_EQ(r.code, 10) << r.out;
    EXPECT_EQ(r.out.find("Cannot change"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((logs + "/renewix.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_TRUE(env.temporary_entries().empty());
}

}  // namespace
