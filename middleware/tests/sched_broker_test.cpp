// The schedule requests and the schedule file through the real broker: root
// and the test users mw1 and mw2 (created when run as root; skipped
// otherwise), in Europe/Berlin. The broker writes one line per run of an
// entry ("scheduled run: id N ...") to its standard output, which these tests
// count. Some tests also play hostile users of the group: entries that would
// freeze the broker or spoil its file, stop entries taken over.
#include <pwd.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "peer_client.h"
#include "task_values.h"

namespace {

using ipc::Value;
using mwtest::BrokerEnv;
using mwtest::Peer;
using mwtest::strct;

// Expected when a record holds no usable pattern and no "start": calendar(0, 24, ...) fails the
// pattern test, is then read as a period record, and that reading asks for "start" first.
const std::string kMissingStart = "Failed to find key 'start' in Struct";

// Turns a missing answer into an ordinary response carrying "<no answer>", so that a test can look
// at the result without checking an optional. A comparison then fails with readable text instead
// of dereferencing nothing.
ipc::Response call(Peer& p, const std::string& name, std::vector<Value> values = {}) {
    std::optional<ipc::Response> a = p.call(name, std::move(values));
    return a ? *a : ipc::Response(ipc::Response::RT_ANSWER, name, "<no answer>");
}

// A field of -1 matches any value: calendar(30, 2, 1, -1, -1) is Monday 02:30 in whatever month.
// There is no "start" in the record; tests that need one insert it afterwards.
Value calendar(int min, int hour, int wday, int mday, int month) {
    return strct({{"min", Value(min)},
                  {"hour", Value(hour)},
                  {"wday", Value(wday)},
                  {"mday", Value(mday)},
                  {"month", Value(month)}});
}
// The other form of a time record: a first run at `start`, then a repeat after the given seconds.
// A stored entry shows that number as its "every".
Value period(long start, int seconds) {
    return strct({{"start", Value(start)}, {"period", Value(seconds)}});
}
// The tag is stored as the task parameter "key", so "sched-list-ext" asked for "key" returns it as
// "ext". This lets a test tell two otherwise equal scan entries apart.
Value scan(const std::string& tag = "a") {
    return strct({{"type", Value(0)}, {"task", mwtest::params(strct({{"key", Value(tag)}}))}});
}
// Accepted from root but refused to mw1, which makes it useful for entries that the test users
// must not own.
Value updater() {
    return strct({{"type", Value(1)}, {"task", strct()}});
}
// Keeps the order of the answer, so comparing the result with a vector checks the order of the
// list as well as its content.
std::vector<int> ids_of(const ipc::Response& list) {
    std::vector<int> out;
    for (const Value& v : list.values) out.push_back(v["id"]);
    return out;
}
long now() {
    return static_cast<long>(std::time(nullptr));
}
// Moves on by one character after a hit, so overlapping hits would count too. Callers searching
// for one id end the text with a space; otherwise "id 4" would also count a run of id 40.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}
// Waits (bounded, against a hang) until the broker's output holds `what`.
bool wait_for_output(BrokerEnv& env, const std::string& what) {
    // 3000 turns of 10 ms give up after about 30 seconds. The whole output is searched in each
    // turn, so a line written before the call is found as well.
    for (int i = 0; i < 3000; ++i) {
        if (env.out().find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class MwSchedBrokerTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can rely on mw1 and mw2
    // being there. The zone is set before a body starts its broker, and tzset() is called because
    // localtime_r need not read TZ itself.
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
};

TEST_F(MwSchedBrokerTest, RecordsAreParsedAsTheyCome) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    Peer root("root", env.socket());
    Peer mw1("mw1", env.socket());
    ASSERT_TRUE(root.ok() && mw1.ok());
    // A day ahead, so that no entry with this start comes due while the test is still looking at
    // it.
    const long start = now() + 86400;
    // "min" is replaced by a bool, which does not count as a pattern field although the other four
    // are valid. The record is therefore read as a period, and the entry must show 600 and not
    // five flags.
    Value bool_min = calendar(0, 10, -1, -1, -1);
    bool_min.insert(Value(true), "min");
    bool_min.insert(Value(start), "start");
    bool_min.insert(Value(600), "period");
    // Hour 24 is outside 0 to 23, so the pattern is dropped. With "start" and "period" present the
    // same record is still accepted, as a period of 900 seconds.
    Value bad_hour = calendar(0, 24, -1, -1, -1);
    bad_hour.insert(Value(start), "start");
    bad_hour.insert(Value(900), "period");
    // The given start becomes the first run as it is, even where it does not match the pattern:
    // start + 7 is expected back, not the next 10:00.
    Value with_start = calendar(0, 10, -1, -1, -1);
    with_start.insert(Value(start + 7), "start");
    // An empty `error` means that the entry must be stored; `every` and `when` matter just for
    // those cases. The flags in `every` are true for a field sent as -1 and false for a fixed one.
    struct Case {
        const char* what;
        Peer& peer;
        std::vector<Value> values;
        std::string error;
        Value every = Value();  // of the stored entry
        long when = 0;          // 0: not checked
    } cases[] = {
        {"hour 24 without start", mw1, {calendar(0, 24, -1, -1, -1), scan()}, kMissingStart},
        {"bad hour with start and period", mw1, {bad_hour, scan()}, "", Value(900), start},
        {"pattern and start",
         mw1,
         {with_start, scan()},
         "",
         strct({{"min", Value(false)},
                {"hour", Value(false)},
                {"wday", Value(true)},
                {"mday", Value(true)},
                {"month", Value(true)}}),
         start + 7},
        {"min sent as bool", mw1, {bool_min, scan()}, "", Value(600), start},
        {"period as int, a third value ignored",
         mw1,
         {period(start, 30), scan(), Value(5)},
         "",
         Value(30),
         start},
        {"updater from a user", mw1, {Value(7), updater()}, "Updater is not allowed"},
        {"updater from root", root, {period(start, 3600), updater()}, "", Value(3600), start},
        {"stop entries are not accepted",
         root,
         {period(start, 60), strct({{"type", Value(2)}})},
         "Invalid task type"},
        {"negative type",
         root,
         {period(start, 60), strct({{"type", Value(-1)}})},
         "Invalid task type"},
        {"one value", root, {period(start, 60)}, "Invalid parameters count"},
        {"no type", root, {period(start, 60), strct()}, "Failed to find key 'type' in Struct"},
    };
    // Advances after a stored entry and not after a refused one. The comparison below thus also
    // checks that a refused "sched-add" uses up no id.
    int next_id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ipc::Response added = call(c.peer, "sched-add", c.values);
        EXPECT_EQ(added.error, c.error);
        if (!c.error.empty()) continue;
        ASSERT_EQ(added.values.size(), 1u);
        EXPECT_EQ(added.values[0], Value(next_id));
        // The entry is read back by the user who added it, with the id just given out. The
        // increment prepares the id expected from the next accepted case.
        const ipc::Response got = call(c.peer, "sched-get", {Value(next_id++)});
        ASSERT_EQ(got.error, "");
        const Value& entry = got.values.at(0);
        EXPECT_EQ(entry["every"], c.every);
        if (c.when != 0) {
            EXPECT_EQ(entry["when"], Value(c.when));
        }
        EXPECT_EQ(entry["taskinfo"], c.values[1]);
        // A scan entry carries "odsid", which is -1 as long as it has not run. An updater entry
        // must not have the key at all.
        const bool is_scan = static_cast<int>(c.values[1]["type"]) == 0;
        EXPECT_EQ(entry.has_key("odsid"), is_scan);
        if (is_scan) {
            EXPECT_EQ(entry["odsid"], Value(-1));
        }
    }

    // A weekly pattern comes back as five flags and the next Monday 02:30.
    const ipc::Response weekly = call(mw1, "sched-add", {calendar(30, 2, 1, -1, -1), scan()});
    ASSERT_EQ(weekly.error, "");
    const ipc::Response listed = call(mw1, "sched-list");
    ASSERT_FALSE(listed.values.empty());
    const Value& last = listed.values.back();
    EXPECT_EQ(last["id"], weekly.values.at(0));
    EXPECT_EQ(last["every"], strct({{"min", Value(false)},
                                    {"hour", Value(false)},
                                    {"wday", Value(false)},
                                    {"mday", Value(true)},
                                    {"month", Value(true)}}));
    // The time is checked through its local fields rather than as a fixed number, since the next
    // Monday depends on the day the test runs.
    const std::time_t when = static_cast<long>(last["when"]);
    std::tm t{};
    ::localtime_r(&when, &t);
    EXPECT_EQ(t.tm_wday, 1);
    EXPECT_EQ(t.tm_hour, 2);
    EXPECT_EQ(t.tm_min, 30);
    // The few seconds of slack cover a run time that passes between the request and this check.
    EXPECT_GT(when, now() - 5);
    // The extra hour is for the week in which summer time ends: from one Monday 02:30 to the next
    // it then has 169 hours, not 168.
    EXPECT_LE(when, now() + 7 * 86400 + 3600);
}

TEST_F(MwSchedBrokerTest, OwnersRootAndTheFileAcrossRestarts) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    const long start = now() + 86400;
    std::vector<int> mine;
    // Declared outside the block below because it is compared after the restart, when the first
    // set of peers is gone.
    ipc::Response before;
    {
        Peer root("root", env.socket());
        Peer mw1("mw1", env.socket());
        Peer mw2("mw2", env.socket());
        ASSERT_TRUE(root.ok() && mw1.ok() && mw2.ok());
        // The four entries interleave their owners, so ids 1 and 4 belong to mw1, 2 to root and 3
        // to mw2. A list filtered by owner then differs from a plain range of ids.
        ASSERT_EQ(call(mw1, "sched-add", {period(start, 60), scan("one")}).values.at(0), Value(1));
        ASSERT_EQ(call(root, "sched-add", {period(start - 10, 3600), updater()}).values.at(0),
                  Value(2));
        ASSERT_EQ(call(mw2, "sched-add", {calendar(0, 10, -1, -1, -1), scan()}).values.at(0),
                  Value(3));
        ASSERT_EQ(call(mw1, "sched-add", {period(start + 10, 60), scan("two")}).values.at(0),
                  Value(4));

        // Each user sees its own entries, root all, in time order.
        EXPECT_EQ(ids_of(call(mw1, "sched-list")), (std::vector<int>{1, 4}));
        EXPECT_EQ(ids_of(call(mw2, "sched-list")), (std::vector<int>{3}));
        // Only the number is checked here: mw2's entry runs at the next 10:00, so its place among
        // the others depends on the time of day.
        const std::vector<int> all = ids_of(call(root, "sched-list"));
        EXPECT_EQ(all.size(), 4u);
        // The order "one", "two" follows from the starts, which are ten seconds apart. A parameter
        // name the task lacks leaves "ext" out of the entry instead of failing the request.
        const ipc::Response ext = call(mw1, "sched-list-ext", {Value("key")});
        ASSERT_EQ(ext.values.size(), 2u);
        EXPECT_EQ(ext.values[0]["ext"], Value("one"));
        EXPECT_EQ(ext.values[1]["ext"], Value("two"));
        const ipc::Response no_ext = call(mw1, "sched-list-ext", {Value("nothing")});
        ASSERT_EQ(no_ext.values.size(), 2u);
        EXPECT_FALSE(no_ext.values[0].has_key("ext"));
        EXPECT_EQ(call(mw1, "sched-list-ext").error, "Response::operator[] out of range");
        // Root's list says whose each entry is; a user's does not.
        EXPECT_FALSE(ext.values[0].has_key("uid"));
        const ipc::Response root_ext = call(root, "sched-list-ext", {Value("key")});
        ASSERT_EQ(root_ext.values.size(), 4u);
        std::multiset<int> owners;
        // One entry of root and two of mw1 are counted; the fourth is mw2's. A multiset is needed
        // because one owner can appear several times.
        for (const Value& v : root_ext.values) owners.insert(static_cast<int>(v["uid"]));
        EXPECT_EQ(owners.count(0), 1u);
        EXPECT_EQ(owners.count(static_cast<int>(::getpwnam("mw1")->pw_uid)), 2u);

        // Another user's entry is absent; root reaches every entry.
        struct Refusal {
            const char* request;
            std::vector<Value> values;
            std::string error;
        } refusals[] = {
            {"sched-del", {Value(2)}, "failed to find such id"},
            {"sched-change", {Value(3), period(start, 5), scan()}, "failed to find such id"},
            {"sched-exec", {Value(3)}, "failed to find such id"},
            {"sched-get", {Value(2)}, "cannot find such id"},
            {"sched-get", {Value(99)}, "cannot find such id"},
            {"sched-get", {}, "cannot find such id"},
            {"sched-del", {}, "failed to find such id"},
            {"sched-del", {Value("1")}, "Bad typecast into i"},
            {"sched-change", {Value(1), period(start, 5)}, "Response::operator[] out of range"},
        };
        // Reading id 2, which is root's, gives mw1 the same text as the unknown id 99, so the
        // answer does not reveal that the entry exists. A string "1" is not converted to a number,
        // and a request without an id is answered like an unknown one.
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(std::string(r.request));
            EXPECT_EQ(call(mw1, r.request, r.values).error, r.error);
        }
        EXPECT_EQ(call(mw1, "sched-list").values.size(), 2u);  // nothing changed
        const ipc::Response root_view = call(root, "sched-get", {Value(2)});
        ASSERT_EQ(root_view.error, "");
        EXPECT_EQ(root_view.values.at(0)["uid"], Value(0));
        EXPECT_EQ(call(root, "sched-get", {Value(3)}).values.at(0)["odsid"], Value(-1));

        // An updater entry cannot become a scan entry; nothing changes.
        EXPECT_EQ(call(root, "sched-change", {Value(2), period(start, 5), scan()}).error,
                  "Failed to find key 'odsid' in Struct");
        // Compares the complete entry, so a change that stored the new period of 5 seconds before
        // failing on the task would be noticed.
        EXPECT_EQ(call(root, "sched-get", {Value(2)}).values, root_view.values);

        // The owner's change keeps the entry; root's takes it over.
        ASSERT_EQ(call(mw1, "sched-change", {Value(4), period(start + 20, 90), scan("two")}).error,
                  "");
        // The period went from 60 to 90 seconds while mw1 still finds the entry under id 4: the
        // owner's change keeps both id and owner.
        const ipc::Response changed = call(mw1, "sched-get", {Value(4)});
        ASSERT_EQ(changed.error, "");
        EXPECT_EQ(changed.values.at(0)["every"], Value(90));
        EXPECT_EQ(changed.values.at(0)["odsid"], Value(-1));
        ASSERT_EQ(call(root, "sched-change", {Value(1), period(start, 60), scan("one")}).error, "");
        // Entry 1 is gone from mw1's view after root's change, for the list and for a direct
        // "sched-get" alike. From here on mw1 owns entry 4 alone.
        EXPECT_EQ(ids_of(call(mw1, "sched-list")), std::vector<int>{4});
        EXPECT_EQ(call(mw1, "sched-get", {Value(1)}).error, "cannot find such id");
        EXPECT_EQ(call(mw2, "sched-del", {Value(3)}).error, "");
        EXPECT_EQ(call(mw2, "sched-get", {Value(3)}).error, "cannot find such id");

        // "sched-exec" twice before the next beat runs the entry once.
        const std::string exec = Peer::frame(
            Peer::message(ipc::Response::RT_REQUEST, "sched-exec", {Value(4), Value("mine")}));
        // Both frames go out in one send, so that the second request follows without a round trip
        // in between. Two separate calls would leave more time for a beat to run the entry first.
        ASSERT_TRUE(mw1.send_raw(exec + exec));
        // Two requests mean two answers. Both have to be taken off the connection here, or the
        // "sched-list" further down would get one of them.
        EXPECT_EQ(mw1.next_answer()->error, "");
        EXPECT_EQ(mw1.next_answer()->error, "");
        ASSERT_TRUE(wait_for_output(env, "scheduled run: id 4 "));
        // A second run would appear in a later beat, so counting right after the first line could
        // miss it.
        std::this_thread::sleep_for(std::chrono::seconds(3));  // a few beats more
        EXPECT_EQ(count_of(env.out(), "scheduled run: id 4 "), 1) << env.out();
        // Taken after the run, because running the entry changes it. A snapshot from before would
        // not match what the broker saves at its end.
        mine = ids_of(call(mw1, "sched-list"));
        before = call(root, "sched-list");
        // The run gave entry 4 a task of mw1; that link does not outlive the broker.
        for (Value& v : before.values) {
            // The other fields must survive as they are; this one is set back in the snapshot so
            // that whole entries can be compared after the restart.
            if (v.has_key("odsid")) v.insert(Value(-1), "odsid");
        }
    }

    // The file keeps entries, ids and times across a restart.
    env.signal(SIGTERM);
    // Exit code 0 shows that the broker ended by itself on the signal. The second start uses the
    // same `env` and so the same store directory.
    ASSERT_EQ(env.wait(), 0);
    ASSERT_TRUE(qivtest::exists_nofollow(env.dir.file("store/scheduller.qiv")));
    ASSERT_TRUE(env.start());
    Peer root("root", env.socket());
    Peer mw1("mw1", env.socket());
    const ipc::Response after = call(root, "sched-list");
    // Entries 1, 2 and 4 remain, since mw2 deleted its entry 3 before the restart.
    EXPECT_EQ(after.values.size(), 3u);
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(ids_of(call(mw1, "sched-list")), mine);
    // The numbering goes on after the highest id in use, 4. The freed id 3 is not given out again.
    EXPECT_EQ(call(root, "sched-add", {period(start, 60), updater()}).values.at(0), Value(5));
}

// The schedule file is written by hand before the first start, since an entry that is days late
// cannot be produced quickly through requests.
TEST_F(MwSchedBrokerTest, AnEntryFiveDaysLateRunsOnceAfterStart) {
    BrokerEnv env;
    const long late = now() - 5 * 86400;
    const std::time_t late_t = late;
    std::tm t{};
    ::localtime_r(&late_t, &t);
    ipc::Response file(ipc::Response::RT_EVENT, "", "");
    // A daily pattern built from the late time itself, so that the stored start matches it. Taking
    // off the seconds gives a full minute: 12:34:56 becomes 12:34:00.
    file.values.push_back(strct({{"every", strct({{"hour", Value(t.tm_hour)},
                                                  {"mday", Value(-1)},
                                                  {"min", Value(t.tm_min)},
                                                  {"month", Value(-1)},
                                                  {"wday", Value(-1)}})},
                                 {"gid", Value(0)},
                                 {"id", Value(7)},
                                 {"start", Value(late - t.tm_sec)},
                                 {"taskinfo", updater()},
                                 {"uid", Value(0)}}));
    qivtest::write_text(env.dir.file("store/scheduller.qiv"), Peer::frame(file));
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(wait_for_output(env, "scheduled run: id 7 "));
    // The pass saved the entry's next run, a day ahead at most.
    long stored = 0;
    // Starts from 0 and reads the file again until the saved start lies in the future, for about
    // 20 seconds at most. The output line alone does not prove that the file has been written.
    for (int i = 0; i < 2000 && stored <= now(); ++i) {
        const std::string text = qivtest::read_text(env.dir.file("store/scheduller.qiv"));
        // The file is one frame: ten characters with the length, then the body. A prefix that
        // reads 123 selects the 123 characters from offset 10.
        const ipc::Response saved(text.substr(10, std::stoul(text.substr(0, 10))));
        stored = static_cast<long>(saved.values.at(0)["start"]);
        if (stored <= now()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(stored, now());
    // A day can last 25 hours when summer time ends, hence the additional hour.
    EXPECT_LE(stored, now() + 86400 + 3600);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few beats more
    // The pattern matched on several days since the stored start, yet the missed days are not made
    // up one by one.
    EXPECT_EQ(count_of(env.out(), "scheduled run: id 7 "), 1) << env.out();
    Peer root("root", env.socket());
    const ipc::Response listed = call(root, "sched-list");
    ASSERT_EQ(listed.values.size(), 1u);
    // The list and the file must name the same next run.
    EXPECT_EQ(listed.values[0]["when"], Value(stored));
}

// Every minute of one hour of the day, twelve hours away from now (so that an
// entry runs once in a test), last run on the first day of 1970 ("start" 0
// would be 01:00): as a request's time fields and as the schedule
// file's "every" and "start". The task information fails its run at once (no
// "task"), so that a run costs the broker only the schedule's own work.
int hour_away() {
    const std::time_t t = now();
    std::tm local{};
    ::localtime_r(&t, &local);
    // Wraps around midnight: at 20 o'clock the result is 8.
    return (local.tm_hour + 12) % 24;
}
// Berlin was one hour ahead of UTC in January 1970, so the local hour h starts at h - 1 in UTC.
// Hour 8 gives 7 * 3600 = 25200. Hour 0 wraps to 23 and gives 82800, which keeps the value from
// going negative.
long in_1970(int hour) {
    return static_cast<long>(((hour + 23) % 24) * 3600);
}
// The order is that of a "sched-add" request: the time record, then the task information. The test
// that writes the file takes element 1 for "taskinfo", and a "sched-change" puts the id in front.
std::vector<Value> from_1970(int hour) {
    Value when = calendar(-1, hour, -1, -1, -1);
    when.insert(Value(in_1970(hour)), "start");
    return {when, strct({{"type", Value(0)}})};
}

// Asks "monitor-status" as `user` every 20 ms until stopped, and keeps the
// longest wait for an answer.
class StatusWatch {
public:
    StatusWatch(const std::string& user, const std::string& socket)
        : peer_(user, socket), thread_([this] { watch(); }) {}
    ~StatusWatch() { stop(); }
    // May be called more than once: the destructor calls it again, and joinable() is false by
    // then. It can block for as long as the request under way takes.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // These three are plain members written by the thread without a lock, so read them after
    // stop() has joined it.
    std::chrono::steady_clock::duration slowest{};
    int failures = 0;
    int asked = 0;

private:
    void watch() {
        while (!stopping_) {
            const auto begin = std::chrono::steady_clock::now();
            const std::optional<ipc::Response> a = peer_.call("monitor-status");
            // A missing answer and an answer with an error both count. The time of a failed
            // request still goes into `slowest`.
            if (!a || !a->error.empty()) ++failures;
            // The clock starts just before the request and is read before the sleep, so the 20 ms
            // pause is not part of the wait.
            slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Peer peer_;
    std::atomic<bool> stopping_{false};
    // Must stay the last member. Members are built in the order of their declaration, and the
    // thread uses the peer, the flag and the counters as soon as it starts.
    std::thread thread_;
};

TEST_F(MwSchedBrokerTest, EntriesFromNineteenSeventyHoldNoOtherUser) {
    // mw1's entries, all due at the first pass after the start.
    constexpr int kEntries = 200;
    const int hour = hour_away();
    // getpwnam returns static storage that a later lookup may overwrite. The ids are therefore
    // copied into the file's entries before the broker and the peers are set up.
    const passwd* pw = ::getpwnam("mw1");
    ipc::Response file(ipc::Response::RT_EVENT, "", "");
    for (int id = 1; id <= kEntries; ++id) {
        // The entries differ in their id alone. With "min" at -1 the pattern matches 60 times
        // within the hour, on every day since 1970.
        file.values.push_back(strct({{"every", strct({{"hour", Value(hour)},
                                                      {"mday", Value(-1)},
                                                      {"min", Value(-1)},
                                                      {"month", Value(-1)},
                                                      {"wday", Value(-1)}})},
                                     {"gid", Value(static_cast<int>(pw->pw_gid))},
                                     {"id", Value(id)},
                                     {"start", Value(in_1970(hour))},
                                     {"taskinfo", from_1970(hour)[1]},
                                     {"uid", Value(static_cast<int>(pw->pw_uid))}}));
    }
    BrokerEnv env;
    qivtest::write_text(env.dir.file("store/scheduller.qiv"), Peer::frame(file));
    env.extra_env["QIV_MW_PERIOD"] = "1";  // a due pass every second
    ASSERT_TRUE(env.start());
    // mw2 asks all the time, from the start on, while the entries come due,
    // run and are re-armed by "sched-change".
    StatusWatch mw2("mw2", env.socket());
    Peer mw1("mw1", env.socket());
    ASSERT_TRUE(mw1.ok());
    // Counts runs of all ids together and gives up after about a minute. It returns at "at least"
    // `count`; the exact number is checked after the rounds.
    auto runs_reach = [&env](int count) {
        for (int i = 0; i < 6000; ++i) {
            if (count_of(env.out(), "scheduled run: id ") >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // Round 1 runs what the file brought. Round 2 puts the 1970 start back with "sched-change", so
    // the same work is also reached through requests.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            for (int id = 1; id <= kEntries; ++id) {
                std::vector<Value> again = from_1970(hour);
                again.insert(again.begin(), Value(id));
                ASSERT_EQ(call(mw1, "sched-change", again).error, "");
            }
        }
        // The output is not cleared between the rounds, so the target grows: 200 runs, then 400.
        ASSERT_TRUE(runs_reach(kEntries * round));
        // Re-armed to their next run after now, not one step past 1970.
        const ipc::Response listed = call(mw1, "sched-list");
        ASSERT_EQ(listed.values.size(), static_cast<std::size_t>(kEntries));
        for (const Value& entry : listed.values) {
            EXPECT_GT(static_cast<long>(entry["when"]), now());
            EXPECT_LE(static_cast<long>(entry["when"]), now() + 86400 + 3600);
        }
    }
    // Exactly 400 runs means that each entry ran once per round, although its pattern had matched
    // thousands of times since its start.
    EXPECT_EQ(count_of(env.out(), "scheduled run: id "), 2 * kEntries);
    mw2.stop();
    // Each pass re-armed every entry by stepping from 1970 a minute at a time
    // (100000 steps, then a jump): the other user's requests waited seconds
    // for a pass. Now a pass takes milliseconds; the bound leaves room for a
    // loaded machine (a request may also wait for a write of the schedule).
    constexpr auto kBound = std::chrono::milliseconds(1500);
    const auto slowest_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(mw2.slowest).count();
    RecordProperty("slowest_monitor_status_ms", static_cast<int>(slowest_ms));
    EXPECT_EQ(mw2.failures, 0);
    // Without a single request `slowest` would still be zero and the bound below would hold for no
    // reason.
    EXPECT_GT(mw2.asked, 0);
    EXPECT_LT(mw2.slowest, kBound) << slowest_ms << " ms";
}

TEST_F(MwSchedBrokerTest, RunTimesOutOfRangeAreRefusedAndSpoilNoSave) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    {
        Peer mw1("mw1", env.socket());
        Peer mw2("mw2", env.socket());
        ASSERT_TRUE(mw1.ok() && mw2.ok());
        const std::string kOutOfRange = "invalid date time for localtime";
        Value far_calendar = calendar(0, 10, -1, -1, -1);
        // The number fits a 64-bit long, but its year is far beyond what the int tm_year can hold,
        // so it cannot be turned into a local date. The pattern itself is valid; the start alone
        // is the reason for the refusal.
        far_calendar.insert(Value(9000000000000000000L), "start");
        const struct {
            const char* what;
            Value when;
        } cases[] = {
            {"calendar starting in 9e18", far_calendar},
            {"period starting in 9e18", period(9000000000000000000L, 60)},
            {"period starting in -9e18", period(-9000000000000000000L, 60)},
            {"period starting before 1900", period(-2300000000L, 60)},
        };
        // The last case, -2300000000 seconds, falls in 1897. localtime could express that date, so
        // the broker's lower limit is narrower than the library's.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(call(mw1, "sched-add", {c.when, scan()}).error, kOutOfRange);
        }
        const long start = now() + 86400;
        ASSERT_EQ(call(mw1, "sched-add", {period(start, 60), scan("mine")}).error, "");
        // Id 1 went to the entry just added, as the refused requests took no number. The change
        // must fail as a whole, which the unchanged "when" below confirms.
        EXPECT_EQ(call(mw1, "sched-change", {Value(1), far_calendar, scan()}).error, kOutOfRange);
        const ipc::Response mine = call(mw1, "sched-list");
        ASSERT_EQ(mine.values.size(), 1u);
        EXPECT_EQ(mine.values[0]["when"], Value(start));
        // An entry of another user, added after the refusals: its save has to succeed too, or it
        // would be missing after the restart.
        ASSERT_EQ(call(mw2, "sched-add", {period(start, 120), scan("theirs")}).error, "");
    }
    // Every later save wrote the file: both entries come back.
    env.signal(SIGTERM);
    ASSERT_EQ(env.wait(), 0);
    ASSERT_TRUE(env.start());
    Peer root("root", env.socket());
    const ipc::Response after = call(root, "sched-list");
    EXPECT_EQ(ids_of(after), (std::vector<int>{1, 2}));
    Peer mw2("mw2", env.socket());
    EXPECT_EQ(ids_of(call(mw2, "sched-list")), std::vector<int>{2});
}

TEST_F(MwSchedBrokerTest, StopEntriesAreTheBrokersOwn) {
    BrokerEnv env;
    // The option has to be written before the start. A limit of 3 lets three entries fill it,
    // while three stop entries on top would exceed it.
    env.keys["middleware.options"]["SchedEntriesPerUserLimit"] = "3";
    env.write();
    ASSERT_TRUE(env.start());
    Peer mw1("mw1", env.socket());
    Peer root("root", env.socket());
    ASSERT_TRUE(mw1.ok() && root.ok());
    const long later = now() + 86400;
    Value stopping = scan();
    // "stop_after" belongs to the task information beside "type", not to the time record. It is
    // what makes a run leave a stop entry behind.
    stopping.insert(Value(3600), "stop_after");
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(call(mw1, "sched-add", {period(later, 3600), stopping}).values.at(0), Value(id));
    }
    // Each run adds a stop entry of mw1's: ids 4, 5 and 6.
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(call(mw1, "sched-exec", {Value(id)}).error, "");
    ASSERT_TRUE(wait_for_output(env, "scheduled run: id 3 "));
    // Also a probe: getting id 7 shows that 4, 5 and 6 were taken by the stop entries before the
    // checks below use those numbers.
    ASSERT_EQ(call(root, "sched-add", {period(later, 60), updater()}).values.at(0), Value(7));

    // Root is tried as well because it otherwise reaches the entries of all users. The texts are
    // those for an unknown id, so the answers do not give the stop entries away.
    for (Peer* peer : {&mw1, &root}) {
        for (int id = 4; id <= 6; ++id) {
            SCOPED_TRACE("stop entry " + std::to_string(id));
            EXPECT_EQ(call(*peer, "sched-change", {Value(id), period(later, 60), scan()}).error,
                      "failed to find such id");
            EXPECT_EQ(call(*peer, "sched-get", {Value(id)}).error, "cannot find such id");
            EXPECT_EQ(call(*peer, "sched-exec", {Value(id)}).error, "failed to find such id");
            EXPECT_EQ(call(*peer, "sched-del", {Value(id)}).error, "failed to find such id");
        }
    }
    EXPECT_EQ(ids_of(call(mw1, "sched-list")), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(call(mw1, "sched-add", {period(later, 60), scan()}).error,
              "too many schedule entries of this user, at most 3");
    // The stop entries do not count: one entry fewer makes room for one.
    ASSERT_EQ(call(mw1, "sched-del", {Value(3)}).error, "");
    // If the stop entries counted, mw1 would stand at five and be refused. The id is 8: the
    // refused add took none, and the deleted 3 is not used again.
    EXPECT_EQ(call(mw1, "sched-add", {period(later, 60), scan()}).values.at(0), Value(8));
    EXPECT_EQ(call(mw1, "sched-list").values.size(), 3u);
}

}  // namespace
