// The world of one qivmonitor daemon for tests and benchmarks: a private
// folder with the configuration, install information, pid file, report,
// files to open and a quarantine; a running device stand-in (qivmon-sim);
// the environment that points the daemon at them (its clock runs fast:
// QIV_MONITOR_SECOND_MS); and the kernel's side of the device (file
// requests in, verdicts out). Root only, like the daemon. Not for product
// code.
#ifndef QIV_MONITOR_TESTS_DAEMON_ENV_H
#define QIV_MONITOR_TESTS_DAEMON_ENV_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qivtest/config_files.h"
#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"
#include "qivtest/waits.h"
#include "sim_device.h"

namespace daemon_env {

extern const char kEicar[];

// Polls `done` every few milliseconds until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& done, int seconds = 90);
// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat; -1 if gone.
long stat_field(pid_t pid, int index);
std::set<pid_t> session_of(pid_t sid);
std::set<pid_t> children_of(pid_t parent);
// Runs the demo script `script` (a path below the source folder) on the
// build folder `build`, its demo folder "demo" inside `dir` (named to the
// script by the environment variable `dir_var`).
qivtest::RunResult run_demo(const std::string& script, const std::string& build,
                            const std::string& dir_var, const qivtest::TempDir& dir);

}  // namespace daemon_env

class DaemonEnv {
public:
    // `demo_dir` holds the demo bases and their trusted key; `program` is
    // qivmonitor. Check ok() before use.
    DaemonEnv(std::string program, const std::string& demo_dir);
    // Ends a daemon still running and every process of its session.
    ~DaemonEnv();
    DaemonEnv(const DaemonEnv&) = delete;
    DaemonEnv& operator=(const DaemonEnv&) = delete;

    bool ok() const { return sim && sim->ok(); }
    std::string why() const { return sim ? sim->why() : "no stand-in"; }

    std::string pid_file() const { return dir.file("qivmonitor.pid"); }
    std::string report_file() const { return dir.file("report.log"); }
    std::string config_file() const { return dir.file("main.conf"); }
    std::string report() const { return qivtest::read_text(report_file()); }
    // Writes `keys` to the configuration file.
    void write_config() const;
    std::map<std::string, std::string> environment() const;

    // Runs the program with `args` until the starting process ends.
    qivtest::RunResult run(const std::vector<std::string>& args);
    // Starts the daemon with the configuration; its pid (0 when the start
    // failed; `result` then says why).
    pid_t start(qivtest::RunResult* result = nullptr);
    pid_t daemon_pid() const;
    // SIGTERM; whether the daemon and every process of its session ended.
    bool stop(pid_t pid);

    // The kernel's side: a file request with uid 1000 and pid 4242.
    void request(const std::string& path, std::uint16_t queue_id, std::uint8_t op = 0);
    // The request record as the control socket's "feed" wants it.
    static std::string feed_line(const std::string& path, std::uint16_t queue_id,
                                 std::uint8_t op = 0);
    // The verdict of a written record when it is a file answer: (queue id,
    // verdict); false otherwise.
    static bool file_answer(const std::string& hex, std::uint16_t* queue_id, int* verdict);
    // The verdict written for queue_id (-1: none yet) and the wait for it.
    int verdict(std::uint16_t queue_id);
    int answer(std::uint16_t queue_id);
    bool unregistered();

    qivtest::TempDir dir{"qivmond"};
    std::unique_ptr<SimDevice> sim;
    qivtest::IniSections keys;
    std::string program;
    std::string eicar, clean;
    pid_t sid = -1;

private:
    int runs_ = 0;
};

#endif  // QIV_MONITOR_TESTS_DAEMON_ENV_H
