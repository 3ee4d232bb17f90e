// The whole plug-in under load, through the agent's interfaces: threads mix
// task, settings, application and lock operations while a scripted broker
// sends monitor events between its answers and integration stops and
// starts again and again. Built to run under ThreadSanitizer (QIV_TSAN): no
// report, no hang, and no error but 1186 (the link stopped under a caller)
// and 1193 (an action that does not fit the application's state).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_host.h"
#include "fake_broker.h"
#include "qivtest/temp_dir.h"
#include "vrtest.h"

namespace {

using agenttest::FakeBroker;
using agenttest::FakeConnection;
using ipc::Value;

// Taking the struct by value lets a call site pass a braced list of name and value pairs, which is
// then moved into the Value.
Value strct(Value::Struct s) {
    return Value(std::move(s));
}

// What the scripted broker answers, by request name.
std::map<std::string, std::vector<Value>> scripted_answers() {
    const std::wstring task = L"T1";
    // The id is the raw bytes of the wide string without a terminator: two characters at 4 bytes
    // each on Linux make 8 bytes. The same bytes serve as "ext" in the schedule list and as
    // "cc_id" in the updater's answer.
    const ipc::Binary id(task.data(), task.size() * sizeof(wchar_t));
    Value::Struct stats;
    for (const char* f :
         {"upd_signatures", "upd_last_size", "mon_checked", "mon_viruses", "mon_nocure",
          "mon_cured", "mon_errors", "scan_checked", "scan_cured", "scan_nocure", "scan_removed",
          "scan_viruses", "scan_susp", "scan_errors", "mon_permanent"})
        stats[f] = Value(1LL);
    for (const char* f :
         {"upd_signatures_date", "upd_date", "upd_next_time", "mon_lastrun", "scan_full_date"})
        stats[f] = Value(1700000000L);
    stats["mon_last_obj"] = Value("/m");
    stats["scan_last_obj"] = Value("/s");
    const Value none(Value::Array{});
    // Each name maps to the whole value list of its answer, so an empty list is an answer without
    // values, not an absent one.
    return {
        {"sched-list-ext", {strct({{"id", Value(1)}, {"uid", Value(0)}, {"ext", Value(id)}})}},
        {"root-ods-list-ext", {}},
        {"sched-get", {strct({{"type", Value(0)}, {"odsid", Value(5)}})}},
        {"ods-get",
         {strct({{"status", Value(1)}, {"scanned_files", Value(1)}, {"total_files", Value(3)}})}},
        {"get-statistics", {strct(stats)}},
        {"root-monitor-get",
         {strct({{"exclude_dirs", none},
                 {"exclude_mask", none},
                 {"include_dirs", Value(Value::Array{Value("/")})},
                 {"groups", Value(0x15)},
                 {"avbases_set", Value("extended")},
                 {"cure", Value(false)},
                 {"heuristic", Value(true)},
                 {"vcache", Value(true)},
                 {"file_cache_size", Value(1)},
                 {"kernel_cache_size", Value(2)},
                 {"check_files_limit", Value(3)},
                 {"hash_type", Value("md5")}})}},
        {"updater-get",
         {strct({{"lastupdate", Value(0L)},
                 {"basestime", Value(1700000000L)},
                 {"signatures_extended", Value(9)},
                 {"ext", strct({{"cc_id", Value(id)}})}})}},
        {"monitor-status", {Value(true)}},
    };
}

// The scripted broker calls this with multiples of 3 only, so the two kinds alternate: 3 gives
// monitor_connected, 6 gives monitor_scan_done for "/f6", 9 gives monitor_connected again.
ipc::Response monitor_event(int n) {
    if (n % 2) return FakeConnection::event("monitor_connected");
    return FakeConnection::event("monitor_scan_done",
                                 {strct({{"file", Value("/f" + std::to_string(n))},
                                         {"uid", Value(0)},
                                         {"res", Value(2)},
                                         {"virus_lst", Value(Value::Array{Value("V")})},
                                         {"cured_lst", Value(Value::Array{Value("V")})},
                                         {"susp_lst", Value(Value::Array{})}})});
}

TEST(ConnectorLoad, EveryInterfaceAtOnceWhileIntegrationRestarts) {
    qivtest::TempDir dir("connload");
    const std::string socket = dir.file("fake.sock");
    // The set-up file names main.conf, which names the socket. Both files and the environment
    // variable are in place before the plug-in is loaded.
    qivtest::write_text(dir.file("app.setup"),
                        "[1046]\nDEFAULTCONFIG=" + dir.file("main.conf") + "\n");
    // The time-out of 10 lies above the 8 second limit checked at the end, so a call that waits it
    // out fails the test.
    qivtest::write_text(dir.file("main.conf"),
                        "[network]\nMiddlewareAddress=" + socket + "\nMiddlewareTimeout=10\n");
    ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1);

    // Declared before the broker, whose handler holds a reference to it. It is const, so handlers
    // of several connections can look names up without a lock.
    const auto answers = scripted_answers();
    FakeBroker broker(socket, [&](FakeConnection& c, int) {
        // The count is local to the handler, so every new connection after a restart begins again
        // at 1.
        int n = 0;
        while (auto m = c.next(60000)) {
            // On each third request the event goes out ahead of the answer, so the link must tell
            // the two apart while a caller waits. A failed send ends the handler.
            if (++n % 3 == 0 && !c.send(monitor_event(n))) return;
            // A request with no scripted answer still gets one under its own name, with no values,
            // so that its caller is not left waiting.
            auto it = answers.find(m->name);
            if (!c.send(FakeConnection::answer(
                    m->name, it == answers.end() ? std::vector<Value>{} : it->second)))
                return;
        }
    });
    ASSERT_TRUE(broker.ok());

    agenttest::AgentHost host;
    ASSERT_TRUE(host.load(AGENTLINK_PATH)) << host.error();
    ASSERT_EQ(host.init(), 1);
    VRERR::Error* error = nullptr;
    VRCONN::Connector* c = host.create(&error);
    ASSERT_NE(c, nullptr);
    VRCONN::SettingsSynchronizer* settings = nullptr;
    VRCONN::TaskSettingsSynchronizer* taskSettings = nullptr;
    VRCONN::TasksSynchronizer* tasks = nullptr;
    VRCONN::AppSynchronizer* app = nullptr;
    c->CreateSettingsSynchronizer(&settings);
    c->CreateTaskSettingsSynchronizer(&taskSettings);
    c->CreateTasksSynchronizer(&tasks);
    c->CreateAppSynchronizer(&app);
    ASSERT_TRUE(settings && taskSettings && tasks && app);
    auto* first = new agenttest::RecordingNotifier;
    c->StartIntegration(first);
    // Gives up the test's own reference; from here the notifier lives only as long as someone else
    // holds one.
    first->Release();

    std::mutex codes_mtx;
    std::map<long, int> codes;  // error code -> times
    double slowest = 0;         // seconds
    // Every operation under load goes through here. The call runs outside the lock, so operations
    // really overlap, and the time is taken before locking, so waiting for the mutex does not
    // count towards the slowest call.
    auto run = [&](const std::function<void()>& f) {
        const auto t0 = std::chrono::steady_clock::now();
        const long code = agenttest::error_of(f);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        std::lock_guard<std::mutex> lock(codes_mtx);
        ++codes[code];
        slowest = std::max(slowest, took.count());
    };
    constexpr int kRounds = 60;
    std::vector<std::thread> agents;
    agents.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            int percent = 0;
            VRSTD::precise_time_t t;
            VRCONN::TskState state = 0;
            run([&] { tasks->GetTaskCompletion(L"T1", percent, t); });
            run([&] { tasks->SendTaskAction(L"T1", i % 2 ? 1 : 2); });
            run([&] { tasks->GetTaskStatus(L"T1", state, nullptr, t); });
        }
    });
    agents.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            VRPAR::Params* s = nullptr;
            run([&] { settings->GetSection(L"monitor", nullptr, &s); });
            // A failed read, for example while the link is stopped, leaves the pointer null, and
            // the round has nothing to write back or release.
            if (s == nullptr) continue;
            VRPAR::Params* rest = nullptr;
            run([&] { settings->PutSection(L"monitor", s, &rest); });
            // Both the section read and whatever PutSection hands back are released in the same
            // round; the count of live parameters must be 0 at the end.
            if (rest) rest->Release();
            s->Release();
        }
    });
    for (int who = 0; who < 2; ++who) {
        // The loop variable is copied because it changes, and then ends, while the threads still
        // run.
        agents.emplace_back([&, who] {
            for (int i = 0; i < kRounds; ++i) {
                // In the same round the two threads ask for opposite actions: in round 0 thread 0
                // sends stop and thread 1 sends start. Actions that do not fit the current state
                // are therefore expected, hence the tolerated 1193.
                const auto action =
                    (i + who) % 2 ? VRCONN::APP_ACTION_START : VRCONN::APP_ACTION_STOP;
                run([&] { app->SendAppAction(action, nullptr); });
                VRCONN::AppState state = 0;
                VRSTD::precise_time_t t;
                run([&] { app->GetAppStatus(state, nullptr, t); });
                VRPAR::Params* p = nullptr;
                run([&] {
                    who ? app->GetAppStatistics(nullptr, &p) : app->GetApplicationProperties(&p);
                });
                if (p) p->Release();
                VRCONN::AppRtpState rtp = 0;
                int e = 0;
                run([&] { app->GetRtpState(rtp, e); });
            }
        });
    }
    agents.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A new name each round, locked in both synchronizers and unlocked in reverse order.
            const std::wstring name = L"item" + std::to_wstring(i);
            run([&] { taskSettings->LockItem(name.c_str(), 0); });
            run([&] { settings->LockItem(name.c_str(), 0); });
            run([&] { settings->UnlockItem(name.c_str()); });
            run([&] { taskSettings->UnlockItem(name.c_str()); });
        }
    });
    std::atomic<bool> done{false};
    std::thread integration([&] {
        // Integration is already running when the loop begins, so each pass stops first and starts
        // last. The thread thus leaves it started, and the main thread makes the final stop.
        while (!done) {
            {
                agenttest::StdoutCapture quiet;  // its lines, twice per stop
                run([&] { c->StopIntegration(); });
            }
            auto* n = new agenttest::RecordingNotifier;
            run([&] { c->StartIntegration(n); });
            // Released even if StartIntegration failed, since run keeps the error code and returns
            // normally.
            n->Release();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The agents are joined before the flag is set, so that restarts go on for as long as any of
    // them works.
    for (std::thread& t : agents) t.join();
    done = true;
    integration.join();

    {
        agenttest::StdoutCapture quiet;
        c->StopIntegration();
    }
    // The synchronizers go before their connector, whose Release must then return 0: no reference
    // to it may remain. The broker stops only after the plug-in is unloaded.
    for (VRSTD::VRBaseQI* p : std::vector<VRSTD::VRBaseQI*>{settings, taskSettings, tasks, app})
        p->Release();
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(host.deinit(), 0);
    host.unload();
    broker.stop();

    std::set<long> seen;
    for (const auto& [code, times] : codes) seen.insert(code);
    seen.erase(0);
    seen.erase(1186);
    seen.erase(1193);
    // The streamed text is evaluated only when the check fails, so begin() is not dereferenced on
    // an empty set.
    EXPECT_TRUE(seen.empty()) << "unexpected error " << *seen.begin();
    // Without this, a run in which every call ended with 1186 would pass.
    EXPECT_GT(codes[0], 0);
    // The broker answers at once: no operation waits out the time-out (a
    // caller left waiting for a turn nobody takes would).
    EXPECT_LT(slowest, 8.0);
    EXPECT_TRUE(vrtest::assertions().empty());
    // Counted after the teardown, when every parameter set and error handed out must have been
    // released.
    EXPECT_EQ(vrtest::live_params(), 0);
    EXPECT_EQ(vrtest::live_errors(), 0);
    ::unsetenv("QIV_APPSETUP_PATH");
}

}  // namespace
