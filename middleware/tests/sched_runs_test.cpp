// Runs of schedule entries through the real broker: on-demand entries run the
// real qivscanner on the demo bases as their owner (consoles of the test
// users mw1 and mw2), updater entries run the updater stand-in
// (fake-renewix) for root. The broker's clock starts at a fixed time in 2030
// (QIV_MW_CLOCK_START) and its due pass comes every second (QIV_MW_PERIOD),
// so entries fall due without waiting. Needs root for the test users;
// skipped otherwise.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "task_values.h"
#include "updater_env.h"

namespace {

using ipc::Value;
using mwtest::arr;
using mwtest::eventually;
using mwtest::Peer;
using mwtest::strct;
using mwtest::UpdaterEnv;

// 2030-06-01 00:00:00 UTC: the broker's clock starts there.
constexpr long kClockStart = 1906502400L;
// Far enough ahead that an entry runs only when a test asks for it.
constexpr long kLater = kClockStart + 30L * 86400;

ipc::Response call(Peer& p, const std::string& name, std::vector<Value> values = {}) {
    std::optional<ipc::Response> a = p.call(name, std::move(values));
    return a ? *a : ipc::Response(ipc::Response::RT_ANSWER, name, "<no answer>");
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

Value period(long start, int seconds) {
    return strct({{"start", Value(start)}, {"period", Value(seconds)}});
}

// Scan parameters: one folder, everything checked; "ext" carries `tag`.
Value scan_params(const std::string& folder, const std::string& tag, bool ask_gui = false) {
    Value p = strct({
        {"include", arr({mwtest::include_entry(folder, true)})},
        {"exclude_dirs", arr()},
        {"exclude_mask", arr()},
        {"ext", strct({{"tag", Value(tag)}})},
        {"groups", Value(0x1F)},
        {"bases", Value(0)},
    });
    p.insert(Value(true), "heuristic");
    p.insert(Value(false), "follow_symlinks");
    p.insert(Value(ask_gui), "ask_gui");
    p.insert(Value(false), "cure");
    p.insert(Value(false), "remove_on_curefail");
    p.insert(Value(false), "vcache");
    p.insert(Value(false), "localfs");
    return p;
}

Value scan_entry(const Value& params, int stop_after) {
    return strct({{"type", Value(0)}, {"task", params}, {"stop_after", Value(stop_after)}});
}

Value updater_entry(int stop_after) {
    return strct(
        {{"type", Value(1)}, {"task", mwtest::start_params()}, {"stop_after", Value(stop_after)}});
}

// The broker with the real scanner on the demo bases, the updater stand-in
// and the test clock.
class RunsBroker {
public:
    RunsBroker() {
        files = u.env.dir.file("files");
        ::mkdir(files.c_str(), 0755);
        const std::string key = u.env.dir.file("trusted.key");
        qivtest::write_text(key, qivtest::read_text(QIV_DEMO_DIR "/trusted.key"));
        ::chmod(key.c_str(), 0644);
        u.env.keys["path"]["BasesPath"] = QIV_DEMO_DIR "/bases";
        u.env.keys["path"]["TrustedKeyFile"] = key;
        u.env.keys["middleware.options"]["ScannerExe"] = QIVSCANNER_PATH;
        u.env.extra_env["QIV_MW_CLOCK_START"] = std::to_string(kClockStart);
        u.env.extra_env["QIV_MW_PERIOD"] = "1";
        u.env.write();
    }

    // A demo file copied into the scanned folder, owned by `owner`.
    void demo_file(const std::string& name, const char* owner = "root") {
        const std::string path = files + "/" + name;
        qivtest::write_text(path, qivtest::read_text(QIV_DEMO_DIR "/files/" + name));
        const passwd* pw = ::getpwnam(owner);
        (void)!::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
        ::chmod(path.c_str(), 0644);
    }

    struct FileEntry {
        int id;
        const char* owner;
        Value taskinfo;
    };
    // Writes the schedule file the broker reads at its start: entries that
    // run only when asked to.
    void schedule_file(const std::vector<FileEntry>& entries) {
        ipc::Response file(ipc::Response::RT_EVENT, "", "");
        for (const FileEntry& e : entries) {
            const passwd* pw = ::getpwnam(e.owner);
            file.values.push_back(strct({{"every", Value(86400)},
                                         {"gid", Value(static_cast<int>(pw->pw_gid))},
                                         {"id", Value(e.id)},
                                         {"start", Value(kLater)},
                                         {"taskinfo", e.taskinfo},
                                         {"uid", Value(static_cast<int>(pw->pw_uid))}}));
        }
        qivtest::write_text(u.env.dir.file("store/scheduller.qiv"), Peer::frame(file));
    }

    // Runs of entries of type `type` the broker has logged so far.
    int runs_of_type(int type) const {
        return count_of(u.env.out(), " type " + std::to_string(type) + " at ");
    }
    bool logged_run_of(int id) const {
        return u.env.out().find("scheduled run: id " + std::to_string(id) + " ") !=
               std::string::npos;
    }

    UpdaterEnv u;
    std::string files;
};

// The next "sched-start" or "sched-error" of the console (others passed over).
std::optional<ipc::Response> next_sched_event(Peer& console) {
    for (int i = 0; i < 1000; ++i) {
        std::optional<ipc::Response> e = console.next_event();
        if (!e || e->name == "sched-start" || e->name == "sched-error") return e;
    }
    return std::nullopt;
}

// Checks a "sched-start" of entry `id` and returns its "time".
long check_started(const std::optional<ipc::Response>& e, int id, int type, const Value& extra,
                   int odsid = -1) {
    if (!e) {
        ADD_FAILURE() << "no sched-start";
        return 0;
    }
    EXPECT_EQ(e->name, "sched-start") << e->error;
    // An entry without an extra value: the empty value is not carried.
    const std::size_t count = extra == Value() ? 2u : 3u;
    if (e->values.size() != count) {
        ADD_FAILURE() << "sched-start with " << e->values.size() << " values";
        return 0;
    }
    EXPECT_EQ(e->values[0], Value(id));
    const Value& info = e->values[1];
    const long time = info["time"];
    Value expected =
        strct({{"type", Value(type)}, {"stop_type", Value(type)}, {"time", info["time"]}});
    if (type == 0) expected.insert(Value(odsid), "odsid");
    EXPECT_EQ(info, expected);
    if (count == 3u) {
        EXPECT_EQ(e->values[2], extra);
    }
    // The broker's clock, not the machine's.
    EXPECT_GE(time, kClockStart);
    EXPECT_LT(time, kClockStart + 86400);
    return time;
}

int status_of(Peer& console, int id) {
    const ipc::Response a = call(console, "ods-get", {Value(id)});
    return a.error.empty() && !a.values.empty() ? static_cast<int>(a.values[0]["status"]) : -1;
}

class MwSchedRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

TEST_F(MwSchedRunsTest, OnDemandEntryAddsItsTaskThenReusesItUntilTheTaskIsDeleted) {
    RunsBroker b;
    b.demo_file("eicar.com");
    b.demo_file("clean.txt");
    ASSERT_TRUE(b.u.start());
    auto mw1 = b.u.console("mw1");
    ASSERT_TRUE(mw1);
    ASSERT_EQ(
        call(*mw1, "sched-add", {period(kLater, 86400), scan_entry(scan_params(b.files, "one"), 0)})
            .values,
        std::vector<Value>{Value(1)});

    // First run: a new task of mw1, started after "sched-start".
    ASSERT_EQ(call(*mw1, "sched-exec", {Value(1), Value("first")}).error, "");
    check_started(next_sched_event(*mw1), 1, 0, Value("first"), 0);
    std::optional<ipc::Response> e = UpdaterEnv::event_named(*mw1, "scanner_start");
    ASSERT_TRUE(e);
    bool found = false;
    while ((e = mw1->next_event()) && e->name != "scanner_completed") {
        if (e->name == "scanner_progress" && static_cast<int>(e->values.at(0)["res"]) == 4) {
            found = e->values.at(0)["object"].as_string() == b.files + "/eicar.com";
        }
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(found);
    EXPECT_EQ(call(*mw1, "ods-list").values, std::vector<Value>{Value(0)});
    EXPECT_EQ(call(*mw1, "sched-get", {Value(1)}).values.at(0)["odsid"], Value(0));

    // Second run: the same task, with the entry's parameters as changed.
    ASSERT_EQ(call(*mw1, "sched-change",
                   {Value(1), period(kLater, 86400), scan_entry(scan_params(b.files, "two"), 0)})
                  .error,
              "");
    ASSERT_EQ(call(*mw1, "sched-exec", {Value(1), Value(7)}).error, "");
    check_started(next_sched_event(*mw1), 1, 0, Value(7), 0);
    ASSERT_TRUE(UpdaterEnv::event_named(*mw1, "scanner_completed"));
    EXPECT_EQ(call(*mw1, "ods-list").values, std::vector<Value>{Value(0)});
    const ipc::Response task = call(*mw1, "ods-get", {Value(0)});
    ASSERT_EQ(task.error, "");
    EXPECT_EQ(task.values.at(0)["task"]["ext"], strct({{"tag", Value("two")}}));
    // "stop_after" 0 added no stop entry: the next entry gets the next id.
    EXPECT_EQ(
        call(*mw1, "sched-add", {period(kLater, 86400), scan_entry(scan_params(b.files, "x"), 0)})
            .values,
        std::vector<Value>{Value(2)});

    // The task deleted: the entry reports it and starts nothing.
    ASSERT_EQ(call(*mw1, "ods-del", {Value(0)}).error, "");
    ASSERT_EQ(call(*mw1, "sched-exec", {Value(1)}).error, "");
    e = next_sched_event(*mw1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "sched-error");
    EXPECT_EQ(e->error, "No such ODS");
    EXPECT_TRUE(call(*mw1, "ods-list").values.empty());
}

TEST_F(MwSchedRunsTest, StopEntryStopsItsOwnRunOnlyNotOneRestartedByHand) {
    RunsBroker b;
    b.demo_file("curable.bin", "mw1");  // the scanner asks and waits for the answer
    ASSERT_TRUE(b.u.start());
    auto mw1 = b.u.console("mw1");
    ASSERT_TRUE(mw1);
    const Value params = scan_params(b.files, "ask", true);
    ASSERT_EQ(call(*mw1, "sched-add", {period(kLater, 86400), scan_entry(params, 1)}).error, "");

    // The scan asks and waits: only the stop entry ends it.
    ASSERT_EQ(call(*mw1, "sched-exec", {Value(1)}).error, "");
    check_started(next_sched_event(*mw1), 1, 0, Value(), 0);
    ASSERT_TRUE(eventually([&] { return b.runs_of_type(2) == 1; }));
    EXPECT_TRUE(eventually([&] { return status_of(*mw1, 0) == 5; }));

    // Started again by the schedule, then stopped and restarted by hand a
    // second later: the stop entry of the scheduled start leaves it alone.
    // (Should the machine be so slow that the stop entry comes before the
    // restart, the restarted run is left alone all the same.)
    ASSERT_EQ(
        call(*mw1, "sched-change", {Value(1), period(kLater, 86400), scan_entry(params, 3)}).error,
        "");
    ASSERT_EQ(call(*mw1, "sched-exec", {Value(1)}).error, "");
    const long scheduled = check_started(next_sched_event(*mw1), 1, 0, Value(), 0);
    ASSERT_TRUE(eventually([&] { return status_of(*mw1, 0) == 3 || b.runs_of_type(2) == 2; }));
    ASSERT_EQ(call(*mw1, "ods-stop", {Value(0)}).error, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later start time
    ASSERT_EQ(call(*mw1, "ods-continue", {Value(0)}).error, "");
    ASSERT_TRUE(eventually([&] { return status_of(*mw1, 0) == 3; }));
    const ipc::Response again = call(*mw1, "ods-get", {Value(0)});
    ASSERT_EQ(again.error, "");
    EXPECT_GT(static_cast<long>(again.values.at(0)["start_time"]), scheduled);
    ASSERT_TRUE(eventually([&] { return b.runs_of_type(2) == 2; }));
    EXPECT_EQ(status_of(*mw1, 0), 3);
    ASSERT_EQ(call(*mw1, "ods-stop", {Value(0)}).error, "");
}

// An owner who has held no console since the broker started (entries from
// the schedule file): the run starts nothing and adds no stop entry.
TEST_F(MwSchedRunsTest, EntryOfAnOwnerWithoutConsoleRunsNothing) {
    RunsBroker b;
    b.schedule_file({{1, "mw2", scan_entry(scan_params(b.files, "a"), 3600)}});
    ASSERT_TRUE(b.u.start());
    auto root = b.u.console("root");
    ASSERT_TRUE(root);
    ASSERT_EQ(call(*root, "sched-exec", {Value(1)}).error, "");
    ASSERT_TRUE(eventually([&] { return b.logged_run_of(1); }));

    auto mw2 = b.u.console("mw2");
    ASSERT_TRUE(mw2);
    EXPECT_TRUE(call(*mw2, "ods-list").values.empty());
    EXPECT_EQ(call(*mw2, "sched-get", {Value(1)}).values.at(0)["odsid"], Value(-1));
    // No stop entry holds the next id.
    EXPECT_EQ(
        call(*mw2, "sched-add", {period(kLater, 86400), scan_entry(scan_params(b.files, "b"), 0)})
            .values,
        std::vector<Value>{Value(2)});
}

TEST_F(MwSchedRunsTest, UpdaterEntryStartsTheUpdaterAndItsStopEntryInterruptsIt) {
    RunsBroker b;
    b.u.updater_script("connect\nwait\n");
    ASSERT_TRUE(b.u.start());
    auto root = b.u.console("root");
    ASSERT_TRUE(root);

    // Due at once (its start lies behind the broker's clock): the due pass runs it.
    ASSERT_EQ(call(*root, "sched-add", {period(kClockStart, 86400), updater_entry(2)}).values,
              std::vector<Value>{Value(1)});
    check_started(next_sched_event(*root), 1, 1, Value());
    ASSERT_TRUE(eventually([&] { return b.u.updater_pid() > 0; }));
    const int first = b.u.updater_pid();
    ASSERT_TRUE(eventually([&] { return b.runs_of_type(2) == 1; }));
    EXPECT_TRUE(
        eventually([&] { return qivtest::read_text(b.u.renewix("signals")) == "sigint\n"; }));
    ASSERT_TRUE(eventually([&] {
        return mwtest::gone(first) && !static_cast<bool>(UpdaterEnv::state(*root)["running"]);
    }));

    // An updater started by hand: the entry starts no second one, and its
    // stop entry interrupts the one that runs.
    ::unlink(b.u.renewix("signals").c_str());
    ASSERT_EQ(call(*root, "root-updater-start", {mwtest::start_params()}).error, "");
    ASSERT_TRUE(eventually([&] {
        const int pid = b.u.updater_pid();
        return pid > 0 && pid != first;
    }));
    const int by_hand = b.u.updater_pid();
    // Id 2 went to the stop entry of the first run.
    ASSERT_EQ(call(*root, "sched-add", {period(kLater, 86400), updater_entry(1)}).values,
              std::vector<Value>{Value(3)});
    ASSERT_EQ(call(*root, "sched-exec", {Value(3), Value("now")}).error, "");
    check_started(next_sched_event(*root), 3, 1, Value("now"));
    ASSERT_TRUE(eventually([&] { return b.runs_of_type(2) == 2; }));
    EXPECT_TRUE(
        eventually([&] { return qivtest::read_text(b.u.renewix("signals")) == "sigint\n"; }));
    EXPECT_TRUE(eventually([&] { return mwtest::gone(by_hand); }));
    EXPECT_EQ(b.u.updater_pid(), by_hand);
}

// Entries the schedule file may hold, run one after the other: an entry whose
// run fails reports it to the owner's console and the broker goes on running
// the others; an entry whose scan starts reports its start, and an error only
// when its "stop_after" is unusable. A stop entry is the broker's own: no
// request runs it.
TEST_F(MwSchedRunsTest, EntriesReportTheirStartOrFailureAndTheOthersStillRun) {
    RunsBroker b;
    const int uid = static_cast<int>(::getpwnam("mw1")->pw_uid);
    struct Case {
        Value taskinfo;
        bool starts;               // "sched-start", then a scan that runs to its end
        std::string error;         // text of the "sched-error"; empty: none comes
        std::string refused = "";  // the answer's error to "sched-exec"
    } cases[] = {
        {strct({{"type", Value(2)},
                {"stop_type", Value(0)},
                {"uid", Value(uid)},
                {"odsid", Value(0)}}),
         false, "", "failed to find such id"},
        {strct({{"type", Value(5)}, {"task", strct()}}), false, "Invalid taskid"},
        {strct({{"type", Value(0)}}), false, "Failed to find key 'task' in Struct"},
        {strct({{"type", Value(0)}, {"task", strct()}}), false,
         "Failed to find key 'include' in Struct"},
        // Updater entries are root's.
        {updater_entry(0), false, "Invalid command"},
        {scan_entry(scan_params(b.files, "good"), 0), true, ""},
        // "stop_after" is optional: without it the run has no stop entry.
        {strct({{"type", Value(0)}, {"task", scan_params(b.files, "late")}}), true, ""},
        // One of another type is found only once the scan has started.
        {strct({{"type", Value(0)},
                {"task", scan_params(b.files, "typed")},
                {"stop_after", Value("60")}}),
         true, "Bad typecast into i"},
    };
    std::vector<RunsBroker::FileEntry> entries;
    int id = 1;
    for (const Case& c : cases) entries.push_back({id++, "mw1", c.taskinfo});
    b.schedule_file(entries);
    ASSERT_TRUE(b.u.start());
    auto mw1 = b.u.console("mw1");
    ASSERT_TRUE(mw1);

    id = 1;
    int odsid = 0;  // failed entries add no task: the started ones number theirs from 0
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        ASSERT_EQ(call(*mw1, "sched-exec", {Value(id)}).error, c.refused);
        if (!c.refused.empty()) {
            ++id;
            continue;
        }
        std::optional<ipc::Response> e = next_sched_event(*mw1);
        if (!c.starts) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->name, "sched-error");
            EXPECT_EQ(e->error, c.error);
            ++id;
            continue;
        }
        check_started(e, id++, 0, Value(), odsid++);
        // The run's own "sched-error" comes before the end of its scan.
        std::vector<std::string> errors;
        while ((e = mw1->next_event()) && e->name != "scanner_completed") {
            if (e->name == "sched-error") errors.push_back(e->error);
        }
        ASSERT_TRUE(e) << "no scanner_completed";
        EXPECT_EQ(errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
    // No stop entry was added: the next entry gets the next id.
    EXPECT_EQ(
        call(*mw1, "sched-add", {period(kLater, 86400), scan_entry(scan_params(b.files, "x"), 0)})
            .values,
        std::vector<Value>{Value(id)});
}

}  // namespace
