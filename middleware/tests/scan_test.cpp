// Scanner runs through the real broker: the real qivscanner on the demo bases
// started as the task owner (consoles of the test users mw1 and mw2), and
// the scripted scanner of the tests (tools/scanner-standin) for what the real
// one cannot be made to do: never connecting, ending before connecting,
// sending chosen events and logging what the broker sends back.
// Needs root for the test users; skipped otherwise.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scan_env.h"

namespace {

using ipc::Value;
using mwtest::add_task;
using mwtest::arr;
using mwtest::events_until;
using mwtest::Peer;
using mwtest::scan_params;
using mwtest::ScanBroker;
using mwtest::strct;

// The name expected for eicar.com, both in the progress event and in the task's warning record.
const std::string kEicarName = "EICAR-Test-File";

// Waits (a generous bound against a hang) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    // 12000 rounds of 10 ms make about two minutes, plus the time spent in `done` itself. A
    // condition that holds ends the wait at once, so the bound costs time just in a failing test.
    for (int i = 0; i < 12000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives a default Value when there is no answer, an error or an empty answer. Callers check for
// VT_STRUCT before they read fields from it.
Value task_info(Peer& console, int id) {
    const std::optional<ipc::Response> a = console.call("ods-get", {Value(id)});
    if (!a || !a->error.empty() || a->values.empty()) return Value();
    return a->values[0];
}

// Gives -1 when the task cannot be read, which equals none of the states the tests wait for. Those
// are 1 for a connected, running scan, 2 for paused, 3 for waiting on a cure decision, 4 for
// completed, and 5 for stopped or failed.
int status_of(Peer& console, int id) {
    const Value info = task_info(console, id);
    return info.is_type(Value::VT_STRUCT) ? static_cast<int>(info["status"]) : -1;
}

class MwScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may take the users
        // mw1 and mw2 for granted.
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

TEST_F(MwScanTest, RealScannerFindsEicarAsTheOwnerAndCleansUp) {
    ScanBroker b(QIVSCANNER_PATH);
    b.demo_file("eicar.com");
    b.demo_file("clean.txt");
    // A copy only mw2 can read: a scanner running as mw1 cannot find it.
    b.demo_file("eicar.com", "mw2", 0600, "mw2-only.com");
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    const int id = add_task(*mw1, scan_params(b.files));
    ASSERT_EQ(id, 0);

    // Holds the events in order of arrival, up to and including the one waited for. That is why
    // front() can be checked for the start and back() for the completion.
    const std::vector<ipc::Response> events = events_until(*mw1, "scanner_completed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "scanner_start");
    int found = 0;
    bool file_events = false;
    for (const ipc::Response& e : events) {
        if (e.name == "scanner_scan_file" || e.name == "scanner_scan_done") file_events = true;
        // The result 4 is the one that comes with a virus name. Other progress events are let
        // through uncounted.
        if (e.name == "scanner_progress" && static_cast<int>(e.values.at(0)["res"]) == 4) {
            EXPECT_EQ(e.values.at(0)["virus"].as_string(), kEicarName);
            EXPECT_EQ(e.values.at(0)["object"].as_string(), b.files + "/eicar.com");
            ++found;
        }
        if (e.name != "scanner_completed") {
            ASSERT_GE(e.values.size(), 2u) << e.name;
            // Forwarded events end with the task id and the percentage, after values of their own,
            // so the id is counted from the back. The completion event is laid out differently and
            // is checked after the loop.
            EXPECT_EQ(static_cast<int>(e.values[e.values.size() - 2]), id) << e.name;
        }
    }
    EXPECT_TRUE(file_events);
    // Exactly one, although the folder holds two copies: a second find would mean that the scanner
    // could read the copy of mw2 and so was not running as mw1.
    EXPECT_EQ(found, 1);
    const ipc::Response& done = events.back();
    ASSERT_EQ(done.values.size(), 3u);
    EXPECT_EQ(static_cast<int>(done.values[0]), id);
    EXPECT_EQ(static_cast<int>(done.values[1]), id);
    // Just the type of the last value is checked.
    EXPECT_TRUE(done.values[2].is_type(Value::VT_DOUBLE));

    const Value info = task_info(*mw1, id);
    ASSERT_TRUE(info.is_type(Value::VT_STRUCT));
    EXPECT_EQ(static_cast<int>(info["status"]), 4);
    ASSERT_EQ(info["warn_files"].size(), 1u);
    EXPECT_EQ(info["warn_files"][0]["name"].as_string(), b.files + "/eicar.com");
    // One file found once gives one record, and the record holds a list of names, here with a
    // single entry.
    EXPECT_EQ(info["warn_files"][0]["virus"], arr({Value(kEicarName)}));
    // The console may hear of the completion before the broker has removed the temporary files, so
    // this is polled.
    EXPECT_TRUE(eventually([&] { return b.temp_files().empty(); }));
}

// Starts a real scan of mw1 and pauses it at once, before the scanner
// connects; returns the task id once the scanner has connected and been
// paused, or -1.
int paused_real_scan(ScanBroker& b, std::unique_ptr<Peer>& mw1) {
    b.demo_file("eicar.com");
    // The console is handed back through the reference, because the callers go on talking to the
    // broker with it.
    if (!b.env.start() || !(mw1 = b.console("mw1"))) return -1;
    const int id = add_task(*mw1, scan_params(b.files));
    // Sent directly after the add, without waiting for an event, so that the order reaches the
    // broker while the scanner is still starting. The broker has to keep it until there is a
    // connection to send it over.
    if (!mw1->call("ods-pause", {Value(id)})) return -1;
    return eventually([&] { return status_of(*mw1, id) == 2; }) ? id : -1;
}

TEST_F(MwScanTest, RealScannerPausedBeforeItConnectsThenContinued) {
    ScanBroker b(QIVSCANNER_PATH);
    std::unique_ptr<Peer> mw1;
    const int id = paused_real_scan(b, mw1);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(mw1->call("ods-continue", {Value(id)}));
    events_until(*mw1, "scanner_completed");
    // State 4 shows that the held scan went on to its end and was not merely let go.
    EXPECT_EQ(status_of(*mw1, id), 4);
}

TEST_F(MwScanTest, RealScannerAsksTheConsoleAgainAfterItReconnects) {
    ScanBroker b(QIVSCANNER_PATH);
    // Owned by mw1, because the scanner runs as that user and has to rewrite the file.
    const std::string curable = b.demo_file("curable.bin", "mw1", 0644);
    // The old content is kept for the last check, which shows that a cure really changed the file
    // and was not just reported.
    const std::string before = qivtest::read_text(curable);
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    // The second argument makes the scan ask the console before it cures.
    const int id = add_task(*mw1, scan_params(b.files, true));
    const std::vector<ipc::Response> first = events_until(*mw1, "scanner_ask_cure");
    ASSERT_FALSE(first.empty());
    const ipc::Response& ask = first.back();
    ASSERT_EQ(ask.values.size(), 3u);  // the warning record, task id, percentage
    EXPECT_EQ(ask.values[0]["name"].as_string(), curable);
    EXPECT_EQ(static_cast<int>(ask.values[1]), id);
    // The scan stands still in state 3 until a console decides.
    EXPECT_EQ(status_of(*mw1, id), 3);

    // A console that comes back is asked again.
    mw1->close();
    mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    // Nothing is requested on the new connection first, so the question has to arrive unprompted
    // and as the first event.
    const std::optional<ipc::Response> again = mw1->next_event();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "scanner_ask_cure");
    // The same record as before: the question is repeated for the same file, and the scan has not
    // moved on.
    EXPECT_EQ(again->values.at(0), ask.values[0]);

    // The first flag is the decision, here to cure. The scanner is still waiting although the
    // console that was first asked is gone.
    const std::optional<ipc::Response> a =
        mw1->call("ods-cure", {Value(id), Value(true), Value(false)});
    ASSERT_TRUE(a && a->error.empty());
    events_until(*mw1, "scanner_completed");
    EXPECT_EQ(status_of(*mw1, id), 4);
    EXPECT_NE(qivtest::read_text(curable), before) << "the file was not cured";
}

// The pids of the broker's children running `program`.
std::vector<pid_t> children_running(pid_t parent, const std::string& program) {
    std::vector<pid_t> out;
    // If /proc cannot be opened, the loop ends at once and the list is empty.
    DIR* proc = ::opendir("/proc");
    while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
        // Names in /proc that are not numbers, such as "self", give 0 and are passed over.
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat;
        try {
            stat = qivtest::read_text("/proc/" + std::string(e->d_name) + "/stat");
        } catch (const std::exception&) {
            continue;  // the process ended meanwhile
        }
        // The program name stands in parentheses and may itself hold spaces or a ")", so the last
        // ")" marks its end. In "12 (a b) S 7" it is at index 7, and the text from index 9 on
        // gives the state "S" and the parent 7.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        char exe[512];
        // readlink adds no end mark, so the length n bounds the string below. For a process that
        // has ended but is not yet collected the link cannot be read, so such a process is not
        // counted. Nor is a child that has not yet started `program`.
        const ssize_t n =
            ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
        if (ppid == parent && n > 0 && std::string(exe, n) == program) out.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return out;
}

TEST_F(MwScanTest, RealScannerKilledMidScanSuddenlyDied) {
    ScanBroker b(QIVSCANNER_PATH);
    std::unique_ptr<Peer> mw1;
    const int id = paused_real_scan(b, mw1);  // held in the middle of its run
    ASSERT_GE(id, 0);
    std::vector<pid_t> scanners;
    // Polled until there is exactly one, so that the signal below cannot go to a wrong process or
    // to none.
    ASSERT_TRUE(eventually([&] {
        scanners = children_running(b.env.pid(), QIVSCANNER_PATH);
        return scanners.size() == 1;
    }));
    ::kill(scanners[0], SIGKILL);
    const ipc::Response died = events_until(*mw1, "scanner_error").back();
    // Four values: the text, the task id twice and one more. A scanner that never connected is
    // reported with three.
    ASSERT_EQ(died.values.size(), 4u);
    EXPECT_EQ(died.values[0].as_string(), "Process suddenly died");
    EXPECT_EQ(static_cast<int>(died.values[1]), id);
    EXPECT_EQ(static_cast<int>(died.values[2]), id);
    EXPECT_EQ(status_of(*mw1, id), 5);
    EXPECT_TRUE(eventually([&] { return b.temp_files().empty(); }));
}

// A script for the scripted scanner, readable by the task owner; its path
// is the task's include path.
std::string script(ScanBroker& b, const std::string& name, const std::string& text) {
    // The test writes the file as root while the scanner reads it as the task owner, hence the
    // open mode given below.
    const std::string path = b.env.dir.file(name);
    qivtest::write_text(path, text);
    ::chmod(path.c_str(), 0644);
    return path;
}

TEST_F(MwScanTest, ScannersThatNeverConnectAreReported) {
    const std::string kNoConnection = "scanner has been stopped without connection to middleware";
    {
        ScanBroker missing(QIVSCANNER_PATH);
        // The path names no file, so the program cannot be started at all. The console must hear
        // the same message as for a scanner that starts but never connects.
        missing.env.keys["middleware.options"]["ScannerExe"] = missing.env.dir.file("no-scanner");
        missing.env.write();
        ASSERT_TRUE(missing.env.start());
        auto mw1 = missing.console("mw1");
        ASSERT_TRUE(mw1);
        const int id = add_task(*mw1, scan_params(missing.files));
        const ipc::Response e = events_until(*mw1, "scanner_error").back();
        ASSERT_EQ(e.values.size(), 3u);
        // The text comes first and the task id second, with no repeated id as in the report of a
        // scanner that died after connecting.
        EXPECT_EQ(e.values[0].as_string(), kNoConnection);
        EXPECT_EQ(static_cast<int>(e.values[1]), id);
        EXPECT_EQ(status_of(*mw1, id), 5);
        EXPECT_TRUE(eventually([&] { return missing.temp_files().empty(); }));
    }
    // A scanner that ends before it connects, and one that never connects
    // (killed once the shortened limit has passed).
    ::setenv("QIV_MW_CHILD_LIMIT", "1", 1);
    ScanBroker b(SCANNER_STANDIN_PATH);
    // The broker inherits the shortened limit when it starts, so the variable has to be set before
    // this line. Removing it afterwards no longer affects this broker, but keeps the limit away
    // from brokers that later tests start.
    ASSERT_TRUE(b.env.start());
    ::unsetenv("QIV_MW_CHILD_LIMIT");
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    // The first script ends by itself before connecting. The second has to be ended by the broker
    // once the limit is over. Both must give the same report and the same state.
    for (const char* body : {"exit 3\n", "hang\n"}) {
        // The same script file is written again in the second round, which is possible because the
        // first scan has already been reported as failed.
        const int id = add_task(*mw1, scan_params(script(b, "s.txt", body)));
        const ipc::Response e = events_until(*mw1, "scanner_error").back();
        ASSERT_EQ(e.values.size(), 3u) << body;
        EXPECT_EQ(e.values[0].as_string(), kNoConnection) << body;
        EXPECT_EQ(static_cast<int>(e.values[1]), id) << body;
        EXPECT_EQ(status_of(*mw1, id), 5) << body;
    }
    EXPECT_TRUE(eventually([&] { return b.temp_files().empty(); }));
}

// Lines the scripted scanner logged, once `last` is among them.
std::string log_until(const std::string& path, const std::string& last) {
    std::string text;
    eventually([&] {
        // The scanner creates its log at a time of its own, so a missing file counts as empty and
        // is not an error.
        text = qivtest::exists_nofollow(path) ? qivtest::read_text(path) : "";
        return ("\n" + text).find("\n" + last + "\n") != std::string::npos;
    });
    return text;
}

TEST_F(MwScanTest, ControlOrdersSentToAPausedAndToAnAskingScanner) {
    ScanBroker b(SCANNER_STANDIN_PATH);
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);

    // Paused, then stopped: continue first, then stop.
    const std::string paused_log = b.logs + "/paused.log";
    // The script connects, sends one event and then waits for the stop order. The scan therefore
    // stays open for as long as the test needs it.
    const int paused = add_task(
        *mw1,
        scan_params(script(b, "paused.txt",
                           "log " + paused_log +
                               "\nconnect\nevent scanner_start "
                               "{dirs=i:1,files=i:2,total_size=x:10}\nawait scanner_stop\n")));
    // Once this event has arrived the scanner is connected, so the orders that follow go to it
    // directly, in contrast to the tests that pause before the connection.
    events_until(*mw1, "scanner_start");
    ASSERT_TRUE(mw1->call("ods-pause", {Value(paused)}));
    EXPECT_EQ(status_of(*mw1, paused), 2);
    ASSERT_TRUE(mw1->call("ods-stop", {Value(paused)}));
    EXPECT_EQ(status_of(*mw1, paused), 5);
    // A paused scanner would not act on a stop alone, so the continue in the middle is part of
    // what is checked, along with the order.
    EXPECT_EQ(log_until(paused_log, "scanner_stop"),
              "scanner_pause\nscanner_continue\nscanner_stop\n");

    // Waiting for a cure decision, then stopped: the answer "no", then stop.
    Value ask_params = scan_params(script(b, "asking.txt",
                                          "log " + b.logs +
                                              "/asking.log\nconnect\nevent scanner_ask_cure\n"
                                              "await scanner_stop\n"),
                                   true);
    const int asking = add_task(*mw1, ask_params);
    // The script asks without having reported any file first, so there is no warning record to
    // send along.
    const ipc::Response ask = events_until(*mw1, "scanner_ask_cure").back();
    ASSERT_EQ(ask.values.size(), 2u);  // no warning record yet: task id, percentage
    EXPECT_EQ(static_cast<int>(ask.values[0]), asking);
    EXPECT_EQ(status_of(*mw1, asking), 3);
    ASSERT_TRUE(mw1->call("ods-stop", {Value(asking)}));
    // Both flags are false: the open question is answered with "no" before the stop, since the
    // scanner is waiting for that answer.
    EXPECT_EQ(log_until(b.logs + "/asking.log", "scanner_stop"),
              "scanner_ask_cure false false\nscanner_stop\n");
    EXPECT_TRUE(eventually([&] { return b.temp_files().empty(); }));
}

TEST_F(MwScanTest, ScannerEventsUpdateTheTaskAndReachTheOwner) {
    ScanBroker b(SCANNER_STANDIN_PATH);
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    const std::string log = b.logs + "/events.log";
    // Each line: an event sent, what the console receives (name and
    // percentage), or nothing.
    const struct {
        const char* event;
        const char* forwarded;
        // The percentage counts files, not bytes. With 10 files in all, the one scan_done gives 10
        // and the scan_error after it gives 20, although the first file alone is 300 of the 1000
        // bytes.
        double percent;
    } steps[] = {
        {"scanner_start {dirs=i:2,files=i:10,total_size=x:1000}", "scanner_start", 0},
        {"scanner_scan_file {t=l:100,file=s:/x/a,size=x:300}", "scanner_scan_file", 0},
        {"scanner_progress {t=l:101,object=s:/x/a,type=i:0,res=i:4,virus=s:V}", "scanner_progress",
         0},
        {"scanner_progress {t=l:102,object=s:/x/a,type=i:0,res=i:64,virus=s:W}", "scanner_progress",
         0},
        {"scanner_progress {t=l:103,object=s:/x/a,type=i:0,res=i:4,virus=s:V}", "scanner_progress",
         0},
        {"scanner_progress {t=l:104,object=s:/x/b,type=i:0,res=i:0,virus=s:}", "scanner_progress",
         0},
        {"scanner_progress {t=l:105,object=s:/x/b,type=i:0,res=i:8,virus=s:Z}", "scanner_progress",
         0},
        {"scanner_progress {t=l:106,object=s:/x/a,type=i:0,res=i:128,virus=s:S}",
         "scanner_progress", 0},
        {"scanner_scan_done {t=l:107,file=s:/x/a,res=i:4}", "scanner_scan_done", 10},
        {"scanner_scan_object {t=l:108,object=s:o,type=i:1,info=s:i}", "scanner_scan_object", 10},
        {"scanner_scan_file {t=l:109,file=s:/x/c,size=x:50}", "scanner_scan_file", 10},
        {"scanner_scan_error {t=l:110,file=s:/x/c,error=s:e}", "scanner_scan_error", 20},
        {"scanner_progress {t=l:111,object=s:/x/d}", "scanner_progress", 20},  // no "res"
        {"scanner_start {dirs=i:2}", nullptr, 0},  // fails before forwarding
        {"scanner_finish", nullptr, 0},
        {"scanner_beat", nullptr, 0},
        {"scanner_ask_cure", nullptr, 0},  // answered at once from the task
    };
    std::string text = "log " + log + "\nconnect\n";
    // The events go out back to back. The test does not steer the scanner between them, so the
    // checks rest on the order of arrival.
    for (const auto& s : steps) text += std::string("event ") + s.event + "\n";
    // An error whose text is no string changes nothing.
    text += "await scanner_ask_cure\nevent scanner_error i:5\nevent scanner_error s:boom\n";
    // Here the decision to cure is given with the task itself. The scanner's question is therefore
    // answered without going to the console, and the log gets "true false".
    Value params = scan_params(script(b, "events.txt", text), false, true);
    const int id = add_task(*mw1, params);

    for (const auto& s : steps) {
        // Skipping these rows also tests them: were such an event forwarded after all, it would be
        // read in place of the next expected one, and the names would differ.
        if (s.forwarded == nullptr) continue;
        const std::optional<ipc::Response> e = mw1->next_event();
        ASSERT_TRUE(e) << s.event;
        EXPECT_EQ(e->name, s.forwarded) << s.event;
        ASSERT_GE(e->values.size(), 2u) << s.event;
        EXPECT_EQ(static_cast<int>(e->values[e->values.size() - 2]), id) << s.event;
        EXPECT_DOUBLE_EQ(static_cast<double>(e->values.back()), s.percent) << s.event;
    }
    // The scanner's error as a new event, then the close after it: the
    // finish that came before no longer counts.
    const std::optional<ipc::Response> error = mw1->next_event();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name, "scanner_error");
    ASSERT_EQ(error->values.size(), 4u);
    EXPECT_EQ(error->values[0].as_string(), "boom");
    EXPECT_EQ(static_cast<int>(error->values[1]), id);
    EXPECT_EQ(static_cast<int>(error->values[2]), id);
    // The script has no line after its last error, so the scanner ends and its connection closes.
    const std::optional<ipc::Response> died = mw1->next_event();
    ASSERT_TRUE(died);
    EXPECT_EQ(died->name, "scanner_error");
    EXPECT_EQ(died->values.at(0).as_string(), "Process suddenly died");
    EXPECT_EQ(log_until(log, "scanner_ask_cure true false"), "scanner_ask_cure true false\n");

    const Value info = task_info(*mw1, id);
    ASSERT_TRUE(info.is_type(Value::VT_STRUCT));
    EXPECT_EQ(static_cast<int>(info["total_dirs"]), 2);
    // Still 10 after the second scanner_start, which has no file count and so must not disturb the
    // totals.
    EXPECT_EQ(static_cast<int>(info["total_files"]), 10);
    EXPECT_EQ(static_cast<long long>(info["total_size"]), 1000);
    // One file ended with scan_done and one with scan_error: both count as scanned.
    EXPECT_EQ(static_cast<int>(info["scanned_files"]), 2);
    EXPECT_EQ(static_cast<int>(info["scanned_objects"]), 8);  // 7 reports and one done
    // The sizes of the two scan_file events, 300 and 50.
    EXPECT_EQ(static_cast<long long>(info["scanned_size"]), 350);
    EXPECT_EQ(info["current"]["name"].as_string(), "/x/c");
    // The last scan_file gave /x/c with 50 bytes. The name is still there at the end, while the
    // size reads 0.
    EXPECT_EQ(static_cast<long long>(info["current"]["size"]), 0);
    EXPECT_EQ(info["failure"], Value(true));
    EXPECT_EQ(static_cast<int>(info["status"]), 5);
    const Value& warn = info["warn_files"];
    // Seven progress events make three records. Those at 101, 102 and 103 are about /x/a and share
    // one record, which keeps the result and time of the first and lists "V" once although it came
    // twice. The one at 104 has result 0 and the one at 111 has none, so neither leaves a record.
    // At 105 /x/b gets a record with no names in it. At 106 /x/a gets a second record, because
    // that of /x/b now lies between.
    ASSERT_EQ(warn.size(), 3u);
    const struct {
        const char* name;
        int res;
        long when;
        std::vector<const char*> virus, warn, susp;
    } records[] = {
        {"/x/a", 4, 101, {"V"}, {"W"}, {}},
        {"/x/b", 8, 105, {}, {}, {}},
        {"/x/a", 128, 106, {}, {}, {"S"}},
    };
    // Builds the list in the form the broker sends, so an empty list is compared as an empty
    // array.
    auto names = [](const std::vector<const char*>& list) {
        Value out = arr();
        for (const char* n : list) out.insert(Value(n));
        return out;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(warn[i]["name"].as_string(), records[i].name) << i;
        EXPECT_EQ(static_cast<int>(warn[i]["res"]), records[i].res) << i;
        EXPECT_EQ(static_cast<long>(warn[i]["when"]), records[i].when) << i;
        EXPECT_EQ(warn[i]["virus"], names(records[i].virus)) << i;
        EXPECT_EQ(warn[i]["warn"], names(records[i].warn)) << i;
        EXPECT_EQ(warn[i]["susp"], names(records[i].susp)) << i;
    }
}

TEST_F(MwScanTest, ScannerBoundsPerUserAndInAll) {
    ScanBroker b(SCANNER_STANDIN_PATH);
    b.env.keys["middleware.options"]["ScannersPerUserLimit"] = "1";
    b.env.keys["middleware.options"]["ScannersLimit"] = "2";
    b.env.write();
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    auto mw2 = b.console("mw2");
    auto root = b.console("root");
    ASSERT_TRUE(mw1 && mw2 && root);
    // This script connects and then waits for the stop order, so each scan holds its place until
    // the test ends it.
    const Value running = scan_params(script(b, "run.txt", "connect\nawait scanner_stop\n"));
    const std::string kUserBound = "too many scanners of this user running at once, at most 1";
    const std::string kBound = "too many scanners running at once, at most 2";
    // A lost connection gets a text of its own, as an empty string here means that the call
    // succeeded.
    auto error_of = [](const std::optional<ipc::Response>& a) {
        return a ? a->error : std::string("<no answer>");
    };

    // A start beyond a bound adds no task.
    ASSERT_EQ(add_task(*mw1, running), 0);
    // mw1 has one scanner and may have one, while in all 1 of 2 places are taken. So the message
    // has to be the one about the user.
    EXPECT_EQ(error_of(mw1->call("ods-add", {running})), kUserBound);
    // Again id 0: the ids are counted for each user separately.
    ASSERT_EQ(add_task(*mw2, running), 0);
    // Root has no scanner yet, so its own bound of 1 is not reached. The two of mw1 and mw2 fill
    // the bound for all.
    EXPECT_EQ(error_of(root->call("ods-add", {running})), kBound);
    const std::optional<ipc::Response> list = mw1->call("ods-list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->values.size(), 1u);

    // A continue beyond a bound fails and the task stays stopped. The
    // stopped scanner counts until the broker has collected its process.
    ASSERT_TRUE(mw1->call("ods-stop", {Value(0)}));
    ASSERT_TRUE(eventually([&] { return status_of(*mw1, 0) == 5; }));
    std::string added;
    // Trying again does no harm, because a refused start adds no task. The loop ends on any answer
    // other than the bound, and the next check makes sure it was a success.
    ASSERT_TRUE(eventually([&] {
        added = error_of(root->call("ods-add", {running}));
        return added != kBound;
    }));
    ASSERT_EQ(added, "");
    // mw1 has no scanner left, but mw2 and root hold both places, so this time the bound for all
    // is the one that refuses.
    EXPECT_EQ(error_of(mw1->call("ods-continue", {Value(0)})), kBound);
    EXPECT_EQ(status_of(*mw1, 0), 5);
    // Root's task has id 0 although several starts were refused before it: those used up no id.
    ASSERT_TRUE(root->call("ods-stop", {Value(0)}));
    ASSERT_TRUE(eventually([&] { return status_of(*root, 0) == 5; }));
    std::string error;
    ASSERT_TRUE(eventually([&] {
        error = error_of(mw1->call("ods-continue", {Value(0)}));
        return error != kBound;
    }));
    EXPECT_EQ(error, "");
    // The restarted scanner may not have connected yet, so the state need not have reached 1.
    EXPECT_LE(status_of(*mw1, 0), 1);
}

TEST_F(MwScanTest, StoppedScannersThatLingerStillCount) {
    ScanBroker b(SCANNER_STANDIN_PATH);
    b.env.keys["middleware.options"]["ScannersPerUserLimit"] = "2";
    b.env.write();
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    const Value running = scan_params(script(b, "run.txt", "connect\nawait scanner_stop\n"));
    const std::string kUserBound = "too many scanners of this user running at once, at most 2";
    auto error_of = [](const std::optional<ipc::Response>& a) {
        return a ? a->error : std::string("<no answer>");
    };
    // Both places of the user are taken by these two tasks, with the ids 0 and 1.
    ASSERT_EQ(add_task(*mw1, running), 0);
    ASSERT_EQ(add_task(*mw1, running), 1);
    std::vector<pid_t> scanners;
    // Both programs have to be running and connected before they are held. Otherwise a scanner
    // frozen too early could fall under the broker's limit for connecting, which is not what is
    // tested here.
    ASSERT_TRUE(eventually([&] {
        scanners = children_running(b.env.pid(), SCANNER_STANDIN_PATH);
        return scanners.size() == 2 && status_of(*mw1, 0) == 1 && status_of(*mw1, 1) == 1;
    }));
    // The user holds its scanners, so that they do not end when told to.
    for (pid_t pid : scanners) ::kill(pid, SIGSTOP);
    // Wakes the held scanners on every way out of the test, also when a failing ASSERT returns
    // early. It is declared after the broker and so destroyed before it, which means the scanners
    // can end before the broker is torn down. SIGCONT does nothing to a process that is already
    // running.
    struct Resume {
        std::vector<pid_t>& pids;
        ~Resume() {
            for (pid_t pid : pids) ::kill(pid, SIGCONT);
        }
    } resume{scanners};

    // Repeated, because a count that dropped with each stop order would let new scanners in after
    // a round or two while the old ones were still there.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int id : {0, 1}) {
            ASSERT_EQ(error_of(mw1->call("ods-stop", {Value(id)})), "");
            // The task reads as stopped at once although its process is still held. The state of a
            // task therefore says nothing about whether its place is free.
            EXPECT_EQ(status_of(*mw1, id), 5);
            EXPECT_EQ(error_of(mw1->call("ods-continue", {Value(id)})), kUserBound);
            // The refused continue must leave the task as it was, ready to be continued later.
            EXPECT_EQ(status_of(*mw1, id), 5);
        }
        EXPECT_EQ(error_of(mw1->call("ods-add", {running})), kUserBound);
    }
    // Nor does deleting a task free its scanner's place.
    EXPECT_EQ(error_of(mw1->call("ods-del", {Value(0)})), "");
    EXPECT_EQ(error_of(mw1->call("ods-add", {running})), kUserBound);
    // Counts the processes themselves: no third one was started by any of the refused calls.
    EXPECT_EQ(children_running(b.env.pid(), SCANNER_STANDIN_PATH).size(), 2u);

    // Once one of them has ended and been collected, one may start again.
    ::kill(scanners[0], SIGCONT);
    std::string error;
    // The process just woken may have belonged to either task. That does not matter, as one free
    // place is all that task 1 needs in order to start again.
    ASSERT_TRUE(eventually([&] {
        error = error_of(mw1->call("ods-continue", {Value(1)}));
        return error != kUserBound;
    }));
    EXPECT_EQ(error, "");
    // One scanner is still held and one has been restarted, so the user is at 2 again.
    EXPECT_EQ(error_of(mw1->call("ods-add", {running})), kUserBound);
}

TEST_F(MwScanTest, EachUsersScansReportToAFileOfItsOwnAndOnlyRootSeesTheirPaths) {
    ScanBroker b(QIVSCANNER_PATH);
    // Both scans write their reports into this one folder, so the file names have to keep the
    // users apart.
    b.env.keys["middleware.options"]["ReportsDir"] = b.logs;
    b.env.keys["middleware.options"]["ReportLevel"] = "3";
    b.env.write();
    b.demo_file("eicar.com");
    b.demo_file("clean.txt");
    // A folder only mw2 may enter.
    const mwtest::Owner two = mwtest::owner_of("mw2");
    // Mode 0700 and owned by mw2, so neither the names nor the contents in it are open to mw1.
    // That makes any path from it something mw1 must not learn.
    const std::string secret = b.env.dir.file("mw2-private");
    ::mkdir(secret.c_str(), 0700);
    (void)!::chown(secret.c_str(), two.uid, two.gid);
    for (const char* name : {"a.txt", "b.txt"}) {
        const std::string path = secret + "/" + name;
        qivtest::write_text(path, name);
        (void)!::chown(path.c_str(), two.uid, two.gid);
    }
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    auto mw2 = b.console("mw2");
    auto root = b.console("root");
    ASSERT_TRUE(mw1 && mw2 && root);
    // Both scans are started before either is waited for, so they may run at the same time.
    const int first = add_task(*mw1, scan_params(b.files));
    const int second = add_task(*mw2, scan_params(secret));
    events_until(*mw1, "scanner_completed");
    events_until(*mw2, "scanner_completed");
    EXPECT_EQ(status_of(*mw1, first), 4);
    EXPECT_EQ(status_of(*mw2, second), 4);

    for (const char* user : {"mw1", "mw2"}) {
        SCOPED_TRACE(user);
        const mwtest::Owner o = mwtest::owner_of(user);
        // The user id in the name is what separates the files. Owner and mode 0600 then keep the
        // one user from reading which paths the other has scanned.
        const std::string report =
            b.logs + "/qivscanner_middleware." + std::to_string(o.uid) + ".log";
        struct stat st;
        ASSERT_EQ(::lstat(report.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, o.uid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // A report without an id in its name would be shared by the users, so it must not exist.
    EXPECT_FALSE(qivtest::exists_nofollow(b.logs + "/qivscanner_middleware.log"));

    // The last object scanned is a path of one of the two scans: root reads
    // it, the users read an empty string.
    auto last_object = [](Peer& console) {
        const std::optional<ipc::Response> a = console.call("get-statistics");
        return a && a->error.empty() && a->values.size() == 1 ? a->values[0]["scan_last_obj"]
                                                              : Value();
    };
    const std::string seen = last_object(*root).as_string();
    // Which scan handled the last file depends on timing, so a path from either folder is
    // accepted.
    EXPECT_TRUE(seen.rfind(b.files + "/", 0) == 0 || seen.rfind(secret + "/", 0) == 0) << seen;
    // Even the user whose own scan came last gets the empty string, so the answer does not depend
    // on which scan it was.
    EXPECT_EQ(last_object(*mw1), Value(""));
    EXPECT_EQ(last_object(*mw2), Value(""));
}

}  // namespace
