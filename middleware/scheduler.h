// Scheduler: the broker's in-memory schedule. It keeps scheduled entries
// (Scheduler::Action), each with the time of its next run and a repetition
// rule (a calendar pattern or a fixed interval), finds the entries that are
// due, hands each one to a run callback and re-arms it.
//
// A calendar pattern stores only which of its five fields (minute, hour,
// weekday, day of month, month) are wildcards; the fixed values are the
// fields of `next` read as local time, so the pattern travels in `next`.
// Increments let the C library decide daylight saving (a daily 10:00 run
// stays at 10:00 local time), except the weekly step, which is exactly
// 604800 seconds.
//
// The scheduler reads the time only through the reactor's clock (Net::Clock)
// and never writes files. Single thread; the only re-entrancy is a run
// callback inserting entries during a due pass, which are queued and take
// effect when the pass ends.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <variant>

#include "ipc/value.h"

namespace mw {

class Scheduler {
public:
    // Failure of the calendar arithmetic ("no way to increment stop task",
    // "invalid year and month for mktime", ...): a type of its own, derived
    // neither from std::exception nor from ipc::Exception, so that only the
    // scheduler's callers that expect it catch it.
    struct StringError {
        const char* text;
    };

    struct Action {
        // Wildcard flags of a calendar pattern (true: any value).
        struct Every {
            bool min = false;
            bool hour = false;
            bool wday = false;
            bool mday = false;
            bool month = false;
            bool operator==(const Every&) const = default;
        };

        std::time_t next = -1;  // -1: never
        // A calendar pattern, or an interval in seconds.
        std::variant<Every, int> every = Every{};
        ipc::Value info;   // the entry's description; not read here
        ipc::Value extra;  // carried with the entry; not read here
        int id = 0;        // 0 asks insert for a new id
    };

    // Told about an entry that a due pass could not re-arm.
    class Expired {
    public:
        virtual void expired(const Action& action) = 0;
        virtual ~Expired() = default;
    };

    // Called with each due entry and 1. It may change the entry's info and
    // extra (the re-armed copy keeps the changes) and may insert entries.
    using RunCallback = std::function<void(Action&, int)>;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds the entry (an id other than 0 replaces the entry of that id and
    // keeps the id; 0 gets a new id, never handed out before). Returns the
    // id, or -1 when a due pass is running: the entry is then queued and
    // inserted when the pass ends.
    int insert(const Action& action);
    // Removes the entry of that id; an unknown id is ignored.
    void remove(int id);
    // Copies the entry of that id into `out`; false when there is none.
    bool get(int id, Action& out) const;

    // Sets `action`'s pattern to the five values (negative: wildcard) and its
    // `next` to the first run not earlier than now. Throws ipc::Exception
    // "Invalid time" for a value out of range (the action is then unchanged)
    // and StringError when no run can be found.
    void nextTime(Action& action, int min, int hour, int wday, int mday, int month) const;

    // One due pass: every entry whose `next` is not later than now (and not
    // -1) is run once, in time order, and re-armed to its first run after
    // now (found directly, at the same cost however far behind it was); an entry that cannot be
    // re-armed is dropped (and the listener, if any, told). An error escaping the callback is
    // reported on standard error and does not stop the pass. Returns how many entries came due.
    std::size_t checkExpired(const RunCallback& run);

    // Visits every entry in time order (slot by slot, -1 last).
    template <class F>
    void forEach(F&& f) const {
        for (const auto& [time, slot] : byTime) {
            for (const Action& a : slot) f(a);
        }
    }

    // Calls run(action, 1); an error escaping it is reported on standard
    // error and goes no further.
    static void runGuarded(const RunCallback& run, Action& action);

    // The run after `action.next` by its repetition rule. Throws StringError
    // when there is none (an interval of 0 or less, a pattern that matches
    // no later date).
    static std::time_t CalcNextTime(const Action& action);
    // Days of month (0-11) of year (counted from 1900). Throws StringError.
    static int daysInMonth(int month, int year);
    // Refuses a run time the scheduler cannot read as local time or that
    // lies outside the years it counts (1900 to 1900 + 9999): throws
    // ipc::Exception "invalid date time for localtime".
    static void checkTime(std::time_t when);

    Expired* listener = nullptr;

private:
    // -1 (never) after every other time.
    struct TimeOrder {
        bool operator()(std::time_t a, std::time_t b) const {
            if (a == b || a == -1) return false;
            return b == -1 || a < b;
        }
    };

    int newId() const;
    void flushPending();
    std::time_t firstRunAfter(const Action& action, std::time_t now) const;
    // Steps 3 to 5 of nextTime for the pattern in `action.every`, measured
    // from `from`.
    void position(Action& action, int min, int hour, int wday, int mday, int month,
                  std::time_t from) const;

    std::list<Action> rearmed;
    std::map<std::time_t, std::list<Action>, TimeOrder> byTime;
    std::map<int, std::time_t> byId;
    bool accepting = true;
    std::list<Action> pending;
};

}  // namespace mw
