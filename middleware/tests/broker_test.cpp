// The real middleware program: options, start-up checks, the listening
// socket, signals and the stop request, each in a private folder.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker_env.h"

namespace {

using mwtest::BrokerEnv;

const std::string kBanner = "Velmor for unix middleware program 5.7.17/RELEASE\n";

TEST(MwBrokerTest, OptionsThatEndTheProgram) {
    BrokerEnv env;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"-h"}, 0, kBanner + "\t-h\tthis message\n\t-v\tprint version info\n", ""},
        {{"-v"}, 0, kBanner, ""},
        {{"-x"}, 1, "", "unknown command line parameter: -x\n"},
        {{"-v", "-x", "-h"}, 1, kBanner, "unknown command line parameter: -x\n"},
        {{"--status"}, 1, "", "middleware is not run\n"},
        {{"--stop"}, 1, "", "another instance of middleware is not started\n"},
    };
    for (const Case& c : cases) {
        const mwtest::RunResult r = env.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // The options need the configuration, "-v" too.
    env.keys.clear();
    ::unlink(env.config().c_str());
    const mwtest::RunResult r = env.run({"-v"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed to open config file\n");
    // With no address "--stop" does nothing and nothing can run.
    env.keys = {{"network", {{"Other", "1"}}}};
    env.write();
    EXPECT_EQ(env.run({"--stop"}).code, 0);
    EXPECT_EQ(env.run({"--status"}).err, "middleware is not run\n");
}

TEST(MwBrokerTest, StatusRemovesOnlyAStaleSocket) {
    BrokerEnv env;
    // A socket file nobody listens on, as a killed broker leaves it.
    ASSERT_TRUE(env.start());
    env.signal(SIGKILL);
    env.wait();
    ASSERT_TRUE(qivtest::exists_nofollow(env.socket()));
    mwtest::RunResult r = env.run({"--status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "middleware is not run\n");
    EXPECT_FALSE(qivtest::exists_nofollow(env.socket()));

    // A regular file at the address is not the broker's to remove, and the
    // broker does not start over it.
    qivtest::write_text(env.socket(), "keep me");
    r = env.run({"--status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(qivtest::read_text(env.socket()), "keep me");
    r = env.run({"--nodaemon"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed to bin unix socket to " + env.socket() + "\n");
    EXPECT_EQ(qivtest::read_text(env.socket()), "keep me");
    ::unlink(env.socket().c_str());

    // After a killed broker the next one starts normally.
    ASSERT_TRUE(env.start());
    r = env.run({"--status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(MwBrokerTest, SecondStartIsRefusedAndStopEndsTheBroker) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    mwtest::RunResult r = env.run({"--nodaemon"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "another instance is running\n");
    EXPECT_TRUE(mwtest::answers(env.socket())) << "the running broker's socket stays";

    r = env.run({"--stop"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // The stop client returns only once the broker has ended.
    EXPECT_EQ(env.wait(), 0);
    EXPECT_EQ(env.out(), "normal exiting\nexiting\n");
    EXPECT_FALSE(qivtest::exists_nofollow(env.socket()));
}

TEST(MwBrokerTest, SignalsRunTheExitSequence) {
    // "--nodaemon" then "-v": the banner, then the broker in the foreground.
    const struct {
        int sig;
        std::vector<std::string> more;
        std::string banner;
    } cases[] = {{SIGINT, {"-v"}, kBanner}, {SIGTERM, {}, ""}};
    for (const auto& [sig, more, banner] : cases) {
        BrokerEnv env;
        ASSERT_TRUE(env.start(more)) << sig;
        env.signal(sig);
        EXPECT_EQ(env.wait(), 0) << sig;
        EXPECT_EQ(env.out(), banner + "normal exiting\nexiting\n") << sig;
        EXPECT_EQ(env.err(), "") << sig;
        EXPECT_FALSE(qivtest::exists_nofollow(env.socket())) << sig;
    }
}

TEST(MwBrokerTest, AtExitTheSocketOfAnotherBrokerIsKept) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    // The first broker, by its own pid from here on (the environment tracks
    // the second one).
    struct Broker {
        pid_t pid;
        ~Broker() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Its exit code after `sig` (-1 when it has not ended within a minute).
        int end(int sig) {
            ::kill(pid, sig);
            int status = 0;
            pid_t got = 0;
            for (int i = 0; i < 6000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (got != pid) return -1;
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    } first{env.pid()};

    // Its socket file goes (a clean-up removed it); a second broker started
    // with the same configuration binds the path.
    ASSERT_EQ(::unlink(env.socket().c_str()), 0);
    ASSERT_TRUE(env.start());
    ASSERT_NE(env.pid(), first.pid);
    struct stat second {};
    ASSERT_EQ(::lstat(env.socket().c_str(), &second), 0);

    // The first one ends and leaves the second one's socket alone.
    EXPECT_EQ(first.end(SIGTERM), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(env.socket().c_str(), &after), 0) << "the second broker's socket was removed";
    EXPECT_EQ(after.st_ino, second.st_ino);
    EXPECT_TRUE(mwtest::answers(env.socket()));
    EXPECT_EQ(env.run({"--status"}).code, 0);

    // The second one removes its own at exit.
    env.signal(SIGTERM);
    EXPECT_EQ(env.wait(), 0);
    EXPECT_FALSE(qivtest::exists_nofollow(env.socket()));
}

TEST(MwBrokerTest, StartUpChecksInOrder) {
    const std::string long_path = "/tmp/" + std::string(120, 'a') + "/mw.sock";
    struct Case {
        std::string what;
        std::function<void(BrokerEnv&)> change;
        std::string err;
    };
    const Case cases[] = {
        {"all paths empty",
         [](BrokerEnv& e) {
             e.keys["middleware.options"] = {};
             e.keys["updater.path"] = {};
             e.keys["network"] = {};
         },
         "path to qivscanner is not set in configuration file"},
        {"renewix", [](BrokerEnv& e) { e.keys["middleware.options"]["RenewixExe"] = ""; },
         "path to renewix is not set in configuration file"},
        {"script", [](BrokerEnv& e) { e.keys["middleware.options"]["MonitorInitdScript"] = ""; },
         "path to monitor start/stop script is not set in configuration file"},
        {"bases test", [](BrokerEnv& e) { e.keys["updater.path"] = {}; },
         "path to avbasetest programm is not set in configuration file"},
        {"relative program",
         [](BrokerEnv& e) { e.keys["middleware.options"]["ScannerExe"] = "qivscanner"; },
         "path to qivscanner is not absolute in configuration file"},
        {"address", [](BrokerEnv& e) { e.keys["network"] = {}; },
         "MiddlewareAddress is not set in [network] section"},
        {"bases",
         [](BrokerEnv& e) {
             e.keys["path"] = {};
             e.keys["network"] = {};
             e.keys["network"]["MiddlewareAddress"] = e.socket();
         },
         "BasesPath is not set in [path] section"},
        {"address too long",
         [&](BrokerEnv& e) { e.keys["network"]["MiddlewareAddress"] = long_path; },
         "Failed to open UNIX-socket to " + long_path},
        {"report level", [](BrokerEnv& e) { e.keys["middleware.options"]["ReportLevel"] = "12"; },
         "LogsLevel must integer greater or equal to 0 and less or equal to 9 in section "
         "[middleware.options]"},
    };
    for (const Case& c : cases) {
        BrokerEnv env;
        c.change(env);
        env.write();
        const mwtest::RunResult r = env.run({"--nodaemon"});
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_EQ(r.err, c.err + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(qivtest::exists_nofollow(env.socket())) << c.what;
    }
}

// Connects to `path` as `user` (its own group and supplementary groups) in a
// child; true when the connection was accepted. With `stop`, the child then
// sends "root-stop-middleware" and waits for the broker to close.
bool connect_as(const std::string& user, const std::string& path) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return false;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(3);
        }
        ::_exit(mwtest::answers(path) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MwBrokerTest, SocketBelongsToRootAndTheUsersGroup) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    struct stat st {};
    ASSERT_EQ(::lstat(env.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, ::getgrnam("vrusers")->gr_gid);

    EXPECT_TRUE(connect_as("mw1", env.socket()));
    EXPECT_FALSE(connect_as("mwx", env.socket()));

    // Another user's stop request is refused; the stop client prints the refusal.
    const mwtest::RunResult r =
        mwtest::run_program({"/usr/bin/setpriv", "--reuid=mw2", "--regid=vrusers", "--init-groups",
                             MIDDLEWARE_PATH, "--stop"},
                            env.env(), env.dir.file("as-mw2"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "you have no permissions to execute such request\n");
    EXPECT_TRUE(env.running());
    EXPECT_TRUE(mwtest::answers(env.socket()));
}

}  // namespace
