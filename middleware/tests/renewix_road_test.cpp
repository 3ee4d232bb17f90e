// The broker with the real updater renewix on a local folder mirror: runs
// from root's console and from a schedule entry, the events every console
// gets, the bases information and signature counts afterwards, a stop while
// the bases test program hangs, and a run started by hand as root.
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/updater_env.h"
#include "qivtest/waits.h"
#include "task_values.h"
#include "updater_env.h"

namespace {

using ipc::Value;
using mwtest::eventually;
using mwtest::Peer;
using mwtest::start_params;
using mwtest::UpdaterEnv;

std::string fixture(const std::string& name) {
    return std::string(RENEWIX_FIXTURES) + "/" + name;
}

std::string error_of(const std::optional<ipc::Response>& a) {
    return a ? a->error : "<no answer>";
}

// The date of the mirror's bases ("01012026 1200"), local time.
long mirrorBasesTime() {
    std::tm t{};
    t.tm_mday = 1;
    t.tm_mon = 0;
    t.tm_year = 2026 - 1900;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return static_cast<long>(std::mktime(&t));
}

// The broker with the real renewix as its updater: the mirror's key
// trusted, an existing backup folder, renewix's work folders in a folder of
// the test.
struct RealUpdater {
    RealUpdater() {
        const std::string backup = u.env.dir.file("backup");
        const std::string work = u.env.dir.file("renewix-tmp");
        for (const std::string& d : {backup, work}) ::mkdir(d.c_str(), 0700);
        u.env.keys["middleware.options"]["RenewixExe"] = RENEWIX_PATH;
        u.env.keys["updater.path"]["BackUpPath"] = backup;
        u.env.keys["path"]["TrustedKeyFile"] = fixture("trusted.key");
        u.env.extra_env["TMP"] = work;
        u.env.write();
        // renewix finds its entry by the id and names the product in its
        // messages.
        qivtest::write_text(
            u.env.dir.file("applications.setup"),
            "[1046]\nID=1046\nNAME=Velmor Anti-Virus\nDEFAULTCONFIG=" + u.env.config() + "\n");
    }
    Value params(const std::string& url) {
        return start_params([&](Value::Struct& s) {
            s["update_url"] = Value(url);
            s["on_start"] = Value("by the test");
        });
    }
    UpdaterEnv u;
};

class RenewixRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

// The updater events up to the broker's "renewix_stop" (others passed over);
// empty when the connection ended first.
std::vector<ipc::Response> runEvents(Peer& console) {
    std::vector<ipc::Response> got;
    for (int i = 0; i < 2000; ++i) {
        std::optional<ipc::Response> e = console.next_event();
        if (!e) return {};
        if (e->name.rfind("renewix_", 0) != 0) continue;
        got.push_back(*e);
        if (e->name == "renewix_stop") return got;
    }
    return {};
}

std::vector<std::string> namesOf(const std::vector<ipc::Response>& events) {
    std::vector<std::string> names;
    for (const ipc::Response& e : events) {
        if (names.empty() || names.back() != e.name) names.push_back(e.name);
    }
    return names;
}

// A whole successful run as a console sees it.
void checkSuccessfulRun(const std::vector<ipc::Response>& events, const Value& onStart) {
    ASSERT_FALSE(events.empty());
    const std::vector<std::string> names = namesOf(events);
    // Progress comes between every step; the order of the rest is fixed.
    std::vector<std::string> steps;
    for (const std::string& n : names)
        if (n != "renewix_progress" && (steps.empty() || steps.back() != n)) steps.push_back(n);
    EXPECT_EQ(steps, (std::vector<std::string>{"renewix_start", "renewix_upd_source",
                                               "renewix_file_start", "renewix_avbase_check",
                                               "renewix_avbase_check_done", "renewix_stop"}))
        << testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "renewix_progress"), names.end());

    const ipc::Response& start = events.front();
    ASSERT_EQ(start.values.size(), 2u);
    EXPECT_TRUE(start.values[0].is_type(Value::VT_TIMET));
    EXPECT_EQ(start.values[1], onStart);
    for (const ipc::Response& e : events) {
        if (e.name == "renewix_progress") {
            ASSERT_EQ(e.values.size(), 1u);
            std::set<std::string> members;
            for (const auto& [name, v] : e.values[0].as_struct()) members.insert(name);
            EXPECT_EQ(members,
                      (std::set<std::string>{"full_size", "load_size", "percent", "time"}));
        } else if (e.name == "renewix_upd_source") {
            EXPECT_EQ(e.values.at(0)["url"].as_string(), fixture("mirror") + "/");
        }
    }
}

TEST_F(RenewixRoadTest, RootConsoleRunsTheUpdater) {
    RealUpdater r;
    ASSERT_TRUE(r.u.start());
    auto root = r.u.console("root");
    auto mw1 = r.u.console("mw1");
    ASSERT_TRUE(root && mw1);
    Peer monitor("root", r.u.env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    ASSERT_TRUE(UpdaterEnv::event_named(*root, "monitor_connected"));
    const Value before = UpdaterEnv::state(*root);
    EXPECT_EQ(static_cast<long>(before["basestime"]), 0);

    r.u.basetest_script("print\nStandard records: 42\n");
    const long startTime = std::time(nullptr);
    ASSERT_EQ(error_of(root->call("root-updater-start", {r.params(fixture("mirror"))})), "");
    checkSuccessfulRun(runEvents(*root), Value("by the test"));
    // Every console gets the run.
    checkSuccessfulRun(runEvents(*mw1), Value("by the test"));

    // Exit 1 with a monitor: the counts and the monitor's restart.
    std::optional<ipc::Response> counted = UpdaterEnv::event_named(*root, "signatures_updated");
    ASSERT_TRUE(counted);
    EXPECT_EQ(static_cast<int>(counted->values.at(0)["standard"]), 42);
    EXPECT_TRUE(eventually([&] {
        return qivtest::read_text(r.u.initd("log")).find("restart end") != std::string::npos;
    }));
    // The updater ran the bases test on the new bases, then the broker on
    // the installed ones.
    const std::vector<std::string> runs =
        mwtest::lines_of(qivtest::read_text(r.u.basetest() + ".runs"));
    ASSERT_GE(runs.size(), 3u);
    EXPECT_NE(runs[runs.size() - 2].find(" " + r.u.env.dir.file("bases")), std::string::npos);

    const Value after = UpdaterEnv::state(*root);
    EXPECT_EQ(static_cast<long>(after["basestime"]), mirrorBasesTime());
    EXPECT_GE(static_cast<long>(after["lastupdate"]), startTime);
    EXPECT_GE(static_cast<long>(after["finish_time"]), startTime);
    EXPECT_EQ(after["running"], Value(false));
    EXPECT_EQ(after["err_count"], Value(0));
    EXPECT_EQ(after["source_url"], Value(fixture("mirror") + "/"));
}

TEST_F(RenewixRoadTest, MissingMirror) {
    RealUpdater r;
    ASSERT_TRUE(r.u.start());
    auto root = r.u.console("root");
    ASSERT_TRUE(root);
    Peer monitor("root", r.u.env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    ASSERT_TRUE(UpdaterEnv::event_named(*root, "monitor_connected"));

    const std::string missing = r.u.env.dir.file("no-mirror");
    ASSERT_EQ(error_of(root->call("root-updater-start", {r.params(missing)})), "");
    std::vector<std::string> errors, criticals;
    std::optional<ipc::Response> e;
    while ((e = root->next_event())) {
        if (e->name == "renewix_error") errors.push_back(e->values.at(0)["error"].as_string());
        if (e->name == "renewix_critical")
            criticals.push_back(e->values.at(0)["error"].as_string());
        if (!criticals.empty() && criticals.back().find("failed") != std::string::npos) break;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(criticals.back(), "Update 'Velmor Anti-Virus' failed")
        << testing::PrintToString(errors);
    ASSERT_TRUE(eventually(
        [&] { return static_cast<long>(UpdaterEnv::state(*root)["finish_time"]) != 0; }));
    const Value s = UpdaterEnv::state(*root);
    EXPECT_EQ(static_cast<int>(s["err_count"]), static_cast<int>(errors.size()));
    EXPECT_GE(static_cast<int>(s["crit_err_count"]), 1);
    EXPECT_EQ(static_cast<long>(s["basestime"]), 0);
    // No recount and no restart: the next count is the one asked for now.
    r.u.basetest_script("print\nStandard records: 7\n");
    ASSERT_TRUE(r.u.report_update_by_hand());
    std::optional<ipc::Response> counted = UpdaterEnv::event_named(*root, "signatures_updated");
    ASSERT_TRUE(counted);
    EXPECT_EQ(static_cast<int>(counted->values.at(0)["standard"]), 7);
    EXPECT_EQ(qivtest::read_text(r.u.initd("log")), "");
}

// "root-updater-stop" while the bases test program hangs: the updater ends
// the test program and itself (10), and nothing is recounted.
TEST_F(RenewixRoadTest, StopWhileTheBasesTestHangs) {
    RealUpdater r;
    ASSERT_TRUE(r.u.start());
    auto root = r.u.console("root");
    ASSERT_TRUE(root);
    r.u.basetest_script("wait\n");
    ASSERT_EQ(error_of(root->call("root-updater-start", {r.params(fixture("mirror"))})), "");
    ASSERT_TRUE(UpdaterEnv::event_named(*root, "renewix_avbase_check"));
    ASSERT_TRUE(qivtest::wait_for(r.u.basetest() + ".ready"));
    ASSERT_EQ(error_of(root->call("root-updater-stop")), "");
    std::optional<ipc::Response> critical = UpdaterEnv::event_named(*root, "renewix_critical");
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->values.at(0)["error"].as_string(), "Terminating updater");
    // The test program is ended with the run (SIGTERM, or SIGKILL after a
    // grace the stand-in may miss on a loaded machine).
    const std::vector<std::string> runs =
        mwtest::lines_of(qivtest::read_text(r.u.basetest() + ".runs"));
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(qivtest::ends(std::stoi(runs.back()))) << runs.back();
    ASSERT_TRUE(eventually(
        [&] { return static_cast<long>(UpdaterEnv::state(*root)["finish_time"]) != 0; }));
    const Value s = UpdaterEnv::state(*root);
    EXPECT_EQ(s["running"], Value(false));
    EXPECT_EQ(static_cast<long>(s["basestime"]), 0) << "the new bases were not installed";
}

TEST_F(RenewixRoadTest, ScheduledUpdateEntry) {
    RealUpdater r;
    ASSERT_TRUE(r.u.start());
    auto root = r.u.console("root");
    ASSERT_TRUE(root);
    const Value entry = mwtest::strct(
        {{"type", Value(1)}, {"task", r.params(fixture("mirror"))}, {"stop_after", Value(0)}});
    const Value when =
        mwtest::strct({{"start", Value(static_cast<long>(std::time(nullptr)) + 86400L)},
                       {"period", Value(86400)}});
    std::optional<ipc::Response> added = root->call("sched-add", {when, entry});
    ASSERT_EQ(error_of(added), "");
    const int id = added->values.at(0);
    ASSERT_EQ(error_of(root->call("sched-exec", {Value(id), Value("scheduled")})), "");
    std::optional<ipc::Response> started = UpdaterEnv::event_named(*root, "sched-start");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->values.at(0), Value(id));
    // "renewix_start" carries the entry's own "on_start".
    checkSuccessfulRun(runEvents(*root), Value("by the test"));
    ASSERT_TRUE(eventually([&] {
        return static_cast<long>(UpdaterEnv::state(*root)["basestime"]) == mirrorBasesTime();
    }));
}

// Started by hand as root: the broker closes the connection after the first
// event, the run goes on, and the exit's "renewix_stop" on a fresh
// connection makes the broker read its bases information again. Without a
// broker the result is the same.
TEST_F(RenewixRoadTest, ByHandAsRoot) {
    RealUpdater r;
    ASSERT_TRUE(r.u.start());
    auto root = r.u.console("root");
    ASSERT_TRUE(root);

    const auto byHand = [&](const std::string& bases, const std::string& broker) {
        qivtest::UpdaterEnv run(RENEWIX_PATH);
        run.keys["path"]["BasesPath"] = bases;
        run.keys["path"]["TrustedKeyFile"] = fixture("trusted.key");
        run.keys["network"]["MiddlewareAddress"] = broker;
        run.write_config();
        return run.run({"-g", fixture("mirror")});
    };
    r.u.basetest_script("print\nStandard records: 5\n");
    const qivtest::RunResult result = byHand(r.u.env.dir.file("bases"), r.u.env.socket());
    EXPECT_EQ(result.code, 1) << result.out;
    EXPECT_NE(result.out.find("Update 'Velmor Anti-Virus' completed successfully"),
              std::string::npos);
    // None of the run's events reach a console; the count follows its stop.
    std::optional<ipc::Response> counted;
    while ((counted = root->next_event()) && counted->name != "signatures_updated") {
        EXPECT_NE(counted->name.rfind("renewix_", 0), 0u) << counted->name;
    }
    ASSERT_TRUE(counted);
    EXPECT_EQ(static_cast<int>(counted->values.at(0)["standard"]), 5);
    EXPECT_EQ(static_cast<long>(UpdaterEnv::state(*root)["basestime"]), mirrorBasesTime());

    const std::string alone = r.u.env.dir.file("bases-alone");
    ::mkdir(alone.c_str(), 0755);
    const qivtest::RunResult without = byHand(alone, r.u.env.dir.file("no-broker.sock"));
    EXPECT_EQ(without.code, 1) << without.out;
}

}  // namespace
