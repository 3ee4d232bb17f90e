// The kernel-module session against the device stand-in qivmon-sim: module
// checks and loading, the pid file and its lock, opening the device, the
// cache size, records in and answers out, the stop, a device that ends or
// fails, and the root-only trust requests. Every case runs its own
// stand-in in its own folder; they skip when FUSE cannot run here. The
// tests run as root (CI does): the stand-in mounts with allow_other, and the
// trust test switches a child to the user "nobody".
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/monitor_device.h"
#include "monitor/device_record.h"
#include "monitor/module_settings.h"
#include "monitor/monitor_error.h"
#include "monitor/monitor_module.h"
#include "net/clock.h"
#include "sim_device.h"

namespace {

// One second of the session's clock lasts `ms` real milliseconds.
class FastClock : public Net::SystemClock {
public:
    explicit FastClock(int ms) : ms_(ms) {}
    // The wait shrinks in proportion: with the 100 that SetUp passes, a 5-second wait comes back
    // as 500 ms.
    int poll_wait_ms(int seconds) override { return seconds * ms_; }

private:
    int ms_;
};

// Atomic because the signal handler may interrupt the thread at any point. The counter is shared
// by the whole program, so a test that reads it must set it to zero first.
std::atomic<int> g_alarms{0};
void count_alarm(int) {
    ++g_alarms;
}

using qivdev::PollResult;

class ModuleSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the device stand-in tests run as root";
        sim_ = std::make_unique<SimDevice>(sim_options());
        if (!sim_->ok()) GTEST_SKIP() << sim_->why();
        sim_->export_paths();
        previous_clock_ = Net::set_clock(std::make_shared<FastClock>(100));
    }
    void TearDown() override {
        // A skip in SetUp returns before the clock is replaced, yet gtest still runs TearDown. The
        // null pointer then says that there is nothing to restore.
        if (previous_clock_) Net::set_clock(previous_clock_);
    }
    // Called from SetUp and not from a constructor, so a derived fixture's override is the one
    // that runs.
    virtual std::vector<std::string> sim_options() { return {}; }

    // Each call overwrites the same monitor.conf and reads it before returning, so a test can ask
    // for several configurations in turn. Sessions that must not share a pid file need different
    // `pid` names.
    SmartPtr<MonitorConfig> config(unsigned cache_size = 0, const std::string& pid = "") {
        const std::string file = sim_->dir().file("monitor.conf");
        qivtest::write_text(
            file, "[monitor.path]\nPidFile=" + pid_file(pid) +
                      "\n[monitor.options]\nKernelCacheSize=" + std::to_string(cache_size) + "\n");
        SmartPtr<MonitorConfig> c(new MonitorConfig(file));
        c->read();
        return c;
    }
    std::string pid_file(const std::string& name = "") {
        return sim_->dir().file(name.empty() ? "qivmonitor.pid" : name);
    }
    // Polls the session until `done` or a generous bound of real time,
    // counting the reads that report a time-out; the session logs to log_.
    template <class Done>
    void pump(SmartPtr<Monitor_Module>& m, Done done) {
        // The callback writes into the fixture, so the session must not log after the fixture is
        // gone; a session local to the test body ends earlier.
        m->session().set_log([this](const std::string& s) { log_ += s + "\n"; });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // `done` is asked between reads, not during one, so the handlers of the last record have
        // returned when it is seen to be true. The bound uses the steady clock, which FastClock
        // does not shorten. Running out of time is silent: the caller's own expectations have to
        // notice it. An exception from process_input passes through to the caller.
        while (!done() && std::chrono::steady_clock::now() < end)
            if (m->process_input() == PollResult::kTimedOut) ++timeouts_;
    }

    std::unique_ptr<SimDevice> sim_;
    std::shared_ptr<Net::Clock> previous_clock_;
    std::string log_;
    int timeouts_ = 0;
};

// Turns the outcome of a start into text that can be compared: empty when it succeeded, otherwise
// the message. The error must carry code 0, and an exception of another type is not caught and
// fails the test.
std::string start_error(Monitor_Module& m) {
    try {
        m.start();
    } catch (const MonitorError& e) {
        EXPECT_EQ(e.code(), 0);
        return e.what();
    }
    return "";
}

TEST_F(ModuleSession, StartChecksTheModule) {
    // The loading script makes the stand-in list the module.
    const std::string script = sim_->dir().file("load.sh");
    qivtest::write_text(script, "#!/bin/sh\n: > '" + sim_->module_flag() + "'\n");
    ::chmod(script.c_str(), 0755);
    struct Case {
        const char* what;
        std::vector<std::string> setup;  // control commands
        std::string load_command;
        std::string error;  // empty: starts
    } cases[] = {
        {"version 13",
         {"version 13"},
         "",
         "qivmonitor cannot be started: Invalid module version = 13"},
        {"registered before version", {"others 1"}, "", "Qivmonitor is already installed"},
        {"loading fails",
         {"version 14", "others 0", "module 0"},
         "/bin/false",
         "Cannot load qivmon kernel module"},
        {"loading command missing",
         {},
         sim_->dir().file("no-such-program"),
         "Cannot load qivmon kernel module"},
        {"loading command loads it", {}, script, ""},
        {"module present", {"module 1"}, "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const std::string& cmd : c.setup) sim_->command(cmd);
        // Built afresh from the environment in each round, so the load command of one case does
        // not leak into the next. An empty load_command leaves the environment's value in place.
        QivConfig::DaemonSettings settings = QivConfig::DaemonSettings::from_environment();
        if (!c.load_command.empty()) settings.load_command = c.load_command;
        QivConfig::install_daemon_settings(settings);
        // Each case gets a pid file of its own, p0.pid, p1.pid and so on, so a lock held or a file
        // left by one start cannot decide the next.
        SmartPtr<Monitor_Module> m(
            new Monitor_Module(config(0, "p" + std::to_string(n++) + ".pid")));
        EXPECT_EQ(start_error(*m), c.error) << c.what;
        EXPECT_EQ(m->started(), c.error.empty()) << c.what;
    }
    EXPECT_TRUE(qivtest::exists_nofollow(sim_->module_flag()));
    // No start touched the device: with its path given, the session never
    // makes a node and opens it only in open_device.
    EXPECT_EQ(sim_->command("opens"), "0");
}

TEST_F(ModuleSession, PidFileLockedPastTheWaitIsRefused) {
    const std::string pid = pid_file();
    // An flock lock belongs to the open file description and not to the process. This separate
    // open therefore conflicts with the session's own lock attempt, although both are made by the
    // same process.
    const int other = ::open(pid.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);  // another open file: a second daemon
    SmartPtr<Monitor_Module> m(new Monitor_Module(config()));
    EXPECT_EQ(start_error(*m),
              "Cannot lock pid file: " + pid + " : Probably qivmonitor is already started");
    ::close(other);
    // The stop of a session that never started leaves the file alone.
    m->stop();
    EXPECT_TRUE(qivtest::exists_nofollow(pid));
}

TEST_F(ModuleSession, OpenWritesThePidAndSendsTheCacheSizeEachTime) {
    SmartPtr<Monitor_Module> m(new Monitor_Module(config(4321)));
    m->start();
    const int fd = m->open_device();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(qivtest::read_text(pid_file()), std::to_string(::getpid()));
    // The last number counts the sends: it is 1 here and 2 after the second open_device, while
    // "opens" stays at 1. The size is thus sent again over the descriptor that is already open.
    EXPECT_EQ(sim_->numbers("cachesize"), (std::vector<long long>{4321, ::getpid(), 1}));
    EXPECT_EQ(sim_->command("registered"), "1");

    ::unlink(pid_file().c_str());
    // The pid file was deleted just before, so a second write of the pid would show up as the file
    // coming back.
    EXPECT_EQ(m->open_device(), fd);  // no second open, no second pid
    EXPECT_FALSE(qivtest::exists_nofollow(pid_file()));
    EXPECT_EQ(sim_->numbers("cachesize"), (std::vector<long long>{4321, ::getpid(), 2}));
    EXPECT_EQ(sim_->command("opens"), "1");
}

TEST_F(ModuleSession, StopUnregistersAndRemovesThePidFile) {
    SmartPtr<Monitor_Module> m(new Monitor_Module(config()));
    m->start();
    m->open_device();
    // The device takes whole records only.
    EXPECT_EQ(::write(m->device_descriptor(), "\x06\x0E\x01\x00", 4), -1);
    EXPECT_EQ(errno, EINVAL);
    m->stop();
    EXPECT_FALSE(m->started());
    EXPECT_EQ(m->device_descriptor(), -1);
    // The refused write above left no entry, so the single record in the list is the one that
    // stop() sent.
    const auto writes = sim_->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].hex, "060E0000");
    EXPECT_EQ(writes[0].pid, ::getpid());
    EXPECT_EQ(sim_->command("registered"), "0");
    EXPECT_FALSE(qivtest::exists_nofollow(pid_file()));
    m->stop();  // a second stop finds nothing to do
}

// Good and bad records are fed in a mixed row, which shows that the session carries on after each
// bad one. The handlers answer from inside the callback, so the order of the writes on the device
// follows the order in which the records were handled.
TEST_F(ModuleSession, RecordsReachTheHandlersAndAnswersReachTheDevice) {
    struct sigaction sa {};
    // Without a handler, SIGALRM would by default end the whole test program, and the count could
    // not be checked.
    sa.sa_handler = count_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);
    g_alarms = 0;

    std::vector<std::string> seen;
    SmartPtr<Monitor_Module> m(new Monitor_Module(config()));
    m->set_request_handlers(
        [&](uint32_t uid, uint32_t pid, uint16_t queue, const char* path, uint8_t op, uint32_t) {
            // The path is copied into a string here, so nothing depends on how long the pointer
            // stays valid after the handler returns.
            seen.push_back(std::to_string(uid) + " " + std::to_string(pid) + " " +
                           std::to_string(queue) + " " + path + " " + qivdev::operation_name(op));
            m->session().send_file_answer(queue, 1);
        },
        [&](uint16_t id, const char* path) {
            seen.push_back("sign " + std::to_string(id) + " " + path);
            m->session().send_sign_answer(id, 1);
        });
    m->start();
    m->open_device();

    // The last byte of the record is the zero that ends the path. Changing it to 'y' leaves a
    // record of the right size whose path has no end; it must reach no handler and must not count
    // as a time-out.
    std::vector<uint8_t> no_nul = qivdev::build_file_request(0, 1, 2, "/x", qivdev::kOpen, 0);
    no_nul.back() = 'y';
    // The length field, low byte first, promises 0x14 = 20 bytes after the four-byte header, but
    // only three follow.
    const std::vector<uint8_t> truncated = {0x02, 0x0E, 0x14, 0x00, 0x01, 0x02, 0x03};
    for (const auto& record :
         {no_nul, qivdev::build_file_answer(1, 1, nullptr),  // the daemon's own type: dropped
          qivdev::build_file_request(0, 1234, 7, "/a", qivdev::kOpen, 0), truncated,
          qivdev::build_sign_request(9, "/lib/x.so"),
          qivdev::build_file_request(1000, 55, 65535, "/b", qivdev::kRename, 0)})
        sim_->command("feed " + hex_of(record));
    // All records are queued before the first read, so an empty queue means that the session has
    // taken every one of them.
    pump(m, [&] { return sim_->command("pending") == "0"; });

    EXPECT_EQ(seen, (std::vector<std::string>{"0 1234 7 /a OPEN", "sign 9 /lib/x.so",
                                              "1000 55 65535 /b RENAME"}));
    // The truncated record is reported as a time-out, and no signal is raised.
    EXPECT_EQ(timeouts_, 1);
    EXPECT_EQ(g_alarms, 0);
    EXPECT_NE(log_.find("malformed"), std::string::npos) << log_;
    const auto writes = sim_->writes();
    // Three answers for six records: the dropped ones get none. Numbers are written low byte
    // first, so queue 7 appears as 0700 and the answer 1 as 01000000; the sign answer carries its
    // 1 in a single byte. Queue 65535, the largest 16-bit value, must come back whole as FFFF.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].hex, "030E0600070001000000");
    EXPECT_EQ(writes[1].hex,
              "010E030009000"
              "1");
    EXPECT_EQ(writes[2].hex, "030E0600FFFF01000000");
    EXPECT_LE(writes[0].ms, writes[2].ms);
}

TEST_F(ModuleSession, DeviceThatEndsOrFailsIsAnErrorNotASpin) {
    for (const char* how : {"end", "fail"}) {
        SimDevice sim;
        ASSERT_TRUE(sim.ok()) << sim.why();
        sim.export_paths();
        SmartPtr<Monitor_Module> m(new Monitor_Module(config(0, std::string(how) + ".pid")));
        m->start();
        m->open_device();
        sim.command(how);
        std::string error;
        // The predicate is false for good, so pump ends by an exception or by its 30-second bound.
        // A session that kept spinning would leave `error` empty and fail the comparison below.
        try {
            // The stand-in wakes the poller; a handful of 100-microsecond
            // polls may pass before the wake-up is seen.
            pump(m, [] { return false; });
        } catch (const MonitorError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Qivmonitor module error") << how;
        if (std::string(how) == "fail") {
            // A failed answer is reported by the return value and a log line that names the queue,
            // not by an exception. The line lands in log_ because pump has already installed the
            // log callback.
            EXPECT_FALSE(m->session().send_file_answer(77, 0));
            EXPECT_NE(log_.find("queue id 77"), std::string::npos) << log_;
        }
        m->close_device();
    }
}

// With mode 0666 any user can open the device, so a refusal must come from the trust request
// itself and not from the file permissions.
class TrustRequests : public ModuleSession {
protected:
    std::vector<std::string> sim_options() override { return {"--device-mode", "0666"}; }
};

// Runs mark_trusted_process in a child as the user nobody; its answer.
int trusted_answer_as_nobody(const std::string& device) {
    // The child leaves through _exit, which skips the exit handlers and the output buffers copied
    // from the test program. Its answer travels as the exit status, so it has to fit in 8 bits; -1
    // stands for a child that did not exit normally.
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups and the group id must go before the user id: once the process is nobody, it
        // no longer has the right to change them. Status 99 keeps a failed switch apart from a
        // real answer.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(qivio::mark_trusted_process(device));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TrustRequests, OnlyRootIsTrustedOrExempted) {
    // Needs root: the child drops to nobody (uid 65534).
    EXPECT_EQ(trusted_answer_as_nobody(sim_->device()), 1);
    EXPECT_EQ(sim_->command("trusted"), "");
    // One refusal on record proves that the child's request got as far as the device.
    EXPECT_EQ(sim_->numbers("refused").size(), 1u);

    EXPECT_EQ(qivio::mark_trusted_process(sim_->device()), 0);
    const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, qivio::kExemptProcessRequest, 0), 0);
    ::close(fd);
    // The lists hold this process alone, so the child's earlier attempt left no trace in them.
    EXPECT_EQ(sim_->numbers("trusted"), std::vector<long long>{::getpid()});
    EXPECT_EQ(sim_->numbers("exempt"), std::vector<long long>{::getpid()});
}

// The answer is the same 1 as with mode 0666, but for another reason: here the open fails, so the
// device counts no open and records no refusal.
TEST_F(ModuleSession, DeviceOfMode0600KeepsOtherUsersOut) {
    // Needs root: the child drops to nobody, whose open is refused.
    EXPECT_EQ(trusted_answer_as_nobody(sim_->device()), 1);
    EXPECT_EQ(sim_->command("refused"), "");
    EXPECT_EQ(sim_->command("opens"), "0");
}

TEST(RunShell, RunsTheProgramWithoutAShell) {
    qivtest::TempDir dir("runshell");
    const std::string script = dir.file("args.sh");
    const std::string out = dir.file("out");
    // printf repeats its format for each argument, so the output file shows exactly where the
    // command was split.
    qivtest::write_text(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out + "'\nexit 3\n");
    ::chmod(script.c_str(), 0755);
    struct Case {
        std::string command;
        int status;
    } cases[] = {
        {script + " qivmon ;touch $(id) `x`", 3},
        {"/bin/true", 0},
        {dir.file("missing"), 1},
        {"", 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Monitor_Module::run_shell(c.command), c.status) << c.command;
    // The command is split at spaces and nothing else is interpreted: four arguments arrive, with
    // the semicolon, $(id) and the backquotes intact. A shell would have run them as commands.
    EXPECT_EQ(qivtest::read_text(out), "qivmon|;touch|$(id)|`x`|");
}

TEST(RunShell, ProgramThatOutlivesTheTimeOutIsKilled) {
    // A second of the time-out lasts 5 ms here, while sleep counts real seconds, so the limit
    // passes long before the 600 are over. There is no fixture in this test, so the clock is
    // restored by hand.
    auto previous = Net::set_clock(std::make_shared<FastClock>(5));
    EXPECT_EQ(Monitor_Module::run_shell("/bin/sleep 600"), 255);
    Net::set_clock(previous);
}

}  // namespace

namespace {

TEST(ModuleInfo, ReadsTheModuleListAndTheProcFile) {
    qivtest::TempDir dir("modinfo");
    const std::string modules = dir.file("modules"), proc = dir.file("proc");
    ::setenv(qivmod::kModulesFileEnv, modules.c_str(), 1);
    ::setenv(qivmod::kProcFileEnv, proc.c_str(), 1);
    // The module stands on the second line, so a search that stopped at the first entry would miss
    // it.
    const std::string listed = "ext4 1 0 - Live 0x0\nqivmon 2 0 - Live 0x0\n";
    struct Case {
        const char* what;
        const char* modules;  // null: no such file
        const char* proc;
        bool loaded, proc_read;
        // The proc text gives the version on line one, then major, minor and registered on line
        // two. extra3 is the third number of line three: "7 8 9" gives 9, and a missing line gives
        // 0. When the module is not listed, proc_read is false even though the proc file exists.
        int version, major, minor, registered, extra3;
    } cases[] = {
        {"all there", listed.c_str(), "14\n250 3 0\n7 8 9\n", true, true, 14, 250, 3, 0, 9},
        {"one registered", listed.c_str(), "14\n250 3 1\n", true, true, 14, 250, 3, 1, 0},
        {"not listed", "ext4 1 0 - Live 0x0\n", "14\n1 2 0\n", false, false, 0, 0, 0, 0, 0},
        {"no module list", nullptr, "14\n1 2 0\n", false, false, 0, 0, 0, 0, 0},
        {"no proc file", listed.c_str(), nullptr, true, false, 0, 0, 0, 0, 0},
        {"proc file garbage", listed.c_str(), "fourteen\nx y z\n", true, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ::unlink(modules.c_str());
        ::unlink(proc.c_str());
        // Both files were removed at the top of the round, so a null entry really means a missing
        // file and not the one from the previous case.
        if (c.modules != nullptr) qivtest::write_text(modules, c.modules);
        if (c.proc != nullptr) qivtest::write_text(proc, c.proc);
        module_info info;
        read_module_info(info);
        EXPECT_EQ(info.loaded, c.loaded) << c.what;
        EXPECT_EQ(info.proc_read, c.proc_read) << c.what;
        // The number columns of a case whose proc file is not read are not compared.
        if (!c.proc_read) continue;
        EXPECT_EQ(info.version, c.version) << c.what;
        EXPECT_EQ(info.major, c.major) << c.what;
        EXPECT_EQ(info.minor, c.minor) << c.what;
        EXPECT_EQ(info.registered, c.registered) << c.what;
        EXPECT_EQ(info.extra[2], c.extra3) << c.what;
    }

    // A listed module whose proc file cannot be read cannot pass the start.
    ::setenv("QIV_MONITOR_DEVICE", dir.file("device").c_str(), 1);
    qivtest::write_text(modules, listed);
    ::unlink(proc.c_str());
    const std::string conf = dir.file("m.conf");
    qivtest::write_text(conf, "[monitor.path]\nPidFile=" + dir.file("m.pid") + "\n");
    SmartPtr<MonitorConfig> config(new MonitorConfig(conf));
    config->read();
    SmartPtr<Monitor_Module> m(new Monitor_Module(config));
    EXPECT_EQ(start_error(*m), "qivmonitor cannot be started: cannot read " + proc);
}

}  // namespace
