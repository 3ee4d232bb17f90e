// The connector's event tables through the real broker: runs of tasks the
// agent stored and started, whose scanner is the scripted one of the tests
// (tools/scanner-standin); a monitor played by the test as a root client of
// the broker; runs of an update task played by the updater's stand-in
// (tools/fake-renewix). What the agent's notifier hears is compared with
// what the scripts sent. Needs root (the broker); skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater_env.h"
// After the broker harness.
#include "agent_road.h"
#include "task_values.h"
#include "tasks_sync.h"

namespace {

using agenttest::AgentRoad;
using agenttest::code_of;
using agenttest::lines_of;
using agenttest::Note;
using ipc::Value;
using Lines = std::vector<std::string>;

bool is_event(const Note& n, const wchar_t* type) {
    return n.kind == "event" && n.what == type;
}

// The broker with the scripted scanner, and the agent on it.
class BrokerEventsTest : public ::testing::Test, public AgentRoad {
protected:
    // The broker is not started here but in start(), so that a test can still change env.keys, as
    // RefusedStoreIsAnError does with its limit. The root check comes first in the condition;
    // without root the test users are not touched.
    void SetUp() override {
        if (::geteuid() != 0 || !mwtest::ensure_test_users()) GTEST_SKIP() << "needs root";
        env.keys["middleware.options"]["ScannerExe"] = SCANNER_STANDIN_PATH;
        env.keys["network"]["MiddlewareTimeout"] = "10";
    }
    // This runs after a skipped SetUp too, so detach() is also called when attach() was not. The
    // fixture's env still exists at this point, because members are destroyed after TearDown.
    void TearDown() override { detach(); }
    void start() {
        // The keys must be in the file before the broker starts, and the agent is attached once
        // the broker is up.
        env.write();
        ASSERT_TRUE(env.start());
        attach(env.dir.file("applications.setup"));
    }
    // Stores a scan task whose scanner plays `script`.
    void store(const std::wstring& id, const std::wstring& name, const std::string& script) {
        // The file is named after the task id, so storing the same id again replaces its script as
        // well.
        const std::string path = env.dir.file(wstring2string(id) + ".script");
        qivtest::write_text(path, script);
        ::chmod(path.c_str(), 0644);
        // The script's path travels in the task's parameters, which is how each stored task gets a
        // script of its own.
        auto params = agenttest::ods_params(string2wstring(path), false);
        put(id, L"VRIN_ODS", params.get(), name);
    }
    // Starts id; what the agent hears up to its task state `last`.
    std::vector<Note> run(const std::wstring& id, long last) {
        // The count is taken before the start. Taken afterwards, it could already include the
        // first state and the wait would miss it.
        const std::size_t from = count();
        tasks.SendTaskAction(id.c_str(), 5);
        return until_state(from, id, last);
    }
    // The broker's scan task of the entry of id (its last run).
    int run_of(const std::wstring& id) {
        // The schedule entry and the scan it started have different numbers in the broker. The
        // entry's odsid field leads from one to the other, and the tests need it to ask about the
        // scan itself.
        return call("sched-get", {Value(mware_get_taskid(id).id)})[0]["odsid"];
    }
    void action(const std::wstring& id, VRCONN::TskAction a) {
        tasks.SendTaskAction(id.c_str(), a);
    }

    mwtest::BrokerEnv env;
};

// One scripted run takes the scanner's results through the table, and the notes are checked twice:
// first the order of all lines, then selected texts and detection ids by index.
TEST_F(BrokerEventsTest, ScannerEventsReachTheAgent) {
    start();
    // Eight files: four done and one failed make 62.5 %.
    store(L"tbl", L"Table scan",
          "connect\n"
          "event scanner_start {dirs=i:1,files=i:8,total_size=x:100}\n"
          "event scanner_scan_file {t=l:1,file=s:/d/a,size=x:10}\n"
          "event scanner_progress {t=l:2,object=s:/d/a//in,type=i:0,res=i:20,virus=s:EICAR}\n"
          "event scanner_progress {t=l:2,object=s:/d/a,type=i:0,res=i:192,virus=s:Susp}\n"
          "event scanner_progress {t=l:2,object=s:/d/a,type=i:0,res=i:2048,virus=s:}\n"
          "event scanner_progress {t=l:2,object=s:/d/a,type=i:0,res=i:512,virus=s:}\n"
          "event scanner_progress {t=l:2,object=s:/d/a,type=i:0,res=i:4,virus=s:Twin}\n"
          "event scanner_progress {t=l:2,object=s:/d/a,type=i:0,res=i:4,virus=s:Twin}\n"
          "event scanner_scan_done {t=l:3,file=s:/d/other,res=i:16}\n"
          "event scanner_scan_done {t=l:3,file=s:/d/a,res=i:16}\n"
          "event scanner_scan_done {t=l:3,file=s:/d/a,res=i:32}\n"
          "event scanner_scan_done {t=l:3,file=s:/d/a,res=i:256}\n"
          "event scanner_scan_error {t=l:4,file=s:/d/b,error=s:denied}\n"
          "event scanner_progress {t=l:5,object=s:/d/c,type=i:0,res=i:0,virus=s:}\n"
          "event scanner_finish\n");
    // Waiting for state 4 collects everything from the start to the finished run, so an extra
    // event anywhere between shows up in the comparison below.
    const auto notes = run(L"tbl", 4);
    // The script's res values choose the events: 20 is 16 + 4 and gives both found and cured, 192
    // suspicious, 2048 an error, 512 corrupted and 4 found. In the file's done, 16 means cured, 32
    // not cured and 256 a password-protected archive.
    Lines want = {"task tbl 1"};
    // Per result: the completion, the progress event, then what it found.
    for (const char* found :
         {"GNRL_EV_VIRUS_FOUND", "GNRL_EV_SUSPICIOUS_OBJECT_FOUND", "GNRL_EV_ERROR",
          "SCAN_CORRUPTED", "GNRL_EV_VIRUS_FOUND", "GNRL_EV_VIRUS_FOUND"}) {
        want.insert(want.end(), {"completion tbl 0", "event ODS_SCAN_PROGRESS 0",
                                 std::string("event ") + found + " 0"});
        // The size is 4 just once: the task line plus the three lines of the first result. The
        // cured line makes it 5, and the later passes reach 8, 11, 14, 17 and 20.
        if (want.size() == 4) want.push_back("event GNRL_EV_OBJECT_CURED 0");  // res 0x14
    }
    // The done of another file says nothing.
    for (const char* done : {"GNRL_EV_OBJECT_CURED", "GNRL_EV_OBJECT_NOTCURED",
                             "GNRL_EV_PASSWD_ARCHIVE_FOUND", "ODS_SCAN_ERROR"})
        want.push_back(std::string("event ") + done + " 0");
    // The result for /d/c has res 0, so it adds a completion and a progress event but no finding.
    // It is the first result sent after the four dones and the failure, hence (4 + 1) / 8, rounded
    // up to 63, where the earlier ones gave 0.
    want.insert(want.end(), {"completion tbl 63", "event ODS_SCAN_PROGRESS 0", "task tbl 4"});
    ASSERT_EQ(lines_of(notes), want);

    // The indexes below follow want. The first result fills 1 to 4, the others three places each,
    // so the findings sit at 3, 7, 10, 13, 16 and 19; the file's done starts at 20 and the last
    // progress event is 25.
    EXPECT_EQ(notes[0].at(L"task_display_name"), L"Table scan");
    const Note& found = notes[3];
    EXPECT_EQ(found.at(L"GNRL_EA_DESCRIPTION"), L"Virus EICAR found in file /d/a");
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_1"), L"/d/a");
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_2"), L"/d/a//in");
    EXPECT_EQ(found.at(L"task_display_name"), L"Table scan");
    // The detection id begins with the task id. The cured event must carry the same id as the
    // found event, since that is what ties the two together.
    const std::wstring firstId = found.at(L"GNRL_EA_PARAM_6");
    EXPECT_EQ(firstId.rfind(L"tbl", 0), 0u);
    EXPECT_EQ(notes[4].at(L"GNRL_EA_PARAM_6"), firstId);
    EXPECT_EQ(notes[4].at(L"GNRL_EA_DESCRIPTION"),
              L"Virus EICAR has been successfully cured in file /d/a");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_PARAM_2"), L"Table scan");
    EXPECT_EQ(notes[7].at(L"GNRL_EA_DESCRIPTION"), L"Suspicious object Susp found in file /d/a");
    EXPECT_EQ(notes[10].at(L"GNRL_EA_DESCRIPTION"), L"Error happens during scanning file: /d/a");
    // The error result still carries the first detection's id: the suspicious result in between
    // has not replaced it.
    EXPECT_EQ(notes[10].at(L"GNRL_EA_PARAM_6"), firstId);
    EXPECT_EQ(notes[13].at(L"GNRL_EA_DESCRIPTION"), L"File: /d/a is corrupted");
    // Two detections at once: two ids.
    const std::wstring twin1 = notes[16].at(L"GNRL_EA_PARAM_6");
    const std::wstring twin2 = notes[19].at(L"GNRL_EA_PARAM_6");
    EXPECT_NE(twin1, twin2);
    EXPECT_NE(twin1, firstId);
    // At the file's done: no virus name; the last detection's id.
    EXPECT_EQ(notes[20].at(L"GNRL_EA_PARAM_5"), L"");
    // The two blanks are intended: the empty virus name is put into the fixed text as it is.
    EXPECT_EQ(notes[20].at(L"GNRL_EA_DESCRIPTION"),
              L"Virus  has been successfully cured in file /d/a");
    EXPECT_EQ(notes[20].at(L"GNRL_EA_PARAM_6"), twin2);
    EXPECT_EQ(notes[21].at(L"GNRL_EA_DESCRIPTION"), L"File /d/a is not cured");
    EXPECT_EQ(notes[22].at(L"GNRL_EA_DESCRIPTION"), L"File /d/a is password protected archive");
    EXPECT_EQ(notes[22].at(L"task_display_name"), L"Table scan");
    // The description joins the file's path and the scanner's error text, unlike the 2048 result
    // above, whose text names the file alone.
    EXPECT_EQ(notes[23].at(L"GNRL_EA_DESCRIPTION"),
              L"Error happens during scanning task: /d/b: denied");
    EXPECT_EQ(notes[25].at(L"GNRL_COMPLETED_PERCENT"), L"63");
}

// Three tasks run one after the other on the same broker, so each part takes its own starting
// count and waits for its own task.
TEST_F(BrokerEventsTest, NamelessTaskFailuresAndStops) {
    start();
    // Without a display name only the completion is reported.
    store(L"quiet", L"",
          "connect\n"
          "event scanner_start {dirs=i:1,files=i:2,total_size=x:10}\n"
          "event scanner_scan_file {t=l:1,file=s:/q/a,size=x:5}\n"
          "event scanner_progress {t=l:2,object=s:/q/a,type=i:0,res=i:20,virus=s:V}\n"
          "event scanner_finish\n");
    // The same res 20 with a virus name gave found and cured events in the named task. Here the
    // completion stands alone, at 0 because no file was done yet.
    EXPECT_EQ(lines_of(run(L"quiet", 4)),
              (Lines{"task quiet 1", "completion quiet 0", "task quiet 4"}));

    // The scanner's own error, then its end without finishing.
    store(L"err", L"Failing scan",
          "connect\n"
          "event scanner_start {dirs=i:1,files=i:2,total_size=x:10}\n"
          "event scanner_error s:boom\n");
    // The run cannot be awaited by its state here, since state 3 is reported twice. The test waits
    // for the event that follows each of them instead.
    const std::size_t from = count();
    action(L"err", 5);
    auto scan_error = [](const Note& n) { return is_event(n, L"ODS_SCAN_ERROR"); };
    auto notes = until(from, scan_error);
    // The first wait ends with the first ODS_SCAN_ERROR. Starting again at from plus the notes
    // already taken finds the second one, not the same one again.
    const auto more = until(from + notes.size(), scan_error);
    notes.insert(notes.end(), more.begin(), more.end());
    ASSERT_EQ(lines_of(notes), (Lines{"task err 1", "task err 3", "event ODS_SCAN_ERROR 0",
                                      "task err 3", "event ODS_SCAN_ERROR 0"}));
    EXPECT_EQ(notes[1].at(L"GNRL_EA_DESCRIPTION"), L"boom");
    EXPECT_EQ(notes[1].at(L"task_display_name"), L"Failing scan");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_DESCRIPTION"), L"Error happens during scanning task: boom");
    EXPECT_EQ(notes[2].at(L"task_display_name"), L"Failing scan");
    // The script ends without scanner_finish, so the end of the scanner is a second failure with a
    // text of its own.
    EXPECT_EQ(notes[3].at(L"GNRL_EA_DESCRIPTION"), L"Process suddenly died");

    // Pause, a second pause (nothing), resume, stop.
    const std::string log = env.dir.file("stop.log");
    store(L"stop", L"Stopped scan",
          "log " + log +
              "\nconnect\n"
              "event scanner_start {dirs=i:1,files=i:2,total_size=x:10}\n"
              "await scanner_stop\n");
    const std::size_t stopFrom = count();
    // The actions below must meet a running scan, so the test first waits for state 1.
    run(L"stop", 1);
    // The actions are pause, pause, resume and stop. They lead to the states 2, 1 and 7, with the
    // second pause leaving no line of its own.
    for (VRCONN::TskAction a : {1, 1, 2, 0}) action(L"stop", a);
    EXPECT_EQ(lines_of(until_state(stopFrom, L"stop", 7)),
              (Lines{"task stop 1", "task stop 2", "task stop 1", "task stop 7"}));
    // The scanner writes its log in its own time, so the file is polled. The single scanner_pause
    // line shows that the second pause did not reach the scanner either.
    ASSERT_TRUE(mwtest::eventually([&] {
        return qivtest::read_text(log) == "scanner_pause\nscanner_continue\nscanner_stop\n";
    })) << qivtest::read_text(log);
    // A pause of a task not running does nothing; its run is over (a
    // second run of another task comes and goes meanwhile).
    const std::size_t after = count();
    action(L"stop", 1);
    // That nothing happens cannot be awaited directly. A complete run of another task gives the
    // wait a definite end, and a note about the stopped task would stand out among its lines.
    run(L"quiet", 4);
    for (const Note& n : until_state(after, L"quiet", 4))
        EXPECT_NE(n.what, L"stop") << agenttest::line_of(n);
}

// The stored task is read twice while its scan runs: once between the start of a file and its
// result, once between the result and the file's done. Both later events must still come, with the
// right path and id.
TEST_F(BrokerEventsTest, GetTaskDuringARunLosesNoPerFileEvent) {
    start();
    // The scanner waits for a pause before its result, and for a resume
    // before the file's done.
    store(L"live", L"Live scan",
          "connect\n"
          "event scanner_start {dirs=i:1,files=i:2,total_size=x:20}\n"
          "event scanner_scan_file {t=l:1,file=s:/l/a,size=x:10}\n"
          "await scanner_pause\n"
          "event scanner_progress {t=l:2,object=s:/l/a,type=i:0,res=i:4,virus=s:V}\n"
          "await scanner_continue\n"
          "event scanner_scan_done {t=l:3,file=s:/l/a,res=i:16}\n"
          "event scanner_finish\n");
    const std::size_t from = count();
    run(L"live", 1);
    const int ods = run_of(L"live");
    // The test waits until the broker knows the current file. Otherwise the read below could
    // happen before the file's start and prove nothing.
    ASSERT_TRUE(mwtest::eventually([&] { return proxy->get_ods(ods).current_file == L"/l/a"; }));
    const auto stored = std::make_pair(std::wstring(L"VRIN_ODS"), std::wstring(L"Live scan"));
    EXPECT_EQ(get(L"live"), stored);
    // The pause doubles as the signal the script awaits: it lets the scanner send its result,
    // which therefore comes after the first read.
    action(L"live", 1);
    const Note found =
        until(from, [](const Note& n) { return is_event(n, L"GNRL_EV_VIRUS_FOUND"); }).back();
    EXPECT_EQ(found.at(L"GNRL_EA_PARAM_1"), L"/l/a");
    // The second read falls while the scanner is held at its second await, so the detection is
    // known but the file is not yet done.
    EXPECT_EQ(get(L"live"), stored);
    action(L"live", 2);
    const auto notes = until_state(from, L"live", 4);
    // The states of the pause and the resume come as the broker accepts
    // them: before what the scanner sends afterwards.
    ASSERT_EQ(lines_of(notes),
              (Lines{"task live 1", "task live 2", "completion live 0", "event ODS_SCAN_PROGRESS 0",
                     "event GNRL_EV_VIRUS_FOUND 0", "task live 1", "event GNRL_EV_OBJECT_CURED 0",
                     "task live 4"}));
    // Index 6 is the cured event: two states, three lines of the result and the resume's state
    // come before it.
    const auto cured = notes.begin() + 6;
    EXPECT_EQ(cured->at(L"GNRL_EA_PARAM_1"), L"/l/a");
    // The done event carries no virus and no id of its own. Equal ids show that the detection was
    // still remembered after the second read.
    EXPECT_EQ(cured->at(L"GNRL_EA_PARAM_6"), found.at(L"GNRL_EA_PARAM_6"));
}

// The schedule entry is removed while its scan is held at an await. The task must stay usable
// under its own id through the scan alone: listed, read, measured, stopped and finally deleted.
TEST_F(BrokerEventsTest, ScanTaskWithoutItsEntry) {
    start();
    store(L"orphan", L"Orphan scan",
          "connect\n"
          "event scanner_start {dirs=i:1,files=i:3,total_size=x:30}\n"
          "event scanner_scan_file {t=l:1,file=s:/o/a,size=x:10}\n"
          "event scanner_scan_done {t=l:2,file=s:/o/a,res=i:0}\n"
          "await scanner_stop\n");
    int percent = -1;
    VRSTD::precise_time_t t;
    tasks.GetTaskCompletion(L"orphan", percent, t);
    EXPECT_EQ(percent, 0);  // a schedule entry's progress comes as events
    const std::size_t from = count();
    run(L"orphan", 1);
    const int ods = run_of(L"orphan");
    // One counted file of three fixes the percentage checked further down. The script then waits
    // for the stop, so the number cannot move.
    ASSERT_TRUE(mwtest::eventually(
        [&] { return static_cast<int>(call("ods-get", {Value(ods)})[0]["scanned_files"]) == 1; }));
    // The entry and its run carry the same id: listed once.
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"orphan"});
    // The entry goes; its scan task stays, listed by the same id.
    ASSERT_EQ(call("sched-del", {Value(mware_get_taskid(L"orphan").id)}).error, "");
    // With the entry gone, the same lookup now gives the scan task: kind 1 and the number run_of()
    // found earlier.
    const BrokerTaskRef ref = mware_get_taskid(L"orphan");
    EXPECT_EQ(ref.kind, 1);
    EXPECT_EQ(ref.id, ods);
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"orphan"});
    EXPECT_EQ(get(L"orphan"),
              std::make_pair(std::wstring(L"VRIN_ODS"), std::wstring(L"Orphan scan")));
    tasks.GetTaskCompletion(L"orphan", percent, t);
    // One of three files is 33.3 %, reported as 33. Before the run the same call gave 0.
    EXPECT_EQ(percent, 33);
    // A start needs the entry and fails with 1186, while the stop after it acts on the scan, which
    // still exists.
    EXPECT_EQ(code_of([&] { action(L"orphan", 5); }), 1186);  // no entry to start
    action(L"orphan", 0);
    EXPECT_EQ(lines_of(until_state(from, L"orphan", 7)), (Lines{"task orphan 1", "task orphan 7"}));
    // Deleting works on the leftover scan as well, after which no task is listed under that id.
    settings.DeleteTask(L"orphan");
    EXPECT_TRUE(listed().empty());
}

TEST_F(BrokerEventsTest, RefusedStoreIsAnError) {
    // The limit has to be set before start(), which writes the keys to the file the broker is
    // started with.
    env.keys["middleware.options"]["SchedEntriesPerUserLimit"] = "1";
    start();
    store(L"first", L"First", "connect\n");
    // Changing the entry adds none; another one is refused.
    store(L"first", L"First again", "connect\n");
    // The refusal must reach the caller as an error with its code, and the list below must still
    // hold just the first task.
    EXPECT_EQ(code_of([&] { store(L"second", L"Second", "connect\n"); }), 1186);
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"first"});
}

// The test plays the monitor itself, so each result is followed by a known set of events. All
// notes are collected at the end and compared as one list, which also checks that no result adds
// an extra event.
TEST_F(BrokerEventsTest, MonitorResultsReachTheAgent) {
    start();
    auto result = [](const char* file, int uid, std::vector<Value> susp, std::vector<Value> viruses,
                     std::vector<Value> cured, int res) {
        // The res value decides what follows a virus that is not in cured_lst: 2, 3 and 4 add a
        // not-cured event, 7 a password-archive event, and 1 nothing. The suspicious names are
        // reported with res 0.
        return mwtest::strct({{"file", Value(file)},
                              {"uid", Value(uid)},
                              {"susp_lst", mwtest::arr(std::move(susp))},
                              {"virus_lst", mwtest::arr(std::move(viruses))},
                              {"cured_lst", mwtest::arr(std::move(cured))},
                              {"res", Value(res)}});
    };
    const Value A("A"), B("B"), X("X");
    const std::size_t from = count();
    mwtest::Peer monitor("root", env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    // The connection must have been reported before the first result is sent, so that the state
    // change stands at the head of the list.
    until(from, [](const Note& n) { return n.kind == "rtp"; });
    ASSERT_TRUE(monitor.event("monitor_scan_done", {result("/m/a", 0, {}, {B, A, A}, {A}, 2)}));
    for (int res : {3, 4, 7})
        ASSERT_TRUE(monitor.event("monitor_scan_done", {result("/m/x", 0, {}, {X}, {}, res)}));
    // SetUp has made sure that the test users exist, so the lookup has a result. The number is
    // sent, and the event is expected to carry the name.
    const int mw1 = static_cast<int>(::getpwnam("mw1")->pw_uid);
    ASSERT_TRUE(monitor.event("monitor_scan_done",
                              {result("/m/s", mw1, {Value("S1"), Value("S2")}, {}, {}, 0)}));
    // Two identical results are sent back to back, so that their ids would clash if they depended
    // on the content or a coarse time alone.
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(monitor.event("monitor_scan_done", {result("/m/t", 0, {}, {X}, {}, 1)}));
    ASSERT_TRUE(monitor.event("monitor_error", {Value("fanotify-lost")}));
    // Closing the connection is what brings the final state, rtp 10, and with it a definite end
    // for the wait below.
    monitor.close();
    // The number has to be checked too, because the connection already produced an rtp note, with
    // 40.
    auto notes = until(from, [](const Note& n) { return n.kind == "rtp" && n.number == 10; });
    // The state change is followed by a props note. The predicate accepts whatever comes next, and
    // the comparison then checks that it is that one.
    const auto props = until(from + notes.size(), [](const Note&) { return true; });
    notes.insert(notes.end(), props.begin(), props.end());
    const Lines want = {"rtp  40",
                        "props  0",
                        "event GNRL_EV_VIRUS_FOUND 0",
                        "event GNRL_EV_VIRUS_FOUND 0",
                        "event GNRL_EV_OBJECT_CURED 0",
                        "event GNRL_EV_OBJECT_NOTCURED 0",
                        "event GNRL_EV_VIRUS_FOUND 0",  // res 3
                        "event GNRL_EV_OBJECT_NOTCURED 0",
                        "event GNRL_EV_VIRUS_FOUND 0",  // res 4
                        "event GNRL_EV_OBJECT_NOTCURED 0",
                        "event GNRL_EV_VIRUS_FOUND 0",  // res 7
                        "event GNRL_EV_PASSWD_ARCHIVE_FOUND 0",
                        "event GNRL_EV_SUSPICIOUS_OBJECT_FOUND 0",
                        "event GNRL_EV_SUSPICIOUS_OBJECT_FOUND 0",
                        "event GNRL_EV_VIRUS_FOUND 0",  // two results at once
                        "event GNRL_EV_VIRUS_FOUND 0",
                        "event OAS_ERROR 0",
                        "rtp  10",
                        "props  0"};
    ASSERT_EQ(lines_of(notes), want);
    // B, A, A cured A: found A (id ...1), found B (id ...2), cured A, not cured B.
    const std::wstring idA = notes[2].at(L"GNRL_EA_PARAM_6"), idB = notes[3].at(L"GNRL_EA_PARAM_6");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_PARAM_5"), L"A");
    EXPECT_EQ(notes[3].at(L"GNRL_EA_PARAM_5"), L"B");
    EXPECT_EQ(idA.rfind(L"monitor_", 0), 0u);
    EXPECT_EQ(idA.back(), L'1');
    EXPECT_EQ(idB.back(), L'2');
    // The cured and not-cured events repeat the ids of the matching found events, so each virus
    // can be followed through the result.
    EXPECT_EQ(notes[4].at(L"GNRL_EA_PARAM_6"), idA);
    EXPECT_EQ(notes[5].at(L"GNRL_EA_PARAM_6"), idB);
    EXPECT_EQ(notes[2].at(L"GNRL_EA_PARAM_7"), L"root");
    EXPECT_EQ(notes[2].at(L"GNRL_EA_DESCRIPTION"), L"Virus A found in file /m/a");
    // Monitor events belong to no task, so the entry must be absent altogether, not just empty.
    EXPECT_FALSE(notes[2].has(L"task_display_name"));
    EXPECT_EQ(notes[11].at(L"GNRL_EA_DESCRIPTION"), L"File /m/x is password protected archive");
    EXPECT_EQ(notes[12].at(L"GNRL_EA_PARAM_5"), L"S1");
    EXPECT_EQ(notes[13].at(L"GNRL_EA_PARAM_5"), L"S2");
    EXPECT_EQ(notes[12].at(L"GNRL_EA_PARAM_7"), L"mw1");
    EXPECT_NE(notes[14].at(L"GNRL_EA_PARAM_6"), notes[15].at(L"GNRL_EA_PARAM_6"));
    EXPECT_EQ(notes[16].at(L"GNRL_EA_DESCRIPTION"),
              L"Error happens in monitor module: fanotify-lost");
}

// The broker with the updater's stand-in, and the agent on it.
class UpdaterEventsTest : public ::testing::Test, public AgentRoad {
protected:
    // The updater's environment is created after the check, so a skipped test builds none. The
    // broker starts here and not in the test, since the updater's script can be replaced between
    // runs; the one stored task serves all three.
    void SetUp() override {
        if (::geteuid() != 0 || !mwtest::ensure_test_users()) GTEST_SKIP() << "needs root";
        updater = std::make_unique<mwtest::UpdaterEnv>();
        updater->env.keys["network"]["MiddlewareTimeout"] = "10";
        updater->env.write();
        ASSERT_TRUE(updater->start());
        attach(updater->env.dir.file("applications.setup"));
        put(L"upd", L"VRUPD_TA_UPDATE_TASK", agenttest::update_params().get(), L"Nightly update");
    }
    void TearDown() override { detach(); }
    // Waits until no updater runs (its end has reached the connector).
    bool idle() {
        return mwtest::eventually(
            [&] { return !static_cast<bool>(call("updater-get")[0]["running"]); });
    }
    std::unique_ptr<mwtest::UpdaterEnv> updater;
};

// The three runs end in the states 4, 3 and 7. Each takes a new count and waits until the updater
// is gone before the next script is written.
TEST_F(UpdaterEventsTest, RunsReportStatesAndCompletions) {
    // Progress before the start says nothing; the end is a completion.
    updater->updater_script(
        "connect\n"
        "event renewix_progress {percent=i:5,full_size=i:100,load_size=i:5}\n"
        "event renewix_start {time=l:1}\n"
        "event renewix_progress {percent=i:40,full_size=i:100,load_size=i:40}\n");
    std::size_t from = count();
    tasks.SendTaskAction(L"upd", 5);
    auto notes = until_state(from, L"upd", 4);
    ASSERT_EQ(lines_of(notes), (Lines{"task upd 1", "completion upd 40", "task upd 4"}));
    EXPECT_EQ(notes[0].at(L"task_display_name"), L"Nightly update");
    EXPECT_EQ(notes[2].at(L"task_display_name"), L"Nightly update");
    // Without this wait the next start could meet an updater that is still ending.
    ASSERT_TRUE(idle());

    // A critical error fails the task once; nothing more of that run.
    updater->updater_script(
        "connect\n"
        "event renewix_start {time=l:1}\n"
        "event renewix_critical {error=no-sources}\n"
        "event renewix_critical {error=again}\n"
        "event renewix_progress {percent=i:50,full_size=i:100,load_size=i:50}\n");
    from = count();
    tasks.SendTaskAction(L"upd", 5);
    until_state(from, L"upd", 3);
    ASSERT_TRUE(idle());
    {
        // The monitor's connection serves as an end mark. Its rtp note comes after the updater has
        // gone, so whatever the failed run still reported would stand before it.
        mwtest::Peer marker("root", updater->env.socket());
        ASSERT_TRUE(marker.event("monitor_connect"));
        notes = until(from, [](const Note& n) { return n.kind == "rtp"; });
    }
    // The second critical error and the progress of 50 leave no line between the failure and the
    // mark.
    ASSERT_EQ(lines_of(notes), (Lines{"task upd 1", "task upd 3", "rtp  40"}));
    EXPECT_EQ(notes[1].at(L"GNRL_EA_DESCRIPTION"), L"no-sources");

    // Stopped by the agent: reported stopped, not completed.
    updater->updater_script(
        "connect\n"
        "event renewix_start {time=l:1}\n"
        "event renewix_progress {percent=i:20,full_size=i:100,load_size=i:20}\n"
        "wait\n");
    from = count();
    tasks.SendTaskAction(L"upd", 5);
    // The stop must hit an updater that has started. Its completion shows that the script has got
    // as far as the progress, just before its wait.
    until(from, [](const Note& n) { return n.kind == "completion"; });
    tasks.SendTaskAction(L"upd", 0);
    notes = until_state(from, L"upd", 7);
    // The marker's connection closed after the previous check, so its notes can fall into this
    // run. Only lines of the update task are compared.
    Lines mine;
    for (const Note& n : notes)
        if (n.what == L"upd") mine.push_back(agenttest::line_of(n));
    EXPECT_EQ(mine, (Lines{"task upd 1", "completion upd 20", "task upd 7"}));
    ASSERT_TRUE(idle());
}

}  // namespace
