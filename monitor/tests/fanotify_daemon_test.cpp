// The daemon qivmonitor as shipped on the demo bases, behind qivmon-sim's
// fanotify back end: real opens and runs in a marked folder of each test's
// own are checked before they go on. Root only (fanotify, the daemon); skips
// where FUSE or fanotify cannot run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_env.h"
#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"
#include "user_ops.h"

extern char** environ;

namespace {

using daemon_env::eventually;
using daemon_env::kEicar;

using user_ops::in_child;
using user_ops::read_file;
using user_ops::run;

// New files here are programs too (some tests run them).
int write_file(const std::string& path, const std::string& text) {
    return user_ops::write_file(path, text, 0755);
}

class FanotifyDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify and qivmonitor need root";
        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        files_ = env_->dir.file("files");
        // The scripted stand-in gives way to the fanotify one on the folder.
        env_->sim = std::make_unique<SimDevice>(
            std::vector<std::string>{"--fanotify", files_, "--timeout-ms", timeout_ms()});
        if (!env_->sim->ok()) GTEST_SKIP() << env_->sim->why() << " (or fanotify refused)";
        configure();
        env_->write_config();
        qivtest::RunResult r;
        pid_ = env_->start(&r);
        ASSERT_GT(pid_, 0) << r.code << " " << r.err << env_->report();
    }
    void TearDown() override { env_.reset(); }
    virtual std::string timeout_ms() { return "120000"; }
    // Changes env_->keys before the daemon starts.
    virtual void configure() {}

    bool reported(const std::string& part) {
        return env_->report().find(part) != std::string::npos;
    }

    std::unique_ptr<DaemonEnv> env_;
    std::string files_;
    pid_t pid_ = 0;
};

TEST_F(FanotifyDaemon, InfectedOpensAndRunsAreRefusedCleanOnesGoOn) {
    EXPECT_EQ(read_file(env_->eicar), EPERM);
    // The configured action ran: the file is in the quarantine.
    EXPECT_TRUE(qivtest::exists_nofollow(env_->dir.file("quarantine/eicar.com")));
    EXPECT_FALSE(qivtest::exists_nofollow(env_->eicar));
    EXPECT_TRUE(eventually([&] {
        return reported("pid=" + std::to_string(::getpid()) + " uid=0 " + env_->eicar +
                        "\tOPEN\tINFECTED EICAR-Test-File\n");
    })) << env_->report();

    std::string text;
    EXPECT_EQ(read_file(env_->clean, &text), 0);
    EXPECT_EQ(text, "Hello, world.\n");

    const std::string script = files_ + "/clean.sh", bad = files_ + "/bad.sh";
    ASSERT_EQ(write_file(script, "#!/bin/sh\nexit 7\n"), 0);
    EXPECT_EQ(run(script), 7);
    // Written and closed in the folder, the daemon would check it at its
    // CLOSE and move it: it comes in by a rename.
    const std::string made = env_->dir.write("bad.sh", kEicar);
    ::chmod(made.c_str(), 0755);
    ASSERT_EQ(::rename(made.c_str(), bad.c_str()), 0);
    EXPECT_EQ(run(bad), -EPERM);
    EXPECT_TRUE(eventually([&] { return reported(bad + "\tEXEC\tINFECTED EICAR-Test-File\n"); }))
        << env_->report();

    // Outside the marked folder nothing is checked.
    const std::string outside = env_->dir.write("eicar-outside.com", kEicar);
    EXPECT_EQ(read_file(outside), 0);
    EXPECT_FALSE(reported(outside));
}

class FanotifyDaemonNoAction : public FanotifyDaemon {
    // Infected files stay where they are, refused at every open.
    void configure() override { env_->keys.erase("monitor.actions"); }
};

TEST_F(FanotifyDaemonNoAction, AWriteOrARenameOverACleanFileHasItCheckedAnew) {
    const std::string w = files_ + "/w.txt";
    ASSERT_EQ(write_file(w, "clean at first\n"), 0);
    EXPECT_EQ(read_file(w), 0);
    EXPECT_EQ(read_file(w), 0);  // from the daemon's result cache now
    ASSERT_EQ(write_file(w, kEicar), 0);
    EXPECT_EQ(read_file(w), EPERM);

    const std::string r = files_ + "/r.txt", tmp = files_ + "/incoming.tmp";
    ASSERT_EQ(write_file(r, "clean\n"), 0);
    EXPECT_EQ(read_file(r), 0);
    // The infected content comes in under another name; only the rename
    // puts it where the clean file was.
    ASSERT_EQ(::rename(env_->eicar.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), r.c_str()), 0);
    EXPECT_EQ(read_file(r), EPERM);
}

TEST_F(FanotifyDaemon, TrustedProcessesAndTheDaemonsOwnChecksAreNotHeld) {
    // A process trusted by 0x4B10 (as the scanner and the engines make
    // themselves) reads the infected file without a check.
    const int rc = in_child([&] {
        const int fd = ::open(env_->sim->device().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::ioctl(fd, 0x4B10) != 0) return 100;
        ::close(fd);
        return read_file(env_->eicar);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(reported(env_->eicar));
    // The engine server reads the file it checks and the actions process
    // moves it, both inside the marked folder: no deadlock.
    EXPECT_EQ(read_file(env_->eicar), EPERM);
    EXPECT_TRUE(qivtest::exists_nofollow(env_->dir.file("quarantine/eicar.com")));
    const auto fan = env_->sim->command("fan");
    EXPECT_EQ(fan.find("timeouts="), std::string::npos) << fan;
}

#ifdef QIVSCANNER_PATH
TEST_F(FanotifyDaemonNoAction, TheScannerOnTheSameFolderIsNotHeld) {
    qivtest::ScannerEnv scanner(QIVSCANNER_PATH);
    scanner.use_demo_bases(QIV_DEMO_DIR);
    // The scanner makes itself trusted at the stand-in's device.
    const qivtest::RunResult r =
        qivtest::run_program(QIVSCANNER_PATH, {files_},
                             {{"QIV_APPSETUP_PATH", scanner.dir.file("app.setup")},
                              {"QIV_MONITOR_DEVICE", env_->sim->device()}},
                             scanner.dir.path(), scanner.dir.file("scan"));
    EXPECT_EQ(r.code, 25) << r.out << r.err;  // it found the EICAR file itself
    const std::string fan = env_->sim->command("fan");
    EXPECT_NE(fan.find("trusted="), std::string::npos) << fan;
    EXPECT_EQ(fan.find("timeouts="), std::string::npos) << fan;
    EXPECT_FALSE(reported(env_->eicar)) << env_->report();
    EXPECT_EQ(read_file(env_->eicar), EPERM);  // others are still refused
}
#endif

using FanotifyDaemonKilled = FanotifyDaemon;

TEST_F(FanotifyDaemonKilled, AKilledDaemonHoldsNoOpenPastTheTimeOut) {
    EXPECT_EQ(read_file(env_->clean), 0);
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !qivtest::running(pid_); }));
    // Its engine processes may keep the device open, but the daemon is gone:
    // the open goes on without waiting for the two-minute time-out.
    const std::string again = env_->dir.file("files/eicar2.com");
    ASSERT_EQ(::rename(env_->eicar.c_str(), again.c_str()), 0);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(read_file(again), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(60));
    EXPECT_EQ(env_->sim->command("fan").find("timeouts="), std::string::npos);
    // Once every holder is gone, opens go on at once.
    if (env_->sid > 0) {
        for (pid_t p : daemon_env::session_of(env_->sid)) ::kill(p, SIGKILL);
        ASSERT_TRUE(eventually([&] { return daemon_env::session_of(env_->sid).empty(); }));
    }
    ASSERT_TRUE(eventually(
        [&] { return env_->sim->command("fan").find("holders=0") != std::string::npos; }));
    EXPECT_EQ(read_file(again), 0);
}

// The README's demonstration, in a folder of the test's own.
TEST(FanotifyDemo, TheProtectDemoRefusesEicarAndReadsTheCleanFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify and qivmonitor need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    qivtest::TempDir dir("fandemo");
    const qivtest::RunResult r =
        daemon_env::run_demo(QIV_SOURCE_DIR "/tools/qivmon-sim/protect_demo.sh", QIV_BINARY_DIR,
                             "QIV_FANOTIFY_DEMO_DIR", dir);
    if (r.code == 2) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("eicar.com: Operation not permitted"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Hello, world."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tOPEN\tINFECTED EICAR-Test-File"), std::string::npos) << r.out;
}

}  // namespace
