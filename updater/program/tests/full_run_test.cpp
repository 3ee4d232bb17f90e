// Whole runs of the real renewix over generated update sources (bases
// versions 1 and 2, signed with the test key the configuration trusts):
// from a folder, from nginx directly and through squid with a proxy user,
// from vsftpd; the second run that finds everything up to date, the update
// to version 2 and its rollback; the bases test and the post command in a
// real run; the maker's sources from a signed sites file; SIGTERM during a
// slow download and a kill right after the files were replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qivtest/test_servers.h"
#include "qivtest/waits.h"
#include "renewix_run.h"

namespace {

using renewixtest::RenewixEnv;

const char* const kBases[] = {"daily.avc", "main.avc", "extra.avc", "bases.xml"};

std::string fixture(const std::string& name) {
    return std::string(RENEWIX_FIXTURES) + "/" + name;
}

// A folder with the key, the bases test and a post command; the run's
// source is mirror/ unless a test says otherwise.
struct FullRun : RenewixEnv {
    FullRun() {
        ::chmod(dir.path().c_str(), 0755);
        add_key_file("TrustedKeyFile", "trusted.key", fixture("trusted.key"));
        keys["updater.path"]["AVBasesTestPath"] = FAKE_BASETEST;
        keys["updater.path"]["PidFile"] = dir / "renewix.pid";
        keys["updater.options"]["PostUpdateCmd"] = "echo post >> " + dir / "post.log";
        write_config();
        setMode("exit 0");
    }
    void setMode(const std::string& mode) const { qivtest::write_text(dir / "mode", mode + "\n"); }
    qivtest::RunResult runWith(const std::vector<std::string>& args,
                               const std::function<void(pid_t)>& before_wait = {}) const {
        return run(args, {{"QIV_FAKE_BASETEST", dir / "mode"}}, before_wait);
    }
    // Whether the product holds the files of `version` ("v1", "v2").
    bool holds(const std::string& version) const {
        for (const char* name : kBases)
            if (qivtest::read_text(dir / ("bases/" + std::string(name))) !=
                qivtest::read_text(fixture(version + "/bases/" + name)))
                return false;
        return qivtest::read_text(dir / "bases/master.xml") ==
               qivtest::read_text(fixture(version + "/index/master.xml"));
    }
    std::string postLog() const { return qivtest::read_text(dir / "post.log"); }
    // Nothing of a finished run is left: pid file, work folder, script.
    void expectCleanEnd() const {
        EXPECT_FALSE(qivtest::exists_nofollow(dir / "renewix.pid"));
        EXPECT_TRUE(temporary_entries().empty());
    }
};

TEST(FullRun, FolderMirrorUpdateAndRollback) {
    FullRun env;
    env.serve(fixture("v1"));
    qivtest::RunResult r = env.runWith({});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Update 'Velmor Anti-Virus' completed successfully\n"), std::string::npos);
    EXPECT_NE(r.out.find("Checking new bases...\n"), std::string::npos);
    EXPECT_NE(
        r.out.find("Command echo post >> " + env.dir / "post.log" + " was executed with code 0\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(env.holds("v1"));
    EXPECT_EQ(env.postLog(), "post\n");
    EXPECT_TRUE(qivtest::exists_nofollow(env.dir / "backup/data/rollback.conf"));
    env.expectCleanEnd();
    // The bases test got the new bases' folder and the bases folder.
    const std::string args = qivtest::read_text(env.dir / "mode.args");
    EXPECT_NE(args.find(env.dir / "tmp/"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + env.dir / "bases/\n"), std::string::npos) << args;

    r = env.runWith({"-e"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    r = env.runWith({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("All files are up-to-date\n"), std::string::npos) << r.out;
    EXPECT_EQ(env.postLog(), "post\n");
    env.expectCleanEnd();

    env.serve(fixture("v2"));
    r = env.runWith({"-q"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(env.holds("v2"));
    const std::string rollback = qivtest::read_text(env.dir / "backup/data/rollback.conf");
    EXPECT_NE(rollback.find("daily.avc"), std::string::npos) << rollback;
    EXPECT_EQ(rollback.find("FileName=main.avc"), std::string::npos) << rollback;

    r = env.runWith({"-r"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Rollback 'Velmor Anti-Virus' completed successfully\n"),
              std::string::npos);
    EXPECT_TRUE(env.holds("v1"));
    EXPECT_EQ(env.postLog(), "post\npost\npost\n");
    env.expectCleanEnd();

    r = env.runWith({"-r", "-e"});
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.out, "Rollback 'Velmor Anti-Virus' failed\n");
    EXPECT_TRUE(env.holds("v1"));
}

// The bases test rejects version 2: nothing is installed, no post command.
TEST(FullRun, BasesRejected) {
    FullRun env;
    env.serve(fixture("v1"));
    ASSERT_EQ(env.runWith({"-k"}).code, 1);
    env.serve(fixture("v2"));
    for (const char* mode : {"exit 1", "kill"}) {
        SCOPED_TRACE(mode);
        env.setMode(mode);
        const qivtest::RunResult r = env.runWith({"-e"});
        EXPECT_EQ(r.code, 10);
        const std::string why =
            std::string(mode) == "kill"
                ? "Cancel update. Can't exec command '" + std::string(FAKE_BASETEST) + " \""
                : "Cancel update. New bases corrupted\n";
        EXPECT_EQ(r.out.find(why), 0u) << r.out;
        EXPECT_NE(r.out.find("Update 'Velmor Anti-Virus' failed\n"), std::string::npos);
        EXPECT_TRUE(env.holds("v1"));
        EXPECT_EQ(env.postLog(), "");
        env.expectCleanEnd();
    }
}

TEST(FullRun, PostCommand) {
    struct Case {
        const char* what;
        std::string command;
        std::vector<std::string> args;
        int code;
        std::string out;  // the post command's part of the output
    } cases[] = {
        {"exit 0",
         "exit 0",
         {},
         1,
         "Executing command exit 0\nCommand exit 0 was executed with code 0\n"},
        {"exit 3",
         "exit 3",
         {},
         30,
         "Executing command exit 3\nCommand exit 3 was executed with code 3\n"},
        {"not found",
         "no-such-command-of-renewix",
         {},
         30,
         "Executing command no-such-command-of-renewix\nCan't exec command "
         "'no-such-command-of-renewix'\n"},
        {"killed",
         "kill -KILL $$",
         {},
         30,
         "Executing command kill -KILL $$\nExecuting of command  kill -KILL $$ was abnormal "
         "terminated\nCan't exec command 'kill -KILL $$'\n"},
        {"-k", "exit 3", {"-k"}, 1, ""},
        {"output at console level 1",
         "echo from the command",
         {},
         1,
         "Executing command echo from the command\nfrom the command\nCommand echo from the "
         "command was executed with code 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FullRun env;
        env.serve(fixture("v1"));
        env.keys["updater.options"]["PostUpdateCmd"] = c.command;
        env.write_config();
        const qivtest::RunResult r = env.runWith(c.args);
        EXPECT_EQ(r.code, c.code);
        const std::string done = "Update 'Velmor Anti-Virus' completed successfully\n";
        const size_t at = r.out.find(done);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + done.size()), c.out);
        env.expectCleanEnd();
        // At console level 2 only the critical lines.
        if (c.code == 30) {
            qivtest::remove_tree(env.dir / "bases");
            mkdir((env.dir / "bases").c_str(), 0755);
            const qivtest::RunResult quiet = env.runWith({"-e"});
            EXPECT_EQ(quiet.code, 30);
            EXPECT_EQ(quiet.out.find("Executing"), std::string::npos) << quiet.out;
        }
    }
    FullRun env;
    env.serve(fixture("v1"));
    env.keys["updater.options"]["PostUpdateCmd"] = "echo from the command";
    env.write_config();
    const qivtest::RunResult r = env.runWith({"-e"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
}

// The same install from servers: nginx, nginx through squid with a proxy
// user, vsftpd.
TEST(FullRun, FromServers) {
    struct Kind {
        const char* name;
        std::function<std::string(const std::string& served, FullRun& env,
                                  std::vector<std::shared_ptr<void>>& keep)>
            start;
    } kinds[] = {
        {"nginx",
         [](const std::string& served, FullRun&, auto& keep) {
             auto nginx = std::make_shared<qivtest::NginxServer>(served);
             keep.push_back(nginx);
             return nginx->url("/");
         }},
        {"nginx through squid with a proxy user",
         [](const std::string& served, FullRun& env, auto& keep) {
             auto nginx = std::make_shared<qivtest::NginxServer>(served);
             auto squid = std::make_shared<qivtest::SquidServer>("updater", "pass word");
             keep.push_back(nginx);
             keep.push_back(squid);
             env.keys["updater.options"]["UseProxy"] = "yes";
             env.keys["updater.options"]["ProxyAddress"] =
                 "updater:pass word@127.0.0.1:" + std::to_string(squid->port());
             return nginx->url("/");
         }},
        {"vsftpd",
         [](const std::string& served, FullRun&, auto& keep) {
             auto ftp = std::make_shared<qivtest::VsftpdServer>(served);
             keep.push_back(ftp);
             return ftp->ftp_url("/");
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        FullRun env;
        env.serve(fixture("v1"));
        std::vector<std::shared_ptr<void>> keep;
        env.keys["updater.options"]["UpdateServerUrl"] = kind.start(env.dir / "mirror", env, keep);
        env.write_config();
        chmod((env.dir / "main.conf").c_str(), 0600);
        qivtest::RunResult r = env.runWith({});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(env.holds("v1"));
        EXPECT_EQ(r.out.find("pass word"), std::string::npos);
        env.expectCleanEnd();
        r = env.runWith({"-e"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
}

// The maker's sources: the signed sites file of the bases folder names the
// mirror for the local region. "-s" prints the sites of the signed
// updater configuration file; unsigned or damaged, the built-in list.
TEST(FullRun, MakersSources) {
    FullRun env;
    env.serve(fixture("v1"));
    env.keys["updater.options"].erase("UseUpdateServerUrl");
    env.keys["updater.options"].erase("UseUpdateServerUrlOnly");
    env.keys["updater.options"].erase("UpdateServerUrl");
    env.keys["updater.options"]["RegionSettings"] = "eu";
    env.write_config();
    const std::string sites = "<sites_list>\n <site2 url=\"" + env.dir / "mirror/" +
                              "\" region=\"eu\" weight=\"100\"/>\n <site2 url=\"http://far.test/\" "
                              "region=\"ru\" weight=\"100\"/>\n</sites_list>\n";
    const std::string plain = env.dir / "sites.plain";
    qivtest::write_text(plain, sites);
    const std::string sign = "PYTHONPATH=" QIVGEN_DIR " /usr/bin/python3 -m qivgen sign " + plain +
                             " " + fixture("signing.json") + " --out ";
    ASSERT_EQ(std::system((sign + env.dir / "bases/sites.xml").c_str()), 0);
    qivtest::RunResult r = env.runWith({"-e"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(env.holds("v1"));

    // The updater configuration file also describes the primary index:
    // made only now, for the sites information.
    ASSERT_EQ(std::system((sign + env.dir / "bases/updcfg.xml").c_str()), 0);

    const std::string listed = "Update sites info (URL and regions)\n" + env.dir / "mirror/" +
                               "\t\teu\nhttp://far.test/\t\tru\n";
    for (const char* quiet : {"-e", "-q"}) {
        r = env.runWith({quiet, "-s"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, listed);
    }
    const std::string builtIn =
        "Update sites info \\(URL and regions\\)\n"
        "((http|ftp)://[^\t\n]+\t\t[^\t\n]+\n){10}";
    qivtest::write_text(env.dir / "bases/updcfg.xml", sites);
    r = env.runWith({"-q", "-s"});
    EXPECT_TRUE(std::regex_match(r.out, std::regex(builtIn))) << r.out;
    std::string damaged = qivtest::read_text(env.dir / "bases/sites.xml");
    damaged[damaged.find("eu")] = 'E';
    qivtest::write_text(env.dir / "bases/updcfg.xml", damaged);
    r = env.runWith({"-q", "-s"});
    EXPECT_TRUE(std::regex_match(r.out, std::regex(builtIn))) << r.out;
}

// SIGTERM while a download trickles (the engine stops at its next poll),
// while the bases test waits and while the post command waits (the child's
// group gets SIGTERM): the updater ends with 10 within about two seconds,
// its pid file, work folder and script gone, the product untouched. SIGHUP
// and SIGPIPE change nothing.
TEST(FullRun, Termination) {
    enum Where { kDownload, kBasesTest, kPostCommand };
    for (Where where : {kDownload, kBasesTest, kPostCommand}) {
        SCOPED_TRACE(where);
        FullRun env;
        std::unique_ptr<qivtest::FakeServer> server;
        std::string started;  // the file that tells the wait has begun
        if (where == kDownload) {
            qivtest::write_text(env.dir / "answer", std::string(4096, 'x'));
            server = std::make_unique<qivtest::FakeServer>(
                "http",
                std::vector<std::string>{"--answer", "trickle", "--file", env.dir / "answer",
                                         "--delay", "1", "--report", env.dir / "requests"});
            env.keys["updater.options"]["UpdateServerUrl"] = server->url("/");
            started = env.dir / "requests";
        } else {
            env.serve(fixture("v1"));
            if (where == kBasesTest) {
                env.setMode("wait");
            } else {
                env.keys["updater.options"]["PostUpdateCmd"] =
                    "QIV_FAKE_BASETEST=" + env.dir / "post" + " " + FAKE_BASETEST;
                qivtest::write_text(env.dir / "post", "wait\n");
            }
            started = env.dir / (where == kBasesTest ? "mode.ready" : "post.ready");
        }
        env.write_config();
        std::chrono::steady_clock::duration took{};
        bool stillRan = false;
        const qivtest::RunResult r = env.runWith({}, [&](pid_t pid) {
            if (!qivtest::wait_for(started)) return;
            ::usleep(300000);
            kill(pid, SIGHUP);
            kill(pid, SIGPIPE);
            ::usleep(300000);
            stillRan = qivtest::running(pid);
            const auto start = std::chrono::steady_clock::now();
            kill(pid, SIGTERM);
            qivtest::ends(pid);
            took = std::chrono::steady_clock::now() - start;
        });
        EXPECT_TRUE(stillRan);
        EXPECT_EQ(r.code, 10);
        EXPECT_NE(r.out.find("Terminating updater\n"), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(3));
        env.expectCleanEnd();
        if (where != kDownload) {
            const std::string signals = where == kBasesTest ? "mode.signals" : "post.signals";
            EXPECT_EQ(qivtest::read_text(env.dir / signals), "TERM\n");
        }
        if (where == kBasesTest) {
            EXPECT_FALSE(qivtest::exists_nofollow(env.dir / "bases/daily.avc"));
        }
    }
}

// Killed right after the files were replaced (the post command kills the
// updater): "rollback.conf" already describes the replaced files.
TEST(FullRun, KillAfterTheReplacement) {
    FullRun env;
    env.serve(fixture("v1"));
    ASSERT_EQ(env.runWith({"-k"}).code, 1);
    env.serve(fixture("v2"));
    env.keys["updater.options"]["PostUpdateCmd"] = "kill -KILL $PPID";
    env.write_config();
    const qivtest::RunResult r = env.runWith({"-q"});
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_TRUE(env.holds("v2"));
    const std::string rollback = qivtest::read_text(env.dir / "backup/data/rollback.conf");
    for (const char* name : {"daily.avc", "extra.avc", "bases.xml", "master.xml"})
        EXPECT_NE(rollback.find("FileName=" + std::string(name) + "\n"), std::string::npos)
            << rollback;
    // The next updater takes the pid file over and can roll back.
    env.keys["updater.options"]["PostUpdateCmd"] = "";
    env.write_config();
    EXPECT_EQ(env.runWith({"-r", "-q"}).code, 1);
    EXPECT_TRUE(env.holds("v1"));
}

}  // namespace
