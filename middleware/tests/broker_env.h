// Test harness for the real middleware program: a private folder with install
// information and a configuration of its own (socket, bases folder, store
// folder, program paths), runs of the program with its output captured, and
// a broker started in the foreground that the harness stops or kills by its
// own pid only. Also the idempotent set-up of the test users.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qivtest/temp_dir.h"
#include "qivtest/test_users.h"

namespace mwtest {

struct RunResult {
    int code = -1;  // exit code; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] is the program path) with `env` added to the
// environment; waits at most `limit_s` seconds (a generous bound against a
// hang, not a speed check), then kills it.
inline RunResult run_program(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& scratch, int limit_s = 120) {
    const std::string out_path = scratch + ".out";
    const std::string err_path = scratch + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    RunResult r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = qivtest::read_text(out_path);
    r.err = qivtest::read_text(err_path);
    return r;
}

// Whether something accepts connections at `path`.
inline bool answers(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::strcpy(sa.sun_path, path.c_str());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

// The test users (qivtest/test_users.h), under the name the broker's tests use.
using qivtest::ensure_test_users;

class BrokerEnv {
public:
    BrokerEnv() {
        ::mkdir(dir.file("bases").c_str(), 0755);
        ::mkdir(dir.file("store").c_str(), 0755);
        // The broker's temporary files go here, not to /tmp: a killed broker
        // leaves them behind, and the folder goes with the test's. Sticky and
        // open to all, as /tmp is: a scanner run writes its list as the owner.
        ::mkdir(tmp().c_str(), 0755);
        ::chmod(tmp().c_str(), 01777);
        // Others need to reach the socket inside (the folder of TempDir is 0700).
        ::chmod(dir.path().c_str(), 0755);
        // A bases test program whose counts line never parses: the broker's
        // start-up count sends no "signatures_updated" among the events a
        // test expects.
        qivtest::write_text(dir.file("basetest.sh"), "#!/bin/sh\necho 'Standard records: none'\n");
        ::chmod(dir.file("basetest.sh").c_str(), 0755);
        keys = {
            {"network", {{"MiddlewareAddress", socket()}}},
            {"path", {{"BasesPath", dir.file("bases")}}},
            {"updater.path", {{"AVBasesTestPath", dir.file("basetest.sh")}}},
            {"middleware.options",
             {{"ScannerExe", "/bin/true"},
              {"RenewixExe", "/bin/true"},
              {"MonitorInitdScript", "/bin/true"},
              {"DirToStoreFiles", dir.file("store") + "/"}}},
        };
        write();
    }
    ~BrokerEnv() { kill_broker(); }

    std::string socket() const { return dir.file("mw.sock"); }
    std::string config() const { return dir.file("middleware.conf"); }
    // The folder of the broker's temporary configurations and lists.
    std::string tmp() const { return dir.file("tmp"); }

    // Writes install information and configuration from `keys`; an empty
    // value leaves the key out.
    void write() {
        qivtest::write_text(dir.file("applications.setup"),
                            "[1046]\nDEFAULTCONFIG=" + config() + "\n");
        std::string text;
        for (const auto& [section, values] : keys) {
            text += "[" + section + "]\n";
            for (const auto& [k, v] : values) {
                if (!v.empty()) text += k + "=" + v + "\n";
            }
        }
        qivtest::write_text(config(), text);
    }

    // For a dispatcher in the test's own process: it reads this
    // configuration and puts its temporary files in tmp().
    void use_in_process() const {
        ::setenv("QIV_APPSETUP_PATH", dir.file("applications.setup").c_str(), 1);
        ::setenv("QIV_MW_TMPDIR", tmp().c_str(), 1);
    }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> all = extra_env;
        all["QIV_APPSETUP_PATH"] = dir.file("applications.setup");
        all.emplace("QIV_MW_TMPDIR", tmp());
        return all;
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), MIDDLEWARE_PATH);
        return run_program(args, env(), dir.file("run"));
    }

    // Starts "middleware --nodaemon" (then `more` arguments) and waits until
    // it answers on its socket.
    bool start(const std::vector<std::string>& more = {}) {
        out_ = dir.file("broker.out");
        err_ = dir.file("broker.err");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<const char*> args = {MIDDLEWARE_PATH, "--nodaemon"};
            for (const std::string& a : more) args.push_back(a.c_str());
            args.push_back(nullptr);
            ::execv(MIDDLEWARE_PATH, const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        for (int i = 0; i < 6000; ++i) {
            if (answers(socket())) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the started broker to end (at most `limit_s` seconds, then
    // kills it); returns its exit code, or -1.
    int wait(int limit_s = 60) {
        if (pid_ <= 0) return -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill_broker();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    pid_t pid() const { return pid_; }
    std::string out() const { return qivtest::read_text(out_); }
    std::string err() const { return qivtest::read_text(err_); }

    qivtest::TempDir dir{"mwbroker"};
    std::map<std::string, std::map<std::string, std::string>> keys;
    // More environment for the broker (and so for its children).
    std::map<std::string, std::string> extra_env;

private:
    void kill_broker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string out_, err_;
};

}  // namespace mwtest
