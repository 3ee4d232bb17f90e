// Updater runs, signature counts and bases information through the real
// broker, with the stand-ins of the updater, the bases test program and the
// monitor's init script as its configured programs. Consoles are real users
// (root, mw1); needs root for the test users and is skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/updater_runs.h"
#include "updater_env.h"

namespace {

using ipc::Value;
using mwtest::eventually;
using mwtest::Peer;
using mwtest::start_params;
using mwtest::UpdaterEnv;

// A call without an answer becomes "<no answer>", so a comparison with "" holds only for a real
// answer that carries no error, and an empty optional is not read.
std::string error_of(const std::optional<ipc::Response>& a) {
    return a ? a->error : "<no answer>";
}

// The member names are those of the "signatures_updated" value, so an expected result can be
// compared with the whole event value at once.
Value counts(int standard, int extended, int redundant) {
    Value::Struct s;
    s["standard"] = Value(standard);
    s["extended"] = Value(extended);
    s["redundant"] = Value(redundant);
    return Value(s);
}

// "updater-get" names the counts signatures_*, the event does not. Mapping them here lets one
// expected value check both the state and the event.
Value counts_of(const Value& state) {
    return counts(state["signatures_standard"], state["signatures_extended"],
                  state["signatures_redundant"]);
}

// GTEST_SKIP in SetUp keeps the test body from running, so tests on this fixture may take the
// users for granted.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

// ---- signature counts ----------------------------------------------------

const char* const kPrime =
    "print\nStandard records: 1\nExtended records: 2\nRedundant records: 3\n";

// A broker with a short child limit and root's console.
class CountsTest : public UpdaterTest {
protected:
    // A skip in the base SetUp returns from that function only. Without the IsSkipped check, the
    // broker would still be started here.
    void SetUp() override {
        UpdaterTest::SetUp();
        if (IsSkipped()) return;
        // The limit travels in the environment, so it has to be set before the broker starts.
        u.env.extra_env["QIV_MW_CHILD_LIMIT"] = "2";
        u.env.write();
        // start() returns once the start-up count is done, and root's console is opened after it.
        // So the first "signatures_updated" a test reads belongs to a run it asked for.
        ASSERT_TRUE(u.start());
        root = u.console("root");
        ASSERT_TRUE(root);
    }

    // Runs the bases test program with `output` (the stand-in's script).
    void run_count(const std::string& output) {
        // The script must be in place before the report, because the report is what makes the
        // broker run the program.
        u.basetest_script(output);
        // This returns when the broker has closed the reporting peer, not when the count is
        // finished. Callers still have to wait for the event or poll the state.
        ASSERT_TRUE(u.report_update_by_hand());
    }
    // The counts of the next "signatures_updated" (empty when none came).
    Value next_counts() {
        std::optional<ipc::Response> e = UpdaterEnv::event_named(*root, "signatures_updated");
        return e && !e->values.empty() ? e->values[0] : Value();
    }

    // Members are destroyed in reverse order, so root's console closes before the environment it
    // is connected to goes away. Keep `u` declared first.
    UpdaterEnv u;
    std::unique_ptr<Peer> root;
};

// Shows how each output changes the counts and whether it is announced. A count the output does
// not set keeps its earlier value: after 1, 2, 3, the line "Standard records: 1200." gives 1200,
// 2, 3.
TEST_F(CountsTest, SignatureCountsTable) {
    // Every case starts from the counts 1, 2, 3. A case without an event is
    // followed by another priming run: its event must be the next one.
    const struct {
        const char* what;
        std::string output;
        // Whether this run is announced with "signatures_updated". If true, the event must carry
        // `after`; in both cases "updater-get" must show it.
        bool event;
        Value after;
    } cases[] = {
        {"standard with a period", "print\nStandard records: 1200.\n", true, counts(1200, 2, 3)},
        {"extended without a period", "print\nExtended records: 345\n", true, counts(1, 345, 3)},
        {"upper case and blanks around", "print\n  REDUNDANT RECORDS: 9.5  \n", true,
         counts(1, 2, 9)},
        {"first line without records:, fourth never read",
         "print\nbases test 1.0\nStandard records: 10\nExtended records: 20\n"
         "Redundant records: 30\n",
         true, counts(10, 20, 3)},
        {"both words on one line", "print\nExtended and standard records: 77\n", true,
         counts(1, 77, 3)},
        {"a count of no known kind", "print\nOther records: 5\n", true, counts(1, 2, 3)},
        {"no output: the old counts", "print\n", true, counts(1, 2, 3)},
        {"two blanks after records:", "print\nRedundant records: 30\nStandard records:  12\n",
         false, counts(1, 2, 30)},
        {"line ends right after records:", "print\nRedundant records: 31\nStandard records:\n",
         false, counts(1, 2, 31)},
        {"not a number", "print\nRedundant records: 32\nStandard records: many\n", false,
         counts(1, 2, 32)},
        {"over 102400 bytes", "flood\nStandard records: 55\n", true, counts(55, 2, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_count(kPrime);
        // This also catches a late event of the case before. After the case with two blanks, a
        // stray event would carry 1, 2, 30 and be read here in place of 1, 2, 3.
        ASSERT_EQ(next_counts(), counts(1, 2, 3));
        run_count(c.output);
        if (c.event) {
            EXPECT_EQ(next_counts(), c.after);
        } else {
            // With no event to wait for, the state is polled. These cases put a good redundant
            // line (30, 31 or 32) before the bad one, so the change from 3 shows that the run was
            // handled and that lines read before the bad one still count.
            EXPECT_TRUE(eventually([&] { return counts_of(UpdaterEnv::state(*root)) == c.after; }));
        }
        EXPECT_EQ(counts_of(UpdaterEnv::state(*root)), c.after);
    }
    // No case sent an event of its own out of turn.
    run_count(kPrime);
    EXPECT_EQ(next_counts(), counts(1, 2, 3));

    // The program was given the bases folder.
    const std::vector<std::string> runs =
        mwtest::lines_of(qivtest::read_text(u.basetest() + ".runs"));
    ASSERT_FALSE(runs.empty());
    // A line of the runs file holds the pid first and the arguments after it. The blank in the
    // search text makes the folder match only where an argument begins.
    EXPECT_NE(runs.back().find(" " + u.env.dir.file("bases")), std::string::npos) << runs.back();
}

// A bases test program that never ends must not block the broker: the child is killed, its text is
// dropped, and a later count works as usual.
TEST_F(CountsTest, HangingBasesTestProgramIsGivenUp) {
    run_count(kPrime);
    ASSERT_EQ(next_counts(), counts(1, 2, 3));

    // The runs file keeps the lines of earlier runs. Without this number, the pid of the priming
    // run, which has already ended, could be taken for the hanging one and the check for its end
    // would pass at once.
    const std::size_t before = mwtest::lines_of(qivtest::read_text(u.basetest() + ".runs")).size();
    run_count("hang\nStandard records: 5\n");
    int pid = -1;
    ASSERT_TRUE(eventually([&] {
        const auto runs = mwtest::lines_of(qivtest::read_text(u.basetest() + ".runs"));
        if (runs.size() <= before) return false;
        // stoi stops at the blank after the pid, so the arguments on the line do no harm.
        pid = std::stoi(runs.back());
        return true;
    }));
    // Killed after the (shortened) limit and collected by the broker.
    EXPECT_TRUE(eventually([&] { return mwtest::gone(pid); }));

    run_count(kPrime);
    // Had the text of the hanging run been used, an event with 5, 2, 3 would be read here first.
    EXPECT_EQ(next_counts(), counts(1, 2, 3)) << "the given-up run parsed nothing";
    EXPECT_TRUE(u.env.running());
}

// Without a program to run, the count still ends with an event, and the counts stay at their
// initial zeros.
TEST_F(UpdaterTest, MissingBasesTestProgram) {
    UpdaterEnv u;
    u.env.keys["updater.path"]["AVBasesTestPath"] = u.env.dir.file("no-such-program");
    // The constructor of UpdaterEnv has already written the configuration, so a key changed
    // afterwards needs another write before the start.
    u.env.write();
    ASSERT_TRUE(u.env.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);
    ASSERT_TRUE(u.report_update_by_hand());
    std::optional<ipc::Response> e = UpdaterEnv::event_named(*root, "signatures_updated");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->values.at(0), counts(0, 0, 0));
    EXPECT_TRUE(u.env.running());
}

// ---- bases information ----------------------------------------------------

TEST_F(UpdaterTest, UpdaterGetRereadsTheBases) {
    UpdaterEnv u;
    const std::string bases = u.env.dir.file("bases");
    qivtest::write_text(bases + "/master.xml", "<master UpdateDate=\"15122006 1530\"/>");
    ASSERT_TRUE(u.start());
    auto mw1 = u.console("mw1");
    ASSERT_TRUE(mw1);
    const Value first = UpdaterEnv::state(*mw1);
    ASSERT_TRUE(first.is_type(Value::VT_STRUCT));
    const long first_date = first["basestime"];
    EXPECT_NE(first_date, 0);
    EXPECT_NE(static_cast<long>(first["lastupdate"]), 0);

    // Replaced by hand: a later date and a newer file.
    qivtest::write_text(bases + "/master.xml", "<master UpdateDate=\"16122006 1530\"/>");
    // 400 days ahead makes new.avc newer than the other files in the folder, so "lastupdate" can
    // equal this time only if the folder was read again.
    const std::time_t future = std::time(nullptr) + 3600 * 24 * 400;
    qivtest::write_text(bases + "/new.avc", "x");
    const timespec times[2] = {{future, 0}, {future, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (bases + "/new.avc").c_str(), times, 0), 0);
    const Value second = UpdaterEnv::state(*mw1);
    // The date is day, month and year. From the 15th to the 16th of December 2006 at 15:30 is
    // 86400 seconds, and comparing the difference keeps the check free of the local time zone.
    EXPECT_EQ(static_cast<long>(second["basestime"]) - first_date, 24 * 3600);
    EXPECT_EQ(static_cast<long>(second["lastupdate"]), future);

    ASSERT_EQ(::unlink((bases + "/master.xml").c_str()), 0);
    // A missing master.xml gives 0, not the date read before.
    EXPECT_EQ(static_cast<long>(UpdaterEnv::state(*mw1)["basestime"]), 0);
}

// ---- updater runs ----------------------------------------------------------

std::string golden(const std::string& name, UpdaterEnv& u) {
    // The stored text holds marks where paths differ from run to run. They are filled in from this
    // environment, so the result can be compared byte for byte.
    std::string text =
        qivtest::read_text(std::string(QIV_SOURCE_DIR) + "/middleware/tests/golden/" + name);
    const std::pair<std::string, std::string> subs[] = {{"@BASES@", u.env.dir.file("bases")},
                                                        {"@SOCKET@", u.env.socket()},
                                                        {"@BASETEST@", FAKE_BASETEST_PATH}};
    for (const auto& [from, to] : subs) {
        // The search starts again from the front after each replacement until the mark is gone. A
        // replacement must therefore not contain its own mark, or the loop would not end.
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(UpdaterTest, ConfigurationAndCommandLine) {
    const struct {
        const char* what;
        // With 0, none of the report and path keys below are written, so that case covers a
        // configuration without them.
        int level;
        std::function<void(Value::Struct&)> change;
        const char* golden;
        // The arguments expected after "-c" and the file name. An update URL adds "-g" and the
        // URL; an empty one adds nothing.
        std::vector<std::string> more_args;
    } cases[] = {
        {"no proxy, report level 0", 0, {}, "updater_no_proxy_level0.conf", {}},
        {"proxy with user, report level 5, update URL",
         5,
         [](Value::Struct& s) {
             // With "proxy_auth" true, the user and password keys are required, so the three have
             // to be set together.
             s["proxy_auth"] = Value(true);
             s["proxy_user"] = Value("bob");
             s["proxy_passwd"] = Value("s3cret");
             s["use_proxy"] = Value(true);
             s["region"] = Value("eu");
             s["conn_timeout"] = Value(15);
             s["passive_ftp"] = Value(false);
             s["update_url"] = Value("http://updates.example/qiv");
         },
         "updater_proxy_level5.conf",
         {"-g", "http://updates.example/qiv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterEnv u;
        if (c.level > 0) {
            u.env.keys["middleware.options"]["ReportLevel"] = std::to_string(c.level);
            u.env.keys["middleware.options"]["ReportsDir"] = "/var/log/x";
            u.env.keys["path"]["VcacheDbFile"] = "/var/cache/qiv/vcache.db";
            u.env.keys["updater.path"]["BackUpPath"] = "/var/backup/qiv";
            u.env.write();
        }
        u.updater_script("wait\n");
        ASSERT_TRUE(u.start());
        auto root = u.console("root");
        ASSERT_TRUE(root);
        EXPECT_EQ(error_of(root->call("root-updater-start", {start_params(c.change)})), "");
        ASSERT_TRUE(eventually([&] { return u.updater_pid() > 0; }));

        EXPECT_EQ(qivtest::read_text(u.renewix("config")), golden(c.golden, u));
        const std::vector<std::string> args =
            mwtest::lines_of(qivtest::read_text(u.renewix("args")));
        // The checks below index args[2] and copy from the fourth element, so a shorter list must
        // stop the test here.
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(args[0], "fake-renewix");
        EXPECT_EQ(args[1], "-c");
        const std::string path = args[2];
        EXPECT_EQ(path.rfind(u.tmp() + "/QIVmid", 0), 0u) << path;
        EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()), c.more_args);
        // It holds the proxy password: root's alone from the start.
        struct stat st;
        // lstat does not follow a symbolic link, so a link in place of the file would fail the
        // S_ISREG check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);

        // The script never connects, so "running" and the start time come from the launch itself
        // and not from an event of the updater.
        const Value running = UpdaterEnv::state(*root);
        EXPECT_TRUE(static_cast<bool>(running["running"]));
        EXPECT_NE(static_cast<long>(running["start_time"]), 0);

        // "root-updater-stop" sends SIGINT; the file goes when the run ends.
        EXPECT_EQ(error_of(root->call("root-updater-stop")), "");
        EXPECT_TRUE(
            eventually([&] { return qivtest::read_text(u.renewix("signals")) == "sigint\n"; }));
        EXPECT_TRUE(eventually([&] { return !qivtest::exists_nofollow(path); }));
        // Both members are taken from the same answer, so the run must be shown as stopped and
        // finished at the same moment.
        EXPECT_TRUE(eventually([&] {
            const Value s = UpdaterEnv::state(*root);
            return !static_cast<bool>(s["running"]) && static_cast<long>(s["finish_time"]) != 0;
        }));
    }
}

// A start during a run is answered without an error and its values are stored, but no second child
// or configuration file appears. A refused start stores nothing.
TEST_F(UpdaterTest, SecondStartWhileOneRunsStartsNothing) {
    UpdaterEnv u;
    u.updater_script("wait\n");
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(error_of(root->call("root-updater-start", {start_params()})), "");
    ASSERT_TRUE(eventually([&] { return u.updater_pid() > 0; }));
    const int first = u.updater_pid();
    const std::string config = mwtest::lines_of(qivtest::read_text(u.renewix("args"))).at(2);

    EXPECT_EQ(error_of(root->call("root-updater-start", {start_params([](Value::Struct& s) {
                                      s["update_url"] = Value("http://second.example/");
                                      // "ext" is looked at only when "on_start" is given too, so
                                      // both are sent here to have "ext" replaced.
                                      s["on_start"] = Value(6);
                                      s["ext"] = Value(7);
                                  })})),
              "");
    // A value too large to keep (it goes to every console with the run's
    // start) is refused before anything changes.
    EXPECT_EQ(error_of(root->call("root-updater-start", {start_params([](Value::Struct& s) {
                                      s["update_url"] = Value("http://third.example/");
                                      // 20000 bytes is over the limit of 16384. The URL set beside
                                      // it must not be stored either, which the check for
                                      // second.example below shows.
                                      s["on_start"] = Value(std::string(20000, 'o'));
                                  })})),
              "on_start is too large, at most 16384 bytes");
    const Value s = UpdaterEnv::state(*root);
    EXPECT_EQ(s["update_url"], Value("http://second.example/"));
    EXPECT_EQ(s["ext"], Value(7));
    EXPECT_TRUE(static_cast<bool>(s["running"]));
    // One child, one configuration file.
    EXPECT_EQ(u.updater_pid(), first);
    EXPECT_TRUE(qivtest::exists_nofollow(config));
    int files = 0;
    {
        // Each entry adds 1 unless its name begins with a dot, which leaves out "." and "..". A
        // second configuration file would make the sum 2.
        DIR* d = ::opendir(u.tmp().c_str());
        while (const dirent* e = ::readdir(d)) files += e->d_name[0] != '.';
        ::closedir(d);
    }
    EXPECT_EQ(files, 1);
    root->call("root-updater-stop");
    // A child that has ended but was not waited for still answers kill(pid, 0). This therefore
    // holds only after the broker has collected it.
    EXPECT_TRUE(eventually([&] { return mwtest::gone(first); }));
}

// The end of a run's connection and the end of its process are separate moments. Between them a
// new run may start, and collecting the old process must then leave the state and file of the new
// run as they are.
TEST_F(UpdaterTest, AnOlderRunEndingLeavesTheNewerRunAlone) {
    UpdaterEnv u;
    // The first run closes its connection and ends only a while later.
    u.updater_script("connect\nevent renewix_start\nclose\nsleep 3000\n");
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);
    ASSERT_EQ(error_of(root->call("root-updater-start", {start_params()})), "");
    // Once the stop is announced, the broker takes the run as over though its process still lives.
    // A start before this point would count as a second start and launch nothing.
    ASSERT_TRUE(UpdaterEnv::event_named(*root, "renewix_stop"));
    const int first = u.updater_pid();

    ::unlink(u.renewix("pid").c_str());
    u.updater_script("connect\nevent renewix_start\nwait\n");
    ASSERT_EQ(error_of(root->call("root-updater-start", {start_params()})), "");
    // The pid file of the first run was removed above, so a positive number here can only be the
    // second run's.
    ASSERT_TRUE(eventually([&] { return u.updater_pid() > 0; }));
    const int second = u.updater_pid();
    ASSERT_NE(second, first);
    const std::string config = mwtest::lines_of(qivtest::read_text(u.renewix("args"))).at(2);
    ASSERT_TRUE(UpdaterEnv::event_named(*root, "renewix_start"));

    ASSERT_TRUE(eventually([&] { return mwtest::gone(first); }));
    // Collected: give the broker a round to act on it, then look.
    root->call("updater-get");
    const Value s = UpdaterEnv::state(*root);
    EXPECT_EQ(s["running"], Value(true));
    // A finish time other than 0 would mean that the end of the first process was recorded for the
    // second run.
    EXPECT_EQ(s["finish_time"], Value(0L));
    EXPECT_TRUE(qivtest::exists_nofollow(config));
    root->call("root-updater-stop");
    EXPECT_TRUE(eventually([&] { return qivtest::read_text(u.renewix("signals")) == "sigint\n"; }));
    EXPECT_TRUE(eventually([&] { return mwtest::gone(second); }));
    EXPECT_TRUE(eventually([&] { return !qivtest::exists_nofollow(config); }));
    // Both runs reported: neither is announced as failed to start (a count
    // asked for now ends what is looked at).
    ASSERT_TRUE(u.report_update_by_hand());
    std::optional<ipc::Response> e;
    // The loop also ends when no further event comes. `e` is then empty, which the check after the
    // loop reports.
    while ((e = root->next_event()) && e->name != "signatures_updated") {
        EXPECT_NE(e->name, "renewix_critical");
    }
    EXPECT_TRUE(e);
}

// The updater's events, in the order the stand-in sends them.
const char* const kReportingRun =
    "connect\n"
    "event renewix_start {time=l:1}\n"
    "event renewix_upd_source {url=http://source.example/,time=l:1}\n"
    "event renewix_progress {percent=i:50,full_size=i:100,load_size=i:50,time=l:1}\n"
    "event renewix_file_start {file_name=a.avc,time=l:1}\n"
    "event renewix_file_done\n"
    "event renewix_file_start {file_name=b.avc,time=l:1}\n"
    "event renewix_error {error=slow,time=l:1}\n"
    "event renewix_error\n"
    "event renewix_critical {error=worse,time=l:1}\n"
    "wait\n";

// Plays a scripted run and checks both effects of its events: every event reaches root and mw1 in
// order, and "updater-get" adds them up. Then it checks that the same events from other peers are
// ignored.
TEST_F(UpdaterTest, EventsReachEveryConsoleAndFillUpdaterGet) {
    UpdaterEnv u;
    u.updater_script(kReportingRun);
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    auto mw1 = u.console("mw1");
    ASSERT_TRUE(root && mw1);

    // Before any update.
    Value::Struct empty_state;
    empty_state["completed_files"] = Value(Value::Array{});
    empty_state["current_file"] = Value("");
    empty_state["full_size"] = Value(0);
    empty_state["load_size"] = Value(0);
    empty_state["start_time"] = Value(0L);
    empty_state["finish_time"] = Value(0L);
    empty_state["source_url"] = Value("");
    empty_state["update_url"] = Value("");
    empty_state["err_count"] = Value(0);
    empty_state["crit_err_count"] = Value(0);
    empty_state["running"] = Value(false);
    empty_state["basestime"] = Value(0L);
    empty_state["lastupdate"] = Value(0L);
    empty_state["signatures_standard"] = Value(0);
    empty_state["signatures_extended"] = Value(0);
    empty_state["signatures_redundant"] = Value(-1);  // the start-up count
    // An empty "ext" has no form on the wire: the member is left out.
    EXPECT_EQ(UpdaterEnv::state(*mw1), Value(empty_state));

    Value::Struct on_start;
    on_start["by"] = Value("test");
    ASSERT_EQ(error_of(root->call("root-updater-start", {start_params([&](Value::Struct& s) {
                                      s["update_url"] = Value("http://updates.example/");
                                      s["on_start"] = Value(on_start);
                                      s["ext"] = Value("mine");
                                  })})),
              "");
    const std::vector<std::string> names = {
        "renewix_start",      "renewix_upd_source", "renewix_progress",
        "renewix_file_start", "renewix_file_done",  "renewix_file_start",
        "renewix_error",      "renewix_error",      "renewix_critical"};
    // Each console has its own stream of events, so the whole sequence is read once per console.
    // That also leaves both streams empty for the checks further down.
    for (Peer* console : {root.get(), mw1.get()}) {
        for (const std::string& name : names) {
            std::optional<ipc::Response> e = console->next_event();
            ASSERT_TRUE(e) << name;
            EXPECT_EQ(e->name, name);
            if (name == "renewix_start") {
                ASSERT_EQ(e->values.size(), 2u);
                EXPECT_EQ(e->values[1], Value(on_start));
            }
        }
    }
    const Value s = UpdaterEnv::state(*mw1);
    // The 16 members compared before the update, plus "ext", which now has a value.
    EXPECT_EQ(s.size(), 17u);
    // a.avc was started and done, so it moved to the completed files. b.avc was started but never
    // done, so it stays the current file.
    EXPECT_EQ(s["completed_files"], Value(Value::Array{Value("a.avc")}));
    EXPECT_EQ(s["current_file"], Value("b.avc"));
    EXPECT_EQ(s["full_size"], Value(100));
    EXPECT_EQ(s["load_size"], Value(50));
    EXPECT_EQ(s["source_url"], Value("http://source.example/"));
    EXPECT_EQ(s["update_url"], Value("http://updates.example/"));
    EXPECT_EQ(s["err_count"], Value(1)) << "an error without a value is not counted";
    EXPECT_EQ(s["crit_err_count"], Value(1));
    EXPECT_EQ(s["running"], Value(true));
    EXPECT_EQ(s["ext"], Value("mine"));

    // Another process's updater events change nothing: over a console they
    // are not the updater's, and an undecided root peer is closed.
    root->event("renewix_progress",
                {Value(Value::Struct{
                    {"full_size", Value(1)}, {"load_size", Value(1)}, {"percent", Value(1)}})});
    // If this were taken as the updater's event, b.avc would join the completed files. The check
    // of that list below would then find two names.
    root->event("renewix_file_done");
    Peer other("root", u.env.socket());
    other.event("renewix_restart");
    EXPECT_TRUE(other.closed_by_broker());
    const Value after = UpdaterEnv::state(*mw1);
    EXPECT_EQ(after["full_size"], Value(100));
    EXPECT_EQ(after["completed_files"], Value(Value::Array{Value("a.avc")}));

    // With errors reported, the end of the run is not announced as a stop.
    root->call("root-updater-stop");
    ASSERT_TRUE(eventually([&] { return !static_cast<bool>(UpdaterEnv::state(*mw1)["running"]); }));
    EXPECT_TRUE(
        eventually([&] { return static_cast<long>(UpdaterEnv::state(*mw1)["finish_time"]) != 0; }));
    mw1->call("updater-get");
    // The next event a console sees is one sent after this point.
    Peer trigger("root", u.env.socket());
    trigger.event("renewix_stop");
    // next_event is used on purpose instead of event_named, which would pass over a "renewix_stop"
    // sent before the count and hide it.
    std::optional<ipc::Response> next = mw1->next_event();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "signatures_updated");
}

// The exit code decides what follows a run. After 1, the broker recounts the signatures and
// restarts the monitor through its init script; after 0, it does neither.
TEST_F(UpdaterTest, EndOfARunWithAndWithoutNewBases) {
    for (const int code : {1, 0}) {
        SCOPED_TRACE(code);
        UpdaterEnv u;
        u.updater_script(
            "connect\nevent renewix_start\n"
            "event renewix_progress {percent=i:10,full_size=i:9,load_size=i:1}\n"
            "event renewix_file_start {file_name=a.avc}\nevent renewix_file_done\n"
            "event renewix_restart\nexit " +
            std::to_string(code) + "\n");
        ASSERT_TRUE(u.start());
        auto root = u.console("root");
        ASSERT_TRUE(root);
        Peer monitor("root", u.env.socket());
        ASSERT_TRUE(monitor.event("monitor_connect"));
        // Taking this event off the stream first lets the reads below expect the run's own events
        // with nothing in between.
        ASSERT_TRUE(UpdaterEnv::event_named(*root, "monitor_connected"));

        // Written after the start-up count, so a value of 42 can only come from a recount caused
        // by this run.
        u.basetest_script("print\nStandard records: 42\n");
        const long before = std::time(nullptr);
        ASSERT_EQ(error_of(root->call("root-updater-start", {start_params()})), "");
        for (const char* name : {"renewix_start", "renewix_progress", "renewix_file_start",
                                 "renewix_file_done", "renewix_restart"}) {
            std::optional<ipc::Response> e = root->next_event();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->name, name);
        }
        // Without errors the broker itself announces the stop, with the time.
        std::optional<ipc::Response> stop = root->next_event();
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->name, "renewix_stop");
        ASSERT_EQ(stop->values.size(), 1u);
        ASSERT_TRUE(stop->values[0].is_type(Value::VT_TIMET));
        EXPECT_GE(static_cast<long>(stop->values[0]), before);
        // The stop is announced when the connection ends, while the finish time may come later
        // with the end of the process. It is therefore polled.
        ASSERT_TRUE(eventually(
            [&] { return static_cast<long>(UpdaterEnv::state(*root)["finish_time"]) != 0; }));
        const Value s = UpdaterEnv::state(*root);
        EXPECT_EQ(s["full_size"], Value(0)) << "renewix_restart clears the sizes";
        // a.avc had been completed before "renewix_restart", so an empty list shows that the
        // restart clears the files as well.
        EXPECT_EQ(s["completed_files"], Value(Value::Array{}));

        if (code == 1) {
            std::optional<ipc::Response> counted = root->next_event();
            ASSERT_TRUE(counted);
            EXPECT_EQ(counted->name, "signatures_updated");
            // 42 is new, 0 was never set, and -1 is left from the start-up count.
            EXPECT_EQ(counted->values.at(0), counts(42, 0, -1));
            EXPECT_TRUE(eventually([&] {
                return qivtest::read_text(u.initd("log")).find("restart end") != std::string::npos;
            }));
        } else {
            // Nothing was recounted: the next count event is the one asked
            // for now.
            u.basetest_script("print\nStandard records: 7\n");
            ASSERT_TRUE(u.report_update_by_hand());
            std::optional<ipc::Response> counted =
                UpdaterEnv::event_named(*root, "signatures_updated");
            ASSERT_TRUE(counted);
            // A recount after exit code 0 would have been announced first, with 42 instead of 7.
            EXPECT_EQ(counted->values.at(0), counts(7, 0, -1));
            EXPECT_EQ(qivtest::read_text(u.initd("log")), "");
        }
    }
}

// A run that ends or is given up without a single updater event is announced as "renewix_critical"
// by the broker itself. The three cases reach this through the child limit, an early end and a
// program that does not exist.
TEST_F(UpdaterTest, RunThatNeverReportsFailedToStart) {
    const struct {
        const char* what;
        // A null pointer stands for no script: the configured program is then a path that does not
        // exist.
        const char* script;
        bool stop_first;
    } cases[] = {
        {"never connects", "wait\n", false},
        {"connects and ends without an event", "connect\nsleep 100\n", true},
        {"cannot be executed", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterEnv u;
        u.env.extra_env["QIV_MW_CHILD_LIMIT"] = "2";
        if (c.script == nullptr) {
            u.env.keys["middleware.options"]["RenewixExe"] = u.env.dir.file("no-such-updater");
        } else {
            u.updater_script(c.script);
        }
        u.env.write();
        ASSERT_TRUE(u.start());
        auto root = u.console("root");
        ASSERT_TRUE(root);
        ASSERT_EQ(error_of(root->call("root-updater-start", {start_params()})), "");
        if (c.stop_first) {
            std::optional<ipc::Response> stop = root->next_event();
            ASSERT_TRUE(stop);
            EXPECT_EQ(stop->name, "renewix_stop");
        }
        std::optional<ipc::Response> e = root->next_event();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name, "renewix_critical");
        ASSERT_EQ(e->values.size(), 1u);
        EXPECT_EQ(e->values[0]["error"], Value("renewix has failed to start"));
        const Value s = UpdaterEnv::state(*root);
        EXPECT_EQ(s["running"], Value(false));
        EXPECT_NE(static_cast<long>(s["finish_time"]), 0);
        // The broker's own announcement is not counted, unlike a "renewix_critical" sent by the
        // updater, which raises this number.
        EXPECT_EQ(s["crit_err_count"], Value(0));
    }
}

// ---- "root-updater-start" and "root-updater-stop" refusals ----------------

TEST_F(UpdaterTest, StartRequestTable) {
    UpdaterEnv u;
    // Any updater started by mistake would stay alive and leave its pid file, which the last check
    // of this test looks for.
    u.updater_script("wait\n");
    ASSERT_TRUE(u.start());

    // Root without a console: the monitor's connection.
    Peer monitor("root", u.env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    EXPECT_EQ(error_of(monitor.call("root-updater-start", {start_params()})), "Invalid command");
    // A stop is accepted from this connection even though a start is not, and it gives no error
    // although nothing is running.
    EXPECT_EQ(error_of(monitor.call("root-updater-stop")), "");

    auto mw1 = u.console("mw1");
    ASSERT_TRUE(mw1);
    EXPECT_EQ(error_of(mw1->call("root-updater-start", {start_params()})),
              "you have no permissions to execute such request");
    auto root = u.console("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(error_of(root->call("root-updater-start")), "Invalid command");

    // Set a known state first; refusals below must leave it.
    ASSERT_EQ(error_of(root->call("updater-get")), "");
    const struct {
        const char* what;
        std::function<void(Value::Struct&)> change;
        std::string error;
    } refused[] = {
        {"proxy keys required without use_proxy", [](Value::Struct& s) { s.erase("proxy_port"); },
         "Failed to find key 'proxy_port' in Struct"},
        {"proxy user needed with proxy_auth",
         [](Value::Struct& s) { s["proxy_auth"] = Value(true); },
         "Failed to find key 'proxy_passwd' in Struct"},
        {"wrong type", [](Value::Struct& s) { s["conn_timeout"] = Value("30"); },
         "Bad typecast into i"},
        {"missing use_proxy", [](Value::Struct& s) { s.erase("use_proxy"); },
         "Failed to find key 'use_proxy' in Struct"},
        {"line break in proxy address",
         [](Value::Struct& s) { s["proxy_addr"] = Value("p\nPostUpdateCmd=/bin/evil"); },
         "proxy address, user and password must not hold a line break or a NUL character"},
        {"carriage return in password",
         [](Value::Struct& s) {
             // The password is needed only with "proxy_auth", so it is switched on here to have
             // the value checked. A line break in a value would begin a new line, and with it a
             // new setting, in the configuration file.
             s["proxy_auth"] = Value(true);
             s["proxy_user"] = Value("bob");
             s["proxy_passwd"] = Value("pw\rX=1");
         },
         "proxy address, user and password must not hold a line break or a NUL character"},
        {"line break in region",
         [](Value::Struct& s) { s["region"] = Value("ru\nKeepSilent=yes"); },
         "region must not hold a line break or a NUL character"},
        {"line break in update URL",
         [](Value::Struct& s) { s["update_url"] = Value("http://x/\nUseProxy=yes"); },
         "update URL must not hold a line break or a NUL character"},
    };
    const Value before = UpdaterEnv::state(*root);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Each refused request also carries a new update URL. The state must equal `before` as a
        // whole, so a value stored ahead of the checks would show up.
        const Value params = start_params([&](Value::Struct& s) {
            s["update_url"] = Value("http://changed.example/");
            s["ext"] = Value("changed");
            c.change(s);
        });
        EXPECT_EQ(error_of(root->call("root-updater-start", {params})), c.error);
        EXPECT_EQ(UpdaterEnv::state(*root), before);
    }
    // The error names "proxy_port" because it is the first key looked up, and a plain number has
    // no keys.
    EXPECT_EQ(error_of(root->call("root-updater-start", {Value(5)})),
              "Bad attempt ['proxy_port'] on non Struct value");
    EXPECT_EQ(u.updater_pid(), -1) << "nothing was started";
}

TEST_F(UpdaterTest, OnStartAndExtKeptOrReplaced) {
    UpdaterEnv u;
    u.updater_script("connect\nevent renewix_start\nwait\n");
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);
    // Runs the updater once and returns the last value of its "renewix_start". The script sends
    // that event without a value, so what comes back is the "on_start" the broker added.
    const auto run =
        [&](const std::function<void(Value::Struct&)>& change) -> std::optional<Value> {
        EXPECT_EQ(error_of(root->call("root-updater-start", {start_params(change)})), "");
        std::optional<ipc::Response> e = UpdaterEnv::event_named(*root, "renewix_start");
        const int pid = u.updater_pid();
        root->call("root-updater-stop");
        // Both waits are needed before the next call: while a run still counts as running, another
        // start launches nothing and no "renewix_start" would come.
        EXPECT_TRUE(eventually([&] { return mwtest::gone(pid); }));
        EXPECT_TRUE(
            eventually([&] { return !static_cast<bool>(UpdaterEnv::state(*root)["running"]); }));
        ::unlink(u.renewix("pid").c_str());
        if (!e || e->values.empty()) return std::nullopt;
        return e->values.back();
    };
    // The order of the calls matters, because each one builds on the values the calls before it
    // left in the broker.
    EXPECT_EQ(run([](Value::Struct& s) {
                  s["on_start"] = Value("first");
                  s["ext"] = Value(1);
              }),
              Value("first"));
    EXPECT_EQ(UpdaterEnv::state(*root)["ext"], Value(1));
    // Neither given: both kept.
    EXPECT_EQ(run({}), Value("first"));
    EXPECT_EQ(UpdaterEnv::state(*root)["ext"], Value(1));
    // "on_start" alone: "ext" kept.
    EXPECT_EQ(run([](Value::Struct& s) { s["on_start"] = Value("second"); }), Value("second"));
    EXPECT_EQ(UpdaterEnv::state(*root)["ext"], Value(1));
    // "ext" alone is not looked at without "on_start".
    EXPECT_EQ(run([](Value::Struct& s) { s["ext"] = Value(2); }), Value("second"));
    EXPECT_EQ(UpdaterEnv::state(*root)["ext"], Value(1));
}

}  // namespace

namespace {

// A NUL cannot reach the broker inside a string (the wire replaces it), yet
// the check stands for every caller of the updater start.
TEST(UpdaterValueCheck, LineBreaksAndNulAreRefused) {
    const struct {
        // A std::string and not a C string, so the last case can be built with its length of 3.
        // Without the length it would end at the NUL and hold just "a".
        std::string value;
        bool refused;
    } cases[] = {{"proxy.example:3128", false},
                 {"", false},
                 {"a\nb", true},
                 {"a\rb", true},
                 {std::string("a\0b", 3), true}};
    for (const auto& c : cases) {
        bool refused = false;
        try {
            // The second argument is the text of the exception. Comparing it in the handler tells
            // this refusal from an ipc::Exception with another text, which leaves `refused` false.
            mw::checkUpdaterValue(c.value, "refused");
        } catch (const ipc::Exception& e) {
            refused = std::string(e.what()) == "refused";
        }
        EXPECT_EQ(refused, c.refused) << c.value;
    }
}

}  // namespace
