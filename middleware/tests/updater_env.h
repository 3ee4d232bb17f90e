// The broker with the stand-ins of the updater (fake-renewix), the bases
// test program (fake_basetest.sh) and the monitor's init script
// (fake_monitor_initd.sh) as its configured programs, each with a folder of
// its own inside the broker's test folder; and the small client steps the
// updater tests share.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_env.h"
#include "peer_client.h"

namespace mwtest {

// Polls `done` every 10 ms for at most `seconds` (a bound against a hang,
// not a speed check).
inline bool eventually(const std::function<bool()>& done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

class UpdaterEnv {
public:
    UpdaterEnv() {
        for (const std::string& d : {renewix(""), initd("")}) ::mkdir(d.c_str(), 0700);
        qivtest::write_text(basetest(), kStartupCounts);
        qivtest::write_text(renewix("script"), "");
        env.keys["updater.path"]["AVBasesTestPath"] = FAKE_BASETEST_PATH;
        env.keys["middleware.options"]["RenewixExe"] = FAKE_RENEWIX_PATH;
        env.keys["middleware.options"]["MonitorInitdScript"] = FAKE_INITD_PATH;
        env.extra_env = {{"QIV_FAKE_RENEWIX_DIR", renewix("")},
                         {"QIV_FAKE_BASETEST", basetest()},
                         {"QIV_FAKE_INITD_DIR", initd("")},
                         {"QIV_FAKE_INITD_MWCTL", MWCTL_PATH}};
        env.write();
    }
    ~UpdaterEnv() {
        // The stand-in monitor that an init-script run left behind.
        const std::string pid = qivtest::read_text(initd("monitor.pid"));
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    }

    // What the bases test program prints at the broker's start-up.
    static constexpr const char* kStartupCounts = "print\nRedundant records: -1\n";

    // Starts the broker and waits until its start-up count is done, through
    // a console of mw1 that is closed again: no console sees that count's
    // event (and root has held no console yet).
    bool start() {
        if (!env.start()) return false;
        auto c = console("mw1");
        return c && eventually([&] {
                   const ipc::Value s = state(*c);
                   return s.is_type(ipc::Value::VT_STRUCT) &&
                          static_cast<int>(s["signatures_redundant"]) == -1;
               });
    }

    std::string renewix(const std::string& name) const { return env.dir.file("renewix/" + name); }
    std::string initd(const std::string& name) const { return env.dir.file("initd/" + name); }
    std::string tmp() const { return env.tmp(); }
    std::string basetest() const { return env.dir.file("basetest"); }

    void updater_script(const std::string& text) { qivtest::write_text(renewix("script"), text); }
    void basetest_script(const std::string& text) { qivtest::write_text(basetest(), text); }

    // A console session of `user`.
    std::unique_ptr<Peer> console(const std::string& user) {
        return console_session(env.socket(), user);
    }

    // The "updater-get" answer's struct (an empty value when none came).
    static ipc::Value state(Peer& console) {
        std::optional<ipc::Response> a = console.call("updater-get");
        if (!a || !a->error.empty() || a->values.empty()) return {};
        return a->values[0];
    }

    // Waits for the next event named `name`, passing over others; nullopt
    // when the connection ends or nothing comes.
    static std::optional<ipc::Response> event_named(Peer& console, const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            std::optional<ipc::Response> e = console.next_event();
            if (!e || e->name == name) return e;
        }
        return std::nullopt;
    }

    // A root peer that reports the end of an update by hand: the broker
    // rereads the bases information and recounts the signatures.
    bool report_update_by_hand() {
        Peer root("root", env.socket());
        return root.ok() && root.event("renewix_stop") && root.closed_by_broker();
    }

    // The pid the updater stand-in wrote, or -1 before it did.
    int updater_pid() const {
        const std::string pid = qivtest::read_text(renewix("pid"));
        return pid.empty() ? -1 : std::stoi(pid);
    }

    BrokerEnv env;
};

// A "root-updater-start" request value with every key; `change` edits it.
inline ipc::Value start_params(const std::function<void(ipc::Value::Struct&)>& change = {}) {
    ipc::Value::Struct s;
    s["proxy_port"] = ipc::Value(3128);
    s["proxy_addr"] = ipc::Value("proxy.example");
    s["proxy_auth"] = ipc::Value(false);
    s["update_url"] = ipc::Value("");
    s["region"] = ipc::Value("ru");
    s["conn_timeout"] = ipc::Value(30);
    s["passive_ftp"] = ipc::Value(true);
    s["use_proxy"] = ipc::Value(false);
    if (change) change(s);
    return ipc::Value(s);
}

// Whether process `pid` has been collected (it no longer exists at all).
inline bool gone(int pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace mwtest
