// The event bridge: broker events sent by a scripted broker to a proxy with
// the connector's subscriptions, and what the administration system's
// notifier receives (types, bodies, states, ids).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "agent_values.h"
#include "body_notifier.h"
#include "connector_imp.h"
#include "event_bridge.h"
#include "fake_broker.h"
#include "mw_proxy.h"
#include "qivtest/temp_dir.h"
#include "task_settings.h"
#include "tasks_sync.h"
#include "text_conv.h"
#include "vrprts.h"
#include "vrtest.h"

namespace {

using agenttest::BodyNotifier;
using agenttest::code_of;
using agenttest::FakeBroker;
using agenttest::FakeConnection;
using agenttest::Note;
using agenttest::params_of;

// Shorthand for a struct value; the tests nest these to spell out events and answers in the
// broker's own value types.
ipc::Value strct(std::initializer_list<std::pair<const std::string, ipc::Value>> members) {
    return ipc::Value(ipc::Value::Struct(members));
}
ipc::Value strings(std::initializer_list<const char*> items) {
    ipc::Value::Array a;
    for (const char* s : items) a.push_back(ipc::Value(s));
    return ipc::Value(std::move(a));
}
ipc::Response ev(const std::string& name, std::vector<ipc::Value> values) {
    return FakeConnection::event(name, std::move(values));
}
// A scanner event: the task struct at [0], the run id at [1], the percent at [2].
ipc::Response scan_ev(const std::string& name, ipc::Value s, int ods, double percent = 0) {
    return ev(name, {std::move(s), ipc::Value(ods), ipc::Value(percent)});
}

// Test thread, broker thread and proxy work together here. Tests queue events in outbox, the
// scripted broker sends them over a real socket, the proxy turns them into notifier calls, and the
// tests read the recorded notes. In the other direction the broker records each request and
// answers it from the tables. The mutex guards outbox, those records and the tables, since both
// the test and the broker thread use them.
class EventBridgeTest : public ::testing::Test {
protected:
    // The order matters. The variable leads to app.setup, which names main.conf, which names the
    // fake socket; all of this and the listening broker must exist before MWProxy::get() is
    // called.
    void SetUp() override {
        ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1);
        qivtest::write_text(dir.file("app.setup"),
                            "[1046]\nDEFAULTCONFIG=" + dir.file("main.conf") + "\n");
        qivtest::write_text(
            dir.file("main.conf"),
            "[network]\nMiddlewareAddress=" + dir.file("fake.sock") + "\nMiddlewareTimeout=5\n");
        // The broker's script for a connection: send what is queued, wait briefly for one request,
        // answer it, and start over.
        broker =
            std::make_unique<FakeBroker>(dir.file("fake.sock"), [this](FakeConnection& c, int) {
                while (true) {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        // Drained in queue order before each wait for a request, so queued events
                        // keep their order and are held up by no more than one short wait.
                        while (!outbox.empty()) {
                            c.send(outbox.front());
                            outbox.pop_front();
                        }
                    }
                    // Comes back empty when no request arrives, which lets the loop look at outbox
                    // and stopping again. Since stopping is tested only in that case, requests
                    // already waiting are answered before the thread ends.
                    auto m = c.next(20);
                    if (m) {
                        std::lock_guard<std::mutex> lock(mutex);
                        requests.push_back(m->name);
                        std::string line = m->name;
                        for (const auto& v : m->values)
                            if (v.is_type(ipc::Value::VT_INT))
                                line += " " + std::to_string(static_cast<int>(v));
                        sent.push_back(line);
                        full.push_back(*m);
                        auto it = answers.find(m->name);
                        // A scripted answer wins; otherwise the default answer for that name is
                        // used. Name and type are then filled in here, which is why answer_of can
                        // leave the name empty.
                        ipc::Response a =
                            it != answers.end() ? it->second : FakeConnection::answer(m->name);
                        a.name = m->name;
                        a.type = ipc::Response::RT_ANSWER;
                        c.send(a);
                        // Applied once the answer is out, so the change is seen from the next
                        // request on. DeleteTask is tested this way: the list changes only after
                        // "sched-del" was answered.
                        auto then = after.find(m->name);
                        if (then != after.end()) answers[then->second.first] = then->second.second;
                        // These events follow the answer on the same connection with nothing in
                        // between, which sets up the race between a caller handling the answer and
                        // the run's own end event.
                        auto follow = events_after.find(m->name);
                        if (follow != events_after.end())
                            for (const auto& e : follow->second) c.send(e);
                    } else if (stopping) {
                        return;
                    }
                }
            });
        ASSERT_TRUE(broker->ok());
        proxy = MWProxy::get();
        notifier = new BodyNotifier();
        proxy->set_notifier(notifier);
    }
    // The proxy is let go and stopped while the notifier still exists, because its events call
    // into it. The fixture's own reference to the notifier is therefore released after the proxy
    // and the broker have stopped.
    void TearDown() override {
        stopping = true;
        proxy.reset();
        MWProxy::stop();
        broker->stop();
        notifier->Release();
        ::unsetenv("QIV_APPSETUP_PATH");
    }
    // Only queues the event; the broker thread sends it later. A test that needs the effect has to
    // wait, normally through exchange().
    void send(ipc::Response m) {
        std::lock_guard<std::mutex> lock(mutex);
        outbox.push_back(std::move(m));
    }
    // Sends the events, then a marker event ("signatures_updated"), and
    // returns the notes before the marker's.
    std::vector<Note> exchange(std::vector<ipc::Response> events) {
        // Notes from earlier exchanges stay in the notifier, so the result starts at this
        // position.
        const std::size_t before = notifier->notes().size();
        for (auto& e : events) send(std::move(e));
        // Events on one connection are handled in order, so once the marker's "props" note
        // appears, everything sent before it has been handled. That also makes "no note" a
        // testable result, and exchange({}) a plain wait for events already under way.
        send(ev("signatures_updated", {}));
        // Polls 500 times with 10 ms between, about five seconds in all, before the missing marker
        // is reported as a failure.
        for (int i = 0; i < 500; ++i) {
            auto notes = notifier->notes();
            for (std::size_t k = before; k < notes.size(); ++k)
                if (notes[k].kind == "props")
                    return std::vector<Note>(notes.begin() + before, notes.begin() + k);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no marker";
        return {};
    }
    // One line per note: kind, what, number. An empty middle part leaves two spaces, as in "props
    // 0" and "rtp  40".
    static std::vector<std::string> kinds(const std::vector<Note>& notes) {
        std::vector<std::string> out;
        for (const auto& n : notes)
            out.push_back(n.kind + " " + wstring2string(n.what) + " " + std::to_string(n.number));
        return out;
    }
    // Registers a run with the proxy directly, so scanner events carrying this run id are reported
    // under the given task without a "sched-start" event first.
    void add_run(int ods, const std::wstring& id, const std::wstring& name, bool full = false) {
        MWProxy::ODSInfo r;
        r.task_id = id;
        r.display_name = name;
        r.full_scan = full;
        proxy->add_ccid(ods, r);
    }

    // Declared first and so destroyed last, after the broker whose socket lies in this directory.
    qivtest::TempDir dir{"connbridge"};
    std::mutex mutex;
    std::deque<ipc::Response> outbox;
    std::vector<std::string> requests;
    std::vector<std::string> sent;                 // name and int values
    std::map<std::string, ipc::Response> answers;  // by request name
    std::vector<ipc::Response> full;               // every request
    // After answering a request of the key's name: answers[first] := second.
    std::map<std::string, std::pair<std::string, ipc::Response>> after;
    // Events sent right after the answer to a request of the key's name.
    std::map<std::string, std::vector<ipc::Response>> events_after;
    // Atomic because TearDown sets it and the broker thread reads it without taking the mutex.
    std::atomic<bool> stopping{false};
    std::unique_ptr<FakeBroker> broker;
    std::shared_ptr<MWProxy> proxy;
    BodyNotifier* notifier = nullptr;
};

TEST(EventBridgeUnits, PercentRounding) {
    // Halves go up (49.5 gives 50, 0.5 gives 1) and the result is held within 0 to 100. NaN gives
    // 0, and 1e300, far outside the range of int, still has to come out as 100.
    const std::pair<double, int> cases[] = {{49.5, 50}, {12.4, 12}, {0.5, 1},   {99.6, 100},
                                            {-3, 0},    {250, 100}, {NAN, 0},   {100, 100},
                                            {0, 0},     {33.3, 33}, {66.5, 67}, {1e300, 100}};
    for (auto [in, out] : cases) EXPECT_EQ(round_percent(in), out) << in;
}

TEST(EventBridgeUnits, FormatIsFilledInOnePass) {
    // Inserted text is not searched for placeholders again: a virus named "%2%" stays as it is. In
    // "%1%%2%%" the two placeholders are taken from the left and the last percent sign remains,
    // giving "ab%".
    EXPECT_EQ(fill_format("Virus %1% found in file %2%", "EICAR", "/a"),
              "Virus EICAR found in file /a");
    EXPECT_EQ(fill_format("Virus %1% found in file %2%", "%2%", "/a"),
              "Virus %2% found in file /a");
    EXPECT_EQ(fill_format("File %1% is not cured", "/x%1%%2%"), "File /x%1%%2% is not cured");
    EXPECT_EQ(fill_format("%1%%2%%", "a", "b"), "ab%");
    EXPECT_EQ(get_username_by_uid(0), "root");
    // A uid without an account is shown as its decimal number instead of failing.
    EXPECT_EQ(get_username_by_uid(1999999999), "1999999999");
    // A time of 0 means no time and becomes -1; other values pass through, as 5 does.
    EXPECT_EQ(nrmlz_time(0), -1);
    EXPECT_EQ(nrmlz_time(5), 5);
}

TEST_F(EventBridgeTest, ScannerProgressTable) {
    // Run 7 is registered as T1 first; the notes take both the task id and the display name from
    // this record.
    add_run(7, L"T1", L"My scan");
    auto notes = exchange({scan_ev("scanner_start", strct({}), 7),
                           scan_ev("scanner_scan_file", strct({{"file", ipc::Value("/d/f")}}), 7),
                           scan_ev("scanner_progress",
                                   strct({{"object", ipc::Value("/d/f//inner")},
                                          {"virus", ipc::Value("EICAR")},
                                          {"res", ipc::Value(0x14)}}),
                                   7, 49.5)});
    // The result 0x14 is 0x10 and 0x04 together. As the other tests show, 0x04 alone reports a
    // virus found and 0x10 a cure, so this one event yields both, after the completion (49.5
    // rounded to 50) and the progress event.
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{
                                "task T1 1", "completion T1 50", "event ODS_SCAN_PROGRESS 0",
                                "event GNRL_EV_VIRUS_FOUND 0", "event GNRL_EV_OBJECT_CURED 0"}));
    EXPECT_EQ(notes[0].at(L"task_display_name"), L"My scan");
    const Note& prog = notes[2];
    // Compares the order in which the parameters were added as well as their names, so reordering
    // them in the bridge fails here.
    EXPECT_EQ(prog.order,
              (std::vector<std::wstring>{L"GNRL_EA_PARAM_2", L"GNRL_EA_DESCRIPTION", L"GNRL_EA_ID",
                                         L"GNRL_COMPLETED_PERCENT", L"GNRL_EA_SEVERITY"}));
    EXPECT_EQ(prog.at(L"GNRL_COMPLETED_PERCENT"), L"50");
    EXPECT_EQ(prog.at(L"GNRL_EA_DESCRIPTION"), L"/d/f//inner");
    const Note& found = notes[3];
    // The text names /d/f, the file announced by "scanner_scan_file", while GNRL_EA_PARAM_2
    // carries the object from the progress event, here an item inside that file.
    EXPECT_EQ(found.at(L"GNRL_EA_DESCRIPTION"), L"Virus EICAR found in file /d/f");
    EXPECT_EQ(found.at(L"GNRL_EA_ID"), L"100");
    EXPECT_EQ(found.at(L"GNRL_EA_SEVERITY"), L"4");
    EXPECT_EQ(found.at(L"event_type_display_name"), L"virus found");
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_2"), L"/d/f//inner");
    EXPECT_EQ(found.at(L"task_display_name"), L"My scan");
    // rfind with position 0 is a starts-with test. The id begins with the task id, and the found
    // and cured events share it, which ties the two together.
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_6").rfind(L"T1", 0), 0u);
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_6"), notes[4].at(L"GNRL_EA_PARAM_6"));
    EXPECT_EQ(notes[4].at(L"GNRL_EA_DESCRIPTION"),
              L"Virus EICAR has been successfully cured in file /d/f");

    // One result flag at a time (percent 12.4 → 12).
    const std::pair<int, std::vector<std::string>> table[] = {
        {0xC0, {"event GNRL_EV_SUSPICIOUS_OBJECT_FOUND 0"}},
        {0x800, {"event GNRL_EV_ERROR 0"}},
        {0x200, {"event SCAN_CORRUPTED 0"}},
        {0x08, {"event GNRL_EV_OBJECT_CURED 0"}},
        {0, {}},
    };
    for (const auto& [res, want] : table) {
        auto got = kinds(exchange({scan_ev("scanner_progress",
                                           strct({{"object", ipc::Value("o")},
                                                  {"virus", ipc::Value("V")},
                                                  {"res", ipc::Value(res)}}),
                                           7, 12.4)}));
        // Completion and progress are reported whatever the result is; the flags add events behind
        // them. A result of 0 adds nothing.
        std::vector<std::string> expect{"completion T1 12", "event ODS_SCAN_PROGRESS 0"};
        expect.insert(expect.end(), want.begin(), want.end());
        EXPECT_EQ(got, expect) << res;
    }
}

TEST_F(EventBridgeTest, TwoDetectionsInOneSecondHaveTwoIds) {
    add_run(3, L"T3", L"n");
    auto detection = [] {
        return scan_ev("scanner_progress",
                       strct({{"object", ipc::Value("o")},
                              {"virus", ipc::Value("V")},
                              {"res", ipc::Value(0x04)}}),
                       3, 1);
    };
    // 0x04 reports only a detection, so three events must give three ids. They arrive well within
    // one second, so an id built from the task and the time in seconds alone would repeat.
    std::vector<std::wstring> ids;
    for (const auto& n : exchange({detection(), detection(), detection()}))
        if (n.what == L"GNRL_EV_VIRUS_FOUND") ids.push_back(n.at(L"GNRL_EA_PARAM_6"));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(EventBridgeTest, ScanDoneErrorsAndEnds) {
    add_run(4, L"T4", L"", false);
    // Run 5 is marked as a full scan, which later adds VRBL_EV_FSCAN_COMPLETED when it completes.
    // Run 4 has an empty display name, which suppresses its events but not its completion or its
    // task states.
    add_run(5, L"T5", L"Full", true);
    // Empty display name: only the completion.
    EXPECT_EQ(kinds(exchange({scan_ev("scanner_progress",
                                      strct({{"object", ipc::Value("o")},
                                             {"virus", ipc::Value("V")},
                                             {"res", ipc::Value(0x14)}}),
                                      4, 10)})),
              (std::vector<std::string>{"completion T4 10"}));

    auto done = [](const char* file, int res) {
        return scan_ev("scanner_scan_done",
                       strct({{"file", ipc::Value(file)}, {"res", ipc::Value(res)}}), 5);
    };
    // Of the five results four are reported: "/other" is not the file last announced for run 5, so
    // it is dropped although its flag is the same as that of the first "/f" result.
    auto notes = exchange({scan_ev("scanner_scan_file", strct({{"file", ipc::Value("/f")}}), 5),
                           done("/other", 0x10), done("/f", 0x10), done("/f", 0x20),
                           done("/f", 0x100), done("/f", 0x800)});
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{
                                "event GNRL_EV_OBJECT_CURED 0", "event GNRL_EV_OBJECT_NOTCURED 0",
                                "event GNRL_EV_PASSWD_ARCHIVE_FOUND 0", "event GNRL_EV_ERROR 0"}));
    // No progress event has named a virus for run 5, so the parameter is empty and the text below
    // has two spaces after "Virus".
    EXPECT_EQ(notes[0].at(L"GNRL_EA_PARAM_5"), L"");
    EXPECT_EQ(notes[0].at(L"GNRL_EA_DESCRIPTION"),
              L"Virus  has been successfully cured in file /f");
    EXPECT_EQ(notes[1].at(L"GNRL_EA_DESCRIPTION"), L"File /f is not cured");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_DESCRIPTION"), L"File /f is password protected archive");
    EXPECT_EQ(notes[3].at(L"GNRL_EA_DESCRIPTION"), L"Error happens during scanning file: /f");

    // An error on one file gives an event and no state, while "scanner_error" also sets the task
    // to 3. A stopped run gives 7 and a completed one 4. Run 99 was not registered, so its
    // progress produces no note.
    notes = exchange(
        {scan_ev("scanner_scan_error",
                 strct({{"file", ipc::Value("/g")}, {"error", ipc::Value("denied")}}), 5),
         ev("scanner_error", {ipc::Value("engine died"), ipc::Value(5)}),
         scan_ev("scanner_stopped", strct({}), 4), scan_ev("scanner_completed", strct({}), 5),
         scan_ev("scanner_progress", strct({}), 99, 5)});
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{
                                "event ODS_SCAN_ERROR 0", "task T5 3", "event ODS_SCAN_ERROR 0",
                                "task T4 7", "task T5 4", "event VRBL_EV_FSCAN_COMPLETED 0"}));
    EXPECT_EQ(notes[0].at(L"GNRL_EA_DESCRIPTION"),
              L"Error happens during scanning task: /g: denied");
    EXPECT_EQ(notes[1].at(L"GNRL_EA_DESCRIPTION"), L"engine died");
    EXPECT_EQ(notes[5].at(L"task_display_name"), L"Full");
    // This request goes to the broker independently of the notes, so it is awaited for up to about
    // two seconds. Finding it returns from the test; the failure below is reached only when it
    // does not come.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (std::count(requests.begin(), requests.end(), "set-statistics-opt")) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no set-statistics-opt";
}

TEST_F(EventBridgeTest, MonitorResults) {
    // Builds a monitor result for /m with uid 0 and no suspicious names; the tests vary the virus
    // list, the cured list and the result code.
    auto result = [](ipc::Value viruses, ipc::Value cured, int res) {
        return ev("monitor_scan_done", {strct({{"file", ipc::Value("/m")},
                                               {"uid", ipc::Value(0)},
                                               {"susp_lst", strings({})},
                                               {"virus_lst", std::move(viruses)},
                                               {"cured_lst", std::move(cured)},
                                               {"res", ipc::Value(res)}})});
    };
    // The names B, A, A are reported once each in sorted order, A before B. A is also in the cured
    // list and gets the cured event, leaving B as not cured.
    auto notes = exchange({result(strings({"B", "A", "A"}), strings({"A"}), 2)});
    ASSERT_EQ(kinds(notes),
              (std::vector<std::string>{
                  "event GNRL_EV_VIRUS_FOUND 0", "event GNRL_EV_VIRUS_FOUND 0",
                  "event GNRL_EV_OBJECT_CURED 0", "event GNRL_EV_OBJECT_NOTCURED 0"}));
    EXPECT_EQ(notes[0].at(L"GNRL_EA_PARAM_5"), L"A");
    EXPECT_EQ(notes[1].at(L"GNRL_EA_PARAM_5"), L"B");
    const std::wstring idA = notes[0].at(L"GNRL_EA_PARAM_6"), idB = notes[1].at(L"GNRL_EA_PARAM_6");
    EXPECT_EQ(idA.rfind(L"monitor_", 0), 0u);
    // Within one result the ids end in a running number, 1 for A and 2 for B. The cured and not
    // cured events repeat the id of the detection they belong to.
    EXPECT_EQ(idA.back(), L'1');
    EXPECT_EQ(idB.back(), L'2');
    EXPECT_EQ(notes[2].at(L"GNRL_EA_PARAM_6"), idA);
    EXPECT_EQ(notes[3].at(L"GNRL_EA_PARAM_6"), idB);
    EXPECT_EQ(notes[0].at(L"GNRL_EA_PARAM_7"), L"root");
    // Monitor results belong to no scan task, so the parameter is absent and not merely empty.
    EXPECT_FALSE(notes[0].has(L"task_display_name"));

    // With nothing cured, the result code decides what follows the detection: 3 and 4 say not
    // cured, 7 says password protected archive, and 1 adds nothing.
    const std::pair<int, std::vector<std::string>> table[] = {
        {3, {"event GNRL_EV_VIRUS_FOUND 0", "event GNRL_EV_OBJECT_NOTCURED 0"}},
        {4, {"event GNRL_EV_VIRUS_FOUND 0", "event GNRL_EV_OBJECT_NOTCURED 0"}},
        {7, {"event GNRL_EV_VIRUS_FOUND 0", "event GNRL_EV_PASSWD_ARCHIVE_FOUND 0"}},
        {1, {"event GNRL_EV_VIRUS_FOUND 0"}},
    };
    for (const auto& [res, want] : table)
        EXPECT_EQ(kinds(exchange({result(strings({"X"}), strings({}), res)})), want) << res;

    // Two results in one second: distinct ids.
    notes =
        exchange({result(strings({"X"}), strings({}), 1), result(strings({"X"}), strings({}), 1)});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].at(L"GNRL_EA_PARAM_6"), notes[1].at(L"GNRL_EA_PARAM_6"));

    // Each suspicious name gets its own event even with a result code of 0. The connected and
    // disconnected events together leave a single "rtp" note.
    notes = exchange({ev("monitor_scan_done", {strct({{"file", ipc::Value("/s")},
                                                      {"uid", ipc::Value(1999999999)},
                                                      {"susp_lst", strings({"S1", "S2"})},
                                                      {"virus_lst", strings({})},
                                                      {"cured_lst", strings({})},
                                                      {"res", ipc::Value(0)}})}),
                      ev("monitor_error", {ipc::Value("fanotify lost")}),
                      ev("monitor_connected", {}), ev("monitor_disconnected", {})});
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{"event GNRL_EV_SUSPICIOUS_OBJECT_FOUND 0",
                                                      "event GNRL_EV_SUSPICIOUS_OBJECT_FOUND 0",
                                                      "event OAS_ERROR 0", "rtp  40"}));
    EXPECT_EQ(notes[0].at(L"GNRL_EA_PARAM_7"), L"1999999999");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_DESCRIPTION"),
              L"Error happens in monitor module: fanotify lost");
}

TEST_F(EventBridgeTest, UpdaterRecord) {
    // Updater runs carry no display name, so it comes from the schedule entry: this record is
    // stored under entry 12 and picked up through the "sched-start" event below.
    MWProxy::ODSInfo upd;
    upd.display_name = L"Update";
    proxy->sched_names_put(12, upd);
    auto start = [] {
        return ev("renewix_start", {ipc::Value(0), ipc::Value(wstring2binary(L"U1"))});
    };
    auto progress = [](int p) {
        return ev("renewix_progress", {strct({{"percent", ipc::Value(p)}})});
    };
    // The progress of 5 arrives before any start and is dropped. "sched-start" for entry 12
    // supplies the name, "renewix_start" the task id U1, and after that the progress of 40 and the
    // stop are reported for it.
    auto notes = exchange({progress(5),
                           ev("sched-start", {ipc::Value(12), strct({{"type", ipc::Value(1)}})}),
                           start(), progress(40), ev("renewix_stop", {})});
    ASSERT_EQ(kinds(notes),
              (std::vector<std::string>{"task U1 1", "completion U1 40", "task U1 4"}));
    EXPECT_EQ(notes[0].at(L"task_display_name"), L"Update");
    // The first critical error ends the run as failed (3) with its text. The second error, the
    // progress and the stop come after that end and report nothing, so one run does not get two
    // final states.
    notes =
        exchange({start(), ev("renewix_critical", {strct({{"error", ipc::Value("no sources")}})}),
                  ev("renewix_critical", {strct({{"error", ipc::Value("again")}})}), progress(50),
                  ev("renewix_stop", {})});
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{"task U1 1", "task U1 3"}));
    EXPECT_EQ(notes[1].at(L"GNRL_EA_DESCRIPTION"), L"no sources");
}

TEST_F(EventBridgeTest, SchedStartLinksRunAndNothingWithoutNotifier) {
    MWProxy::ODSInfo r;
    r.task_id = L"S9";
    r.display_name = L"Nine";
    proxy->sched_names_put(9, r);
    // Entry 77 is not in the name table, so run 20 stays unlinked and get_ods(20) throws. Entry 9
    // is known, so run 21 is reported as S9.
    auto notes =
        exchange({ev("sched-start",
                     {ipc::Value(77), strct({{"type", ipc::Value(0)}, {"odsid", ipc::Value(20)}})}),
                  ev("sched-start",
                     {ipc::Value(9), strct({{"type", ipc::Value(0)}, {"odsid", ipc::Value(21)}})}),
                  scan_ev("scanner_start", strct({}), 21)});
    ASSERT_EQ(kinds(notes), (std::vector<std::string>{"task S9 1"}));
    EXPECT_THROW(proxy->get_ods(20), std::runtime_error);

    // Without a notifier, events are dropped and not kept for later. The sleep lets both be
    // handled while it is null; handled after the notifier returns, they could appear in the next
    // exchange.
    proxy->set_notifier(nullptr);
    send(scan_ev("scanner_start", strct({}), 21));
    send(ev("monitor_connected", {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy->set_notifier(notifier);
    notes = exchange({scan_ev("scanner_stopped", strct({}), 21)});
    EXPECT_EQ(kinds(notes), (std::vector<std::string>{"task S9 7"}));
}

TEST(TaskValueUnits, ColonTokensAndGroups) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},        {":", {}},      {"/a::/b:", {"/a", "/b"}},
        {":/a", {"/a"}}, {"/a", {"/a"}}, {"a:b:c", {"a", "b", "c"}},
    };
    // Empty pieces are skipped, so "/a::/b:" gives two paths. Tokens are appended: the "keep"
    // entry placed there first must survive, and the comparison starts at index 1 for that reason.
    for (const auto& [text, want] : cases) {
        std::vector<ipc::Value> out{ipc::Value("keep")};
        colon_tokenize(text, out);
        std::vector<std::string> got;
        for (std::size_t i = 1; i < out.size(); ++i) got.push_back(out[i].as_string());
        EXPECT_EQ(got, want) << text;
        EXPECT_EQ(out[0].as_string(), "keep");
    }
    // Each argument sets one bit, the first being the lowest. The second and fifth give 0x02 +
    // 0x10 = 0x12, the third and fourth 0x04 + 0x08 = 0x0C.
    EXPECT_EQ(group_from_params(false, true, false, false, true), 0x12);
    EXPECT_EQ(group_from_params(true, true, true, true, true), 0x1F);
    EXPECT_EQ(group_from_params(false, false, false, false, false), 0);
    EXPECT_EQ(group_from_params(false, false, true, true, false), 0x0C);
}

// An entry of a "sched-list-ext" or "root-ods-list-ext" answer.
ipc::Value listed(int id, ipc::Binary ext, std::optional<int> uid) {
    // Without a uid the key is left out altogether, which differs from a uid of 0: the lookup
    // refuses such an entry in the schedule list, while the scan task list is used without uids.
    ipc::Value::Struct s{{"id", ipc::Value(id)}, {"ext", ipc::Value(std::move(ext))}};
    if (uid) s["uid"] = ipc::Value(*uid);
    return ipc::Value(std::move(s));
}
// A non-empty error text turns the answer into a refusal. The name is left empty because the
// scripted broker fills it in when sending.
ipc::Response answer_of(std::vector<ipc::Value> values, const std::string& error = "") {
    ipc::Response a(ipc::Response::RT_ANSWER, "", error);
    a.values = std::move(values);
    return a;
}

// Adds the two lists in which a task id is looked up, the schedule entries and the scan tasks,
// together with the synchronizer under test. Ids appear in the lists as the bytes of a wide
// string.
class TasksSyncTest : public EventBridgeTest {
protected:
    void SetUp() override {
        EventBridgeTest::SetUp();
        // Root's list: a forged entry of mw1 for T-user, a 6-byte "ext", root's
        // entries 5 (scan) and 6 (update); the scan task list: run 30 of T-run.
        const ipc::Binary six(std::vector<unsigned char>(6, 'x'));
        set("sched-list-ext",
            answer_of({listed(2, wstring2binary(L"T-user"), 1001), listed(3, six, 0),
                       listed(4, wstring2binary(L"T-noid"), std::nullopt),
                       listed(5, wstring2binary(L"T-scan"), 0),
                       listed(6, wstring2binary(L"T-upd"), 0)}));
        // (The scripted broker's thread reads the answers: set under the lock.)
        set("root-ods-list-ext", answer_of({listed(30, wstring2binary(L"T-run"), std::nullopt)}));
        // Called once the list answers are in place, so any lookup from here on finds them.
        tasks.Initialize(nullptr);
        // Ties run 40 to T-scan, so that actions and events on that run are reported as states of
        // the task.
        add_run(40, L"T-scan", L"Scan");
    }
    // Replaces the answer for all later requests of that name, until it is set again or changed
    // through the after table.
    void set(const std::string& name, ipc::Response a) {
        std::lock_guard<std::mutex> lock(mutex);
        answers[name] = std::move(a);
    }
    // Returns the requests sent since the last call and forgets them. The list requests every
    // lookup makes are left out, so tests compare just the requests an action itself causes.
    std::vector<std::string> take_sent() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& s : sent)
            if (s.rfind("sched-list-ext", 0) != 0 && s.rfind("root-ods-list-ext", 0) != 0 &&
                s != "ods-list")
                out.push_back(s);
        sent.clear();
        return out;
    }
    // The answer to "sched-get". Type 0 is a scan and 1 an update; an odsid of -1 means the entry
    // has no run at the moment.
    static ipc::Response entry(int type, int odsid) {
        return answer_of({strct({{"type", ipc::Value(type)}, {"odsid", ipc::Value(odsid)}})});
    }
    // The answer to "ods-get". Status 1 is a running scan and 2 a paused one; the counts feed the
    // percentage.
    static ipc::Response ods(int status, int scanned = 0, int total = 0) {
        return answer_of({strct({{"status", ipc::Value(status)},
                                 {"scanned_files", ipc::Value(scanned)},
                                 {"total_files", ipc::Value(total)}})});
    }
    CONNTSTDLL::TasksSynchronizerImp tasks;
};

TEST_F(TasksSyncTest, LookupTakesRootsWholeEntriesOnly) {
    // Kind 0 is a schedule entry and kind 1 a scan task, so the number alone is not enough: the
    // same number can stand for different things in the two lists.
    EXPECT_EQ(mware_get_taskid(L"T-scan").id, 5);
    EXPECT_EQ(mware_get_taskid(L"T-scan").kind, 0);
    EXPECT_EQ(mware_get_taskid(L"T-run").kind, 1);
    EXPECT_EQ(mware_get_taskid(L"T-run").id, 30);
    // T-user belongs to uid 1001, T-noid has no uid, and the last two are not listed. All fail
    // alike, in the lookup itself and in the calls built on it. The 6-byte entry cannot be a whole
    // wide string, since wchar_t has 4 bytes on Linux.
    for (const wchar_t* id : {L"T-user", L"T-noid", L"unknown", L""}) {
        EXPECT_EQ(code_of([&] { mware_get_taskid(id); }), 1186) << wstring2string(id);
        int percent = -1;
        VRSTD::precise_time_t t;
        EXPECT_EQ(code_of([&] { tasks.GetTaskCompletion(id, percent, t); }), 1186);
        EXPECT_EQ(code_of([&] { tasks.SendTaskAction(id, 5); }), 1186);
    }
    // The forged entry of mw1 was never touched.
    for (const auto& s : take_sent()) EXPECT_EQ(s.find(" 2"), std::string::npos) << s;
    // A refused list is a failure too.
    set("sched-list-ext", answer_of({}, "refused"));
    // T-run is in the other list, which still answers. The lookup fails all the same, so a refused
    // list is not taken for an empty one.
    EXPECT_EQ(code_of([&] { mware_get_taskid(L"T-run"); }), 1186);
}

TEST_F(TasksSyncTest, CompletionAndStatus) {
    struct Case {
        ipc::Response ods;
        int percent;
    } cases[] = {
        {ods(1, 0, 0), 0},   {ods(1, 1, 3), 33},
        {ods(1, 2, 3), 66},  {ods(1, 2000000000, 2100000000), 95},
        {ods(1, 5, 4), 100}, {answer_of({}, "no such task"), 0},
    };
    for (auto& c : cases) {
        set("ods-get", c.ods);
        // Starts at a value no completion can have, so an output left unwritten shows.
        int percent = -1;
        VRSTD::precise_time_t t;
        tasks.GetTaskCompletion(L"T-run", percent, t);
        EXPECT_EQ(percent, c.percent);
        EXPECT_GT(t.ms, 0);
    }
    int percent = -1;
    VRSTD::precise_time_t t;
    tasks.GetTaskCompletion(L"T-scan", percent, t);
    EXPECT_EQ(percent, 0);
    set("ods-get", answer_of({strct({{"status", ipc::Value(1)}})}));
    // An answer that arrives without its counts is an error, unlike the refused answer in the
    // table above.
    EXPECT_EQ(code_of([&] { tasks.GetTaskCompletion(L"T-run", percent, t); }), 1186);
    int state = 0;
    // The state is 7 even for an id that is in no list, so this call does not depend on the
    // lookup. The null pointer is accepted as well.
    tasks.GetTaskStatus(L"anything", state, nullptr, t);
    EXPECT_EQ(state, 7);
}

TEST_F(TasksSyncTest, ActionsOnScanEntries) {
    const std::size_t base = notifier->notes().size();
    // Collects just the task states reported since the test began, leaving out other kinds of
    // note.
    auto states = [&] {
        std::vector<std::string> out;
        auto notes = notifier->notes();
        for (std::size_t i = base; i < notes.size(); ++i)
            if (notes[i].kind == "task")
                out.push_back(wstring2string(notes[i].what) + " " +
                              std::to_string(notes[i].number));
        return out;
    };
    // Start with "odsid" -1: executed now.
    set("sched-get", entry(0, -1));
    // Action 5 starts. The two numbers in "sched-exec 5 5" are both the entry id and not the
    // action; the update entry shows the same pattern as "6 6".
    tasks.SendTaskAction(L"T-scan", 5);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-get 5", "sched-exec 5 5"}));
    // Pause of a running run, then of a paused one, resume, stop.
    set("sched-get", entry(0, 40));
    set("ods-get", ods(1));
    // The run is looked up before it is acted on: "sched-get" gives run 40 and "ods-get" its
    // status. Status 1 is running, so the pause is sent.
    tasks.SendTaskAction(L"T-scan", 1);
    set("ods-get", ods(2));
    // Pausing a paused run succeeds without sending "ods-pause". The two actions after it are 2,
    // resume, and 0, stop.
    tasks.SendTaskAction(L"T-scan", 1);
    tasks.SendTaskAction(L"T-scan", 2);
    tasks.SendTaskAction(L"T-scan", 0);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-get 5", "ods-get 40", "ods-pause 40",
                                                     "sched-get 5", "ods-get 40", "sched-get 5",
                                                     "ods-get 40", "ods-continue 40", "sched-get 5",
                                                     "ods-get 40", "ods-stop 40"}));
    // The states are 2 for paused, 1 for running and 7 for stopped. The second pause changed
    // nothing and adds none, and neither does the start, whose states come from the run's own
    // events.
    EXPECT_EQ(states(), (std::vector<std::string>{"T-scan 2", "T-scan 1", "T-scan 7"}));
    // Refusals are 1186 and report no state.
    const std::pair<const char*, int> refused[] = {{"ods-stop", 0}, {"ods-continue", 2}};
    // The run is still paused here, so both stop and resume reach the broker and meet the refusal.
    // Pause needs a running run and is tried separately below, after the status is set back to 1.
    for (auto [method, action] : refused) {
        set(method, answer_of({}, "refused"));
        EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", action); }), 1186) << method;
    }
    set("ods-get", ods(1));
    set("ods-pause", answer_of({}, "refused"));
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", 1); }), 1186);
    // An action code that is not known fails in the same way as a refused request.
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", 9); }), 1186);
    set("sched-get", entry(0, -1));
    set("sched-exec", answer_of({}, "too many"));
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", 5); }), 1186);
    set("sched-get", answer_of({}, "cannot find such id"));
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", 5); }), 1186);
    // A scan task without its entry is acted on itself, never through a
    // schedule entry of the same number; it has no entry to start.
    take_sent();
    set("ods-get", ods(1));
    set("ods-stop", answer_of({}));
    tasks.SendTaskAction(L"T-run", 0);
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-run", 5); }), 1186);
    // There is no "sched-get" in the list, since T-run was found as scan task 30 and not as an
    // entry, and the attempted start sent nothing.
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"ods-get 30", "ods-stop 30"}));
    EXPECT_EQ(states(), (std::vector<std::string>{"T-scan 2", "T-scan 1", "T-scan 7"}));
}

TEST_F(TasksSyncTest, ActionStateKeepsItsPlaceAmongTheRunsEvents) {
    // The run ends right behind the answer to the resume: running, then
    // completed, never the other way round.
    set("sched-get", entry(0, 40));
    set("ods-get", ods(2));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The broker sends the completion directly behind the answer, so the event may be read
        // before the calling thread has reported "running". The bridge has to keep the two in
        // order.
        events_after["ods-continue"] = {scan_ev("scanner_completed", strct({}), 40)};
    }
    // Repeated because a wrong order would depend on thread timing and could stay hidden in a
    // single round.
    for (int round = 0; round < 20; ++round) {
        const std::size_t before = notifier->notes().size();
        tasks.SendTaskAction(L"T-scan", 2);
        // Nothing is sent but the marker; this waits until the completion event has been handled.
        // The marker stays in the notifier's list, so the slice below ends with "props  0".
        exchange({});
        auto notes = notifier->notes();
        ASSERT_EQ(kinds(std::vector<Note>(notes.begin() + before, notes.end())),
                  (std::vector<std::string>{"task T-scan 1", "task T-scan 4", "props  0"}))
            << round;
    }
    // A refusal reports nothing.
    set("ods-continue", answer_of({}, "refused"));
    const std::size_t before = notifier->notes().size();
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-scan", 2); }), 1186);
    exchange({});
    auto notes = notifier->notes();
    // The scripted completion still follows the refused answer, so state 4 is expected, but no
    // "running" before it.
    EXPECT_EQ(kinds(std::vector<Note>(notes.begin() + before, notes.end())),
              (std::vector<std::string>{"task T-scan 4", "props  0"}));
}

TEST_F(TasksSyncTest, ActionsOnTheUpdateEntry) {
    set("sched-get", entry(1, -1));
    // Pause and resume have no effect on an update: the entry is read, nothing more is sent, and
    // no error is raised. Only the start leads to "sched-exec".
    tasks.SendTaskAction(L"T-upd", 1);
    tasks.SendTaskAction(L"T-upd", 2);
    tasks.SendTaskAction(L"T-upd", 5);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-get 6", "sched-get 6", "sched-get 6",
                                                     "sched-exec 6 6"}));
    // A run stopped on request ends as stopped; the next one as completed.
    auto start = [] {
        return ev("renewix_start", {ipc::Value(0), ipc::Value(wstring2binary(L"T-upd"))});
    };
    // Waits until the start was handled, so the run is known to the bridge when the stop request
    // comes.
    exchange({start()});
    tasks.SendTaskAction(L"T-upd", 0);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-get 6", "root-updater-stop 6"}));
    // The updater's own event does not say why a run ended. The accepted stop marks the run, its
    // end becomes 7, and the mark is then used up: the next run ends with 4.
    EXPECT_EQ(kinds(exchange({ev("renewix_stop", {}), start(), ev("renewix_stop", {})})),
              (std::vector<std::string>{"task T-upd 7", "task T-upd 1", "task T-upd 4"}));
    // The end of the run right behind the answer to the stop: still stopped.
    {
        std::lock_guard<std::mutex> lock(mutex);
        events_after["root-updater-stop"] = {ev("renewix_stop", {})};
    }
    for (int round = 0; round < 20; ++round) {
        exchange({start()});
        // Taken after the start was handled, so its "task T-upd 1" is not part of the slice.
        const std::size_t before = notifier->notes().size();
        tasks.SendTaskAction(L"T-upd", 0);
        exchange({});
        auto notes = notifier->notes();
        ASSERT_EQ(kinds(std::vector<Note>(notes.begin() + before, notes.end())),
                  (std::vector<std::string>{"task T-upd 7", "props  0"}))
            << round;
    }
    // A refused stop marks nothing: the run's end is a completion.
    set("root-updater-stop", answer_of({}, "refused"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Otherwise the broker would send "renewix_stop" behind the refused answer too, and the
        // end would be reported before the exchange below begins.
        events_after.clear();
    }
    EXPECT_EQ(code_of([&] { tasks.SendTaskAction(L"T-upd", 0); }), 1186);
    EXPECT_EQ(kinds(exchange({ev("renewix_stop", {})})), std::vector<std::string>{"task T-upd 4"});
}

TEST(TaskSettingsUnits, WhenForms) {
    // Noon on 10 June 2026 in local time: tm_year counts from 1900 and tm_mon from 0. With
    // tm_isdst at -1, mktime finds out for itself whether summer time applies.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 10;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const long long noon = std::mktime(&tm);
    // Type 2 is a daily schedule, whose period is given in days.
    auto daily = [](int hour, int minute, long days) {
        VRSCH::Task t;
        t.schedule.type = 2;
        t.schedule.hour = hour;
        t.schedule.minute = minute;
        t.schedule.period = days;
        return t;
    };
    VRSCH::Task before = daily(8, 30, 1), after = daily(18, 5, 2);
    ipc::Value v = CONNTSTDLL::prepare_schedule_timeinfo(&before, noon);
    // 8:30 has passed at noon, so the first start is the next day: noon - 12600 + 86400 seconds.
    EXPECT_EQ(static_cast<long>(v["start"]), noon - 3 * 3600 - 1800 + 86400);  // tomorrow
    EXPECT_EQ(static_cast<int>(v["period"]), 86400);
    v = CONNTSTDLL::prepare_schedule_timeinfo(&after, noon);
    // 18:05 is still ahead, so the start is today, 21900 seconds after noon. The two-day period
    // affects the repetition and not the first start.
    EXPECT_EQ(static_cast<long>(v["start"]), noon + 6 * 3600 + 300);  // today
    EXPECT_EQ(static_cast<int>(v["period"]), 2 * 86400);

    VRSCH::Task weekly;
    weekly.schedule.type = 3;
    weekly.schedule.day = 3;
    weekly.schedule.hour = 22;
    weekly.schedule.minute = 15;
    v = CONNTSTDLL::prepare_schedule_timeinfo(&weekly, noon);
    // Weekly schedules are described by calendar fields and have neither start nor period. -1
    // marks a field that does not restrict the time.
    EXPECT_EQ(v, strct({{"min", ipc::Value(15)},
                        {"hour", ipc::Value(22)},
                        {"wday", ipc::Value(3)},
                        {"mday", ipc::Value(-1)},
                        {"month", ipc::Value(-1)}}));
    // The same task with type 4 moves its day, 3, from wday to mday, so the type decides how
    // schedule.day is read.
    VRSCH::Task monthly = weekly;
    monthly.schedule.type = 4;
    v = CONNTSTDLL::prepare_schedule_timeinfo(&monthly, noon);
    EXPECT_EQ(static_cast<int>(v["mday"]), 3);
    EXPECT_EQ(static_cast<int>(v["wday"]), -1);
    VRSCH::Task periodic;
    periodic.schedule.type = 5;
    // The start is given in milliseconds and sent in seconds: 1700000000000 becomes 1700000000.
    // The period is already in seconds and goes through unchanged.
    periodic.schedule.start.ms = 1700000000000;
    periodic.schedule.period = 600;
    v = CONNTSTDLL::prepare_schedule_timeinfo(&periodic, noon);
    EXPECT_EQ(static_cast<long>(v["start"]), 1700000000L);
    EXPECT_EQ(static_cast<int>(v["period"]), 600);
    // A task with no schedule has -1 for both start and period, and a null task gives the same
    // period.
    VRSCH::Task none;
    v = CONNTSTDLL::prepare_schedule_timeinfo(&none, noon);
    EXPECT_EQ(static_cast<long>(v["start"]), -1L);
    EXPECT_EQ(static_cast<int>(v["period"]), -1);
    EXPECT_EQ(CONNTSTDLL::prepare_schedule_timeinfo(nullptr, noon)["period"], ipc::Value(-1));
    // A type outside the known ones gives an empty struct, which differs from the -1 values that
    // stand for no schedule.
    VRSCH::Task odd;
    odd.schedule.type = 9;
    EXPECT_EQ(CONNTSTDLL::prepare_schedule_timeinfo(&odd, noon), ipc::Value(ipc::Value::Struct{}));
}

class TaskSettingsTest : public TasksSyncTest {
protected:
    void SetUp() override {
        TasksSyncTest::SetUp();
        ts.Initialize(nullptr);
    }
    // Searches backwards, so a repeated request gives its newest copy. When none was sent the
    // result is an empty response, which the size checks in the tests then catch.
    ipc::Response last(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = full.rbegin(); it != full.rend(); ++it)
            if (it->name == name) return *it;
        return ipc::Response();
    }
    CONNTSTDLL::TaskSettingsSynchronizerImp ts;
};

TEST_F(TaskSettingsTest, StoresScanAndUpdateTasks) {
    // Path and mask lists are single strings with colons between the parts, written with empty
    // pieces on purpose so that the splitting is tested through PutTask as well.
    auto settings = params_of({{L"ScanPath", std::wstring(L"/a::/b:")},
                               {L"Recursion", true},
                               {L"ExcludeDirs", std::wstring(L"/a/x")},
                               {L"ExcludeMask", std::wstring(L"*.tmp:*.bak")},
                               {L"Archives", false},
                               {L"Packed", true},
                               {L"SelfExtArchives", false},
                               {L"MailBases", false},
                               {L"MailPlain", true},
                               {L"Heuristic", true},
                               {L"Cure", false},
                               {L"Vcache", true},
                               {L"localfs", false},
                               {L"UseAVbasesSet", 2},
                               {L"Remove_If_CureFail", false},
                               {L"FollowSymlinks", true},
                               {L"FullScan", true}});
    auto params = params_of({{L"VRIN_TASK_SETTINGS", settings}});
    auto info = params_of(
        {{L"DisplayName", std::wstring(L"Nightly")}, {L"vrprts-TaskMaxRunningTime", 3600}});
    VRSCH::Task task;
    set("sched-add", answer_of({ipc::Value(11)}));
    // T-new is in neither list, so the task is added. The broker's answer, 11, is the new entry's
    // id, and the display name is stored under it below.
    ts.PutTask(L"T-new", L"VRIN_ODS", &task, params.get(), info.get(), nullptr, nullptr);
    ipc::Response add = last("sched-add");
    ASSERT_EQ(add.values.size(), 2u);
    const ipc::Value& t = add.values[1];
    EXPECT_EQ(static_cast<int>(t["type"]), 0);
    EXPECT_EQ(static_cast<int>(t["stop_after"]), 3600);
    const ipc::Value& st = t["task"];
    // "/a::/b:" leaves two paths, and the one Recursion setting is copied into each of them.
    ASSERT_EQ(st["include"].as_array().size(), 2u);
    EXPECT_EQ(st["include"][0]["path"].as_string(), "/a");
    EXPECT_EQ(st["include"][1]["path"].as_string(), "/b");
    EXPECT_EQ(st["include"][1]["recurse"], ipc::Value(true));
    EXPECT_EQ(st["exclude_mask"].as_array().size(), 2u);
    // Packed and MailPlain are the ones switched on of the five container settings: second and
    // fifth bit, 0x02 + 0x10.
    EXPECT_EQ(static_cast<int>(st["groups"]), 0x12);
    EXPECT_EQ(static_cast<int>(st["bases"]), 2);
    EXPECT_EQ(st["ask_gui"], ipc::Value(false));
    // The task id travels inside the entry as the bytes of a wide string, so that it can be read
    // back from what the broker stores.
    EXPECT_EQ(binary2wstring(st["ext"]["cc_id"].as_binary()), L"T-new");
    EXPECT_EQ(proxy->sched_names_get(11).display_name, L"Nightly");
    EXPECT_TRUE(proxy->sched_names_get(11).full_scan);

    // A known id changes its entry.
    ts.PutTask(L"T-scan", L"VRIN_ODS", &task, params.get(), info.get(), nullptr, nullptr);
    ipc::Response change = last("sched-change");
    ASSERT_EQ(change.values.size(), 3u);
    // The first value names the entry to change, 5 from root's list, so a change carries one value
    // more than an add.
    EXPECT_EQ(change.values[0], ipc::Value(5));
    // A refusal (the per-user entry limit) is a failure.
    set("sched-add", answer_of({}, "too many entries"));
    EXPECT_EQ(code_of([&] {
                  ts.PutTask(L"T-other", L"VRIN_ODS", &task, params.get(), info.get(), nullptr,
                             nullptr);
              }),
              1186);
    set("sched-change", answer_of({}, "refused"));
    EXPECT_EQ(code_of([&] {
                  ts.PutTask(L"T-scan", L"VRIN_ODS", &task, params.get(), info.get(), nullptr,
                             nullptr);
              }),
              1186);

    // An update task without proxy, then with one and authorization: the
    // password goes to the broker but never to the traces.
    auto upd = [](bool proxyOn) {
        return params_of(
            {{L"VRIN_TASK_SETTINGS", params_of({{L"UseProxy", proxyOn},
                                                {L"Source", 1},
                                                {L"UserURL", std::wstring(L"http://mirror/")},
                                                {L"region", std::wstring(L"eu")},
                                                {L"UseProxyAuth", true},
                                                {L"ProxyAddress", std::wstring(L"proxy.lan")},
                                                {L"ProxyPort", 3128},
                                                {L"ProxyUser", std::wstring(L"bob")},
                                                {L"ProxyPassword", std::wstring(L"s3cret-pw")},
                                                {L"PassiveFtp", true},
                                                {L"ConnectTimeout", 30}})}});
    };
    set("sched-add", answer_of({ipc::Value(12)}));
    // The parameters made by upd(false) are a temporary that lives until the end of this
    // statement, which covers the whole PutTask call.
    ts.PutTask(L"T-u2", L"VRUPD_TA_UPDATE_TASK", &task, upd(false).get(), info.get(), nullptr,
               nullptr);
    ipc::Value u = last("sched-add").values.at(1);
    EXPECT_EQ(static_cast<int>(u["type"]), 1);
    // With the proxy off its settings are not passed on: the address is empty, the port 0 and
    // authorization false although UseProxyAuth is true. The user and password keys are missing
    // altogether, not sent empty.
    EXPECT_EQ(u["task"]["proxy_addr"].as_string(), "");
    EXPECT_EQ(static_cast<int>(u["task"]["proxy_port"]), 0);
    EXPECT_EQ(u["task"]["proxy_auth"], ipc::Value(false));
    EXPECT_FALSE(u["task"].has_key("proxy_user"));
    EXPECT_FALSE(u["task"].has_key("proxy_passwd"));
    EXPECT_EQ(u["task"]["update_url"].as_string(), "http://mirror/");
    // The updater gets the task id as binary here, the same form in which "renewix_start" events
    // carry it in the tests above.
    EXPECT_EQ(binary2wstring(u["task"]["on_start"].as_binary()), L"T-u2");
    EXPECT_EQ(proxy->sched_names_get(12).display_name, L"Nightly");  // kept for its runs
    ts.PutTask(L"T-u3", L"VRUPD_TA_UPDATE_TASK", &task, upd(true).get(), info.get(), nullptr,
               nullptr);
    u = last("sched-add").values.at(1);
    EXPECT_EQ(u["task"]["proxy_passwd"].as_string(), "s3cret-pw");
    EXPECT_EQ(static_cast<int>(u["task"]["proxy_port"]), 3128);
    for (const auto& line : vrtest::traces())
        EXPECT_EQ(line.find(L"ProxyPassword"), std::wstring::npos) << wstring2string(line);
    // Other types send nothing.
    const std::size_t before = take_sent().size();
    (void)before;
    // The request log was emptied just above, so the loop looks only at what this call sends.
    ts.PutTask(L"T-x", L"OTHER", &task, upd(true).get(), info.get(), nullptr, nullptr);
    for (const auto& s : take_sent()) EXPECT_NE(s.rfind("sched-", 0), 0u) << s;
}

TEST_F(TaskSettingsTest, ListGetAndDelete) {
    // T-scan in both lists, mw1's and malformed entries left out.
    set("root-ods-list-ext", answer_of({listed(30, wstring2binary(L"T-run"), std::nullopt),
                                        listed(31, wstring2binary(L"T-scan"), std::nullopt),
                                        listed(32, ipc::Binary(), std::nullopt)}));
    VRSTD::CCWSTRARR ids;
    ts.GetTasksList(ids);
    // The list is a C array the caller has to free, so the strings are copied out before
    // VRSTD_FreeArrayWSTR.
    std::vector<std::wstring> got(ids.strings, ids.strings + ids.count);
    VRSTD_FreeArrayWSTR(ids.count, ids.strings);
    // T-scan is in both lists and is named once. The entries of uid 1001, without a uid, with 6
    // bytes or with an empty id are all left out.
    EXPECT_EQ(got, (std::vector<std::wstring>{L"T-run", L"T-scan", L"T-upd"}));

    // GetTask of a running task keeps the run's file and event id.
    VRSCH::Task task;
    auto info = params_of({{L"DisplayName", std::wstring(L"Renamed")}});
    auto params = params_of({{L"VRIN_TASK_SETTINGS", params_of({{L"FullScan", true}})}});
    VRSTD::MemoryChunk chunk;
    VRPAR::Params* tree = nullptr;
    // Builds the stored form of a task with the library's own serializer, so GetTask has a real
    // blob to read. The bytes go into blob before the chunk is freed.
    VRPRTS_SerializeTaskToParams(L"p", L"v", L"VRIN_ODS", &task, params.get(), info.get(), &tree);
    VRPAR_SerializeToMemory(tree, &chunk);
    tree->Release();
    ipc::Binary blob(chunk.data, chunk.size);
    VRPAR_FreeMemory(&chunk);
    set("sched-get",
        answer_of({strct(
            {{"type", ipc::Value(0)},
             {"odsid", ipc::Value(40)},
             {"taskinfo",
              strct({{"task", strct({{"ext", strct({{"cc_task", ipc::Value(blob)}})}})}})}})}));
    // Gives run 40 the details that scanner events would have left, to see whether GetTask
    // preserves them.
    proxy->update_ods(40, [](MWProxy::ODSInfo& r) {
        r.current_file = L"/now";
        r.event_id = L"E1";
    });
    wchar_t* type = nullptr;
    VRSCH::Task* back = nullptr;
    VRPAR::Params* p = nullptr;
    VRPAR::Params* i = nullptr;
    // All four outputs belong to the caller, and each kind is freed differently: the string by
    // VRSTD_FreeWSTR, the task by delete, the two parameter sets by Release.
    ts.GetTask(L"T-scan", type, &back, &p, &i);
    EXPECT_EQ(std::wstring(type), L"VRIN_ODS");
    VRSTD_FreeWSTR(type);
    delete back;
    p->Release();
    i->Release();
    // GetTask refreshes the record of the active run from the stored task: the name changes from
    // Scan to Renamed and full_scan becomes true. The current file and event id are kept, since
    // replacing the whole record would lose them in the middle of a run.
    const MWProxy::ODSInfo run = proxy->get_ods(40);
    EXPECT_EQ(run.display_name, L"Renamed");
    EXPECT_EQ(run.current_file, L"/now");
    EXPECT_EQ(run.event_id, L"E1");
    EXPECT_TRUE(run.full_scan);
    set("sched-get", answer_of({strct({{"type", ipc::Value(0)}})}));
    // This entry has no "taskinfo", so there is no stored task to return.
    EXPECT_EQ(code_of([&] { ts.GetTask(L"T-scan", type, &back, &p, &i); }), 1186);
    EXPECT_EQ(code_of([&] { ts.GetTask(L"T-user", type, &back, &p, &i); }), 1186);

    // Delete: the entry still listed afterwards is a failure; a scan task of
    // the same id found then is deleted too; nothing left is success.
    take_sent();
    // The broker accepts "sched-del" but the scripted list still shows entry 5. DeleteTask looks
    // again afterwards and trusts the list, not the answer, and it goes no further to the scan
    // task.
    EXPECT_EQ(code_of([&] { ts.DeleteTask(L"T-scan"); }), 1186);
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-del 5"}));
    // The broker removes entry 5 now: the scan task 31 of the same id goes too.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // From the moment "sched-del" is answered the schedule list is empty, so the second lookup
        // finds T-scan as scan task 31. Once "ods-del" is answered that list is empty too, which
        // ends the deletion.
        after["sched-del"] = {"sched-list-ext", answer_of({})};
        after["ods-del"] = {"root-ods-list-ext", answer_of({})};
    }
    // A record for run 31 has to exist beforehand, or the throw expected below would prove nothing
    // about the deletion.
    proxy->add_ccid(31, MWProxy::ODSInfo());
    ts.DeleteTask(L"T-scan");
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-del 5", "ods-del 31"}));
    EXPECT_THROW(proxy->get_ods(31), std::runtime_error);
    // Nothing left after the schedule entry: success.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The previous deletion left the schedule list empty, so T-upd is listed again before it
        // can be deleted.
        answers["sched-list-ext"] = answer_of({listed(6, wstring2binary(L"T-upd"), 0)});
        after["sched-del"] = {"sched-list-ext", answer_of({})};
    }
    ts.DeleteTask(L"T-upd");
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"sched-del 6"}));
    // T-upd is in neither list by now. Finding nothing after a deletion is success, but finding
    // nothing at the start is an error.
    EXPECT_EQ(code_of([&] { ts.DeleteTask(L"T-upd"); }), 1186);
}

TEST_F(TaskSettingsTest, LockBookkeeping) {
    // Assertions recorded so far are skipped, so only those made by the calls below are counted.
    const std::size_t base = vrtest::assertions().size();
    EXPECT_EQ(ts.GetCapabilities(), 3);
    // Each call is made twice: the first is correct, the second breaks the expected lock state.
    // Such misuse is recorded as an assertion and not thrown, so the four pairs give four reports
    // in call order.
    ts.LockList(0);
    ts.LockList(0);
    ts.LockItem(L"a", 0);
    ts.LockItem(L"a", 0);
    ts.UnlockItem(L"a");
    ts.UnlockItem(L"a");
    // Null and empty names are thrown as errors and leave no assertion, which is why four reports
    // are expected and not six.
    EXPECT_EQ(code_of([&] { ts.LockItem(nullptr, 0); }), 1187);
    EXPECT_EQ(code_of([&] { ts.UnlockItem(L""); }), 1187);
    ts.UnlockList();
    ts.UnlockList();
    auto all = vrtest::assertions();
    std::vector<std::string> reports(all.begin() + base, all.end());
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_NE(reports[0].find("!m_bListLock"), std::string::npos);
    EXPECT_NE(reports[1].find("m_setLockedItems.find(szwName) == m_setLockedItems.end()"),
              std::string::npos);
    EXPECT_NE(reports[2].find("m_setLockedItems.find(szwName) != m_setLockedItems.end()"),
              std::string::npos);
    EXPECT_NE(reports[3].find("m_bListLock"), std::string::npos);
    // Threads at once.
    std::vector<std::thread> threads;
    // Each thread locks and unlocks its own name 500 times, so no call is misuse. An additional
    // assertion would mean that the shared set of locked names was disturbed by concurrent access.
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            const std::wstring name = L"n" + std::to_wstring(k);
            for (int j = 0; j < 500; ++j) {
                ts.LockItem(name.c_str(), 0);
                ts.UnlockItem(name.c_str());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(vrtest::assertions().size(), base + 4);
}

}  // namespace
