// The statistics of the real broker: the file made by the first heartbeat,
// counts from the monitor and none from consoles that send the same events,
// the changes of the last moment written by the exit sequence, and the
// monitor's last run kept across a restart.
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/helper.h"
#include "peer_client.h"

namespace {

using ipc::Value;
using Struct = ipc::Value::Struct;

std::string store_file(const mwtest::BrokerEnv& env) {
    return env.dir.file("store") + "/statistics.qiv";
}

// The struct of the statistics file, or an empty value while there is none.
Value file_struct(const std::string& path) {
    const std::string text = qivtest::read_text(path);
    ipc::NAHelper reader;
    if (text.empty() || !reader.put(text.data(), static_cast<int>(text.size()))) return {};
    ipc::Response m;
    reader.get(m);
    return m.values.empty() ? Value() : m[0];
}

// Waits (at most about 20 seconds) until the file's member `name` is `v`.
bool file_shows(const std::string& path, const char* name, const Value& v) {
    for (int i = 0; i < 400; ++i) {
        const Value s = file_struct(path);
        if (s.has_key(name) && s[name] == v) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Value stats(mwtest::Peer& console) {
    auto a = console.call("get-statistics");
    if (!a || !a->error.empty() || a->values.size() != 1) return {};
    return a->values[0];
}

// Whether the event `name` reaches the console (events before it are dropped).
bool await_event(mwtest::Peer& console, const std::string& name) {
    for (auto e = console.next_event(); e; e = console.next_event()) {
        if (e->name == name) return true;
    }
    return false;
}

Value scan_done(int uid, const std::string& file, int res, int viruses) {
    Value::Array list;
    for (int i = 0; i < viruses; ++i) list.emplace_back("EICAR-Test-File");
    return Value(Struct{{"uid", Value(uid)},
                        {"file", Value(file)},
                        {"res", Value(res)},
                        {"virus_lst", Value(list)}});
}

TEST(MwStatsBrokerTest, CountsFromTheMonitorOnlyAndKeepsThemAcrossARestart) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    const int mw1 = static_cast<int>(::getpwnam("mw1")->pw_uid);
    mwtest::BrokerEnv env;
    const std::string file = store_file(env);
    ASSERT_TRUE(env.start());

    // The first heartbeat writes the defaults.
    ASSERT_TRUE(file_shows(file, "mon_permanent", Value(1LL)));
    EXPECT_EQ(file_struct(file).size(), 23u);

    mwtest::Peer console("mw1", env.socket());
    mwtest::Peer other("mw2", env.socket());
    Value first = stats(console);
    ASSERT_EQ(first.size(), 23u);
    EXPECT_EQ(first["mon_lastrun"], Value(0L));

    // Consoles cannot count for the scanner or the monitor.
    ASSERT_TRUE(other.event("monitor_scan_done", {scan_done(mw1, "/x", 2, 1)}));
    ASSERT_TRUE(other.event("scanner_scan_done",
                            {Value(Struct{{"file", Value("/y")}, {"res", Value(0x10)}})}));
    ASSERT_TRUE(other.event("scanner_progress",
                            {Value(Struct{{"object", Value("/y")}, {"res", Value(0x04)}})}));
    ASSERT_TRUE(other.event("renewix_progress", {Value(Struct{{"full_size", Value(99)}})}));
    Value after = stats(other);
    for (const char* name : {"mon_checked", "mon_cured", "mon_viruses", "scan_checked",
                             "scan_cured", "scan_viruses", "upd_last_size"}) {
        EXPECT_EQ(after[name], Value(0LL)) << name;
    }
    EXPECT_EQ(after["mon_last_obj"], Value(""));

    // The monitor counts; its event reaches the user's console too.
    mwtest::Peer monitor("root", env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    const std::time_t attached = std::time(nullptr);
    ASSERT_TRUE(monitor.event("monitor_scan_done", {scan_done(mw1, "/srv/a", 2, 2)}));
    ASSERT_TRUE(await_event(console, "monitor_scan_done"));
    after = stats(console);
    EXPECT_EQ(after["mon_checked"], Value(1LL));
    EXPECT_EQ(after["mon_cured"], Value(1LL));
    EXPECT_EQ(after["mon_viruses"], Value(2LL));
    // The path is root's to read.
    EXPECT_EQ(after["mon_last_obj"], Value(""));
    mwtest::Peer admin("root", env.socket());
    EXPECT_EQ(stats(admin)["mon_last_obj"], Value("/srv/a"));
    EXPECT_GE(static_cast<long>(after["mon_lastrun"]), attached - 1);
    ASSERT_TRUE(file_shows(file, "mon_checked", Value(1LL)));

    // A change right before the end is written by the exit sequence.
    ASSERT_TRUE(monitor.event("monitor_scan_done", {scan_done(mw1, "/srv/b", 6, 0)}));
    ASSERT_TRUE(await_event(console, "monitor_scan_done"));
    EXPECT_EQ(stats(console)["mon_checked"], Value(2LL));
    env.signal(SIGINT);
    EXPECT_EQ(env.wait(), 0);
    const Value saved = file_struct(file);
    EXPECT_EQ(saved["mon_checked"], Value(2LL));
    EXPECT_EQ(saved["mon_susp"], Value(1LL));
    const long last_run = saved["mon_lastrun"];
    EXPECT_GE(last_run, attached - 1);

    // After a restart without a monitor: the counters and the time of the
    // last save made while one was attached.
    console.close();
    other.close();
    monitor.close();
    admin.close();
    ASSERT_TRUE(env.start());
    mwtest::Peer again("root", env.socket());
    const Value restarted = stats(again);
    EXPECT_EQ(restarted["mon_checked"], Value(2LL));
    EXPECT_EQ(restarted["mon_lastrun"], Value(last_run));
    EXPECT_EQ(restarted["mon_last_obj"], Value("/srv/b"));
}

TEST(MwStatsBrokerTest, OptionsFromRootOnly) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    mwtest::Peer console("mw2", env.socket());
    mwtest::Peer root("root", env.socket());
    auto a = console.call("set-statistics-opt", {Value("full_scan_date"), Value(1700000000L)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, "you have no permissions to execute such request");
    EXPECT_EQ(stats(console)["scan_full_date"], Value(0L));
    a = root.call("set-statistics-opt", {Value("full_scan_date"), Value(1700000000L)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, "");
    a = root.call("set-statistics-opt", {Value("mon_permanent"), Value(0)});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, "Bad typecast into x");
    const Value s = stats(console);
    EXPECT_EQ(s["scan_full_date"], Value(1700000000L));
    EXPECT_EQ(s["mon_permanent"], Value(1LL));
    EXPECT_TRUE(file_shows(store_file(env), "scan_full_date", Value(1700000000L)));
}

TEST(MwStatsBrokerTest, NextUpdateIsTheEarliestScheduledUpdate) {
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    mwtest::Peer root("root", env.socket());
    EXPECT_EQ(stats(root)["upd_next_time"], Value(0L));
    const long start = static_cast<long>(std::time(nullptr)) + 86400;
    auto update = [](long from) {
        return std::vector<Value>{Value(Struct{{"start", Value(from)}, {"period", Value(3600)}}),
                                  Value(Struct{{"type", Value(1)}, {"task", Value(Struct{})}})};
    };
    auto first = root.call("sched-add", update(start + 600));
    ASSERT_TRUE(first);
    if (first->error == "Unknown method: sched-add") {
        GTEST_SKIP() << "this broker keeps no schedule";
    }
    ASSERT_EQ(first->error, "");
    EXPECT_EQ(stats(root)["upd_next_time"], Value(start + 600));
    auto second = root.call("sched-add", update(start));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->error, "");
    EXPECT_EQ(stats(root)["upd_next_time"], Value(start));
}

}  // namespace
