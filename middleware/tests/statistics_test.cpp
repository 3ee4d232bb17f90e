// The statistics record in the process itself: what each event changes, the
// file's load with its partial and mistyped contents, the two requests, the
// derived members, and the writes (only a write that reached the file counts;
// a failed one is tried again). The broker as a program: stats_broker_test.cpp.
//
// Each case runs in its own process (ctest), so the singletons start fresh.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "middleware/global_cfg.h"
#include "middleware/manager.h"
#include "middleware/my_dispatcher.h"
#include "middleware/statistics.h"
#include "net/clock.h"

namespace {

using ipc::Value;
using Struct = ipc::Value::Struct;

// The order matters. The load reads the fields in this order and stops at the first one that is
// missing, so a file without "scan_checked" yields the nine names before it. The derived members
// are not listed, because they are never read from the file.
const char* const kStored[] = {
    "upd_last_size", "mon_checked",    "mon_viruses",   "mon_susp",      "mon_cured",
    "mon_nocure",    "mon_errors",     "mon_lastrun",   "mon_last_obj",  "scan_checked",
    "scan_cured",    "scan_nocure",    "scan_removed",  "scan_viruses",  "scan_susp",
    "scan_errors",   "scan_full_date", "scan_last_obj", "mon_permanent",
};

// Builds a 64-bit counter value. Values compare by type as well as by number, so the long long
// overload has to be picked: an update size sent as x(7) is ignored where a plain int is taken.
Value x(long long n) {
    return Value(n);
}
// Builds a time value as a long. This is a type of its own next to int and long long; a date sent
// as an int is refused with "Bad typecast into l".
Value t(long n) {
    return Value(n);
}

// A broker configuration in a folder of its own, read by the dispatcher.
struct InProcess {
    // The environment has to be set up before the first call of instance(), since that call
    // creates the dispatcher and it reads the configuration then. Each test therefore declares its
    // InProcess before it touches a singleton.
    InProcess() {
        env.use_in_process();
        mw::MyDispatcher::instance();
    }
    std::string file() const { return env.dir.file("store") + "/statistics.qiv"; }
    mwtest::BrokerEnv env;
};

// Copies the stored fields by name, so that two states of the record can be compared as a whole
// and an unexpected change in a field shows up too. These are the values as stored; a
// "mon_lastrun" replaced by the current time appears only in makeStruct().
std::map<std::string, Value> snapshot(const mw::Statistics& s) {
    std::map<std::string, Value> out;
    for (const char* name : kStored) out[name] = s.value(name);
    return out;
}

// Gives the bytes of a statistics file: one event message without a name whose only value is the
// struct, behind the ten-character header that the protocol puts in front.
std::string framed_struct(const Struct& members) {
    ipc::Response m(ipc::Response::RT_EVENT, "", "");
    m.values.emplace_back(members);
    std::string out;
    ipc::response_to_protocol(m, out);
    return out;
}

// The struct of the one message in a statistics file.
Value file_struct(const std::string& path) {
    ipc::NAHelper reader;
    const std::string text = qivtest::read_text(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A file that does not parse is recorded as a failure here.
    EXPECT_TRUE(reader.put(text.data(), static_cast<int>(text.size())));
    ipc::Response m;
    reader.get(m);
    return m[0];
}

ipc::Response event(const std::string& name, std::vector<Value> values) {
    ipc::Response e(ipc::Response::RT_EVENT, name, "");
    e.values = std::move(values);
    return e;
}

// The cases share one record and build on each other, so their order is part of the test: the
// second finished scan expects "scan_checked" 2 because the first left it at 1. Moving or adding a
// case shifts the numbers after it. A scanner result is a set of bits, so 0x30 moves two counters
// at once, while a monitor result is a single code.
TEST(MwStatisticsTest, EventsChangeTheirFieldsOnly) {
    InProcess p;
    mw::Statistics& s = mw::Statistics::instance();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    const Value no_viruses{Value::Array{}};
    // The length of the list is what gets added to "mon_viruses": these two names take it from 0
    // to 2.
    const Value two_viruses{Value::Array{Value("EICAR"), Value("Other")}};
    struct Case {
        const char* what;
        ipc::Response in;
        // An empty map means that the event must leave the whole record alone. For an event that
        // breaks off halfway, the map holds only what was changed up to that point: with a virus
        // list that is not an array, "mon_cured" still goes up but "mon_last_obj" keeps "/s".
        std::map<std::string, Value> changes;  // fields that change, and to what
    } cases[] = {
        {"scan done, cured and not curable at once",
         event("scanner_scan_done", {Struct{{"file", Value("/a")}, {"res", Value(0x30)}}}),
         {{"scan_checked", x(1)},
          {"scan_cured", x(1)},
          {"scan_nocure", x(1)},
          {"scan_last_obj", Value("/a")}}},
        {"scan done, res 0",
         event("scanner_scan_done", {Struct{{"file", Value("/b")}, {"res", Value(0)}}}),
         {{"scan_checked", x(2)}, {"scan_last_obj", Value("/b")}}},
        {"scan done, removed and error",
         event("scanner_scan_done", {Struct{{"file", Value("/c")}, {"res", Value(0xC00)}}}),
         {{"scan_checked", x(3)},
          {"scan_removed", x(1)},
          {"scan_errors", x(1)},
          {"scan_last_obj", Value("/c")}}},
        {"scan done without file: counted, then stops",
         event("scanner_scan_done", {Struct{{"res", Value(0x10)}}}),
         {{"scan_checked", x(4)}}},
        {"scan done without values: counted all the same",
         event("scanner_scan_done", {}),
         {{"scan_checked", x(5)}}},
        {"progress: suspicious and virus, not a checked file",
         event("scanner_progress", {Struct{{"object", Value("/o")}, {"res", Value(0x84)}}}),
         {{"scan_susp", x(1)}, {"scan_viruses", x(1)}, {"scan_last_obj", Value("/o")}}},
        {"progress with res as a string",
         event("scanner_progress", {Struct{{"object", Value("/p")}, {"res", Value("4")}}}),
         {}},
        {"monitor, res 5 and no viruses",
         event("monitor_scan_done",
               {Struct{{"file", Value("/m")}, {"res", Value(5)}, {"virus_lst", no_viruses}}}),
         {{"mon_checked", x(1)}, {"mon_last_obj", Value("/m")}}},
        {"monitor, cured with two viruses",
         event("monitor_scan_done",
               {Struct{{"file", Value("/n")}, {"res", Value(2)}, {"virus_lst", two_viruses}}}),
         {{"mon_checked", x(2)},
          {"mon_cured", x(1)},
          {"mon_viruses", x(2)},
          {"mon_last_obj", Value("/n")}}},
        {"monitor, not curable (3)",
         event("monitor_scan_done",
               {Struct{{"file", Value("/q")}, {"res", Value(3)}, {"virus_lst", no_viruses}}}),
         {{"mon_checked", x(3)}, {"mon_nocure", x(1)}, {"mon_last_obj", Value("/q")}}},
        {"monitor, not curable (4)",
         event("monitor_scan_done",
               {Struct{{"file", Value("/r")}, {"res", Value(4)}, {"virus_lst", no_viruses}}}),
         {{"mon_checked", x(4)}, {"mon_nocure", x(2)}, {"mon_last_obj", Value("/r")}}},
        {"monitor, suspicious",
         event("monitor_scan_done",
               {Struct{{"file", Value("/s")}, {"res", Value(6)}, {"virus_lst", no_viruses}}}),
         {{"mon_checked", x(5)}, {"mon_susp", x(1)}, {"mon_last_obj", Value("/s")}}},
        {"monitor, virus list not an array",
         event("monitor_scan_done",
               {Struct{{"file", Value("/u")}, {"res", Value(2)}, {"virus_lst", Value("x")}}}),
         {{"mon_checked", x(6)}, {"mon_cured", x(2)}}},
        {"update size 0", event("renewix_progress", {Struct{{"full_size", Value(0)}}}), {}},
        {"update size negative", event("renewix_progress", {Struct{{"full_size", Value(-5)}}}), {}},
        {"update size",
         event("renewix_progress", {Struct{{"full_size", Value(5000)}}}),
         {{"upd_last_size", x(5000)}}},
        {"a smaller update size replaces it",
         event("renewix_progress", {Struct{{"full_size", Value(300)}}}),
         {{"upd_last_size", x(300)}}},
        {"update size as int64", event("renewix_progress", {Struct{{"full_size", x(7)}}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the event is sent; the listed changes are then laid over it, so fields that
        // are not listed must keep their values.
        std::map<std::string, Value> expected = snapshot(s);
        for (const auto& [k, v] : c.changes) expected[k] = v;
        d.execute_event(c.in);
        EXPECT_EQ(snapshot(s), expected);
    }
    // None of the monitor results above touches this counter. Result 5 in particular raises only
    // "mon_checked".
    EXPECT_EQ(s.value("mon_errors"), x(0));
}

// All cases load into the same singleton, so they also show that a load starts from the defaults:
// a broken file read after a whole one must not leave the earlier values behind.
TEST(MwStatisticsTest, LoadTakesWhatTheFileHolds) {
    InProcess p;
    mw::Statistics& s = mw::Statistics::instance();
    Struct full;
    long long n = 10;
    // Each field gets a number of its own, from 10 for "upd_last_size" to 28 for "mon_permanent",
    // so that two mixed-up fields are noticed and no number equals a default.
    for (const char* name : kStored) full[name] = x(n++);
    // The two times and the two object names need their own types here, since a field of the wrong
    // type keeps its default on load.
    full["mon_lastrun"] = t(1700000000);
    full["scan_full_date"] = t(1700000100);
    full["mon_last_obj"] = Value("/m");
    full["scan_last_obj"] = Value("/s");
    Struct without_checked = full;
    // A missing field ends the load and leaves the record marked as changed, so that a complete
    // file gets written.
    without_checked.erase("scan_checked");
    Struct cured_string = full;
    // The same number that the loop gave "mon_cured", but as text. Unlike a missing field, a
    // mistyped one is passed over: the fields after it are still taken and the record does not
    // count as changed.
    cured_string["mon_cured"] = Value("14");
    // The source of the damaged files below. One has its ten header characters replaced by
    // letters, one is cut to half its length, and one has extra bytes after the message, which do
    // no harm.
    const std::string whole = framed_struct(full);

    std::map<std::string, Value> defaults;
    for (const char* name : kStored) defaults[name] = x(0);
    // The only number whose default is not zero.
    defaults["mon_permanent"] = x(1);
    defaults["mon_lastrun"] = t(0);
    defaults["scan_full_date"] = t(0);
    defaults["mon_last_obj"] = Value("");
    defaults["scan_last_obj"] = Value("");

    // Expected: the file's value for the fields listed, defaults elsewhere.
    auto taking = [&](std::vector<std::string> from_file) {
        std::map<std::string, Value> e = defaults;
        for (const std::string& f : from_file) e[f] = full[f];
        return e;
    };
    std::vector<std::string> all(std::begin(kStored), std::end(kStored));
    // Nine names, from "upd_last_size" to "mon_last_obj"; the tenth is "scan_checked". A field
    // inserted before that one makes this count wrong.
    std::vector<std::string> up_to_last_obj(std::begin(kStored), std::begin(kStored) + 9);
    std::vector<std::string> all_but_cured = all;
    std::erase(all_but_cured, "mon_cured");

    struct Case {
        const char* what;
        // Only compared with nullptr, to tell a missing file from an empty one. The bytes written
        // come from `text`.
        const char* content;  // nullptr: no file
        std::string text;
        std::map<std::string, Value> expected;
        // What changed() must say after the load: true where the record has to be written back
        // because the file was missing, unreadable or incomplete.
        bool changed;
    } cases[] = {
        {"no file: defaults, to be written", nullptr, "", defaults, true},
        {"a whole file", "", whole, taking(all), false},
        {"a whole file and more bytes", "", whole + "garbage", taking(all), false},
        {"no scan_checked: the fields before it", "", framed_struct(without_checked),
         taking(up_to_last_obj), true},
        {"mon_cured a string: stays 0", "", framed_struct(cured_string), taking(all_but_cured),
         false},
        {"header not a number", "", "abcdefghij" + whole.substr(10), defaults, true},
        {"cut in the body", "", whole.substr(0, whole.size() / 2), defaults, true},
        {"empty file", "", "", defaults, true},
        {"a message without values", "",
         [] {
             // A complete message with its header in order, so this case is about the missing
             // struct and not about broken framing.
             std::string out;
             ipc::response_to_protocol(ipc::Response(ipc::Response::RT_EVENT, "", ""), out);
             return out;
         }(),
         defaults, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(p.file().c_str());
        if (c.content != nullptr) qivtest::write_text(p.file(), c.text);
        s.load();
        EXPECT_EQ(snapshot(s), c.expected);
        EXPECT_EQ(s.changed(), c.changed);
    }
}

TEST(MwStatisticsTest, RequestsAndTheStruct) {
    InProcess p;
    mw::Statistics& s = mw::Statistics::instance();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    // Sends a request through the dispatcher as a client would and parses the reply. The user
    // defaults to 0, root, and the request to setting an option, so most calls pass only the
    // values.
    auto call = [&](std::vector<Value> values, const char* name = "set-statistics-opt",
                    int uid = 0) {
        ipc::Response r(ipc::Response::RT_REQUEST, name, "");
        r.values = std::move(values);
        r.credits.uid = uid;
        std::string out;
        d.execute_request(r, out);
        // The reply starts with the ten-character header, which the Response constructor is not
        // given.
        return ipc::Response(out.substr(10));
    };

    // First start: defaults and the four derived members, 23 in all.
    ::unlink(p.file().c_str());
    s.load();
    const ipc::Response first = call({}, "get-statistics");
    ASSERT_EQ(first.values.size(), 1u);
    const Value& st = first.values[0];
    // 19 stored fields and 4 derived ones. The checks below cover all of them: 15 counters, 5
    // times, "mon_permanent" and the two last objects.
    ASSERT_EQ(st.size(), 23u);
    for (const char* name :
         {"upd_last_size", "mon_checked", "mon_viruses", "mon_susp", "mon_cured", "mon_nocure",
          "mon_errors", "scan_checked", "scan_cured", "scan_nocure", "scan_removed", "scan_viruses",
          "scan_susp", "scan_errors", "upd_signatures"}) {
        EXPECT_EQ(st[name], x(0)) << name;
    }
    for (const char* name :
         {"mon_lastrun", "scan_full_date", "upd_signatures_date", "upd_date", "upd_next_time"}) {
        EXPECT_EQ(st[name], t(0)) << name;
    }
    EXPECT_EQ(st["mon_permanent"], x(1));
    EXPECT_EQ(st["mon_last_obj"], Value(""));
    EXPECT_EQ(st["scan_last_obj"], Value(""));

    struct Case {
        const char* what;
        std::vector<Value> request;
        std::string error;
        const char* field;  // the field that changes, or nullptr
        Value now;
    } cases[] = {
        {"full scan date",
         {Value("full_scan_date"), t(1700000000)},
         "",
         "scan_full_date",
         t(1700000000)},
        {"permanent", {Value("mon_permanent"), x(0)}, "", "mon_permanent", x(0)},
        {"unknown option, no value 1", {Value("no_such_option")}, "", nullptr, {}},
        {"name not a string", {Value(3), t(1)}, "Bad typecast into Ss", nullptr, {}},
        {"date as an int", {Value("full_scan_date"), Value(5)}, "Bad typecast into l", nullptr, {}},
        {"permanent as an int",
         {Value("mon_permanent"), Value(1)},
         "Bad typecast into x",
         nullptr,
         {}},
        {"no value 1", {Value("mon_permanent")}, "Response::operator[] out of range", nullptr, {}},
        {"no values", {}, "Response::operator[] out of range", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writes out what the previous case changed and so clears the changed mark. Without this,
        // the check of changed() at the end of the loop could see an earlier request's change.
        ASSERT_TRUE(s.flushAtExit());
        std::map<std::string, Value> expected = snapshot(s);
        if (c.field != nullptr) expected[c.field] = c.now;
        const ipc::Response a = call(c.request);
        EXPECT_EQ(a.error, c.error);
        // A setting request returns no values, whether it succeeds or is refused.
        EXPECT_TRUE(a.values.empty());
        EXPECT_EQ(snapshot(s), expected);
        // Only a request that set a field may mark the record. An unknown option is answered
        // without an error and without looking for value 1, but it changes nothing and must not
        // cause a write.
        EXPECT_EQ(s.changed(), c.field != nullptr);
    }

    // Another user than root: the last objects are empty, the options are
    // not its to set.
    s.set("scan_last_obj", Value("/home/mw2/private/a.doc"));
    s.set("mon_last_obj", Value("/home/mw2/private/b.doc"));
    const Value mine = call({}, "get-statistics", 1000).values.at(0);
    ASSERT_EQ(mine.size(), 23u);
    EXPECT_EQ(mine["scan_last_obj"], Value(""));
    EXPECT_EQ(mine["mon_last_obj"], Value(""));
    EXPECT_EQ(mine["scan_checked"], s.value("scan_checked"));
    // Asked after the other user's request, this shows that the names were blanked in that reply
    // only and are still in the record.
    const Value roots = call({}, "get-statistics", 0).values.at(0);
    EXPECT_EQ(roots["scan_last_obj"], Value("/home/mw2/private/a.doc"));
    EXPECT_EQ(roots["mon_last_obj"], Value("/home/mw2/private/b.doc"));
    // Clears the mark left by the two set() calls, so that changed() below speaks only for the
    // refused requests.
    ASSERT_TRUE(s.flushAtExit());
    const std::map<std::string, Value> before = snapshot(s);
    // Both requests have the right names and types and would succeed for root, so the user id is
    // the only reason to refuse them.
    for (const std::vector<Value>& request : {std::vector<Value>{Value("full_scan_date"), t(5)},
                                              std::vector<Value>{Value("mon_permanent"), x(7)}}) {
        EXPECT_EQ(call(request, "set-statistics-opt", 1000).error,
                  "you have no permissions to execute such request");
    }
    EXPECT_EQ(snapshot(s), before);
    EXPECT_FALSE(s.changed());

    // The misspelling is intended: an unknown name has to throw instead of reading as zero.
    EXPECT_THROW(s.value("mon_chekced"), std::runtime_error);
    try {
        // Increment works on 64-bit counters only, so a text field is refused by the typecast.
        s.increment("mon_last_obj", 1);
        FAIL();
    } catch (const ipc::Exception& e) {
        EXPECT_STREQ(e.what(), "Bad typecast into x");
    }
    try {
        s.value("nope");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid stats-filed name: nope");
    }
}

TEST(MwStatisticsTest, DerivedMembers) {
    InProcess p;
    mw::Statistics& s = mw::Statistics::instance();
    auto entry = [](std::time_t next, Value info) { return mw::ScheduledEntry{next, info}; };
    // Builds the part of a schedule entry that the search looks at: a "taskinfo" struct with a
    // "type". An int 1 marks an update; an int64 1 or the text "1" does not count.
    auto typed = [](Value type) {
        return Value(Struct{{"taskinfo", Value(Struct{{"type", type}})}});
    };
    struct Case {
        const char* what;
        std::vector<mw::ScheduledEntry> entries;
        // The earliest time among the updates, or 0 if there are none. With a scan at 100 and
        // updates at 200 and 300 it is 200, as the scan is skipped although it comes first.
        std::time_t expected;
    } cases[] = {
        {"no entries", {}, 0},
        {"only scans", {entry(100, typed(Value(0))), entry(200, typed(Value(0)))}, 0},
        {"two updates: the earlier",
         {entry(100, typed(Value(0))), entry(200, typed(Value(1))), entry(300, typed(Value(1)))},
         200},
        {"no taskinfo, no type, type not an int",
         {entry(50, Value(Struct{})), entry(60, Value(Struct{{"taskinfo", Value(Struct{})}})),
          entry(70, typed(x(1))), entry(80, typed(Value("1"))), entry(400, typed(Value(1)))},
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mw::findNextUpdateTime(c.entries), c.expected);
        // The lambda refers to the case and does not copy it. The last one stays installed after
        // the loop and is used by the makeStruct() calls further down, so `cases` has to live as
        // long as they do.
        s.sources.scheduledEntries = [&c] { return c.entries; };
        EXPECT_EQ(s.makeStruct()["upd_next_time"], t(c.expected));
    }

    // A negative number must pass through unchanged, widened from int to the 64-bit type of the
    // other counters.
    s.sources.signaturesExtended = [] { return -2; };
    s.sources.basesTime = [] { return std::time_t{1600000000}; };
    s.sources.lastUpdateTime = [] { return std::time_t{1600000500}; };
    const Value st = s.makeStruct();
    EXPECT_EQ(st["upd_signatures"], x(-2));
    EXPECT_EQ(st["upd_signatures_date"], t(1600000000));
    EXPECT_EQ(st["upd_date"], t(1600000500));

    // "mon_lastrun": the current time while a monitor is attached, also in
    // the file; the stored value otherwise, and the file's after a restart.
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    // A value far in the past, which cannot be mistaken for the current time in the checks that
    // follow.
    s.set("mon_lastrun", t(12345));
    EXPECT_EQ(s.makeStruct()["mon_lastrun"], t(12345));
    class Monitor : public mw::WriteSocket {
        int pollEvents() override { return 0; }
    } monitor;
    d.attachMonitor(&monitor);
    // Read before the struct is made, so the time shown can be equal or later but not earlier.
    const long before = Net::clock().now();
    const long shown = s.makeStruct()["mon_lastrun"];
    EXPECT_GE(shown, before);
    ASSERT_TRUE(s.flushAtExit());
    const long saved = file_struct(p.file())["mon_lastrun"];
    EXPECT_GE(saved, before);
    // Detaches the monitor. The stored 12345 shows again, which means that neither showing nor
    // saving the current time overwrote the field in memory.
    d.onSocketClosed(&monitor, 1, 0, 0);
    EXPECT_EQ(s.makeStruct()["mon_lastrun"], t(12345));
    // Stands in for a restart: the time saved while the monitor was attached replaces 12345.
    s.load();
    EXPECT_EQ(s.makeStruct()["mon_lastrun"], t(saved));
}

// Runs one short stretch of the loop: its heartbeats and the writes they
// start, until nothing is registered.
void run_loop() {
    class Nudge : public mw::Socket {
    public:
        Nudge() { fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
        int pollEvents() override { return -1; }
    };
    // The loop ends when nothing is registered; a socket that is done at
    // once keeps it for one iteration, which runs the heartbeats.
    mw::Manager::instance().add(new Nudge());
    // Returns only when nothing is registered any more, so a write started by a heartbeat has
    // ended, well or badly, by the time the caller looks at the record.
    mw::Manager::instance().run();
}

// Runs the loop now and then until `done` or about 20 seconds.
template <class F>
bool loop_until(F done) {
    // 400 rounds with a pause of 50 ms make the 20 seconds; the time spent in the loop itself
    // comes on top. The condition is tested first, so nothing runs if it already holds.
    for (int i = 0; i < 400 && !done(); ++i) {
        run_loop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked once more, because the last round may have fulfilled it.
    return done();
}

TEST(MwStatisticsTest, OnlyAWriteThatReachedTheFileCounts) {
    InProcess p;
    mw::Statistics& s = mw::Statistics::instance();
    // The heartbeats reach the dispatcher through this callback, so it has to be set before the
    // loop first runs.
    mw::Manager::instance().set_callback(&mw::MyDispatcher::instance());

    // The first heartbeat writes the defaults.
    ::unlink(p.file().c_str());
    s.load();
    // A load without a file leaves the record changed, and only a finished write clears that.
    // Waiting for the mark to go is therefore waiting for the file.
    ASSERT_TRUE(loop_until([&] { return !s.changed(); }));
    EXPECT_EQ(file_struct(p.file())["scan_checked"], x(0));

    // The folder is gone: the write fails, the record stays changed, the old
    // file stays; once the folder is back, a later beat writes the file.
    const std::string old_text = qivtest::read_text(p.file());
    s.increment("scan_checked", 41);
    // Redirects the writes only. p.file() builds its path from the environment and still names the
    // old file, which is how the test can check that it was left alone.
    mw::DirToStoreFiles = p.env.dir.file("missing") + "/";
    // Twice the shortest interval between saves, so that a save falls due while the folder is
    // missing.
    const auto until = std::chrono::steady_clock::now() + 2 * mw::Statistics::kMinSaveInterval;
    // Runs for the full time and not with loop_until: the point is that nothing succeeds, so there
    // is no condition to wait for.
    while (std::chrono::steady_clock::now() < until) {
        run_loop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(s.changed());
    EXPECT_EQ(qivtest::read_text(p.file()), old_text);
    mw::DirToStoreFiles = p.env.dir.file("store") + "/";
    ASSERT_TRUE(loop_until([&] { return !s.changed(); }));
    // The 41 counted before the failed attempts was kept in memory and arrives with the later
    // write.
    EXPECT_EQ(file_struct(p.file())["scan_checked"], x(41));

    // The exit sequence writes what no beat has written yet.
    s.increment("scan_checked", 1);
    // The loop does not run between the increment and this call, so the 42 in the file can only
    // come from the flush itself.
    EXPECT_TRUE(s.flushAtExit());
    EXPECT_FALSE(s.changed());
    EXPECT_EQ(file_struct(p.file())["scan_checked"], x(42));
}

}  // namespace
