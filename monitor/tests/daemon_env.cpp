/*
 * Sets up one daemon with a private folder and a simulated device, and follows its processes
 * through /proc. The DaemonEnv constructor lays out the folder and writes the configuration.
 * start() then runs the program, takes the pid from the pid file and keeps the session id, which
 * stop() and the destructor use to find processes that outlive the daemon. Requests go to the
 * simulator as hex text, and verdicts are picked out of the records written to it. Waiting is done
 * by polling with eventually().
 */
#include "daemon_env.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "files/proc_stat.h"
#include "monitor/device_record.h"

namespace daemon_env {

namespace fs = std::filesystem;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

bool eventually(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    // With `seconds` 0 this is the only check.
    return done();
}

qivtest::RunResult run_demo(const std::string& script, const std::string& build,
                            const std::string& dir_var, const qivtest::TempDir& dir) {
    // Run through sh, so the script needs no execute permission.
    return qivtest::run_program("/bin/sh", {script, build}, {{dir_var, dir.file("demo")}},
                                dir.path(), dir.file("run"));
}

long stat_field(pid_t pid, int index) {
    qivio::ProcStat stat;
    // Only fields 4 to 22 are served; any other index gives -1, just like a process that is gone.
    if (index < 4 || index > 22 || !qivio::read_proc_stat(pid, &stat)) return -1;
    return stat.fields[index];
}

namespace {
std::set<pid_t> processes_where(int field, long value) {
    std::set<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries that are not processes; only names made of digits alone are
        // pids, which also keeps stoi from throwing on a word.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // A process may vanish between the listing and this read. Its field is then -1, which
        // would equal a search for -1 (the value of `sid` before a start), so the process must
        // also be running.
        if (stat_field(pid, field) == value && qivtest::running(pid)) out.insert(pid);
    }
    return out;
}
}  // namespace

std::set<pid_t> session_of(pid_t sid) {
    // Field 6 is the session id; field 4, used below, is the parent's pid.
    return processes_where(6, sid);
}
std::set<pid_t> children_of(pid_t parent) {
    return processes_where(4, parent);
}

}  // namespace daemon_env

using namespace daemon_env;

DaemonEnv::DaemonEnv(std::string program_path, const std::string& demo_dir)
    : program(std::move(program_path)) {
    sim = std::make_unique<SimDevice>();
    // Without a device nothing else is set up: ok() is false and the folder has no configuration.
    if (!sim->ok()) return;
    for (const char* sub : {"files", "quarantine", "tmp"}) fs::create_directories(dir.file(sub));
    qivtest::write_text(dir.file("trusted.key"), qivtest::read_text(demo_dir + "/trusted.key"));
    ::chmod(dir.file("trusted.key").c_str(), 0644);
    eicar = dir.write("files/eicar.com", kEicar);
    clean = dir.write("files/readme.txt", "Hello, world.\n");
    keys = {
        {"path", {{"BasesPath", demo_dir + "/bases"}, {"TrustedKeyFile", dir.file("trusted.key")}}},
        {"monitor.path", {{"PidFile", pid_file()}}},
        {"monitor.report",
         {{"Append", "yes"},
          {"ShowOK", "yes"},
          {"ReportLevel", "9"},
          {"ReportFileName", report_file()}}},
        {"monitor.actions", {{"OnInfected", "Move " + dir.file("quarantine")}}},
        {"monitor.options", {{"IncludeDirs", dir.file("files")}}},
    };
    // `keys` stays public, so a test can change a value and call write_config() again before
    // start().
    write_config();
    qivtest::write_app_setup(dir.file("app.setup"), config_file());
}

DaemonEnv::~DaemonEnv() {
    const pid_t pid = daemon_pid();
    if (pid > 0 && qivtest::running(pid)) {
        ::kill(pid, SIGTERM);
        eventually([&] { return !qivtest::running(pid); });
        if (qivtest::running(pid)) ::kill(pid, SIGKILL);
    }
    // `sid` was kept by start(), so the session can be searched even when the daemon and its pid
    // file are gone. Values of 0 or below name no session that start() found.
    if (sid > 0) {
        eventually([&] { return session_of(sid).empty(); });
        for (pid_t p : session_of(sid)) ::kill(p, SIGKILL);
    }
}

void DaemonEnv::write_config() const {
    qivtest::write_ini(config_file(), keys);
}

std::map<std::string, std::string> DaemonEnv::environment() const {
    return {{"QIV_APPSETUP_PATH", dir.file("app.setup")},
            {"QIV_MONITOR_DEVICE", sim->device()},
            {"QIV_PROC_QIVMONITOR", sim->dir().file("mnt/qivmonitor")},
            {"QIV_PROC_MODULES", sim->dir().file("mnt/modules")},
            {"QIV_MONITOR_SECOND_MS", "100"},
            {"TMP", dir.file("tmp")}};
}

qivtest::RunResult DaemonEnv::run(const std::vector<std::string>& args) {
    // The counter rises before use, giving run1, run2 and so on, so no run reuses the name of an
    // earlier one.
    return qivtest::run_program(program, args, environment(), dir.path(),
                                dir.file("run" + std::to_string(++runs_)));
}

pid_t DaemonEnv::start(qivtest::RunResult* result) {
    const qivtest::RunResult r = run({"-c", config_file()});
    if (result) *result = r;
    if (r.code != 0) return 0;
    // Relies on the pid file being written by the time the starting process ends.
    const pid_t pid = daemon_pid();
    if (pid > 0) sid = static_cast<pid_t>(stat_field(pid, 6));
    return pid;
}

pid_t DaemonEnv::daemon_pid() const {
    // strtol gives 0 when the text holds no number, so an empty pid file reads as "no daemon".
    return static_cast<pid_t>(std::strtol(qivtest::read_text(pid_file()).c_str(), nullptr, 10));
}

bool DaemonEnv::stop(pid_t pid) {
    if (::kill(pid, SIGTERM) != 0) return false;
    // The daemon is waited for first, then the rest of its session; each wait has its own time
    // limit.
    return eventually([&] { return !qivtest::running(pid); }) &&
           eventually([&] { return session_of(sid).empty(); });
}

std::string DaemonEnv::feed_line(const std::string& path, std::uint16_t queue_id, std::uint8_t op) {
    return "feed " + hex_of(qivdev::build_file_request(1000, 4242, queue_id, path, op, 0));
}

void DaemonEnv::request(const std::string& path, std::uint16_t queue_id, std::uint8_t op) {
    sim->command(feed_line(path, queue_id, op));
}

bool DaemonEnv::file_answer(const std::string& hex, std::uint16_t* queue_id, int* verdict) {
    std::vector<std::uint8_t> bytes;
    // Two hex digits make one byte; an odd digit at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // A file answer has at least 10 bytes: 4 of header, 2 of queue id, 4 of verdict.
    // "030E0600FFFF01000000" gives queue id 65535 and verdict 1.
    if (bytes.size() < 10 || bytes[0] != qivdev::kFileAnswer) return false;
    std::memcpy(queue_id, bytes.data() + 4, 2);
    std::int32_t v;
    std::memcpy(&v, bytes.data() + 6, 4);
    *verdict = v;
    return true;
}

int DaemonEnv::verdict(std::uint16_t queue_id) {
    for (const auto& w : sim->writes()) {
        std::uint16_t id;
        int v;
        // The first answer for the queue id wins; records of other types are passed over.
        if (file_answer(w.hex, &id, &v) && id == queue_id) return v;
    }
    return -1;
}

int DaemonEnv::answer(std::uint16_t queue_id) {
    // The result of the wait is not needed: after a time-out verdict() still returns -1.
    eventually([&] { return verdict(queue_id) >= 0; });
    return verdict(queue_id);
}

// The first two hex digits are the record type, and 06 is the unregister record.
bool DaemonEnv::unregistered() {
    for (const auto& w : sim->writes())
        if (w.hex.rfind("06", 0) == 0) return true;
    return false;
}
