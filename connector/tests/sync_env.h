// The settings and application synchronizers through the test agent and the
// real broker: a broker with the real qivscanner on the demo bases, the
// stand-in of the monitor's init script (on demand, its stand-in monitor:
// mwctl as root), a [monitor.options] section of the test's choosing, the loaded
// plug-in with its synchronizers, and mwctl runs as another user to read
// what the broker itself says. Tests only; needs root.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_host.h"
#include "scan_env.h"
#include "updater_env.h"
#include "vrconn.h"
#include "vrtest.h"

namespace synctest {

// The monitor settings the broker starts with: "groups" 0x15, bases set
// "redundant", hash type "crc32".
inline std::map<std::string, std::string> monitor_options() {
    return {{"ExcludeDirs", "/x:/y"},  {"ExcludeMask", "*.tmp"},
            {"IncludeDirs", "/"},      {"Packed", "no"},
            {"Archives", "yes"},       {"SelfExtArchives", "yes"},
            {"MailBases", "no"},       {"MailPlain", "yes"},
            {"Heuristic", "yes"},      {"Cure", "no"},
            {"Vcache", "yes"},         {"FileCacheSize", "11"},
            {"KernelCacheSize", "22"}, {"CheckFilesLimit", "33"},
            {"HashType", "crc32"},     {"UseAVbasesSet", "redundant"}};
}

// "key -> value" lines of mwctl's printout (nested members too, by key).
inline std::map<std::string, std::string> printed_members(const std::string& out) {
    std::map<std::string, std::string> m;
    static const std::regex line(R"(^\s*(\S+) -> \s*(.*)$)");
    std::istringstream in(out);
    std::string l;
    std::smatch hit;
    while (std::getline(in, l))
        if (std::regex_match(l, hit, line)) m[hit[1]] = hit[2];
    return m;
}

// The values of [monitor.options] in the file.
inline std::map<std::string, std::string> monitor_section(const std::string& path) {
    std::map<std::string, std::string> m;
    bool inside = false;
    for (const std::string& l : mwtest::lines_of(qivtest::read_text(path))) {
        if (!l.empty() && l[0] == '[') inside = l == "[monitor.options]";
        const std::size_t eq = l.find('=');
        if (inside && eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return m;
}

class SyncBroker {
public:
    SyncBroker() : b(QIVSCANNER_PATH) {
        ::mkdir(initd("").c_str(), 0700);
        b.env.keys["middleware.options"]["MonitorInitdScript"] = FAKE_INITD_PATH;
        b.env.keys["network"]["MiddlewareTimeout"] = "10";
        b.env.keys["monitor.options"] = {};
        for (const auto& [k, v] : monitor_options()) b.env.keys["monitor.options"][k] = v;
        b.env.extra_env["QIV_FAKE_INITD_DIR"] = initd("");
        b.env.extra_env["QIV_FAKE_INITD_MWCTL"] = "/bin/true";
        b.env.write();
        ::setenv("QIV_APPSETUP_PATH", b.env.dir.file("applications.setup").c_str(), 1);
    }
    ~SyncBroker() {
        stop_monitor();
        ::unsetenv("QIV_APPSETUP_PATH");
    }
    // Runs of the init script start the stand-in monitor (mwctl as root);
    // by default they start none. Before the broker starts.
    void with_monitor() { b.env.extra_env["QIV_FAKE_INITD_MWCTL"] = MWCTL_PATH; }
    // Ends the stand-in monitor a run of the init script left behind.
    void stop_monitor() {
        const std::string pid = qivtest::read_text(initd("monitor.pid"));
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        ::unlink(initd("monitor.pid").c_str());
    }
    std::string initd(const std::string& name) const { return b.env.dir.file("initd/" + name); }
    std::string initd_log() const { return qivtest::read_text(initd("log")); }
    std::string config() const { return b.env.config(); }

    // mwctl NAME as `user` (empty: root); its printout.
    mwtest::RunResult mwctl(const std::string& user, const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (!user.empty()) {
            const passwd* pw = ::getpwnam(user.c_str());
            argv = {"/usr/bin/setpriv", "--reuid=" + user,
                    "--regid=" + std::to_string(pw ? pw->pw_gid : 0), "--init-groups"};
        }
        argv.push_back(MWCTL_PATH);
        argv.push_back("-s");
        argv.push_back(b.env.socket());
        argv.insert(argv.end(), args.begin(), args.end());
        return mwtest::run_program(argv, b.env.env(), b.env.dir.file("mwctl"));
    }
    // What `name` answers mw1, member by member.
    std::map<std::string, std::string> ask_as(const std::string& user, const std::string& name) {
        const mwtest::RunResult r = mwctl(user, {name});
        EXPECT_EQ(r.code, 0) << r.err;
        return printed_members(r.out);
    }
    std::map<std::string, std::string> ask_as_mw1(const std::string& name) {
        return ask_as("mw1", name);
    }

    mwtest::ScanBroker b;
};

// The plug-in as the agent holds it: loaded, initialised, one connector and
// its synchronizers.
struct Agent {
    agenttest::AgentHost host;
    VRCONN::Connector* connector = nullptr;
    VRCONN::SettingsSynchronizer* settings = nullptr;
    VRCONN::TaskSettingsSynchronizer* task_settings = nullptr;
    VRCONN::TasksSynchronizer* tasks = nullptr;
    VRCONN::AppSynchronizer* app = nullptr;

    // False (with a test failure) when any step fails.
    bool start() {
        if (!host.load(AGENTLINK_PATH)) {
            ADD_FAILURE() << host.error();
            return false;
        }
        EXPECT_EQ(host.init(), 1);
        VRERR::Error* error = nullptr;
        connector = host.create(&error);
        if (connector == nullptr) {
            ADD_FAILURE() << "no connector, error " << (error ? error->GetCode() : 0);
            if (error) error->Release();
            return false;
        }
        connector->CreateSettingsSynchronizer(&settings);
        connector->CreateTaskSettingsSynchronizer(&task_settings);
        connector->CreateTasksSynchronizer(&tasks);
        connector->CreateAppSynchronizer(&app);
        return settings && task_settings && tasks && app;
    }
    // Releases every reference, Deinit, unload.
    void finish() {
        for (VRSTD::VRBaseQI* p :
             std::vector<VRSTD::VRBaseQI*>{settings, task_settings, tasks, app})
            if (p) p->Release();
        settings = nullptr;
        task_settings = nullptr;
        tasks = nullptr;
        app = nullptr;
        if (connector) {
            EXPECT_EQ(connector->Release(), 0u);
        }
        connector = nullptr;
        if (host.handle()) {
            EXPECT_EQ(host.deinit(), 0);
            host.unload();
        }
    }
    ~Agent() { finish(); }
};

// A Params the test owns.
inline VRSTD::CAutoPtr<VRPAR::Params> owned(VRPAR::Params* p) {
    VRSTD::CAutoPtr<VRPAR::Params> out;
    out.Attach(p);
    return out;
}
inline VRSTD::CAutoPtr<VRPAR::Params> params_of(const std::vector<VRPAR::param_entry_t>& e) {
    VRPAR::Params* p = nullptr;
    VRPAR::CreateParamsBody(e.data(), e.size(), &p);
    return owned(p);
}

// A Params as "name=kind:value" lines in order (b bool, i int, l long,
// L long long, t time in ms, s string, p nested, - no value).
inline std::vector<std::string> described(const VRPAR::Params* p) {
    std::vector<std::string> out;
    if (p == nullptr) return out;
    for (const auto& [name, value] : p->Entries()) {
        std::string n(name.begin(), name.end());
        const auto& d = value.data();
        std::string v;
        if (auto b = std::get_if<bool>(&d))
            v = std::string("b:") + (*b ? "1" : "0");
        else if (auto i = std::get_if<int>(&d))
            v = "i:" + std::to_string(*i);
        else if (auto l = std::get_if<long>(&d))
            v = "l:" + std::to_string(*l);
        else if (auto ll = std::get_if<long long>(&d))
            v = "L:" + std::to_string(*ll);
        else if (auto t = std::get_if<VRSTD::precise_time_t>(&d))
            v = "t:" + std::to_string(t->ms);
        else if (auto s = std::get_if<std::wstring>(&d))
            v = "s:" + std::string(s->begin(), s->end());
        else if (std::get_if<VRSTD::CAutoPtr<VRPAR::Params>>(&d))
            v = "p";
        else
            v = "-";
        out.push_back(n + "=" + v);
    }
    return out;
}

}  // namespace synctest
