// The schedule file, the schedule heartbeat and the serial file writer in the
// process itself, on a test clock in Europe/Berlin.
#include "middleware/schedule_file.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "middleware/file_writer.h"
#include "middleware/manager.h"
#include "middleware/my_dispatcher.h"
#include "middleware/sched_methods.h"
#include "middleware/sched_runs.h"
#include "sched_clock.h"
#include "task_values.h"

namespace {

using ipc::Value;
using mw::Scheduler;
using mwtest::at;
using mwtest::strct;

// Lists a folder without "." and "..", in whatever order readdir() gives. The callers compare only
// a count or a single name, so the order does not matter to them.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    // If the folder could not be opened, `d` is null, the loop ends at once and the result is
    // empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    if (d) ::closedir(d);
    return out;
}

// The values of the one framed message in `text`.
std::vector<Value> records(const std::string& text) {
    // A message starts with a ten-character header, so a shorter text, such as that of an empty
    // file, holds no records.
    if (text.size() < 10) return {};
    // The header is the body's length in decimal, padded with spaces to ten characters; std::stoul
    // stops at the first space. A header that does not start with a number makes it throw, which
    // fails the test.
    return ipc::Response(text.substr(10, std::stoul(text.substr(0, 10)))).values;
}

// The reverse of records(): puts the values into one event message with the broker's own framing,
// so a test can hand the loader records that scheduleText() would not produce.
std::string frame(std::vector<Value> values) {
    ipc::Response m(ipc::Response::RT_EVENT, "", "");
    m.values = std::move(values);
    std::string out;
    ipc::response_to_protocol(m, out);
    return out;
}

// The saved part of an entry. Only type 0 carries an "odsid", with -1 for no task. "note" has no
// meaning to the schedule; it shows that "taskinfo" comes through whole.
Value info(int uid, int type, int odsid = -1) {
    Value v = strct({{"uid", Value(uid)},
                     {"gid", Value(100)},
                     {"taskinfo", strct({{"type", Value(type)}, {"note", Value("kept")}})}});
    if (type == 0) v.insert(Value(odsid), "odsid");
    return v;
}

// The member order matters: `clock_` is copied from `berlin_`, which must therefore be built
// first. It also sets the zone before any call of at(), whose mktime() depends on TZ.
class ScheduleFileTest : public ::testing::Test {
protected:
    void SetUp() override { clock_->t = at(2026, 5, 4, 9, 0); }

    mwtest::BerlinClock berlin_;
    std::shared_ptr<mwtest::TestClock> clock_ = berlin_.clock;
    qivtest::TempDir dir{"mwsched"};
};

// Two kinds of repetition are saved and loaded, a calendar rule and a period in seconds, next to a
// stop entry that must not reach the file.
TEST_F(ScheduleFileTest, WritesAndLoadsTheSameItems) {
    Scheduler s;
    Scheduler::Action daily;
    // Fills both `next` and `every`. The clock stands at 09:00, so minute 0 of hour 10 with -1 for
    // "any" in the other fields gives 10:00 the same day.
    s.nextTime(daily, 0, 10, -1, -1, -1);
    daily.info = info(1000, 0, 5);
    daily.extra = Value("never saved");
    // An id set beforehand is kept by insert(); entries without one are numbered on from the
    // highest, hence 8 and 9 below.
    daily.id = 7;
    Scheduler::Action updates;
    updates.next = at(2026, 5, 4, 12, 0);
    updates.every = 3600;
    updates.info = info(0, 1);
    Scheduler::Action stop;
    stop.next = at(2026, 5, 4, 9, 30);
    stop.every = -1;
    stop.info = info(1000, 2);
    ASSERT_EQ(s.insert(daily), 7);
    ASSERT_EQ(s.insert(updates), 8);
    ASSERT_EQ(s.insert(stop), 9);

    const std::string text = mw::scheduleText(s);
    const std::vector<Value> saved = records(text);
    ASSERT_EQ(saved.size(), 2u);  // the stop entry is not written
    // A calendar rule is written as a struct of its five fields. "extra" has no place in the
    // record, and Value equality would show it if it were there.
    EXPECT_EQ(saved[0], strct({{"every", strct({{"hour", Value(10)},
                                                {"mday", Value(-1)},
                                                {"min", Value(0)},
                                                {"month", Value(-1)},
                                                {"wday", Value(-1)}})},
                               {"gid", Value(100)},
                               {"id", Value(7)},
                               {"odsid", Value(5)},
                               {"start", Value(static_cast<long>(at(2026, 5, 4, 10, 0)))},
                               {"taskinfo", daily.info["taskinfo"]},
                               {"uid", Value(1000)}}));
    // A period is written as a plain number, and an updater entry has no "odsid" member at all.
    EXPECT_EQ(saved[1], strct({{"every", Value(3600)},
                               {"gid", Value(100)},
                               {"id", Value(8)},
                               {"start", Value(static_cast<long>(updates.next))},
                               {"taskinfo", updates.info["taskinfo"]},
                               {"uid", Value(0)}}));

    const std::string path = dir.file("scheduller.qiv");
    qivtest::write_text(path, text);
    // Both stored starts, 10:00 and 12:00 on 4 May, now lie two days back. The loader must not
    // move them forward, or a run missed while the broker was down would be lost.
    clock_->t = at(2026, 5, 6, 9, 0);  // loading later keeps the stored runs
    Scheduler loaded;
    EXPECT_EQ(mw::loadScheduleFile(loaded, path), 0);
    Scheduler::Action got;
    ASSERT_TRUE(loaded.get(7, got));
    EXPECT_EQ(got.next, daily.next);
    EXPECT_EQ(got.every, daily.every);
    EXPECT_EQ(got.info["odsid"], Value(-1));  // the link does not survive
    EXPECT_TRUE(got.extra.is_type(Value::VT_EMPTY));
    ASSERT_TRUE(loaded.get(8, got));
    EXPECT_EQ(got.every, updates.every);
    EXPECT_FALSE(got.info.has_key("odsid"));
    // Saving what was loaded must give the same records except for the dropped link: "odsid" goes
    // from 5 to -1 in the first, nothing changes in the second.
    std::vector<Value> again = records(mw::scheduleText(loaded));
    ASSERT_EQ(again.size(), 2u);
    Value expected = saved[0];
    expected.insert(Value(-1), "odsid");
    EXPECT_EQ(again[0], expected);
    EXPECT_EQ(again[1], saved[1]);
    // New ids go on after the loaded ones.
    EXPECT_EQ(loaded.insert(updates), 9);
}

// Damage is contained at two levels: a bad record costs only itself, while a broken frame costs
// the whole file. Either way the loader returns non-zero and does not throw.
TEST_F(ScheduleFileTest, DamagedFilesTable) {
    const Value good = strct({{"every", Value(60)},
                              {"gid", Value(0)},
                              {"id", Value(4)},
                              {"start", Value(1800000000L)},
                              {"taskinfo", strct({{"type", Value(1)}})},
                              {"uid", Value(0)}});
    Value no_id = good;
    Value bad_every = good;
    {
        // The member is taken out of a copy of the struct, so `good` stays complete for the
        // records derived from it later.
        Value::Struct members = good.as_struct();
        members.erase("id");
        no_id = Value(members);
        // Hour 24 is just past the valid range 0 to 23; the other fields are fine, so the hour
        // alone must cause the rejection.
        bad_every.insert(strct({{"hour", Value(24)},
                                {"mday", Value(-1)},
                                {"min", Value(0)},
                                {"month", Value(-1)},
                                {"wday", Value(-1)}}),
                         "every");
        // An id of its own, so that a wrongly accepted record would show up as 5 in the result
        // instead of replacing another.
        bad_every.insert(Value(5), "id");
    }
    Value later = good;
    later.insert(Value(6), "id");
    Value far = good;
    far.insert(Value(7), "id");
    // Fits a 64-bit time_t, but the year it falls in does not fit the int of std::tm, so localtime
    // has no answer for it.
    far.insert(Value(9000000000000000000L), "start");  // no local time
    // Sound records stand between and after the bad ones, so the loader has to go on past each
    // failure to find 6 and then 4.
    const std::string sound = frame({no_id, bad_every, later, far, good});
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file
        std::vector<int> ids;
    } cases[] = {
        {"no file", "", {}},
        {"bad records are skipped", sound, {4, 6}},
        {"header not a number", "12x4      " + sound.substr(10), {}},
        {"body cut short", sound.substr(0, sound.size() - 5), {}},
        {"XML that does not parse", "11        <ipc></pi>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index of the case gives each its own file, f0, f1 and so on, so that "no file"
        // really finds none.
        const std::string path = dir.file(std::string("f") + std::to_string(&c - cases));
        if (!c.bytes.empty()) qivtest::write_text(path, c.bytes);
        Scheduler s;
        const int trouble = mw::loadScheduleFile(s, path);
        std::vector<int> ids;
        s.forEach([&ids](const Scheduler::Action& a) { ids.push_back(a.id); });
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        // A missing file is the normal state of a first start and counts as no trouble; every
        // other case must be reported.
        EXPECT_EQ(trouble != 0, c.what != std::string("no file"));
        if (c.ids.empty()) {
            // A load that brought in nothing must not have used up ids either: the first entry
            // still gets 1.
            EXPECT_EQ(s.insert(Scheduler::Action{}), 1);
        }
    }
}

// insert() accepts all four entries; it is scheduleText() that has to drop the second and third
// without losing the fourth.
TEST_F(ScheduleFileTest, AnEntryThatCannotBeWrittenIsLeftOutAndTheOthersAreWritten) {
    Scheduler s;
    Scheduler::Action first;
    first.next = at(2026, 5, 4, 12, 0);
    first.every = 60;
    first.info = info(0, 1);
    Scheduler::Action far;  // a calendar entry whose run is no local time
    s.nextTime(far, 0, 10, -1, -1, -1);
    // Set after nextTime(), so the calendar rule in `every` stays valid and only the time of the
    // run is unusable.
    far.next = 9000000000000000000L;
    far.info = info(1000, 0);
    Scheduler::Action no_owner = first;
    // Replaces the whole of `info`, leaving neither "uid" nor "gid".
    no_owner.info = strct({{"taskinfo", strct({{"type", Value(1)}})}});
    Scheduler::Action last = first;
    last.next = at(2026, 5, 5, 12, 0);
    ASSERT_EQ(s.insert(first), 1);
    ASSERT_EQ(s.insert(far), 2);
    ASSERT_EQ(s.insert(no_owner), 3);
    ASSERT_EQ(s.insert(last), 4);
    std::vector<int> ids;
    for (const Value& v : records(mw::scheduleText(s))) ids.push_back(v["id"]);
    // The ids are not sorted here. Order by id and order by next run agree for these two entries,
    // so the test does not tell which one the writer uses.
    EXPECT_EQ(ids, (std::vector<int>{1, 4}));
}

TEST_F(ScheduleFileTest, OneStopEntryPerTargetAtMost) {
    // Builds a stop entry for one target: a task (stop_type 0, named by `odsid`) or the updater
    // (stop_type 1, where `odsid` is ignored). A negative `start` leaves out "start_time".
    auto stopper = [](std::time_t next, int stop_type, int odsid, long start) {
        Scheduler::Action a;
        a.next = next;
        a.every = -1;
        a.info = info(1000, 0);
        Value record =
            strct({{"type", Value(2)}, {"stop_type", Value(stop_type)}, {"uid", Value(1000)}});
        if (stop_type == 0) record.insert(Value(odsid), "odsid");
        if (start >= 0) record.insert(Value(start), "start_time");
        // Replaces the "taskinfo" that info() made; the target is described in this record, not in
        // the outer members.
        a.info.insert(record, "taskinfo");
        return a;
    };
    Scheduler s;
    ASSERT_EQ(s.insert(stopper(500, 0, 3, 100)), 1);
    ASSERT_EQ(s.insert(stopper(500, 0, 4, 100)), 2);  // another task
    ASSERT_EQ(s.insert(stopper(400, 1, 0, 50)), 3);   // the updater
    // An ordinary repeating entry of the same user. Its id 4 must be in every result below, since
    // only stop entries may be displaced.
    Scheduler::Action entry;
    entry.next = 800;
    entry.every = 60;
    entry.info = info(1000, 0);
    ASSERT_EQ(s.insert(entry), 4);
    auto ids = [&s] {
        std::vector<int> out;
        s.forEach([&out](const Scheduler::Action& a) { out.push_back(a.id); });
        std::sort(out.begin(), out.end());
        return out;
    };
    // The cases run in order on one scheduler, each building on the last. For the same start time
    // the sooner stop wins: 600 loses to 500 and uses no id, 450 replaces entry 1 as id 5. A later
    // start time wins even if due later: 900 replaces 450 as id 6. The updater's entry 3 gives way
    // to 7 in the same manner. Without a start time, 8 is added beside 6.
    const struct {
        const char* what;
        Scheduler::Action stop;
        bool added;
        std::vector<int> ids;
    } cases[] = {
        {"the same run, due later", stopper(600, 0, 3, 100), false, {1, 2, 3, 4}},
        {"the same run, due sooner", stopper(450, 0, 3, 100), true, {2, 3, 4, 5}},
        {"a later run of the task", stopper(900, 0, 3, 200), true, {2, 3, 4, 6}},
        {"a later run of the updater", stopper(700, 1, 0, 60), true, {2, 4, 6, 7}},
        {"a record without start time", stopper(950, 0, 3, -1), true, {2, 4, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mw::addStopEntry(s, c.stop), c.added);
        EXPECT_EQ(ids(), c.ids);
    }
    // However many runs a user starts, its task has one stop entry.
    for (long start = 300; start < 1300; ++start) mw::addStopEntry(s, stopper(5000, 0, 3, start));
    // Entries 6 and 8, both for task 3, have given way to the newest one. With it remain 2 (task
    // 4), 4 (the ordinary entry) and 7 (the updater).
    EXPECT_EQ(ids().size(), 4u);
}

// While a write is in flight, further saves of the same path only replace the waiting text, so
// "second" is never needed on disk and an older text cannot land after a newer one.
TEST_F(ScheduleFileTest, OneWritePerFileTheNewestLast) {
    mw::Manager loop;
    // The writer gets its loop through a function. `loop` is declared first and so outlives the
    // writer that refers to it.
    mw::SerialFileWriter writer([&loop]() -> mw::Manager& { return loop; });
    const std::string path = dir.file("data.qiv");
    writer.save(path, "first");
    EXPECT_TRUE(writer.busy(path));
    writer.save(path, "second");
    writer.save(path, "third");
    EXPECT_EQ(names_in(dir.path()).size(), 1u);  // one temporary file in flight
    // The waiting text has no registration of its own; only the write in flight is known to the
    // loop.
    EXPECT_EQ(loop.registered(), 1u);
    loop.run();
    EXPECT_EQ(qivtest::read_text(path), "third");
    EXPECT_FALSE(writer.busy(path));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.qiv"});

    // The exit sequence: the write in flight completes, the one waiting
    // behind it is written at once.
    writer.save(path, "fourth");
    writer.save(path, "fifth");
    // stop() comes first: it is in this state that completing the pending write puts "fifth" on
    // disk directly, and that the later save of "sixth" is finished when save() returns.
    loop.stop();
    loop.complete_pending();
    EXPECT_EQ(qivtest::read_text(path), "fifth");
    writer.save(path, "sixth");
    EXPECT_EQ(qivtest::read_text(path), "sixth");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.qiv"});

    // A file that cannot be written leaves nothing in flight.
    const std::string nowhere = dir.file("missing/data.qiv");
    // The folder "missing" does not exist. If the path stayed busy after the failure, later saves
    // would queue behind a write that never ends.
    EXPECT_THROW(writer.save(nowhere, "lost"), std::runtime_error);
    EXPECT_FALSE(writer.busy(nowhere));
}

// The dispatcher's heartbeat on its configuration of a private folder.
class HeartBeatTest : public ScheduleFileTest {
protected:
    void SetUp() override {
        ScheduleFileTest::SetUp();
        env.use_in_process();
    }
    // The clock is set before the tick, because the heartbeat takes its time from it.
    void beat(std::time_t when) {
        clock_->t = when;
        mw::MyDispatcher::instance().tick();
    }
    mwtest::BrokerEnv env;
};

TEST_F(HeartBeatTest, DuePassesOncePerMinuteWhateverTheTicks) {
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    std::vector<std::pair<int, std::time_t>> runs;
    // Records the entry and the clock's time in place of a real run, so nothing is started.
    d.runScheduled = [&](Scheduler::Action& a, int) { runs.emplace_back(a.id, clock_->t); };
    clock_->t = at(2026, 5, 4, 9, 58, 20);
    Scheduler::Action minutely;
    // With all five fields at -1 the entry is due every minute; from 09:58:20 the next run is
    // 09:59:00.
    d.scheduler.nextTime(minutely, -1, -1, -1, -1, -1);
    minutely.info = info(0, 1);
    ASSERT_EQ(d.scheduler.insert(minutely), 1);
    ASSERT_EQ(minutely.next, at(2026, 5, 4, 9, 59));

    const std::time_t t = at(2026, 5, 4, 10, 0);
    const struct {
        std::time_t when;
        bool runs;
    } beats[] = {
        {t, true},                          // first beat: a pass
        {t, false},                         // the same second again
        {t + 30, false},                    // the same minute
        {t + 105, true},                    // 10:01 was never ticked: the pass comes late, once
        {t + 106, false}, {t + 190, true},  // 10:02 and 10:03 were due: one run
        {t + 199, false},
    };
    std::size_t expected = 0;
    for (const auto& b : beats) {
        beat(b.when);
        if (b.runs) ++expected;
        ASSERT_EQ(runs.size(), expected) << "beat at +" << b.when - t;
        if (b.runs) {
            EXPECT_EQ(runs.back(), std::make_pair(1, b.when));
        }
    }
    Scheduler::Action got;
    ASSERT_TRUE(d.scheduler.get(1, got));
    // The last pass was at 10:03:10. Re-arming counts from the time of the pass, not from the
    // missed run at 10:02, so the next run is 10:04.
    EXPECT_EQ(got.next, at(2026, 5, 4, 10, 4));

    // The pass saved the re-armed entry.
    mw::Manager::instance().run();
    const std::vector<Value> saved = records(qivtest::read_text(d.schedulePath()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["start"], Value(static_cast<long>(at(2026, 5, 4, 10, 4))));

    // Entries asked for by "sched-exec" run on the next beat, once each,
    // outside their schedule.
    d.runNowIds.insert(1);
    d.runNowIds.insert(42);  // gone meanwhile: nothing
    // 10:03:20 is in the minute of the last pass and before the entry's next run, so this run can
    // only come from `runNowIds`.
    beat(t + 200);
    ASSERT_EQ(runs.size(), expected + 1);
    EXPECT_EQ(runs.back(), std::make_pair(1, t + 200));
    EXPECT_TRUE(d.runNowIds.empty());
    beat(t + 201);
    EXPECT_EQ(runs.size(), expected + 1);
    ASSERT_TRUE(d.scheduler.get(1, got));
    // A run on request leaves the regular next run where it was.
    EXPECT_EQ(got.next, at(2026, 5, 4, 10, 4));
}

// "sched-change" and "sched-del" on an entry linked to an on-demand task.
TEST_F(HeartBeatTest, ChangeByAnotherOwnerDropsTheTaskLink) {
    env.keys["middleware.options"]["SchedEntriesPerUserLimit"] = "2";
    env.write();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    mw::registerSchedMethods(d);
    // Plays a client without a socket: the caller's identity is put into the request by hand, and
    // the answer's ten-character header is cut off before parsing.
    auto call = [&d](int uid, const std::string& name, std::vector<Value> values) {
        ipc::Response request(ipc::Response::RT_REQUEST, name, "");
        request.values = std::move(values);
        request.credits.uid = uid;
        request.credits.gid = uid == 0 ? 0 : 100;
        std::string out;
        d.execute_request(request, out);
        return ipc::Response(out.substr(10));
    };
    const Value when = strct({{"min", Value(0)},
                              {"hour", Value(10)},
                              {"wday", Value(-1)},
                              {"mday", Value(-1)},
                              {"month", Value(-1)}});
    const Value scan = strct({{"type", Value(0)}, {"task", mwtest::params()}});
    ipc::Response added = call(1000, "sched-add", {when, scan});
    ASSERT_EQ(added.error, "");
    const int id = added.values.at(0);
    EXPECT_EQ(call(1000, "sched-add", {when, scan}).error, "");
    // The limit of 2 is reached by the two entries above. It counts per user, so user 1001 can
    // still add one.
    EXPECT_EQ(call(1000, "sched-add", {when, scan}).error,
              "too many schedule entries of this user, at most 2");
    EXPECT_EQ(call(1001, "sched-add", {when, scan}).error, "");

    // As the first run leaves it: linked to task 3 of its owner.
    Scheduler::Action entry;
    ASSERT_TRUE(d.scheduler.get(id, entry));
    entry.info["odsid"] = Value(3);
    // `entry` still carries its id, so this overwrites the stored entry instead of adding one. The
    // link is kept in two places, the entry's "odsid" and `scheduleLinks`, and both have to be
    // set.
    d.scheduler.insert(entry);
    d.scheduleLinks.insert(id, mw::ODSID{1000, 3});

    // The owner's change keeps the task; root's takes the entry over and
    // leaves the user's task alone.
    ASSERT_EQ(call(1000, "sched-change", {Value(id), when, scan}).error, "");
    ASSERT_TRUE(d.scheduler.get(id, entry));
    EXPECT_EQ(entry.info["odsid"], Value(3));
    EXPECT_TRUE(d.scheduleLinks.has1(id));
    ASSERT_EQ(call(0, "sched-change", {Value(id), when, scan}).error, "");
    ASSERT_TRUE(d.scheduler.get(id, entry));
    EXPECT_EQ(entry.info["uid"], Value(0));
    EXPECT_EQ(entry.info["odsid"], Value(-1));
    EXPECT_FALSE(d.scheduleLinks.has1(id));
    // Looked up from the task's side as well: the link must be gone in both directions.
    EXPECT_FALSE(d.scheduleLinks.has2(mw::ODSID{1000, 3}));
    // To its former owner the entry now looks as if it did not exist.
    EXPECT_EQ(call(1000, "sched-get", {Value(id)}).error, "cannot find such id");

    // Deleting drops a link too.
    d.scheduleLinks.insert(id, mw::ODSID{0, 1});
    ASSERT_EQ(call(0, "sched-del", {Value(id)}).error, "");
    EXPECT_FALSE(d.scheduleLinks.has1(id));
    EXPECT_FALSE(d.scheduler.get(id, entry));
}

}  // namespace
