// agentlink-host: a small command-line administration agent on the test
// agent. Loads libagentlink, creates a connector, starts integration with a
// notifier that prints each notification as one line, runs the operations
// named on its command line in order, stops integration and unloads.
// Not shipped.
//
//   agentlink-host [-p PLUGIN] OPERATION...
//
// Operations:
//   status            the application state
//   rtp               the real-time protection state
//   stats             the statistics, one line per value
//   props             the application properties
//   settings          the section "monitor"
//   start | stop      the application actions
//   tasks             the stored administration tasks
//   scan:ID:PATH      store an on-demand scan of PATH as task ID and start it
//   delete:ID         delete task ID
//   wait:SECONDS      wait, printing notifications as they come
//
// The broker is found as every program of the product finds it: through the
// install information (QIV_APPSETUP_PATH overrides its path). Exit code 0
// when every operation succeeded, 1 when one failed (its error is printed:
// "error CODE [ARGUMENT]"), 2 for a bad command line or a plug-in that
// cannot be loaded or connected.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../tool_main.h"
#include "agent_host.h"
#include "vrconn.h"

namespace {

const char* const kUsage =
    "usage: agentlink-host [-p PLUGIN] OPERATION...\n"
    "operations: status rtp stats props settings start stop tasks scan:ID:PATH delete:ID "
    "wait:SECONDS\n";

// Notifications can be printed while the main thread is busy or asleep in an operation, so both
// sides write standard output through say() and this lock.
std::mutex g_out_mtx;

// The lock covers one line only: a block of several lines, such as a notification with its body,
// can have other lines between its own. std::endl flushes, so a reader on a pipe sees each line at
// once.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out_mtx);
    std::cout << line << std::endl;
}

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c > 0 && c < 128 ? static_cast<char>(c) : '?');
    return s;
}
std::string narrow(const wchar_t* w) {
    return w ? narrow(std::wstring(w)) : std::string();
}
// Widens byte by byte without decoding any character set, which suits ASCII ids and paths.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// "name=value" lines of a Params, nested ones as "outer.inner=value".
void print_params(const std::string& prefix, const VRPAR::Params* p) {
    // A null set is reported rather than skipped, so "stats" with no result still prints "stats
    // (none)". A set that exists but has no entries prints nothing.
    if (p == nullptr) {
        say(prefix + "(none)");
        return;
    }
    for (const auto& [name, value] : p->Entries()) {
        const std::string key = prefix + narrow(name);
        const auto& d = value.data();
        // get_if yields null unless the variant holds exactly that type, so no conversion takes
        // place and one branch at most matches.
        if (auto b = std::get_if<bool>(&d)) {
            say(key + "=" + (*b ? "true" : "false"));
        } else if (auto i = std::get_if<int>(&d)) {
            say(key + "=" + std::to_string(*i));
        } else if (auto l = std::get_if<long>(&d)) {
            say(key + "=" + std::to_string(*l));
        } else if (auto ll = std::get_if<long long>(&d)) {
            say(key + "=" + std::to_string(*ll));
        } else if (auto t = std::get_if<VRSTD::precise_time_t>(&d)) {
            // Milliseconds are cut to whole seconds, and the @ marks a time: 1500 ms prints as
            // "=@1".
            say(key + "=@" + std::to_string(t->ms / 1000));
        } else if (auto s = std::get_if<std::wstring>(&d)) {
            say(key + "=\"" + narrow(*s) + "\"");
        } else if (auto n = std::get_if<VRSTD::CAutoPtr<VRPAR::Params>>(&d)) {
            // The key so far becomes the prefix of the nested set: with prefix "props ", an entry
            // "inner" of 5 inside "outer" prints as "props outer.inner=5".
            print_params(key + ".", n->get());
        } else {
            // A value of any other type still shows its name, so the entry does not vanish from
            // the output.
            say(key);
        }
    }
}

// Builds a set from a list of entries. The raw pointer the library returns goes straight into an
// owning one, so callers can nest the result as a value in another set and need not release it by
// hand.
VRSTD::CAutoPtr<VRPAR::Params> params_of(const std::vector<VRPAR::param_entry_t>& e) {
    VRPAR::Params* p = nullptr;
    VRPAR::CreateParamsBody(e.data(), e.size(), &p);
    VRSTD::CAutoPtr<VRPAR::Params> out;
    out.Attach(p);
    return out;
}

// Prints every notification as one line.
class PrintingNotifier : public VRSTD::VRBaseImpl<VRCONN::Notifier> {
public:
    // Offers no further interfaces: the out pointer is cleared before refusing, so a caller never
    // reads a stale value.
    bool QueryInterface(VRSTD::VRSTD_IID, void** pp) override {
        if (pp) *pp = nullptr;
        return false;
    }
    void NotifyTaskState(const wchar_t* id, VRCONN::TskState s, VRPAR::Params* body,
                         VRSTD::precise_time_t) override {
        say("notify task " + narrow(id) + " " + std::to_string(s));
        // The body is optional, and its entries follow the headline indented by two spaces.
        if (body) print_params("  ", body);
    }
    void NotifyTaskCompletion(const wchar_t* id, int percent, VRSTD::precise_time_t) override {
        say("notify completion " + narrow(id) + " " + std::to_string(percent));
    }
    void NotifyAppState(VRCONN::AppState s, VRPAR::Params*, VRSTD::precise_time_t) override {
        say("notify app " + std::to_string(s));
    }
    void PublishEvent(const wchar_t* type, VRPAR::Params* body, VRSTD::precise_time_t) override {
        say("notify event " + narrow(type));
        if (body) print_params("  ", body);
    }
    void NotifyAppPropertiesChanged(VRSTD::precise_time_t) override { say("notify props"); }
    void NotifyRtpState(VRCONN::AppRtpState s, int error) override {
        say("notify rtp " + std::to_string(s) + " " + std::to_string(error));
    }

protected:
    // Protected so that nobody can delete a notifier directly or put one on the stack; its life
    // ends through Release().
    ~PrintingNotifier() override = default;
};

// Holds one reference to each synchronizer the connector creates in run(); a pointer stays null
// until its creation call fills it.
struct Synchronizers {
    VRCONN::SettingsSynchronizer* settings = nullptr;
    VRCONN::TaskSettingsSynchronizer* task_settings = nullptr;
    VRCONN::TasksSynchronizer* tasks = nullptr;
    VRCONN::AppSynchronizer* app = nullptr;
    // Skips those never created. The pointers are not cleared afterwards, so it must be called
    // just once, when no operation will follow.
    void release() {
        for (VRSTD::VRBaseQI* p :
             std::vector<VRSTD::VRBaseQI*>{settings, task_settings, tasks, app})
            if (p) p->Release();
    }
};

void scan(Synchronizers& s, const std::string& id, const std::string& path) {
    // Fixed options for a scan that only reports: both Cure and Remove_If_CureFail are off. Only
    // the path comes from the command line.
    std::vector<VRPAR::param_entry_t> settings = {{L"ScanPath", wide(path)},
                                                  {L"Recursion", true},
                                                  {L"ExcludeDirs", std::wstring()},
                                                  {L"ExcludeMask", std::wstring()},
                                                  {L"Cure", false},
                                                  {L"Heuristic", true},
                                                  {L"Vcache", false},
                                                  {L"localfs", false},
                                                  {L"UseAVbasesSet", 0},
                                                  {L"Remove_If_CureFail", false},
                                                  {L"FollowSymlinks", false},
                                                  {L"FullScan", false}};
    for (const wchar_t* g :
         {L"Archives", L"Packed", L"SelfExtArchives", L"MailBases", L"MailPlain"})
        settings.push_back({g, true});
    // The scan options travel as a set within a set, under the single key VRIN_TASK_SETTINGS. Both
    // sets are locals that live until the function returns, so they outlast the PutTask call.
    const auto params = params_of({{L"VRIN_TASK_SETTINGS", params_of(settings)}});
    const auto info = params_of(
        {{L"DisplayName", L"agentlink-host " + wide(id)}, {L"vrprts-TaskMaxRunningTime", 0}});
    const VRSCH::Task onDemand;
    s.task_settings->PutTask(wide(id).c_str(), L"VRIN_ODS", &onDemand, params.get(), info.get(),
                             nullptr, nullptr);
    // The action names the task only by its id, so the task has to be stored first.
    s.tasks->SendTaskAction(wide(id).c_str(), 5);
}

// Runs one operation; false for an unknown one.
bool operation(Synchronizers& s, const std::string& op) {
    // Splits at the first colon only: "scan:7:/data" gives the name "scan" and the argument
    // "7:/data". Operations without an argument are compared by the whole text, so "status:x" is
    // unknown.
    const std::size_t colon = op.find(':');
    const std::string name = op.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : op.substr(colon + 1);
    if (op == "status") {
        VRCONN::AppState state = 0;
        VRSTD::precise_time_t t;
        s.app->GetAppStatus(state, nullptr, t);
        say("status " + std::to_string(state));
    } else if (op == "rtp") {
        VRCONN::AppRtpState state = 0;
        int error = 0;
        s.app->GetRtpState(state, error);
        say("rtp " + std::to_string(state) + " " + std::to_string(error));
    } else if (op == "stats" || op == "props" || op == "settings") {
        // Exactly one of the three calls below fills this pointer. It starts as null, which
        // print_params can show.
        VRPAR::Params* p = nullptr;
        if (op == "stats") s.app->GetAppStatistics(nullptr, &p);
        if (op == "props") s.app->GetApplicationProperties(&p);
        if (op == "settings") s.settings->GetSection(L"monitor", nullptr, &p);
        // Takes over the returned set so that it is released after printing, also if printing
        // throws.
        VRSTD::CAutoPtr<VRPAR::Params> hold;
        hold.Attach(p);
        print_params(op + " ", p);
    } else if (op == "start" || op == "stop") {
        s.app->SendAppAction(op == "start" ? VRCONN::APP_ACTION_START : VRCONN::APP_ACTION_STOP,
                             nullptr);
        // Reached only when the call returned normally; a failure leaves through the exception
        // path and is printed by run().
        say(op + " done");
    } else if (op == "tasks") {
        VRSTD::CCWSTRARR ids;
        s.task_settings->GetTasksList(ids);
        for (std::size_t i = 0; i < ids.count; ++i) say("task " + narrow(ids.strings[i]));
        // The list belongs to the caller, so the strings and their array are freed once they have
        // been printed.
        VRSTD_FreeArrayWSTR(ids.count, ids.strings);
    } else if (name == "scan" && arg.find(':') != std::string::npos) {
        // The id ends at the next colon and the rest is the path, which may therefore contain
        // colons: "7:/a:b" is id "7" and path "/a:b".
        scan(s, arg.substr(0, arg.find(':')), arg.substr(arg.find(':') + 1));
        say(op + " started");
    } else if (name == "delete" && !arg.empty()) {
        s.task_settings->DeleteTask(wide(arg).c_str());
        say(op + " done");
    } else if (name == "wait" && !arg.empty()) {
        // Fractions work: "wait:0.5" sleeps 500 ms. std::stod throws for text that is not a
        // number, and run() reports that as an unknown operation.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long long>(std::stod(arg) * 1000)));
    } else {
        // Also the end for a known name with a missing part, such as "scan:7" or "delete:".
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    std::string plugin = AGENTLINK_PATH;
    std::vector<std::string> ops;
    for (int i = 1; i < argc; ++i) {
        // A "-p" with nothing after it fails this test and falls into the option branch below,
        // which prints the usage. If it is given twice, the last plug-in wins.
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            plugin = argv[++i];
        } else if (argv[i][0] == '-') {
            std::cerr << kUsage;
            return 2;
        } else {
            ops.push_back(argv[i]);
        }
    }
    if (ops.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    agenttest::AgentHost host;
    if (!host.load(plugin)) {
        std::cerr << "agentlink-host: cannot load " << plugin << ": " << host.error() << "\n";
        return 2;
    }
    host.init();
    VRERR::Error* error = nullptr;
    VRCONN::Connector* connector = host.create(&error);
    if (connector == nullptr) {
        std::cerr << "agentlink-host: no connector (error " << (error ? error->GetCode() : 0)
                  << ")\n";
        if (error) error->Release();
        host.deinit();
        return 2;
    }
    Synchronizers s;
    connector->CreateSettingsSynchronizer(&s.settings);
    connector->CreateTaskSettingsSynchronizer(&s.task_settings);
    connector->CreateTasksSynchronizer(&s.tasks);
    connector->CreateAppSynchronizer(&s.app);
    auto* notifier = new PrintingNotifier;
    connector->StartIntegration(notifier);
    // Gives up the reference held since new; from here on the notifier must not be touched through
    // this pointer.
    notifier->Release();

    int code = 0;
    for (const std::string& op : ops) {
        std::wstring argument;
        // Starts as true because a failing operation never gets to assign it; its error code then
        // decides what is printed, not the "unknown" branch.
        bool known = true;
        long failed = 0;
        try {
            failed = agenttest::error_of([&] { known = operation(s, op); }, &argument);
        } catch (const std::exception&) {
            known = false;  // an argument it cannot read ("wait:soon")
        }
        // Neither kind of failure ends the loop: later operations still run, and the exit code
        // stays 1 even if they succeed.
        if (!known) {
            say(op + " unknown");
            code = 1;
        } else if (failed != 0) {
            say(op + " error " + std::to_string(failed) +
                (argument.empty() ? "" : " " + narrow(argument)));
            code = 1;
        }
    }

    // Teardown runs opposite to the set-up: notifications stop first, then the synchronizers go,
    // then the connector that made them.
    connector->StopIntegration();
    s.release();
    connector->Release();
    host.deinit();
    // Unloading comes last because the code behind every Release() above lives in the plug-in.
    host.unload();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("agentlink-host", run, argc, argv);
}
