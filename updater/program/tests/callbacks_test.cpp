// The updater program's callbacks to the engine: the settings built from the
// configuration and the command line, the bases test run through
// tools/fake-basetest, and what SIGTERM does while a child runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "program/child_command.h"
#include "program/entry.h"
#include "program/pid_file.h"
#include "program/program_state.h"
#include "program/unix_callbacks.h"
#include "program/unix_log.h"
#include "program_fixture.h"
#include "qivtest/waits.h"
#include "support/signature6.h"

namespace {

using renewix::UnixCallbacks;
using renewixtest::ProgramFixture;

// The log lines of the fixture without the traces (level 9).
std::vector<std::string> messages(const ProgramFixture& fixture) {
    std::vector<std::string> out;
    for (const std::string& line : fixture.logLines())
        if (line[0] != 'D') out.push_back(line);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The configuration fields buildSettings reads, at known values.
void resetConfig(const std::string& folder) {
    renewix::UpdaterConfig& config = renewix::updaterConfig();
    config.workFolder = folder + "/work/";
    config.BasesPath = folder + "/bases/";
    config.BackUpPath = folder + "/backup/data/";
    config.RegionSettings = "eu";
    config.proxyHost = "10.0.0.1";
    config.proxyPort = 3128;
    config.proxyUser.clear();
    config.proxyPassword.clear();
    config.UseProxy = false;
    config.PassiveFtp = true;
    config.ConnectTimeout = 20;
    config.UseUpdateServerUrl = false;
    config.UseUpdateServerUrlOnly = false;
    config.UpdateServerUrl.clear();
    config.OS = "linux";
    config.componentFilter = {"Updater", "AVS"};
    config.retranslationFilter.components = config.componentFilter;
    config.retranslationFilter.applications.clear();
    config.retranslationFilter.applications.push_back({"1046", {}});
    config.AVBasesTestPath = FAKE_BASETEST;
    renewix::ProgramState& state = renewix::programState();
    state.retranslate = false;
    state.retranslateAll = false;
    state.retranslationFolder.clear();
}

TEST(Callbacks, Settings) {
    struct Case {
        const char* what;
        bool useUrl, useUrlOnly, useProxy;
        std::vector<std::string> urls;
        std::string proxyUser;
        char retranslation;  // 0, 'u' or 'x'
        // Sources as "type url" (the maker's has the empty URL in folder
        // form); authorization methods as "type/needs".
        std::vector<std::string> sources;
        std::vector<std::string> methods;
    } cases[] = {
        {"neither key", false, false, false, {"http://a/"}, "", 0, {"2 /"}, {}},
        {"only without use", false, true, false, {"http://a/"}, "", 0, {"2 /"}, {}},
        {"two URLs, then the maker's",
         true,
         false,
         false,
         {"http://a/", "ftp://b/x/"},
         "",
         0,
         {"3 http://a/", "3 ftp://b/x/", "2 /"},
         {}},
        {"URLs only", true, true, false, {"http://a/"}, "", 0, {"3 http://a/"}, {}},
        {"proxy user without proxy", false, false, false, {}, "fred", 0, {"2 /"}, {}},
        {"proxy user with proxy", false, false, true, {}, "fred", 0, {"2 /"}, {"2/1"}},
        {"-x", false, false, false, {}, "", 'x', {"2 /"}, {}},
        {"-u", false, false, false, {}, "", 'u', {"2 /"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFixture fixture;
        resetConfig(fixture.dir.path());
        renewix::UpdaterConfig& config = renewix::updaterConfig();
        config.UseUpdateServerUrl = c.useUrl;
        config.UseUpdateServerUrlOnly = c.useUrlOnly;
        config.UseProxy = c.useProxy;
        config.UpdateServerUrl = c.urls;
        config.proxyUser = c.proxyUser;
        config.proxyPassword = c.proxyUser.empty() ? "" : "pw";
        renewix::ProgramState& state = renewix::programState();
        state.retranslate = c.retranslation != 0;
        state.retranslateAll = c.retranslation == 'x';
        state.retranslationFolder = c.retranslation ? fixture.dir / "retr/" : "";

        renewix::Unix_Log log(state.logger);
        UnixCallbacks callbacks(&log);
        ASSERT_TRUE(callbacks.buildSettings());
        const VRUPD::UpdaterSettings& s = callbacks.settings;
        std::vector<std::string> sources;
        for (const VRUPD::UpdateSource& source : s.sources.sources()) {
            sources.push_back(std::to_string(source.type) + " " + source.url.toString());
            EXPECT_EQ(source.useProxy && source.type == 3, c.useProxy && source.type == 3);
            EXPECT_EQ(source.diffFolder.toString(), "diffs/");
        }
        EXPECT_EQ(sources, c.sources);
        std::vector<std::string> methods;
        for (const VRUPD::AuthorizationMethod& m : s.authorizationMethods.methods())
            methods.push_back(std::to_string(m.type) + "/" + (m.needsCredentials ? "1" : "0"));
        EXPECT_EQ(methods, c.methods);

        EXPECT_EQ(s.temporaryFolder.toString(), config.workFolder);
        EXPECT_EQ(s.localRegion.toString(), "eu");
        EXPECT_EQ(s.proxyAddress.toString(), "10.0.0.1");
        EXPECT_EQ(s.proxyPort, 3128);
        EXPECT_EQ(s.proxyUserName.toString(), c.proxyUser);
        EXPECT_TRUE(s.passiveFtp);
        EXPECT_FALSE(s.detectProxyAutomatically);
        EXPECT_FALSE(s.bypassProxyForLocalAddresses);
        EXPECT_EQ(s.networkTimeout, 20);
        EXPECT_EQ(s.language.toString(), "English");
        EXPECT_EQ(s.operatingSystem.name.toString(), "linux");
        EXPECT_EQ(s.updateComponents, (std::vector<std::string>{"Updater", "AVS"}));
        EXPECT_EQ(s.retranslationFilter.components, config.componentFilter);
        ASSERT_EQ(s.retranslationFilter.applications.size(), 1u);
        EXPECT_EQ(s.retranslationFilter.applications[0].name.toString(), "1046");
        EXPECT_TRUE(s.retranslationObjects.bases && s.retranslationObjects.urgentPatches &&
                    s.retranslationObjects.patches);
        EXPECT_EQ(s.updateObjects.bases, c.retranslation == 0);
        EXPECT_FALSE(s.updateObjects.urgentPatches || s.updateObjects.patches);
        EXPECT_EQ(s.retranslationEnabled, c.retranslation != 0);
        EXPECT_EQ(s.retranslationFolder.toString(), state.retranslationFolder);
        EXPECT_EQ(s.retranslateOnlyListedApplications, c.retranslation != 'x');
        std::vector<std::string> variables;
        for (const VRUPD::PathVariable& v : s.pathVariables) {
            variables.push_back(v.name.toString());
            EXPECT_EQ(v.value.toString(), config.BasesPath);
        }
        EXPECT_EQ(variables, (std::vector<std::string>{"%UpdateRoot%", "%BaseFolder%", "%Folder%",
                                                       "%DataFolder%", "%TORPBaseFolder%"}));
        EXPECT_EQ(callbacks.rollbackFolder(false).toString(), config.BackUpPath);
        EXPECT_EQ(callbacks.rollbackFolder(true).toString(), config.BackUpPath);
    }
}

// One bases test over a downloaded list with `record`, through the engine's
// own list type.
struct BasesTest {
    explicit BasesTest(ProgramFixture& fixture)
        : log(renewix::programState().logger),
          callbacks(&log),
          journal(&log),
          updater(callbacks, journal, &log),
          checker(VRUPD::Signature6Checker::create(nullptr)),
          builder(updater, checker, false) {
        callbacks.buildSettings();
        setenv("QIV_FAKE_BASETEST", (fixture.dir / "mode").c_str(), 1);
    }
    ~BasesTest() { checker.release(); }

    static VRUPD::FileRecord baseRecord(const std::string& folder) {
        VRUPD::FileRecord record("main.avc", folder, VRUPD::kFileTypeBase, false, 0);
        record.components = {"Core", "AVS"};
        record.transaction.changeStatus = VRUPD::kModified;
        return record;
    }

    renewix::Unix_Log log;
    UnixCallbacks callbacks;
    renewix::Unix_Journal journal;
    VRUPD::Updater updater;
    VRUPD::Signature6Checker checker;
    VRUPD::FileListBuilder builder;
};

TEST(Callbacks, BasesTest) {
    const std::string odd = "in dex/\"q\" 'r' $(touch x)/";
    struct Case {
        const char* what;
        std::string mode;     // the fake's mode
        std::string program;  // "" the fake, "-" none set, else this path
        std::string folder;   // of the record
        int limit;            // QIV_RENEWIX_BASETEST_SECONDS, 0 unset
        bool accepted;
        bool ran;
        // The message lines of the log besides "A Checking new bases...".
        std::vector<std::string> messages;
    } cases[] = {
        {"accept", "exit 0", "", "index/bases/", 0, true, true, {}},
        {"reject",
         "exit 1",
         "",
         "index/bases/",
         0,
         false,
         true,
         {"F Cancel update. New bases corrupted"}},
        {"killed",
         "kill",
         "",
         "index/bases/",
         0,
         false,
         true,
         {"F Cancel update. Can't exec command '@P@ \"@N@\" \"@B@\"'"}},
        {"hangs past the limit",
         "hang",
         "",
         "index/bases/",
         1,
         false,
         true,
         {"F Cancel update. New bases corrupted"}},
        {"no setting",
         "exit 1",
         "-",
         "index/bases/",
         0,
         true,
         false,
         {"E Skip new bases check, AVBasesTestPath is not set"}},
        {"program missing",
         "exit 1",
         "@D@/none",
         "index/bases/",
         0,
         true,
         false,
         {"E Can't check new bases, util '@D@/none' doesn't exists."}},
        {"not executable",
         "exit 0",
         "@D@/mode",
         "index/bases/",
         0,
         false,
         false,
         {"F Cancel update. Can't exec command '@P@ \"@N@\" \"@B@\"'"}},
        {"blanks, quotes and a command in the path", "exit 0", "", odd, 0, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFixture fixture;
        resetConfig(fixture.dir.path());
        ASSERT_EQ(chdir(fixture.dir.path().c_str()), 0);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@D@")) != std::string::npos;)
                text.replace(at, 3, fixture.dir.path());
            return text;
        };
        renewix::UpdaterConfig& config = renewix::updaterConfig();
        if (c.program == "-")
            config.AVBasesTestPath.clear();
        else if (!c.program.empty())
            config.AVBasesTestPath = expand(c.program);
        qivtest::write_text(fixture.dir / "mode", c.mode + "\n");
        if (c.limit)
            setenv("QIV_RENEWIX_BASETEST_SECONDS", std::to_string(c.limit).c_str(), 1);
        else
            unsetenv("QIV_RENEWIX_BASETEST_SECONDS");

        BasesTest test(fixture);
        const VRUPD::FileRecord record = BasesTest::baseRecord(c.folder);
        const std::string newBases = test.callbacks.temporaryFileLocation(record).toString();
        test.builder.files.push_back(record);
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        const bool accepted = test.callbacks.checkDownloadedFiles(test.builder, false);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(test.callbacks.updateAborted(), !c.accepted);

        std::vector<std::string> expected = {"A Checking new bases..."};
        for (std::string m : c.messages) {
            for (const auto& [from, to] :
                 {std::pair<std::string, std::string>{"@P@", config.AVBasesTestPath},
                  {"@N@", newBases},
                  {"@B@", config.BasesPath}})
                for (size_t at; (at = m.find(from)) != std::string::npos;) m.replace(at, 3, to);
            expected.push_back(expand(m));
        }
        EXPECT_EQ(messages(fixture), expected);
        std::string console;
        for (const std::string& line : expected) console += line.substr(2) + "\n";
        EXPECT_EQ(out, console);

        const std::string args = qivtest::read_text(fixture.dir / "mode.args");
        if (c.ran) {
            // Two words of their own, whatever they hold.
            EXPECT_EQ(lines(args), (std::vector<std::string>{newBases, config.BasesPath}));
        } else {
            EXPECT_EQ(args, "");
        }
        EXPECT_FALSE(qivtest::exists_nofollow(fixture.dir / "x"));
        if (c.limit) {
            EXPECT_LT(took, std::chrono::seconds(10));
            const std::string runs = qivtest::read_text(fixture.dir / "mode.runs");
            const pid_t pid = static_cast<pid_t>(std::atol(runs.c_str()));
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(qivtest::ends(pid));
        }
    }
}

// A list without a changed base of the component "AVS" runs no test.
TEST(Callbacks, NoBasesToTest) {
    ProgramFixture fixture;
    resetConfig(fixture.dir.path());
    qivtest::write_text(fixture.dir / "mode", "exit 1\n");
    BasesTest test(fixture);
    VRUPD::FileRecord unchanged = BasesTest::baseRecord("index/");
    unchanged.transaction.changeStatus = VRUPD::kUnchanged;
    VRUPD::FileRecord otherComponent = BasesTest::baseRecord("index/");
    otherComponent.components = {"AVS2", "avs"};
    VRUPD::FileRecord noComponent = BasesTest::baseRecord("index/");
    noComponent.components.clear();
    VRUPD::FileRecord index = BasesTest::baseRecord("index/");
    index.type = VRUPD::kFileTypeIndex;
    for (const VRUPD::FileRecord& r : {unchanged, otherComponent, noComponent, index})
        test.builder.files.push_back(r);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(test.callbacks.checkDownloadedFiles(test.builder, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(messages(fixture).empty());
    EXPECT_FALSE(qivtest::exists_nofollow(fixture.dir / "mode.runs"));
}

// "rollback.conf" in the backup folder (made when missing): saved at once
// when the engine saves or removes the information, refused in
// retranslation mode, read back by the next run's callbacks.
TEST(Callbacks, RollbackInformation) {
    ProgramFixture fixture;
    resetConfig(fixture.dir.path());
    const std::string folder = renewix::updaterConfig().BackUpPath;
    const std::string file = folder + "rollback.conf";
    qivtest::write_text(fixture.dir / "mode", "exit 0\n");
    {
        BasesTest test(fixture);
        EXPECT_TRUE(qivtest::exists_nofollow(folder));
        EXPECT_EQ(test.callbacks.rollbackFolder(false).toString(), folder);
        VRUPD::FileRecord changed = BasesTest::baseRecord("index/bases/");
        VRUPD::FileRecord added("new.avc", "index/bases/", VRUPD::kFileTypeBase, false, 0);
        added.transaction.changeStatus = VRUPD::kAdded;
        changed.localPath = added.localPath = renewix::updaterConfig().BasesPath;
        test.builder.files.push_back(changed);
        test.builder.files.push_back(added);
        ASSERT_EQ(mkdir((folder + "index").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder + "index/bases").c_str(), 0700), 0);
        qivtest::write_text(folder + "index/bases/main.avc", "the replaced base\n");

        EXPECT_FALSE(test.callbacks.saveRollbackInformation(test.builder, true, folder, true));
        EXPECT_FALSE(qivtest::exists_nofollow(file));
        EXPECT_TRUE(test.callbacks.saveRollbackInformation(test.builder, true, folder, false));
        // On disk at once, while the run still goes on.
        const std::string saved = qivtest::read_text(file);
        EXPECT_NE(saved.find("main.avc"), std::string::npos) << saved;
        EXPECT_NE(saved.find("new.avc"), std::string::npos) << saved;
    }
    {
        BasesTest test(fixture);
        VRUPD::FileRecordList files;
        EXPECT_TRUE(test.callbacks.readRollbackFiles(files));
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].fileName.toString(), "main.avc");
        // Local files that did not match their index: the old information
        // goes.
        EXPECT_TRUE(test.callbacks.saveRollbackInformation(test.builder, false, folder, false));
        EXPECT_EQ(qivtest::read_text(file), "");
    }
    {
        BasesTest test(fixture);
        VRUPD::FileRecordList files;
        test.callbacks.readRollbackFiles(files);
        EXPECT_TRUE(files.empty());
    }
    const std::vector<std::string> lines = fixture.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "D Ini-updater does not create rollback information in retranslatin mode"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "D Rollback information is not created, because local files were not "
                        "consistent before update operation"),
              lines.end());
}

// The engine hears of SIGTERM and SIGINT through updateAborted; SIGHUP
// changes nothing.
TEST(Callbacks, AbortedOnceTerminationCame) {
    ProgramFixture fixture;
    resetConfig(fixture.dir.path());
    renewix::installSignalHandling();
    renewix::Unix_Log log(renewix::programState().logger);
    UnixCallbacks callbacks(&log);
    EXPECT_FALSE(callbacks.updateAborted());
    raise(SIGHUP);
    EXPECT_FALSE(callbacks.updateAborted());
    raise(SIGTERM);
    EXPECT_TRUE(callbacks.updateAborted());
}

// SIGTERM while a child runs (the bases test, a post command): the child's
// group gets SIGTERM, the pid file, the work folder and the script go, and
// the updater ends with 10 at once. SIGHUP and SIGPIPE change nothing.
TEST(Callbacks, TerminationWhileAChildRuns) {
    for (bool basesTest : {true, false}) {
        SCOPED_TRACE(basesTest ? "bases test" : "post command");
        ProgramFixture fixture;
        resetConfig(fixture.dir.path());
        qivtest::write_text(fixture.dir / "mode", "wait\n");
        const std::string pidFile = fixture.dir / "renewix.pid";
        const std::string out = fixture.dir / "out";
        mkdir((fixture.dir / "tmpbase").c_str(), 0700);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            renewix::installSignalHandling();
            renewix::UpdaterConfig& config = renewix::updaterConfig();
            config.PidFile = pidFile;
            if (!renewix::writePidFile() || !config.createWorkFolder(fixture.dir / "tmpbase"))
                _exit(3);
            if (basesTest) {
                BasesTest test(fixture);
                test.builder.files.push_back(BasesTest::baseRecord("index/"));
                test.callbacks.checkDownloadedFiles(test.builder, false);
            } else {
                int status = 0;
                renewix::execCommand(
                    "QIV_FAKE_BASETEST=" + fixture.dir / "mode" + " " + FAKE_BASETEST + " a b",
                    &status, true);
            }
            _exit(4);
        }
        ASSERT_TRUE(qivtest::wait_for(fixture.dir / "mode.ready"));
        kill(child, SIGHUP);
        kill(child, SIGPIPE);
        usleep(200000);
        EXPECT_TRUE(qivtest::running(child));
        const auto start = std::chrono::steady_clock::now();
        kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 10);
        EXPECT_NE(qivtest::read_text(out).find("Terminating updater\n"), std::string::npos)
            << qivtest::read_text(out);
        // The updater ends without waiting for its child: the child's trap
        // writes its line when it gets to it.
        const pid_t script = std::atoi(qivtest::read_text(fixture.dir / "mode.runs").c_str());
        ASSERT_GT(script, 0);
        EXPECT_TRUE(qivtest::ends(script));
        EXPECT_EQ(qivtest::read_text(fixture.dir / "mode.signals"), "TERM\n");
        EXPECT_FALSE(qivtest::exists_nofollow(pidFile));
        std::vector<std::string> left;
        for (const std::string& folder :
             {fixture.dir / "tmpbase", ProgramFixture::temporaryFolder()}) {
            DIR* d = opendir(folder.c_str());
            ASSERT_NE(d, nullptr);
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') left.push_back(e->d_name);
            closedir(d);
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

}  // namespace
