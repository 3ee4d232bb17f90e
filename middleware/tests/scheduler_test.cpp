// The scheduler on a test clock, in a zone with daylight saving
// (Europe/Berlin: summer time from 2026-03-29 02:00 to 2026-10-25 03:00).
#include "middleware/scheduler.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/exception.h"
#include "sched_clock.h"

namespace {

using mw::Scheduler;
using mwtest::at;
using Every = Scheduler::Action::Every;

// Renders a time in the local zone for readable failure messages. The zone name is part of the
// text, so the two passes through the hour repeated in October still compare as different.
std::string show(std::time_t when) {
    if (when == -1) return "never";
    std::tm t{};
    ::localtime_r(&when, &t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &t);
    return buf;
}

// made() and pass() both set the shared test clock and leave it there, so the time a later call
// sees depends on which of them ran last. Tests that call checkExpired directly set clock_->t
// themselves.
class SchedulerTest : public ::testing::Test {
protected:
    // Takes the first run as given, without reading the clock. A plain number of seconds in
    // `every` makes an interval entry, where nextTime makes a calendar one.
    Scheduler::Action interval(std::time_t next, int seconds) {
        Scheduler::Action a;
        a.next = next;
        a.every = seconds;
        return a;
    }
    // The entry made by nextTime at `now`.
    Scheduler::Action made(std::time_t now, int min, int hour, int wday, int mday, int month) {
        // The clock must be set before nextTime, which takes no time argument and works from the
        // current one.
        clock_->t = now;
        Scheduler::Action a;
        s.nextTime(a, min, hour, wday, mday, month);
        return a;
    }
    // Ids of the entries a pass at `now` runs.
    std::vector<int> pass(std::time_t now) {
        clock_->t = now;
        std::vector<int> ran;
        // The ids are collected in the order the callback is called, so a test can check the run
        // order as well as which entries were due.
        s.checkExpired([&ran](Scheduler::Action& a, int flag) {
            EXPECT_EQ(flag, 1);
            ran.push_back(a.id);
        });
        return ran;
    }
    // An unknown id gives -2, because -1 is a value an entry can really hold: a next run that is
    // not due.
    std::time_t next_of(int id) {
        Scheduler::Action a;
        return s.get(id, a) ? a.next : -2;
    }

    // The order of these members matters: clock_ is initialised from berlin_, so berlin_ has to be
    // declared first. The scheduler comes last and is therefore destroyed before the clock.
    mwtest::BerlinClock berlin_;
    std::shared_ptr<mwtest::TestClock> clock_ = berlin_.clock;
    Scheduler s;
};

TEST_F(SchedulerTest, IdsSlotsAndPasses) {
    const std::time_t t0 = at(2026, 5, 4, 12, 0);
    EXPECT_EQ(s.insert(interval(t0 + 100, 60)), 1);
    EXPECT_EQ(s.insert(interval(t0 + 100, 60)), 2);  // same slot, after 1
    EXPECT_EQ(s.insert(interval(t0 + 50, 60)), 3);
    // Removes the highest id so far. The next insert still gets 4, so a freed id is not handed out
    // again.
    s.remove(3);
    s.remove(99);  // unknown: ignored
    EXPECT_EQ(s.insert(interval(t0 + 50, 0)), 4);
    Scheduler::Action chosen = interval(-1, 60);
    // An id set by the caller is kept, and numbering goes on from it: the next entry without an id
    // becomes 11, not 5.
    chosen.id = 10;
    EXPECT_EQ(s.insert(chosen), 10);
    EXPECT_EQ(s.insert(interval(t0 + 300, 60)), 11);

    std::vector<int> order;
    s.forEach([&order](const Scheduler::Action& a) { order.push_back(a.id); });
    // The order is by next run, not by id: 4 at t0+50, 1 and 2 at t0+100, 11 at t0+300. As a plain
    // number -1 would sort first, yet it has to come last.
    EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 11, 10}));  // -1 last

    // Removing one of a shared slot leaves the other.
    s.remove(1);
    EXPECT_EQ(next_of(2), t0 + 100);
    EXPECT_EQ(next_of(1), -2);

    // Interval 0 runs once and disappears; -1 is never due.
    EXPECT_EQ(pass(t0 + 100), (std::vector<int>{4, 2}));
    EXPECT_EQ(next_of(4), -2);
    EXPECT_EQ(next_of(2), t0 + 160);
    // Both entries have missed a great many intervals by now, yet they run once in the pass, not
    // once per missed interval.
    EXPECT_EQ(pass(t0 + 100000000), (std::vector<int>{2, 11}));
    EXPECT_EQ(next_of(10), -1);

    // An insert during a pass is answered -1 and takes effect after it; a new
    // id is never one handed out before.
    Scheduler other;
    other.insert(interval(t0, 3600));
    clock_->t = t0;
    int answered = 0;
    // The inserted entry is already due at t0, the time of the running pass, so this also shows
    // that a late insert does not run in the pass that made it.
    other.checkExpired([&](Scheduler::Action&, int) { answered = other.insert(interval(t0, 7)); });
    EXPECT_EQ(answered, -1);
    Scheduler::Action got;
    // The caller got -1 instead of an id, but the entry was given the next number, 2, once the
    // pass was over. The insert below therefore gets 3.
    ASSERT_TRUE(other.get(2, got));
    EXPECT_EQ(got.next, t0);
    EXPECT_EQ(other.insert(interval(t0, 7)), 3);
}

TEST_F(SchedulerTest, InvalidTimeTable) {
    const std::time_t now = at(2026, 5, 4, 12, 0);
    struct Case {
        const char* what;
        // Months count from 0 as in std::tm, so 1 is February and 3 is April, while days count
        // from 1. A negative field matches any value.
        int min, hour, wday, mday, month;
        bool valid;
    } cases[] = {
        {"hour 24", 0, 24, -1, -1, -1, false},    {"minute 60", 60, 10, -1, -1, -1, false},
        {"weekday 7", 0, 10, 7, -1, -1, false},   {"month 12", 0, 10, -1, 1, 12, false},
        {"February 30", 0, 10, -1, 30, 1, false}, {"April 31", 0, 10, -1, 31, 3, false},
        {"day 0", 0, 10, -1, 0, -1, false},       {"January 32", 0, 10, -1, 32, 0, false},
        {"January 31", 0, 10, -1, 31, 0, true},   {"day 31 of any month", 0, 10, -1, 31, -1, true},
        {"February 29", 0, 10, -1, 29, 1, true},  {"all wildcards", -1, -1, -1, -1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock_->t = now;
        Scheduler::Action a;
        // A marker no valid result can equal, since results are at or after `now`. It shows
        // whether a refused call wrote to the entry.
        a.next = 42;
        if (c.valid) {
            // February 29 must be accepted although 2026 has no such day: a day is checked against
            // the longest form of its month, not against the current year.
            EXPECT_NO_THROW(s.nextTime(a, c.min, c.hour, c.wday, c.mday, c.month));
            EXPECT_GE(a.next, now);
        } else {
            // Caught by hand because the message is checked too. ADD_FAILURE lets the rest of the
            // table run when a bad pattern is accepted.
            try {
                s.nextTime(a, c.min, c.hour, c.wday, c.mday, c.month);
                ADD_FAILURE() << "accepted";
            } catch (const ipc::Exception& e) {
                EXPECT_STREQ(e.what(), "Invalid time");
            }
            EXPECT_EQ(a.next, 42);  // left unchanged
        }
    }
}

TEST_F(SchedulerTest, FirstAndFollowingRuns) {
    struct Case {
        const char* what;
        std::time_t made_at;
        int min, hour, wday, mday, month;
        // The first run need not be the nearest match. Hour 10 with any minute, made at 10:15:30,
        // starts at 10:59 and goes on at 10:00 and 10:01 the next day; daily in April, made on the
        // 15th at 12:00, starts on April 30.
        std::vector<std::time_t> runs;  // the first run, then its followers
    } cases[] = {
        {"daily 10:00 made at 09:00",
         at(2026, 5, 4, 9, 0),
         0,
         10,
         -1,
         -1,
         -1,
         {at(2026, 5, 4, 10, 0), at(2026, 5, 5, 10, 0)}},
        {"daily 10:00 made at 11:00",
         at(2026, 5, 4, 11, 0),
         0,
         10,
         -1,
         -1,
         -1,
         {at(2026, 5, 5, 10, 0)}},
        {"every minute of hour 10 made at 10:15",
         at(2026, 5, 4, 10, 15, 30),
         -1,
         10,
         -1,
         -1,
         -1,
         {at(2026, 5, 4, 10, 59), at(2026, 5, 5, 10, 0), at(2026, 5, 5, 10, 1)}},
        {"April daily made in January",
         at(2026, 1, 10, 8, 0),
         0,
         10,
         -1,
         -1,
         3,
         {at(2026, 4, 1, 10, 0), at(2026, 4, 2, 10, 0)}},
        {"April daily made on April 15 at 12:00",
         at(2026, 4, 15, 12, 0),
         0,
         10,
         -1,
         -1,
         3,
         {at(2026, 4, 30, 10, 0), at(2027, 4, 1, 10, 0)}},
        {"April daily made in June",
         at(2026, 6, 10, 8, 0),
         0,
         10,
         -1,
         -1,
         3,
         {at(2027, 4, 1, 10, 0)}},
        {"Wednesday 10:00 made on a Monday at 12:00",
         at(2026, 5, 4, 12, 0),
         0,
         10,
         3,
         -1,
         -1,
         {at(2026, 5, 6, 10, 0), at(2026, 5, 13, 10, 0)}},
        {"daily 10:00 across the change to summer time",
         at(2026, 3, 28, 9, 0),
         0,
         10,
         -1,
         -1,
         -1,
         {at(2026, 3, 28, 10, 0), at(2026, 3, 29, 10, 0), at(2026, 3, 30, 10, 0)}},
        // Monday 10:00 made before the change: the first run keeps 10:00, the
        // weekly step is exactly 604800 seconds.
        {"weekly across the change",
         at(2026, 3, 20, 12, 0),
         0,
         10,
         1,
         -1,
         -1,
         {at(2026, 3, 23, 10, 0), at(2026, 3, 30, 11, 0)}},
        // Patterns that used to loop for ever.
        {"Fridays that are the 31st",
         at(2026, 12, 17, 12, 0),
         0,
         10,
         5,
         31,
         -1,
         {at(2027, 12, 31, 10, 0), at(2028, 3, 31, 10, 0)}},
        {"Mondays that are February 29",
         at(2026, 12, 17, 12, 0),
         0,
         10,
         1,
         29,
         1,
         {at(2044, 2, 29, 10, 0), at(2072, 2, 29, 10, 0)}},
        // Months and years without the day are skipped, not normalised.
        {"the 31st of each month",
         at(2026, 1, 31, 12, 0),
         0,
         10,
         -1,
         31,
         -1,
         {at(2026, 3, 31, 10, 0), at(2026, 5, 31, 10, 0)}},
        {"the 31st made in April",
         at(2026, 4, 5, 12, 0),
         0,
         10,
         -1,
         31,
         -1,
         {at(2026, 5, 31, 10, 0)}},
        {"February 29 each year",
         at(2026, 12, 17, 12, 0),
         0,
         10,
         -1,
         29,
         1,
         {at(2028, 2, 29, 10, 0), at(2032, 2, 29, 10, 0)}},
        {"Wednesdays of April made in March",
         at(2026, 3, 2, 12, 0),
         0,
         10,
         3,
         -1,
         3,
         {at(2026, 4, 1, 10, 0), at(2026, 4, 8, 10, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scheduler::Action a = made(c.made_at, c.min, c.hour, c.wday, c.mday, c.month);
        EXPECT_EQ(show(a.next), show(c.runs.front()));
        for (std::size_t i = 1; i < c.runs.size(); ++i) {
            // Writing the result back makes each step start from the run before it. Daily entries
            // keep their local hour: from March 28 10:00 to March 29 10:00 is 82800 seconds, as
            // that night loses an hour. The weekly entry adds a fixed 604800 and so moves from
            // 10:00 to 11:00.
            a.next = Scheduler::CalcNextTime(a);
            EXPECT_EQ(show(a.next), show(c.runs[i])) << "run " << i;
        }
    }
    // The weekly step across the change to summer time, exactly.
    Scheduler::Action weekly = made(at(2026, 3, 20, 12, 0), 0, 10, 1, -1, -1);
    EXPECT_EQ(Scheduler::CalcNextTime(weekly) - weekly.next, 604800);
}

TEST_F(SchedulerTest, StaleEntriesRunOnceAndComeBackAfterNow) {
    const std::time_t now = at(2026, 5, 9, 10, 30);
    Scheduler::Action daily = made(at(2026, 5, 4, 9, 0), 0, 10, -1, -1, -1);
    // The expectations below count from this start, so the test stops here if it is wrong.
    ASSERT_EQ(daily.next, at(2026, 5, 4, 10, 0));  // five days before `now`
    EXPECT_EQ(s.insert(daily), 1);
    Scheduler::Action every_minute = made(at(2026, 5, 4, 9, 0), -1, -1, -1, -1, -1);
    EXPECT_EQ(s.insert(every_minute), 2);
    EXPECT_EQ(s.insert(interval(now - 1000, 300)), 3);
    // A year behind: more minutes than a catch-up steps through.
    EXPECT_EQ(s.insert(made(at(2025, 5, 9, 9, 0), -1, -1, -1, -1, -1)), 4);

    // Entry 4 dates from 2025, 2 and 1 from the morning of May 4, and 3 from 1000 seconds ago.
    // However far behind, an entry shows up once.
    EXPECT_EQ(pass(now), (std::vector<int>{4, 2, 1, 3}));  // in time order
    // Today's 10:00 has already passed at 10:30, so the daily entry moves to tomorrow.
    EXPECT_EQ(show(next_of(1)), show(at(2026, 5, 10, 10, 0)));
    EXPECT_EQ(show(next_of(2)), show(at(2026, 5, 9, 10, 31)));
    // An interval entry keeps its rhythm instead of restarting from now: three steps of 300 from
    // now-1000 give now-100, still in the past, and the fourth gives now+200.
    EXPECT_EQ(next_of(3), now - 1000 + 4 * 300);
    EXPECT_EQ(show(next_of(4)), show(at(2026, 5, 9, 10, 31)));
    EXPECT_TRUE(pass(now).empty());
    // One second before 10:31, to show that the minute entries do not come early.
    EXPECT_TRUE(pass(now + 59).empty());
    EXPECT_EQ(pass(now + 60), (std::vector<int>{4, 2}));  // re-armed in run order
}

// The first time after `now` whose local fields match the fixed ones
// (negative: any), at second `sec`: found by looking at every day and every
// minute of a matching day.
std::time_t first_match_by_search(std::time_t now, int min, int hour, int wday, int mday, int month,
                                  int sec) {
    std::tm n{};
    ::localtime_r(&now, &n);
    // The search covers about thirty years and then gives -1. That is enough for the rarest dates
    // in the patterns below, such as February 29.
    for (int day = 0; day < 30 * 366; ++day) {
        std::tm d{};
        d.tm_year = n.tm_year;
        d.tm_mon = n.tm_mon;
        // The day may run past the end of the month; mktime turns it into a real date. From May 9,
        // day 30 gives May 39, which becomes June 8.
        d.tm_mday = n.tm_mday + day;
        // Noon lies well away from the clock changes at night, so normalising cannot slip into a
        // neighbouring day.
        d.tm_hour = 12;
        d.tm_isdst = -1;
        std::mktime(&d);
        // This has to follow mktime, which fills in the weekday and corrects the day and month.
        if ((wday >= 0 && d.tm_wday != wday) || (mday >= 0 && d.tm_mday != mday) ||
            (month >= 0 && d.tm_mon != month)) {
            continue;
        }
        for (int h = 0; h < 24; ++h) {
            for (int m = 0; m < 60; ++m) {
                if ((hour >= 0 && h != hour) || (min >= 0 && m != min)) continue;
                // A fresh copy for each minute, because mktime rewrites the fields it is given.
                std::tm t = d;
                t.tm_hour = h;
                t.tm_min = m;
                t.tm_sec = sec;
                // The copy carries the summer time flag found for noon, which can be wrong for the
                // early hours of a change day. -1 lets the library work it out again.
                t.tm_isdst = -1;
                const std::time_t at = std::mktime(&t);
                // Strictly later, so a match at `now` itself counts as past. Hours and minutes are
                // tried in rising order, so the first hit ends the search.
                if (at > now) return at;
            }
        }
    }
    return -1;
}

TEST_F(SchedulerTest, EntriesFarBehindComeBackToTheirFirstMatchAfterNow) {
    // Patterns whose last run lies decades back (a "start" of 0 is 1970-01-01
    // 01:00 here): the fixed fields are those of that run.
    struct Pattern {
        const char* what;
        std::time_t last;
        // The fields are minute, hour, weekday, day and month. True lets a field take any value;
        // false pins it to its value in `last`. With `last` 0, {false, false, false, true, true}
        // means Thursdays at 01:00.
        Every every;
    } patterns[] = {
        {"daily 01:00 since 1970", 0, {false, false, true, true, true}},
        {"every minute since 1970", 0, {true, true, true, true, true}},
        {"hourly at :00 since 1970", 0, {false, true, true, true, true}},
        {"Thursdays 01:00 since 1970", 0, {false, false, false, true, true}},
        {"January 1 01:00 since 1970", 0, {false, false, true, false, false}},
        {"every minute of January 1", 0, {true, true, true, false, false}},
        {"the 31st at 10:15", at(1990, 1, 31, 10, 15), {false, false, true, false, true}},
        {"February 29 at 10:00", at(2004, 2, 29, 10, 0), {false, false, true, false, false}},
        {"Friday the 13th at 08:00", at(1998, 2, 13, 8, 0), {false, false, false, false, true}},
        {"daily at 02:30, second 37", at(1999, 7, 1, 2, 30, 37), {false, false, true, true, true}},
        {"every minute of hour 22, second 37",
         at(1999, 7, 1, 22, 5, 37),
         {true, false, true, true, true}},
    };
    // Chosen for their edges: a time within a minute, the end of a year, the evening before the
    // hour that summer time skips, and the end of hour 22. At 22:59:40 the pattern with second 37
    // has just missed 22:59:37 and must go to 22:00:37 the next day.
    const std::time_t nows[] = {at(2026, 5, 9, 10, 30, 15), at(2026, 12, 31, 23, 59, 50),
                                at(2026, 3, 28, 23, 0), at(2026, 5, 9, 22, 59, 40)};
    for (const std::time_t now : nows) {
        for (const Pattern& p : patterns) {
            SCOPED_TRACE(std::string(p.what) + ", now " + show(now));
            // A new scheduler per case holds one entry, so the count of 1 below proves that
            // decades of missed runs lead to a single run.
            Scheduler fresh;
            Scheduler::Action a;
            a.next = p.last;
            a.every = p.every;
            const int id = fresh.insert(a);
            clock_->t = now;
            ASSERT_EQ(fresh.checkExpired([](Scheduler::Action&, int) {}), 1u);
            Scheduler::Action got;
            ASSERT_TRUE(fresh.get(id, got));
            std::tm f{};
            ::localtime_r(&p.last, &f);
            const Every& e = p.every;
            // The expected time comes from the slow search, which shares no code with the
            // scheduler. Patterns with a free weekday keep the second of their last run; those
            // with a fixed one are expected at second 0.
            const std::time_t want = first_match_by_search(
                now, e.min ? -1 : f.tm_min, e.hour ? -1 : f.tm_hour, e.wday ? -1 : f.tm_wday,
                e.mday ? -1 : f.tm_mday, e.month ? -1 : f.tm_mon, e.wday ? f.tm_sec : 0);
            EXPECT_EQ(show(got.next), show(want));
        }
    }
}

TEST_F(SchedulerTest, APassOverEntriesFromNineteenSeventyCostsNoMoreThanOverFreshOnes) {
    // Each entry found its next run by stepping a minute at a time from 1970
    // (100000 steps, tens of milliseconds, then a jump): seconds for these.
    // Now a pass over all of them is a matter of milliseconds; the bound is
    // generous, for a loaded machine.
    constexpr int kEntries = 200;
    for (int i = 0; i < kEntries; ++i) {
        Scheduler::Action a;
        a.next = 0;
        // Ids start at 1, so odd ids run each minute and even ids daily at 01:00, the local time
        // of 0. Ids 1 and 2 checked below stand for the two kinds.
        a.every = i % 2 == 0 ? Every{true, true, true, true, true}
                             : Every{false, false, true, true, true};
        s.insert(a);
    }
    // Real time, not the test clock, since the cost of the pass is what is measured.
    const auto begin = std::chrono::steady_clock::now();
    // The count guards the timing: a pass that skipped entries would be fast for the wrong reason.
    EXPECT_EQ(pass(at(2026, 5, 9, 10, 30)).size(), static_cast<std::size_t>(kEntries));
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(spent, std::chrono::seconds(2));
    EXPECT_EQ(show(next_of(1)), show(at(2026, 5, 9, 10, 31)));
    EXPECT_EQ(show(next_of(2)), show(at(2026, 5, 10, 1, 0)));
}

TEST_F(SchedulerTest, FailingRunDoesNotStopThePass) {
    const std::time_t now = at(2026, 5, 9, 10, 30);
    s.insert(interval(now - 10, 60));
    s.insert(interval(now - 10, 0));
    s.insert(interval(now - 5, 60));
    clock_->t = now;
    std::vector<int> ran;
    // One entry throws a standard exception and the next a plain int, so a handler for
    // std::exception alone would not be enough to reach entry 3.
    s.checkExpired([&ran](Scheduler::Action& a, int) {
        ran.push_back(a.id);
        if (a.id == 1) throw std::runtime_error("broken entry");
        if (a.id == 2) throw 42;
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // The new time counts from the planned run, not from the failure: now-10 plus 60 is now+50.
    EXPECT_EQ(next_of(1), now + 50);  // re-armed
    EXPECT_EQ(next_of(2), -2);        // interval 0: dropped
    EXPECT_EQ(next_of(3), now + 55);
    // The scheduler accepts inserts again.
    EXPECT_EQ(s.insert(interval(now, 60)), 4);
}

}  // namespace
