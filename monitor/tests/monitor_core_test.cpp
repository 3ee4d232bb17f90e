// The monitor core with its real neighbours. Each case forks a monitor
// process (a Monitor that stays in the foreground) against its own device
// stand-in qivmon-sim, its own engine-manager service and engine server on a
// copy of the demo bases, its own actions process and a test broker (a UNIX
// listener read with the IPC stream reader). The test feeds device records
// through the stand-in's control socket and reads back the records the
// monitor wrote, the broker's events and a line file the test monitor
// writes (checks started, answers, bases loads, errors).
//
// The engine server runs a test seam before every check: files whose name
// holds "hold" wait for "<file>.release" (or an interruption), so a test
// decides when a check ends. In the monitor process one clock second lasts
// 20 ms of idle waiting, so the 5-second timer ticks every 100 ms.
//
// Skipped where FUSE cannot run or not as root (CI runs as root).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/daemon_settings.h"
#include "datatree/sign5.h"
#include "files/proc_stat.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "monitor/device_record.h"
#include "monitor/module_settings.h"
#include "monitor/monitor.h"
#include "monitor/monitor_daemon.h"
#include "net/clock.h"
#include "qivtest/temp_dir.h"
#include "rpc/rpc_worker.h"
#include "services/engine_server.h"
#include "services/manager_service.h"
#include "sim_device.h"
#include "trust_key.h"

namespace {

namespace fs = std::filesystem;
using qivtest::exists_nofollow;
using qivtest::read_text;
using qivtest::write_text;

constexpr int kMsPerSecond = 20;
// Generous bound for anything the test waits for; reached only on a fault.
constexpr auto kBound = std::chrono::seconds(15);

// ---- In the monitor process ------------------------------------------------------

// A clock second lasts kMsPerSecond of idle waiting.
class QuickClock : public Net::Clock {
public:
    std::time_t now() override { return ::time(nullptr) + offset_; }
    int poll_wait_ms(int seconds) override { return seconds * kMsPerSecond; }
    void poll_timed_out(int seconds) override { offset_ += seconds; }

private:
    std::time_t offset_ = 0;
};

std::string g_notes;        // the line file of the monitor process
std::string g_engine_down;  // while this file exists, no check can start

void note(const std::string& line) {
    const int fd = ::open(g_notes.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// In the engine server, just before a check. A "deaf" file's first check
// does not hear an interruption (as a check deep in a long archive) and its
// later checks pass at once.
void hold_seam(const char* path, uint32_t) {
    const std::string file = path;
    if (file.empty() || file[0] != '/') return;
    const bool seen_before = exists_nofollow(file + ".calls");
    std::ofstream(file + ".calls", std::ios::app) << "call\n";
    if (file.find("hold") == std::string::npos) return;
    const bool deaf = file.find("deaf") != std::string::npos;
    if (deaf && seen_before) return;
    std::ofstream(file + ".started", std::ios::app) << ::getpid() << "\n";
    for (int i = 0; i < 12000; ++i) {
        if (!deaf && engine_server_interrupted()) {
            std::ofstream(file + ".interrupted", std::ios::app) << "interrupted\n";
            return;
        }
        if (exists_nofollow(file + ".release")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// In the monitor process, before a check goes to the engine server: once the
// test has killed the server, no check starts, whatever connection the
// engine client still holds.
bool start_seam(const char*) {
    return !exists_nofollow(g_engine_down);
}

std::string describe(const QivEngine_Manager::BasesInfo& info) {
    return std::to_string(info.first_counter) + "/" + std::to_string(info.second_counter) + "/" +
           std::to_string(info.year) + "-" + std::to_string(info.month) + "-" +
           std::to_string(info.day);
}

std::size_t entries_in(const std::string& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

Monitor* g_monitor = nullptr;  // the monitor of the running pass

// Stays in the foreground and notes what the tests look at.
class TestMonitor : public Monitor {
public:
    TestMonitor(SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
                SmartPtr<EngineServiceHolder> engine_service, ModuleHolder module)
        : Monitor(std::move(config), std::move(log), engine_service, std::move(module)),
          engine_service_(std::move(engine_service)) {
        g_monitor = this;
    }
    ~TestMonitor() override { g_monitor = nullptr; }

    std::string quarantine;  // counted at every answer when set
    int jump_after = -1;     // after this many checks the ids continue at 65535

    // Stays in the foreground; children are not waited for, as in the
    // daemon after its fork.
    void daemonise() override { ::signal(SIGCHLD, SIG_IGN); }
    void start_check(const std::string& path, std::uint16_t& check_id,
                     std::time_t& start_time) override {
        int checking = 0;
        int waiting = 0;
        count(checking, waiting);
        Monitor::start_check(path, check_id, start_time);
        note("check " + std::to_string(check_id) + " " + std::to_string(checking + 1) + " " + path);
        if (++checks_ == jump_after) set_next_check_id(65535);
    }
    void cancel_check(const std::string& path, std::uint16_t check_id) override {
        note("cancel " + std::to_string(check_id) + " " + path);
        Monitor::cancel_check(path, check_id);
    }
    void start_sign_check(const std::string& path) override {
        note("sign " + path);
        Monitor::start_sign_check(path);
    }
    void send_file_answer(const FileRequest& request, int verdict) override {
        std::string line =
            "answer " + std::to_string(request.queue_id) + " " + std::to_string(verdict);
        if (!quarantine.empty()) line += " quarantined=" + std::to_string(entries_in(quarantine));
        note(line);
        Monitor::send_file_answer(request, verdict);
    }
    void started(const QivEngine_Manager::BasesInfo& info) override {
        note("actions " + std::to_string(actions_server_object()->process_id()));
        note("service " + engine_service_->service.socket_path());
        note("started " + describe(info));
    }
    void bases_reloaded() override { note("reloaded " + describe(bases_info())); }

private:
    int checks_ = 0;
    SmartPtr<EngineServiceHolder> engine_service_;
};

void on_control_signal(int signal_number) {
    if (!g_monitor) return;
    if (signal_number == SIGTERM) g_monitor->stop();
    if (signal_number == SIGUSR1) g_monitor->reload_bases();
    if (signal_number == SIGHUP) g_monitor->restart();
}

time_t wall_clock() {
    return ::time(nullptr);
}

struct MonitorRun {
    MonitorRun() = default;
    explicit MonitorRun(std::function<void(MonitorConfig&)> f) : configure(std::move(f)) {}
    std::function<void(MonitorConfig&)> configure;
    std::string quarantine;
    int jump_after = -1;
    bool restarts = false;    // a restart starts the next pass (else the process ends)
    bool no_service = false;  // the holder claims a service that was never started
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The daemon's pass loop in the foreground: each pass reads the test's
// configuration and logger and builds a TestMonitor; the notes say how each
// pass ended and which error ended the run.
class TestDaemon : public MonitorDaemon {
public:
    TestDaemon(const std::string& folder, const MonitorRun& run)
        : MonitorDaemon(folder + "/monitor.conf"), folder_(folder), run_(run) {
        engine_service_->started = run.no_service;
    }

protected:
    void prepare_pass() override {
        config_ = new MonitorConfig(folder_ + "/monitor.conf");
        config_->read();
        if (run_.configure) run_.configure(*config_);
        log_ = new QivLog("qivmonitor", folder_ + "/monitor.log", 0);
        log_->set_level(9);
    }
    SmartPtr<Monitor> make_monitor() override {
        SmartPtr<TestMonitor> monitor(new TestMonitor(config_, log_, engine_service_, module_));
        monitor->quarantine = run_.quarantine;
        monitor->jump_after = run_.jump_after;
        return SmartPtr<Monitor>(monitor);
    }
    bool pass_ended(bool restart) override {
        note(std::string("ended restart=") + (restart ? "1" : "0"));
        return restart && run_.restarts;
    }
    void fatal(const Failure& failure) override {
        if (failure.error_code >= 0)
            note("error " + std::to_string(failure.error_code) + " " + failure.text);
        else
            note("exception " + failure.text);
        exit_code_ = failure.exit_code;
    }

private:
    std::string folder_;
    MonitorRun run_;
};

// The monitor process: sets up the engine's test seams and the control
// signals, runs the daemon's passes and ends. Never returns.
[[noreturn]] void run_monitor(const std::string& folder, const MonitorRun& run) {
    g_notes = folder + "/notes.txt";
    g_engine_down = folder + "/engine-down";
    Net::set_clock(std::make_shared<QuickClock>());
    static const RpcTimeSource shortened{wall_clock, 1, 10};
    rpc_set_time_source(&shortened);
    rpc_init();
    const std::string key = trimmed(read_text(folder + "/demo/trusted.key"));
    trust_bases_key(key);
    sign_set_builtin_pubkey(key.c_str());
    QivConfig::set_daemon_test_hooks({hold_seam, start_seam});
    ::signal(SIGTERM, on_control_signal);
    ::signal(SIGUSR1, on_control_signal);
    ::signal(SIGHUP, on_control_signal);
    {
        TestDaemon daemon(folder, run);
        daemon.run();
    }
    ::_exit(0);
}

// ---- In the test process ---------------------------------------------------------

std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A record the monitor wrote to the device.
struct Answer {
    int type;  // 1 sign answer, 3 file answer, 6 unregister
    int id;
    int value;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << "{" << a.type << " " << a.id << " " << a.value << "}";
}

// A broker: accepts every connection and reads its events.
class TestBroker {
public:
    explicit TestBroker(std::string path) : path_(std::move(path)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            ADD_FAILURE() << "broker cannot listen on " << path_;
    }
    ~TestBroker() {
        for (Peer& p : peers_) ::close(p.fd);
        ::close(listen_fd_);
    }

    // Waits up to `ms` for connections and data and takes what came.
    void pump(int ms) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), ms) <= 0) return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers_.push_back(Peer{fd, std::make_unique<ipc::NAHelper>()});
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            Peer& p = peers_[i - 1];
            char buf[65536];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) continue;
            p.reader->put(buf, static_cast<int>(n));
            while (!p.reader->empty()) {
                ipc::Response m;
                p.reader->get(m);
                events.push_back(m);
            }
        }
    }
    std::size_t count(const std::string& name) const {
        return std::count_if(events.begin(), events.end(),
                             [&](const ipc::Response& r) { return r.name == name; });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const ipc::Response& r : events) out.push_back(r.name);
        return out;
    }
    std::size_t connections() const { return peers_.size(); }

    std::vector<ipc::Response> events;

private:
    struct Peer {
        int fd;
        std::unique_ptr<ipc::NAHelper> reader;
    };
    std::string path_;
    int listen_fd_ = -1;
    std::vector<Peer> peers_;
};

class MonitorCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the device stand-in tests run as root";
        sim_ = std::make_unique<SimDevice>();
        if (!sim_->ok()) GTEST_SKIP() << sim_->why();
        sim_->export_paths();
        ::setenv("TMP", dir_.path().c_str(), 1);
        ::unsetenv("TEMP");
        fs::copy(QIV_DEMO_DIR, dir_ / "demo", fs::copy_options::recursive);
        fs::create_directory(dir_ / "files");
        broker_ = std::make_unique<TestBroker>(dir_ / "broker.sock");
        write_text(dir_ / "monitor.conf",
                   "[network]\nMiddlewareAddress=" + (dir_ / "broker.sock") +
                       "\n[path]\nBasesPath=" + (dir_ / "demo/bases") +
                       "\n[monitor.path]\nPidFile=" + (dir_ / "qivmonitor.pid") + "\n");
    }
    void TearDown() override {
        for (const std::string& f : held_) write_text(f + ".release", "");
        stop_monitor();
        if (HasFailure())
            std::cerr << "--- notes\n"
                      << read_text(dir_ / "notes.txt") << "--- log\n"
                      << read_text(dir_ / "monitor.log");
    }

    // Forks the monitor and waits until it has started (or failed).
    void start_monitor(const MonitorRun& run = {}) {
        ::unlink((dir_ / "notes.txt").c_str());
        monitor_pid_ = ::fork();
        ASSERT_GE(monitor_pid_, 0);
        if (monitor_pid_ == 0) run_monitor(dir_.path(), run);
        ASSERT_TRUE(eventually([&] { return has_note("started ") || has_note("error "); }))
            << read_text(dir_ / "monitor.log");
    }
    // SIGTERM (a stop at the next tick) and the end of the monitor process.
    void stop_monitor() {
        if (monitor_pid_ <= 0) return;
        ::kill(monitor_pid_, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (::waitpid(monitor_pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the monitor did not end";
                ::kill(monitor_pid_, SIGKILL);
                ::waitpid(monitor_pid_, &status, 0);
                break;
            }
            broker_->pump(10);
        }
        monitor_pid_ = -1;
        broker_->pump(0);
    }

    // Kills the engine server that runs the held check of `path`: the
    // serving process and the server it was forked from. From then on no
    // check can start (a connection the engine client opened before would
    // still reach a serving process of its own).
    void kill_engine_server(const std::string& path) {
        write_text(dir_ / "engine-down", "");
        const pid_t serving = std::stoi(read_text(path + ".started"));
        qivio::ProcStat stat;
        qivio::read_proc_stat(serving, &stat);
        const pid_t server = static_cast<pid_t>(stat.fields[4]);
        ::kill(serving, SIGKILL);
        if (server > 1) ::kill(server, SIGKILL);
    }

    template <class Done>
    bool eventually(Done done) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            broker_->pump(10);
        }
        return true;
    }

    std::vector<std::string> notes() {
        std::vector<std::string> out;
        std::istringstream in(read_text(dir_ / "notes.txt"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool has_note(const std::string& prefix) { return !notes_with(prefix).empty(); }
    std::vector<std::string> notes_with(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& n : notes())
            if (n.rfind(prefix, 0) == 0) out.push_back(n);
        return out;
    }
    // The position of the first note starting with prefix, or -1.
    int note_index(const std::string& prefix) {
        const std::vector<std::string> all = notes();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }

    void feed(const std::vector<uint8_t>& record) { sim_->command("feed " + hex_of(record)); }
    void open_request(uint16_t queue_id, const std::string& path, uint8_t op = qivdev::kOpen,
                      uint32_t uid = 0, uint32_t pid = 1) {
        feed(qivdev::build_file_request(uid, pid, queue_id, path, op, 0));
    }
    // The checks the monitor started: id, checks running with it, path.
    struct Check {
        int id;
        int running;
        std::string path;
        bool operator==(const Check&) const = default;
    };
    std::vector<Check> checks() {
        std::vector<Check> out;
        for (const std::string& n : notes_with("check ")) {
            std::istringstream in(n.substr(6));
            Check c{};
            in >> c.id >> c.running;
            in.ignore(1);
            std::getline(in, c.path);
            out.push_back(c);
        }
        return out;
    }
    bool all_read() {
        return eventually([&] { return sim_->command("pending") == "0"; });
    }

    // The records the monitor wrote, in order.
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        qivdev::RecordHandlers h;
        h.file_answer = [&](uint16_t id, int32_t verdict, const char*) {
            out.push_back({3, id, verdict});
        };
        h.sign_answer = [&](uint16_t id, uint8_t answer) { out.push_back({1, id, answer}); };
        h.unregister = [&] { out.push_back({6, 0, 0}); };
        for (const SimDevice::Write& w : sim_->writes()) {
            const std::vector<uint8_t> bytes = bytes_of_hex(w.hex);
            qivdev::decode_record(bytes.data(), bytes.size(), h);
        }
        return out;
    }
    std::vector<Answer> file_answers() {
        std::vector<Answer> out;
        for (const Answer& a : answers())
            if (a.type == 3) out.push_back(a);
        return out;
    }
    bool answered(std::size_t count) {
        return eventually([&] { return file_answers().size() >= count; });
    }
    std::map<int, int> verdicts() {
        std::map<int, int> out;
        for (const Answer& a : file_answers()) out[a.id] = a.value;
        return out;
    }

    std::string file(const std::string& name, const std::string& text) {
        return dir_.write("files/" + name, text);
    }
    std::string demo_file(const std::string& name) {
        const std::string to = dir_ / ("files/" + name);
        fs::copy_file(dir_ / ("demo/files/" + name), to);
        return to;
    }
    // A clean file whose check waits for release().
    std::string held(const std::string& name) {
        const std::string path = file("hold-" + name, "nothing to see here\n");
        held_.push_back(path);
        return path;
    }
    bool check_started(const std::string& path) {
        return eventually([&] { return exists_nofollow(path + ".started"); });
    }
    void release(const std::string& path) { write_text(path + ".release", ""); }
    int seam_calls(const std::string& path) {
        std::istringstream in(read_text(path + ".calls"));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    qivtest::TempDir dir_{"moncore"};
    std::unique_ptr<SimDevice> sim_;
    std::unique_ptr<TestBroker> broker_;
    pid_t monitor_pid_ = -1;
    std::vector<std::string> held_;
};

// ---- The road of a file request -------------------------------------------------

TEST_F(MonitorCore, RequestsAreAnsweredAndInfectionsReported) {
    const std::string eicar = demo_file("eicar.com");
    const std::string clean = demo_file("clean.txt");
    const std::string empty = file("empty", "");
    const std::string missing = dir_ / "files/missing";
    start_monitor();
    ASSERT_TRUE(has_note("started ")) << read_text(dir_ / "notes.txt");
    open_request(11, eicar, qivdev::kOpen, 1000, 4242);
    open_request(12, clean);
    open_request(13, empty);
    open_request(14, missing);
    open_request(15, clean, qivdev::kUnlink);
    open_request(16, eicar, qivdev::kRename);
    ASSERT_TRUE(answered(6));
    EXPECT_EQ((std::map<int, int>{{11, 1}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}}),
              verdicts());
    // Only the two files with content were checked, with ids 0 and 1.
    const std::vector<Check> started = checks();
    ASSERT_EQ(2u, started.size());
    EXPECT_EQ(0, started[0].id);
    EXPECT_EQ(eicar, started[0].path);
    EXPECT_EQ(1, started[1].id);
    EXPECT_EQ(clean, started[1].path);

    ASSERT_TRUE(eventually([&] { return broker_->count("monitor_scan_done") == 1; }));
    stop_monitor();
    EXPECT_EQ(1u, broker_->count("monitor_scan_done")) << "a clean result is not reported";
    const std::vector<std::string> names = broker_->names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ("monitor_connect", names[0]);
    EXPECT_EQ("monitor_start", names[1]);
    EXPECT_EQ(1u, broker_->count("monitor_stop"));
    for (const ipc::Response& r : broker_->events) {
        if (r.name != "monitor_scan_done") continue;
        ASSERT_EQ(1u, r.values.size());
        const ipc::Value& v = r.values[0];
        EXPECT_TRUE(v["t"].is_type(ipc::Value::VT_TIMET));
        EXPECT_EQ(1000, static_cast<int>(v["uid"]));
        EXPECT_EQ(4242, static_cast<int>(v["pid"]));
        EXPECT_EQ(eicar, v["file"].as_string());
        EXPECT_EQ(1, static_cast<int>(v["res"]));
        ASSERT_EQ(1u, v["virus_lst"].size());
        EXPECT_EQ("EICAR-Test-File", v["virus_lst"][0].as_string());
        EXPECT_EQ(0u, v["susp_lst"].size());
        EXPECT_EQ(0u, v["warn_lst"].size());
        EXPECT_EQ(0u, v["cured_lst"].size());
    }
}

TEST_F(MonitorCore, WithoutBrokerAddressNothingIsSentAndRequestsAreServed) {
    const std::string eicar = demo_file("eicar.com");
    start_monitor(MonitorRun([](MonitorConfig& c) { c.middlewareaddress.clear(); }));
    open_request(1, eicar);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ((std::map<int, int>{{1, 1}}), verdicts());
    stop_monitor();
    EXPECT_TRUE(has_note("ended restart=0")) << read_text(dir_ / "notes.txt");
    EXPECT_EQ(0u, broker_->connections());
}

TEST_F(MonitorCore, TwoOpensOfOneFileMakeOneCheckAndTwoAnswersInOrder) {
    const std::string path = held("twice");
    start_monitor();
    open_request(21, path);
    ASSERT_TRUE(check_started(path));
    open_request(22, path);
    ASSERT_TRUE(all_read());
    release(path);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ((std::vector<Answer>{{3, 21, 0}, {3, 22, 0}}), file_answers());
    EXPECT_EQ(1u, notes_with("check ").size());
    EXPECT_EQ(1, seam_calls(path));
}

TEST_F(MonitorCore, CloseDuringCheckStartsAFreshCheckAndAnswersEveryRequestOnce) {
    const std::string path = held("closed");
    start_monitor();
    open_request(31, path);
    ASSERT_TRUE(check_started(path));
    open_request(32, path, qivdev::kClose);
    ASSERT_TRUE(eventually([&] { return notes_with("check ").size() == 2; }));
    EXPECT_EQ(std::vector<std::string>{"cancel 0 " + path}, notes_with("cancel "));
    release(path);
    ASSERT_TRUE(answered(2));
    stop_monitor();
    std::vector<Answer> got = file_answers();
    std::sort(got.begin(), got.end(), [](const Answer& a, const Answer& b) { return a.id < b.id; });
    EXPECT_EQ((std::vector<Answer>{{3, 31, 0}, {3, 32, 0}}), got);
}

TEST_F(MonitorCore, CloseOnAWaitingFileCancelsNoOtherCheck) {
    const std::string running = held("running");
    const std::string waiting = held("waiting");
    start_monitor(MonitorRun([](MonitorConfig& c) { c.checkfileslimit = 1; }));
    open_request(41, running);
    ASSERT_TRUE(check_started(running));
    open_request(42, waiting);
    open_request(43, waiting, qivdev::kClose);
    ASSERT_TRUE(all_read());
    release(waiting);
    release(running);
    ASSERT_TRUE(answered(3));
    EXPECT_TRUE(notes_with("cancel ").empty());
    EXPECT_FALSE(exists_nofollow(running + ".interrupted"));
    EXPECT_EQ((std::map<int, int>{{41, 0}, {42, 0}, {43, 0}}), verdicts());
    EXPECT_EQ(3u, file_answers().size());
}

TEST_F(MonitorCore, AtMostTheLimitOfChecksRunAtOnce) {
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) files.push_back(held("limit" + std::to_string(i)));
    start_monitor(MonitorRun([](MonitorConfig& c) { c.checkfileslimit = 2; }));
    for (int i = 0; i < 5; ++i) open_request(static_cast<uint16_t>(50 + i), files[i]);
    // Releases one running check at a time once two run.
    std::vector<bool> released(5, false);
    int releases = 0;
    while (releases < 5) {
        int running = 0;
        ASSERT_TRUE(eventually([&] {
            running = 0;
            for (int i = 0; i < 5; ++i)
                running += !released[i] && exists_nofollow(files[i] + ".started");
            return running >= std::min(2, 5 - releases);
        }));
        EXPECT_LE(running, 2);
        for (int i = 0; i < 5; ++i) {
            if (!released[i] && exists_nofollow(files[i] + ".started")) {
                release(files[i]);
                released[i] = true;
                ++releases;
                break;
            }
        }
    }
    ASSERT_TRUE(answered(5));
    EXPECT_EQ((std::map<int, int>{{50, 0}, {51, 0}, {52, 0}, {53, 0}, {54, 0}}), verdicts());
    int most = 0;
    for (const Check& c : checks()) most = std::max(most, c.running);
    EXPECT_EQ(2, most);
}

TEST_F(MonitorCore, CheckIdsRunInOrderAndSkipOneStillOutstanding) {
    const std::string first = held("first");
    const std::string a = file("a", "a");
    const std::string b = file("b", "b");
    const std::string c = file("c", "c");
    MonitorRun run;
    run.jump_after = 2;  // then the ids continue at 65535
    start_monitor(run);
    open_request(1, first);
    ASSERT_TRUE(check_started(first));
    uint16_t queue_id = 2;
    for (const std::string& path : {a, b, c}) {
        open_request(queue_id, path);
        ASSERT_TRUE(answered(queue_id - 1u));
        ++queue_id;
    }
    release(first);
    ASSERT_TRUE(answered(4));
    std::vector<int> ids;
    for (const Check& c : checks()) ids.push_back(c.id);
    // Id 0 is still held by the first check when the ids wrap.
    EXPECT_EQ((std::vector<int>{0, 1, 65535, 1}), ids);
}

// ---- Signature checks and actions ----------------------------------------------

TEST_F(MonitorCore, SignCheckRequestsAreAnsweredFromTheActionsProcess) {
    const std::string signed_file = dir_ / "demo/bases/ovu.vnd";
    const std::string plain = file("plain.bin", "just bytes");
    const std::string running = held("sign");
    start_monitor();
    feed(qivdev::build_sign_request(51, signed_file));
    feed(qivdev::build_sign_request(52, plain));
    ASSERT_TRUE(eventually([&] { return answers().size() >= 2; }));
    EXPECT_EQ((std::vector<Answer>{{1, 51, 1}, {1, 52, 0}}), answers());

    // A bases reload waiting for a running check holds the queue, so both
    // requests for one path are in before its signature check starts.
    open_request(53, running);
    ASSERT_TRUE(check_started(running));
    ::kill(monitor_pid_, SIGUSR1);
    feed(qivdev::build_sign_request(54, plain));
    feed(qivdev::build_sign_request(55, plain));
    ASSERT_TRUE(all_read());
    EXPECT_EQ(1u, notes_with("sign " + plain).size());
    release(running);
    ASSERT_TRUE(eventually([&] { return answers().size() >= 5; }));
    EXPECT_EQ((std::vector<Answer>{{1, 51, 1}, {1, 52, 0}, {3, 53, 0}, {1, 54, 0}, {1, 55, 0}}),
              answers());
    EXPECT_EQ(2u, notes_with("sign " + plain).size());
}

TEST_F(MonitorCore, MoveActionQuarantinesTheFileBeforeItsAnswer) {
    const std::string eicar = demo_file("eicar.com");
    const std::string quarantine = dir_ / "quarantine";
    fs::create_directory(quarantine);
    MonitorRun run;
    run.configure = [quarantine](MonitorConfig& c) { c.oninfected = {"Move", quarantine}; };
    run.quarantine = quarantine;
    start_monitor(run);
    open_request(61, eicar);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ((std::map<int, int>{{61, 1}}), verdicts());
    EXPECT_EQ(std::vector<std::string>{"answer 61 1 quarantined=1"}, notes_with("answer "));
    EXPECT_FALSE(exists_nofollow(eicar));
    EXPECT_TRUE(exists_nofollow(quarantine + "/eicar.com"));
}

// ---- Timer, stop, reload and errors --------------------------------------------

TEST_F(MonitorCore, TimerBeatsAndStopAnswersWaitingRequests) {
    const std::string path = held("stopped");
    start_monitor();
    ASSERT_TRUE(eventually([&] { return broker_->count("monitor_wrk") >= 2; }));
    open_request(71, path);
    ASSERT_TRUE(check_started(path));
    stop_monitor();
    EXPECT_TRUE(has_note("ended restart=0")) << read_text(dir_ / "notes.txt");
    EXPECT_EQ((std::vector<Answer>{{3, 71, 0}}), file_answers());
    EXPECT_EQ(1u, broker_->count("monitor_stop"));
    EXPECT_EQ("monitor_stop", broker_->names().back());
    EXPECT_EQ(0u, broker_->count("monitor_scan_done"));
}

TEST_F(MonitorCore, ReloadWaitsForRunningChecksAndLoadsTheConfiguredSet) {
    start_monitor();
    const std::string standard = notes_with("started ").at(0);
    stop_monitor();

    const std::string running = held("reload");
    const std::string later = file("later", "later");
    start_monitor(MonitorRun([](MonitorConfig& c) { c.useavbasesset = 1; }));
    const std::string extended = notes_with("started ").at(0);
    ASSERT_NE(standard, extended) << "the demo sets must differ for this test";
    open_request(81, running);
    ASSERT_TRUE(check_started(running));
    ::kill(monitor_pid_, SIGUSR1);
    open_request(82, later);
    ASSERT_TRUE(all_read());
    const std::size_t beats = broker_->count("monitor_wrk");
    ASSERT_TRUE(eventually([&] { return broker_->count("monitor_wrk") >= beats + 3; }));
    EXPECT_EQ(1u, notes_with("check ").size()) << "no check starts while a reload waits";
    EXPECT_TRUE(file_answers().empty());
    EXPECT_FALSE(has_note("reloaded "));

    release(running);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ((std::map<int, int>{{81, 0}, {82, 0}}), verdicts());
    EXPECT_EQ("reloaded " + extended.substr(8), notes_with("reloaded ").at(0));
    EXPECT_LT(note_index("reloaded "), note_index("check 1 "));
    ASSERT_EQ(2u, checks().size());
    EXPECT_EQ(later, checks()[1].path);
}

// A cancelled check the engine has not finished keeps the reload waiting,
// though the monitor itself runs no check any more.
TEST_F(MonitorCore, ReloadWaitsForACancelledCheckTheEngineStillRuns) {
    const std::string deaf = held("deaf");
    const std::string later = file("later", "later");
    start_monitor();
    open_request(101, deaf);
    ASSERT_TRUE(check_started(deaf));
    open_request(102, deaf, qivdev::kClose);
    // The fresh check of the closed file answers both requests.
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(std::vector<std::string>{"cancel 0 " + deaf}, notes_with("cancel "));

    ::kill(monitor_pid_, SIGUSR1);
    open_request(103, later);
    ASSERT_TRUE(all_read());
    const std::size_t beats = broker_->count("monitor_wrk");
    ASSERT_TRUE(eventually([&] { return broker_->count("monitor_wrk") >= beats + 3; }));
    EXPECT_FALSE(has_note("reloaded ")) << "the engine still runs the cancelled check";
    EXPECT_EQ(2u, notes_with("check ").size());
    EXPECT_EQ(2u, file_answers().size());
    EXPECT_FALSE(has_note("error ")) << read_text(dir_ / "notes.txt");

    release(deaf);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(0, verdicts().at(103));
    EXPECT_EQ(1u, notes_with("reloaded ").size());
    ASSERT_EQ(3u, checks().size());
    EXPECT_EQ(later, checks()[2].path);
    EXPECT_LT(note_index("reloaded "), note_index("check " + std::to_string(checks()[2].id) + " "));
}

TEST_F(MonitorCore, ACheckThatCannotStartRestartsTheMonitor) {
    const std::string waiting = held("waiting");
    const std::string later = file("later", "later");
    start_monitor(MonitorRun([](MonitorConfig& c) { c.checkfileslimit = 1; }));
    open_request(91, waiting);
    ASSERT_TRUE(check_started(waiting));
    open_request(92, later);
    ASSERT_TRUE(all_read());
    kill_engine_server(waiting);
    ASSERT_TRUE(eventually([&] { return has_note("ended "); }));
    EXPECT_EQ("ended restart=1", notes_with("ended ").at(0));
    EXPECT_EQ((std::map<int, int>{{91, 0}, {92, 0}}), verdicts());
    EXPECT_NE(std::string::npos, read_text(dir_ / "monitor.log").find("File scan error: "));
    // The event may still wait in the socket when the note is there.
    ASSERT_TRUE(eventually([&] { return broker_->count("monitor_error") >= 1; }));
    ASSERT_EQ(1u, broker_->count("monitor_error"));
    for (const ipc::Response& r : broker_->events) {
        if (r.name != "monitor_error") continue;
        EXPECT_EQ(0u, r.values.at(0).as_string().rfind("File scan error: ", 0));
    }
}

TEST_F(MonitorCore, ARestartKeepsTheEngineServiceAndServesAgain) {
    const std::string eicar = demo_file("eicar.com");
    const std::string waiting = held("restart");
    MonitorRun run;
    run.restarts = true;
    start_monitor(run);
    open_request(1, waiting);
    ASSERT_TRUE(check_started(waiting));
    ::kill(monitor_pid_, SIGHUP);
    ASSERT_TRUE(eventually([&] { return notes_with("started ").size() == 2; }));
    EXPECT_EQ(std::vector<std::string>{"ended restart=1"}, notes_with("ended "));
    EXPECT_EQ((std::vector<Answer>{{3, 1, 0}}), file_answers()) << "the restart answers";
    const std::vector<std::string> services = notes_with("service ");
    ASSERT_EQ(2u, services.size());
    EXPECT_EQ(services[0], services[1]) << "one engine-manager service for both passes";
    EXPECT_NE(notes_with("actions ").at(0), notes_with("actions ").at(1));

    open_request(2, eicar);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(1, verdicts().at(2));
    EXPECT_EQ(0, checks().back().id) << "a new monitor counts its ids from 0";
    stop_monitor();
    EXPECT_EQ("ended restart=0", notes_with("ended ").back());
    EXPECT_EQ(2u, broker_->count("monitor_start"));
    EXPECT_EQ(2u, broker_->count("monitor_stop"));
}

// Without its actions process the signature check cannot start: the request
// meets the error policy (log, "monitor_error", restart), and the retry in the
// queue's next pass leaves the loop and the start (the event handed to the
// broker client goes with the loop; start-up reports the fatal error itself).
TEST_F(MonitorCore, ASignCheckThatCannotStartIsReportedAndEndsTheStart) {
    const std::string plain = file("plain.bin", "just bytes");
    start_monitor();
    const pid_t actions = std::stoi(notes_with("actions ").at(0).substr(8));
    ::kill(actions, SIGKILL);
    feed(qivdev::build_sign_request(2, plain));
    ASSERT_TRUE(eventually([&] { return has_note("error "); }));
    EXPECT_EQ("error 0 File signature checking error", notes_with("error ").at(0));
    const std::string log = read_text(dir_ / "monitor.log");
    const std::size_t failed = log.find("F] File signature checking error");
    EXPECT_NE(std::string::npos, failed);
    EXPECT_NE(std::string::npos, log.find("I] Reloading qivmonitor", failed));
}

TEST_F(MonitorCore, AnEngineManagerThatCannotStartFailsTheStart) {
    MonitorRun run;
    run.no_service = true;
    start_monitor(run);
    const std::vector<std::string> errors = notes_with("error ");
    ASSERT_EQ(1u, errors.size()) << read_text(dir_ / "notes.txt");
    EXPECT_EQ(0u, errors[0].rfind("error 0 Internal error #2 : ", 0)) << errors[0];
}

TEST_F(MonitorCore, MissingBasesFolderFailsTheStart) {
    start_monitor(MonitorRun([this](MonitorConfig& c) { c.basespath = dir_ / "no-bases"; }));
    const std::vector<std::string> errors = notes_with("error ");
    ASSERT_EQ(1u, errors.size()) << read_text(dir_ / "notes.txt");
    EXPECT_EQ(0u, errors[0].rfind("error 1 Cannot load antivirus bases:", 0)) << errors[0];
}

}  // namespace
