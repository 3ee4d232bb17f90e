// The daemon qivmonitor as shipped, run as root (CI runs as root; the cases
// skip otherwise) against the device stand-in qivmon-sim with the demo
// bases: the real engine-manager service and engine servers, the actions
// process, and a test broker listening on a UNIX socket of its own. Every
// case has its own folder, pid file, device and broker socket.
//
// The daemon's clock runs fast (QIV_MONITOR_SECOND_MS): its 5-second timer,
// the pid-file lock wait and the stop pause take a tenth of their time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_env.h"
#include "ipc/response.h"
#include "monitor/device_record.h"
#include "qivtest/config_files.h"
#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qivtest::read_text;
using qivtest::write_text;

using daemon_env::children_of;
using daemon_env::eventually;
using daemon_env::kEicar;
using daemon_env::session_of;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A broker that only listens: it takes every connection on its socket and
// keeps the events that arrive, in order.
class TestBroker {
public:
    explicit TestBroker(const std::string& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("test broker cannot listen on " + path);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~TestBroker() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : readers_) t.join();
        ::close(listener_);
    }

    std::vector<ipc::Response> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    size_t count(const std::string& name) {
        size_t n = 0;
        for (const auto& e : events()) n += e.name == name;
        return n;
    }
    bool wait_for(const std::string& name, size_t n = 1) {
        return eventually([&] { return count(name) >= n; });
    }

private:
    void accept_loop() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            readers_.emplace_back([this, fd] { read_loop(fd); });
        }
    }
    // Frames: a 10-byte decimal length, then the XML body.
    void read_loop(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                if (stop_) break;
                continue;
            }
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            while (buffer.size() >= 10) {
                const size_t length = std::strtoul(buffer.substr(0, 10).c_str(), nullptr, 10);
                if (buffer.size() < 10 + length) break;
                ipc::Response message;
                try {
                    message.from_string(buffer.substr(10, length));
                } catch (...) {
                    message.name = "unparsable";
                }
                buffer.erase(0, 10 + length);
                std::lock_guard lock(mu_);
                events_.push_back(message);
            }
        }
        ::close(fd);
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> readers_;
    std::mutex mu_;
    std::vector<ipc::Response> events_;
};

// A daemon's world (DaemonEnv) with a test broker named by the configuration.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "qivmonitor runs as root only";
        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        broker_ = std::make_unique<TestBroker>(env_->dir.file("broker.sock"));
        env_->keys["network"]["MiddlewareAddress"] = env_->dir.file("broker.sock");
        env_->write_config();
    }
    void TearDown() override { env_.reset(); }

    pid_t start_daemon() {
        qivtest::RunResult r;
        const pid_t pid = env_->start(&r);
        EXPECT_GT(pid, 0) << r.code << " " << r.err << report();
        return pid;
    }
    void stop_daemon(pid_t pid) {
        EXPECT_TRUE(env_->stop(pid)) << "the daemon or processes of its session remain" << report();
    }
    std::string report() const { return env_->report(); }
    std::string pid_file() const { return env_->pid_file(); }
    qivtest::RunResult run(const std::vector<std::string>& args) { return env_->run(args); }
    void request(const std::string& path, uint16_t queue_id) { env_->request(path, queue_id); }
    int answer(uint16_t queue_id) { return env_->answer(queue_id); }
    // The daemon's descriptors open on the device.
    std::set<std::string> device_descriptors(pid_t pid) {
        std::set<std::string> out;
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == env_->sim->device())
                out.insert(entry.path().filename());
        }
        return out;
    }

    std::unique_ptr<DaemonEnv> env_;
    std::unique_ptr<TestBroker> broker_;
};

// The road of two files, the broker's events and SIGTERM's exit sequence.
TEST_F(DaemonTest, EicarDeniedAndMovedCleanAllowedReportedAndStoppedBySigterm) {
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    EXPECT_NE(report().find("Qivmonitor daemon is started with pid=" + std::to_string(pid)),
              std::string::npos);

    request(env_->eicar, 1);
    request(env_->clean, 2);
    EXPECT_EQ(answer(1), 1);
    EXPECT_EQ(answer(2), 0);
    // The action ran before the deny was written.
    EXPECT_TRUE(qivtest::exists_nofollow(env_->dir.file("quarantine/eicar.com")));
    EXPECT_FALSE(qivtest::exists_nofollow(env_->eicar));
    eventually([&] { return count_of(report(), "\tOPEN\t") >= 2; });
    const std::string log = report();
    EXPECT_NE(log.find("pid=4242 uid=1000 " + env_->eicar + "\tOPEN\tINFECTED EICAR-Test-File\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pid=4242 uid=1000 " + env_->clean + "\tOPEN\tOK \n"), std::string::npos);
    EXPECT_NE(log.find("Action has been done for file=" + env_->eicar), std::string::npos) << log;

    // A name cannot forge a report line or split its fields.
    const std::string odd = env_->dir.write("files/a\nb\tc.txt", "clean\n");
    request(odd, 3);
    EXPECT_EQ(answer(3), 0);
    ASSERT_TRUE(eventually([&] { return count_of(report(), "\tOPEN\t") >= 3; }));
    EXPECT_NE(report().find(env_->dir.file("files/a\\nb\\tc.txt") + "\tOPEN\tOK \n"),
              std::string::npos)
        << report();

    ASSERT_TRUE(broker_->wait_for("monitor_scan_done"));
    ASSERT_TRUE(broker_->wait_for("monitor_wrk", 2));
    const auto names = broker_->names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "monitor_connect");
    EXPECT_EQ(names[1], "monitor_start");
    EXPECT_EQ(broker_->count("monitor_scan_done"), 1u);  // nothing for the clean file
    for (const auto& e : broker_->events()) {
        if (e.name != "monitor_scan_done") continue;
        ASSERT_EQ(e.values.size(), 1u);
        const ipc::Value& info = e.values[0];
        EXPECT_EQ(static_cast<int>(info["uid"]), 1000);
        EXPECT_EQ(static_cast<int>(info["pid"]), 4242);
        EXPECT_EQ(info["file"].as_string(), env_->eicar);
        EXPECT_EQ(static_cast<int>(info["res"]), 1);
        ASSERT_EQ(info["virus_lst"].as_array().size(), 1u);
        EXPECT_EQ(info["virus_lst"][0].as_string(), "EICAR-Test-File");
    }

    stop_daemon(pid);
    EXPECT_TRUE(broker_->wait_for("monitor_stop"));
    EXPECT_TRUE(env_->unregistered());
    EXPECT_FALSE(qivtest::exists_nofollow(pid_file()));
    const std::string end = report();
    EXPECT_NE(end.find("Qivmonitor is finished"), std::string::npos);
    EXPECT_EQ(end.find(" F] "), std::string::npos) << end;
    EXPECT_EQ(broker_->count("monitor_error"), 0u);
}

// SIGHUP: a new pass on the same session and engine service; two quick ones
// make one restart. SIGUSR1: the bases are reloaded. Checks go on.
TEST_F(DaemonTest, SighupRestartsThePassAndSigusr1ReloadsTheBases) {
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    request(env_->clean, 1);
    ASSERT_EQ(answer(1), 0);
    const std::set<pid_t> children = children_of(pid);
    const std::set<std::string> device = device_descriptors(pid);
    ASSERT_EQ(device.size(), 1u);

    ::kill(pid, SIGHUP);
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(eventually([&] { return count_of(report(), "Qivmonitor is started pid=") >= 2; }))
        << report();
    ASSERT_TRUE(broker_->wait_for("monitor_start", 2));
    std::string log = report();
    EXPECT_EQ(count_of(log, "Reloading qivmonitor"), 1u) << log;
    EXPECT_EQ(count_of(log, "On-Access Scanner for Linux"), 2u);
    EXPECT_EQ(count_of(log, "Config file " + env_->dir.file("main.conf")), 2u);
    EXPECT_EQ(count_of(log, "Qivmonitor daemon is started with pid="), 1u);
    EXPECT_EQ(device_descriptors(pid), device);  // the session was kept, device open
    EXPECT_EQ(env_->daemon_pid(), pid);
    // The engine-manager service keeps its process; the actions process is new.
    std::set<pid_t> kept;
    for (pid_t child : children_of(pid))
        if (children.count(child)) kept.insert(child);
    EXPECT_EQ(kept.size(), 1u);

    request(env_->eicar, 2);
    EXPECT_EQ(answer(2), 1);

    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(eventually(
        [&] { return report().find("Antiviral bases were reloaded") != std::string::npos; }));
    log = report();
    EXPECT_EQ(count_of(log, "Reloading of antivirus databases has been started"), 1u);
    env_->dir.write("files/eicar2.com", kEicar);
    request(env_->dir.file("files/eicar2.com"), 3);
    EXPECT_EQ(answer(3), 1);
    request(env_->clean, 4);
    EXPECT_EQ(answer(4), 0);

    stop_daemon(pid);
    EXPECT_NE(report().find("Qivmonitor is finished"), std::string::npos);
}

// Command line and start-up failures, each with its exit status and texts.
TEST_F(DaemonTest, CommandLineAndStartFailures) {
    const std::string missing = env_->dir.file("missing.conf");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::string out;  // part of standard output
        std::string err;  // part of standard error
    };
    const std::string usage =
        "[-options]\n-c(C) config file\n-v show program version\n-h this help\n";
    const Case cases[] = {
        {"help", {"-h"}, 0, usage, ""},
        {"version", {"-v"}, 0, "Version 5.7.14/RELEASE build #22", ""},
        {"version before an unknown option", {"-v", "-x"}, 0, "Velmor Anti-Virus On-Access", ""},
        {"unknown option", {"-x"}, 30, usage, ""},
        {"-c without a path", {"-c"}, 30, usage, ""},
        {"missing configuration", {"-c", missing}, 65, usage, "Cannot open config file " + missing},
    };
    for (const Case& c : cases) {
        const qivtest::RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(qivtest::exists_nofollow(pid_file()));

    // Another user: the file check comes first, then the user check.
    struct UserCase {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const UserCase user_cases[] = {
        {{"-c", missing}, 65, "Cannot open config file " + missing},
        {{"-c", "/dev/null"}, 30, "Only root can run qivmonitor"},
        {{}, 30, "Only root can run qivmonitor"},
    };
    for (const UserCase& c : user_cases) {
        std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         QIV_MONITOR_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const qivtest::RunResult r = qivtest::run_program(
            "/usr/bin/setpriv", args, env_->environment(), "/", env_->dir.file("nobody"));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }

    // A key the monitor does not know: no event, status 30.
    env_->keys["monitor.options"]["NoSuchKey"] = "1";
    env_->write_config();
    qivtest::RunResult r = run({"-c", env_->dir.file("main.conf")});
    EXPECT_EQ(r.code, 30);
    EXPECT_NE(r.err.find("Error reading config: unknown parameter nosuchkey in section "
                         "[monitor.options]"),
              std::string::npos)
        << r.err;
    env_->keys["monitor.options"].erase("NoSuchKey");

    // Bases that cannot be loaded: the starting process ends with the
    // daemon's 50, the log and the broker carry the reason, and the exit
    // sequence leaves nothing behind.
    // (The last of "-c" and "-C" counts; only it must exist.)
    env_->keys["path"]["BasesPath"] = env_->dir.file("no-bases");
    env_->write_config();
    r = run({"-c", missing, "-C", env_->dir.file("main.conf")});
    EXPECT_EQ(r.code, 50) << report();
    EXPECT_NE(report().find("Cannot load antivirus bases:"), std::string::npos) << report();
    ASSERT_TRUE(broker_->wait_for("monitor_error"));
    bool reason = false;
    for (const auto& e : broker_->events())
        if (e.name == "monitor_error" && e.values.size() == 1)
            reason = e.values[0].as_string().rfind("Cannot load antivirus bases:", 0) == 0;
    EXPECT_TRUE(reason);
    EXPECT_EQ(broker_->count("monitor_start"), 0u);
    EXPECT_TRUE(eventually([&] { return !qivtest::exists_nofollow(pid_file()); }));
    EXPECT_TRUE(
        eventually([&] { return report().find("Qivmonitor is finished") != std::string::npos; }));
    EXPECT_EQ(broker_->count("unparsable"), 0u);
}

// A second daemon waits for the pid-file lock (shortened) and fails with 30;
// the first goes on.
TEST_F(DaemonTest, SecondDaemonFailsOnThePidFileLock) {
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    const qivtest::RunResult r = run({"-c", env_->dir.file("main.conf")});
    EXPECT_EQ(r.code, 30);
    EXPECT_NE(r.err.find(pid_file()), std::string::npos) << r.err;
    EXPECT_EQ(env_->daemon_pid(), pid);
    request(env_->clean, 7);
    EXPECT_EQ(answer(7), 0);
    stop_daemon(pid);
}

}  // namespace

namespace {

// SIGTERM while checks run and requests wait: every request the daemon took
// from the device gets exactly one answer (the waiting ones 0).
TEST_F(DaemonTest, SigtermAnswersEveryRequestTaken) {
    env_->keys["monitor.options"]["CheckFilesLimit"] = "1";
    env_->write_config();
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    constexpr int kFiles = 1500;
    for (int i = 1; i <= kFiles; ++i)
        request(env_->dir.write("files/f" + std::to_string(i), "clean " + std::to_string(i)),
                static_cast<uint16_t>(i));
    stop_daemon(pid);
    const long long unread = env_->sim->numbers("pending").at(0);
    std::map<int, int> answers;
    for (const auto& w : env_->sim->writes()) {
        uint16_t id;
        int verdict;
        if (DaemonEnv::file_answer(w.hex, &id, &verdict)) {
            ++answers[id];
            EXPECT_EQ(verdict, 0);
        }
    }
    EXPECT_EQ(static_cast<long long>(answers.size()) + unread, kFiles);
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "queue id " << id;
    EXPECT_NE(report().find("Qivmonitor is finished"), std::string::npos);
}

// The actions process's log lines and its answers keep to their own
// descriptors. With the report file open in the daemon as descriptor 3 and
// no broker, the descriptor number the actions process inherits for the
// report is the one its connection gets after the service library closed
// the inherited ones.
TEST_F(DaemonTest, ActionsProcessAnswersThroughItsConnectionOnly) {
    env_->keys.erase("network");
    env_->keys["monitor.report"]["ReportLevel"] = "4";
    env_->write_config();
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    request(env_->eicar, 1);
    EXPECT_EQ(answer(1), 1);
    EXPECT_TRUE(qivtest::exists_nofollow(env_->dir.file("quarantine/eicar.com")));
    ASSERT_TRUE(eventually([&] { return count_of(report(), "\tOPEN\t") >= 1; }));
    const std::string log = report();
    for (char c : log)
        ASSERT_TRUE(c == '\n' || c == '\t' || (c >= ' ' && c < 127)) << "binary data: " << log;
    EXPECT_NE(log.find(" was moved to "), std::string::npos) << log;
    stop_daemon(pid);
}

// A short read from the device is a time-out of the device session: the
// time-out line and a new pass; checks go on.
TEST_F(DaemonTest, ShortDeviceReadReloads) {
    const pid_t pid = start_daemon();
    ASSERT_GT(pid, 0);
    env_->sim->command("feed 020E");
    ASSERT_TRUE(eventually([&] { return count_of(report(), "Qivmonitor is started pid=") >= 2; }))
        << report();
    EXPECT_NE(report().find(" F] I/O operation timeout, reloading qivmonitor"), std::string::npos);
    request(env_->eicar, 1);
    EXPECT_EQ(answer(1), 1);
    stop_daemon(pid);
}

// SIGTERM as soon as the daemon has written its pid (while it loads its
// bases, or just after): held back until the monitor has started, then
// obeyed. The starting process still reports the start.
TEST_F(DaemonTest, EarlySigtermStopsOnceStarted) {
    pid_t daemon = 0;
    const qivtest::RunResult r = qivtest::run_program(
        QIV_MONITOR_PATH, {"-c", env_->dir.file("main.conf")}, env_->environment(),
        env_->dir.path(), env_->dir.file("early"), [&](pid_t) {
            eventually([&] { return env_->daemon_pid() > 0; });
            daemon = env_->daemon_pid();
            if (daemon <= 0) return;
            env_->sid = static_cast<pid_t>(daemon_env::stat_field(daemon, 6));
            ::kill(daemon, SIGTERM);
        });
    EXPECT_EQ(r.code, 0) << r.err << report();
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(eventually([&] { return !qivtest::running(daemon); }));
    EXPECT_TRUE(
        eventually([&] { return report().find("Qivmonitor is finished") != std::string::npos; }));
    const std::string log = report();
    EXPECT_EQ(count_of(log, "Qivmonitor is started pid="), 1u) << log;
    EXPECT_EQ(log.find(" F] "), std::string::npos) << log;
}

// A daemon that dies before it reports its start: the starting process ends
// with 30 rather than waiting for ever or reporting a start (the processes
// the daemon forked still hold the report pipe open).
TEST_F(DaemonTest, DaemonDeadBeforeItsReportGives30) {
    pid_t daemon = 0;
    const qivtest::RunResult r = qivtest::run_program(
        QIV_MONITOR_PATH, {"-c", env_->dir.file("main.conf")}, env_->environment(),
        env_->dir.path(), env_->dir.file("dead"), [&](pid_t) {
            // The pid file is written before the engine service starts and
            // the bases load.
            eventually([&] { return env_->daemon_pid() > 0; });
            daemon = env_->daemon_pid();
            if (daemon <= 0) return;
            env_->sid = static_cast<pid_t>(daemon_env::stat_field(daemon, 6));
            ::kill(daemon, SIGKILL);
        });
    ASSERT_GT(daemon, 0);
    if (report().find("Qivmonitor is started pid=") != std::string::npos)
        EXPECT_EQ(r.code, 0);  // the daemon was quicker than the test
    else
        EXPECT_EQ(r.code, 30) << report();
}

// The README's demo, as a new user runs it (in a folder of its own).
TEST(MonitorDemo, DeniesEicarAllowsTheCleanFileAndStops) {
    if (::geteuid() != 0) GTEST_SKIP() << "qivmonitor runs as root only";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    qivtest::TempDir dir("qivmondemo");
    const qivtest::RunResult r = daemon_env::run_demo(QIV_SOURCE_DIR "/monitor/demo/run_demo.sh",
                                                      QIV_BUILD_DIR, "QIV_MONITOR_DEMO_DIR", dir);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("eicar.com: deny"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("readme.txt: allow"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tOPEN\tINFECTED EICAR-Test-File"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Qivmonitor is finished"), std::string::npos) << r.out;
}

}  // namespace
