#include "middleware/scheduler.h"

#include <iostream>

#include "ipc/exception.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr const char* kInvalidTime = "Invalid time";
constexpr const char* kNoIntervalStep = "no way to increment. stop task";
constexpr const char* kNoCalendarStep = "no way to increment stop task";
constexpr const char* kBadMktime = "invalid year and month for mktime";
constexpr const char* kBadLocaltime = "invalid date time for localtime";

constexpr std::time_t kWeek = 604800;
constexpr int kMaxYear = 9999;  // counted from 1900
// Every combination of date and weekday recurs within the 400 years of the
// Gregorian cycle; a search that finds nothing in them finds nothing ever.
constexpr int kSearchMonths = 400 * 12 + 12;

std::tm local(std::time_t t) {
    std::tm out{};
    if (::localtime_r(&t, &out) == nullptr) throw Scheduler::StringError{kBadLocaltime};
    return out;
}

// The library decides daylight saving. When the wall-clock time occurs twice
// (the hour the clocks go back) and the library picks the earlier instance,
// which would not come after `after`, the later one (standard time) is taken.
std::time_t to_time(std::tm t, std::time_t after) {
    std::tm copy = t;
    copy.tm_isdst = -1;
    std::time_t out = std::mktime(&copy);
    if (out == -1) throw Scheduler::StringError{kBadMktime};
    if (out <= after) {
        copy = t;
        copy.tm_isdst = 0;
        const std::time_t standard = std::mktime(&copy);
        if (standard > out) out = standard;
    }
    return out;
}

// Weekday (0 Sunday) of a date: year counted from 1900, month 0-11.
int weekday(int year, int month, int day) {
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    long long y = 1900LL + year;
    if (month < 2) --y;
    return static_cast<int>((y + y / 4 - y / 100 + y / 400 + offsets[month] + day) % 7);
}

// Moves (year, month, day) to the first date on or after it whose weekday,
// day of month and month equal the given values (negative: any) and that
// exists. False when there is none within the Gregorian cycle.
bool find_date(int& year, int& month, int& day, int wday, int mday, int mon) {
    int y = year, m = month, first = day < 1 ? 1 : day;
    for (int i = 0; i < kSearchMonths; ++i) {
        if (y > kMaxYear) return false;
        if (mon < 0 || m == mon) {
            const int days = Scheduler::daysInMonth(m, y);
            const int from = mday >= 0 ? mday : first;
            const int to = mday >= 0 ? mday : days;
            for (int d = from < first ? days + 1 : from; d <= to && d <= days; ++d) {
                if (wday < 0 || weekday(y, m, d) == wday) {
                    year = y;
                    month = m;
                    day = d;
                    return true;
                }
            }
        }
        first = 1;
        if (++m > 11) {
            m = 0;
            ++y;
        }
    }
    return false;
}

// One step of the odometer over the wildcard fields; the year always counts.
void advance(std::tm& t, const Scheduler::Action::Every& every) {
    bool carry = true;
    auto step = [&carry](int& field, int low, int high) {
        if (!carry) return;
        carry = false;
        if (++field > high) {
            field = low;
            carry = true;
        }
    };
    if (every.min) step(t.tm_min, 0, 59);
    if (every.hour) step(t.tm_hour, 0, 23);
    if (every.mday) step(t.tm_mday, 1, Scheduler::daysInMonth(t.tm_mon, t.tm_year));
    if (every.month) step(t.tm_mon, 0, 11);
    step(t.tm_year, 0, kMaxYear);
    if (carry) throw Scheduler::StringError{kNoCalendarStep};
}

// The run after `next` of a pattern whose weekday is a wildcard. A fixed day
// of month skips the months (or years) that lack it.
std::time_t next_calendar_time(std::time_t next, const Scheduler::Action::Every& every) {
    std::tm t = local(next);
    for (int i = 0; i < kSearchMonths; ++i) {
        advance(t, every);
        if (every.mday || t.tm_mday <= Scheduler::daysInMonth(t.tm_mon, t.tm_year)) {
            return to_time(t, next);
        }
        // Let the next step carry past the wildcard hours and minutes of
        // this month into the next month or year.
        if (every.min) t.tm_min = 59;
        if (every.hour) t.tm_hour = 23;
    }
    throw Scheduler::StringError{kNoCalendarStep};
}

// The run after `next` of a pattern with a fixed weekday.
std::time_t next_weekday_time(std::time_t next, const Scheduler::Action::Every& every) {
    std::tm ref = local(next);
    ref.tm_sec = 0;
    if (every.min) {
        if (++ref.tm_min < 60) return to_time(ref, next);
        ref.tm_min = 0;
    }
    if (every.hour) {
        if (++ref.tm_hour < 24) return to_time(ref, next);
        ref.tm_hour = 0;
    }
    if (every.mday && every.month) return to_time(ref, -1) + kWeek;
    // Each step starts again from the pattern's own day on a later date.
    int year = ref.tm_year, month = ref.tm_mon, day = ref.tm_mday + 1;
    if (!find_date(year, month, day, ref.tm_wday, every.mday ? -1 : ref.tm_mday,
                   every.month ? -1 : ref.tm_mon)) {
        throw Scheduler::StringError{kNoCalendarStep};
    }
    ref.tm_year = year;
    ref.tm_mon = month;
    ref.tm_mday = day;
    return to_time(ref, next);
}

// The first run strictly after `now` of the calendar pattern with these
// fields (negative: any), at second `sec`: the first date from today that has
// the fixed day, month and weekday, then the first hour and minute on it that
// lie ahead. A few conversions, however far the pattern's last run lies back.
std::time_t first_match_after(int min, int hour, int wday, int mday, int mon, int sec,
                              std::time_t now) {
    const std::tm n = local(now);
    const int first_hour = hour < 0 ? 0 : hour;
    const int last_hour = hour < 0 ? 23 : hour;
    int year = n.tm_year, month = n.tm_mon, day = n.tm_mday;
    // Today, then the next matching date; a third date only when a change of
    // the clocks leaves no run on the second.
    for (int date = 0; date < 3; ++date, ++day) {
        if (!find_date(year, month, day, wday, mday, mon)) {
            throw Scheduler::StringError{kNoCalendarStep};
        }
        const bool today = year == n.tm_year && month == n.tm_mon && day == n.tm_mday;
        for (int h = first_hour; h <= last_hour; ++h) {
            if (today && h < n.tm_hour) continue;
            int m = min < 0 ? 0 : min;
            if (today && h == n.tm_hour && (m < n.tm_min || (m == n.tm_min && sec <= n.tm_sec))) {
                if (min >= 0) continue;
                m = sec > n.tm_sec ? n.tm_min : n.tm_min + 1;
                if (m > 59) continue;
            }
            std::tm t{};
            t.tm_year = year;
            t.tm_mon = month;
            t.tm_mday = day;
            t.tm_hour = h;
            t.tm_min = m;
            t.tm_sec = sec;
            const std::time_t at = to_time(t, now);
            if (at > now) return at;
        }
    }
    throw Scheduler::StringError{kNoCalendarStep};
}

}  // namespace

int Scheduler::daysInMonth(int month, int year) {
    std::tm t{};
    t.tm_year = year;
    t.tm_mon = month + 1;
    t.tm_mday = 0;
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    if (when == -1) throw StringError{kBadMktime};
    std::tm back{};
    if (::localtime_r(&when, &back) == nullptr) throw StringError{kBadLocaltime};
    return back.tm_mday;
}

std::time_t Scheduler::CalcNextTime(const Action& action) {
    if (const int* interval = std::get_if<int>(&action.every)) {
        if (*interval <= 0) throw StringError{kNoIntervalStep};
        return action.next + *interval;
    }
    const Action::Every& every = std::get<Action::Every>(action.every);
    return every.wday ? next_calendar_time(action.next, every)
                      : next_weekday_time(action.next, every);
}

int Scheduler::newId() const {
    return byId.empty() ? 1 : byId.rbegin()->first + 1;
}

int Scheduler::insert(const Action& action) {
    if (!accepting) {
        pending.push_back(action);
        return -1;
    }
    Action a = action;
    if (a.id != 0) {
        remove(a.id);
    } else {
        a.id = newId();
    }
    byId[a.id] = a.next;
    byTime[a.next].push_back(a);
    return a.id;
}

void Scheduler::remove(int id) {
    auto at = byId.find(id);
    if (at == byId.end()) return;
    auto slot = byTime.find(at->second);
    if (slot == byTime.end()) return;
    slot->second.remove_if([id](const Action& a) { return a.id == id; });
    if (slot->second.empty()) byTime.erase(slot);
}

bool Scheduler::get(int id, Action& out) const {
    auto at = byId.find(id);
    if (at == byId.end()) return false;
    auto slot = byTime.find(at->second);
    if (slot == byTime.end()) return false;
    for (const Action& a : slot->second) {
        if (a.id == id) {
            out = a;
            return true;
        }
    }
    return false;
}

void Scheduler::nextTime(Action& action, int min, int hour, int wday, int mday, int month) const {
    // A day of month that no month has (0, 32 and more) is as invalid as
    // hour 24.
    if (hour > 23 || min > 59 || wday > 6 || month > 11 || (month == 1 && mday > 29) ||
        (month >= 2 && mday > daysInMonth(month, 99)) || mday == 0 || mday > 31) {
        throw ipc::Exception(kInvalidTime);
    }
    const std::time_t now = Net::clock().now();
    action.every = Action::Every{min < 0, hour < 0, wday < 0, mday < 0, month < 0};
    position(action, min, hour, wday, mday, month, now);
}

void Scheduler::position(Action& action, int min, int hour, int wday, int mday, int month,
                         std::time_t from) const {
    std::tm t = local(from);
    t.tm_sec = 0;
    // A fixed value equal to the present one counts as not later, so the
    // wildcards below it take their maximum.
    if (min >= 0) t.tm_min = min;
    if (hour >= 0) {
        if (min < 0) t.tm_min = t.tm_hour < hour ? 0 : 59;
        t.tm_hour = hour;
    }
    if (mday >= 0) {
        const bool later = t.tm_mday < mday;
        if (min < 0) t.tm_min = later ? 0 : 59;
        if (hour < 0) t.tm_hour = later ? 0 : 23;
        t.tm_mday = mday;
    }
    if (wday >= 0) {
        const bool other = t.tm_wday != wday;
        if (min < 0) t.tm_min = other ? 0 : 59;
        if (hour < 0) t.tm_hour = other ? 0 : 23;
    }
    if (month >= 0) {
        const bool later = t.tm_mon < month;
        if (min < 0) t.tm_min = later ? 0 : 59;
        if (hour < 0) t.tm_hour = later ? 0 : 23;
        if (mday < 0) t.tm_mday = later ? 1 : daysInMonth(month, t.tm_year);
        t.tm_mon = month;
    }
    if (month == 1 && mday == 29) t.tm_year = 104;  // a leap year; the catch-up moves on
    // The first date from here that has the fixed day, month and weekday.
    if (!find_date(t.tm_year, t.tm_mon, t.tm_mday, wday, mday, month)) {
        throw StringError{kNoCalendarStep};
    }
    action.next = to_time(t, -1);
    // Positioned in the past (a fixed field already passed this year, month
    // or day): the first match from `from` on.
    if (action.next < from)
        action.next = first_match_after(min, hour, wday, mday, month, 0, from - 1);
}

std::time_t Scheduler::firstRunAfter(const Action& action, std::time_t now) const {
    Action a = action;
    a.next = CalcNextTime(action);
    if (a.next > now) return a.next;
    if (const int* interval = std::get_if<int>(&a.every)) {
        return a.next + ((now - a.next) / *interval + 1) * *interval;
    }
    // Behind the present (a start far in the past, a broker that was down):
    // the first match after now, found from the present, not by stepping.
    const Action::Every& e = std::get<Action::Every>(a.every);
    const std::tm f = local(action.next);
    return first_match_after(e.min ? -1 : f.tm_min, e.hour ? -1 : f.tm_hour,
                             e.wday ? -1 : f.tm_wday, e.mday ? -1 : f.tm_mday,
                             e.month ? -1 : f.tm_mon, e.wday ? f.tm_sec : 0, now);
}

void Scheduler::checkTime(std::time_t when) {
    std::tm t{};
    if (::localtime_r(&when, &t) == nullptr || t.tm_year < 0 || t.tm_year > kMaxYear) {
        throw ipc::Exception(kBadLocaltime);
    }
}

std::size_t Scheduler::checkExpired(const RunCallback& run) {
    accepting = false;
    struct Restore {
        Scheduler& s;
        ~Restore() { s.flushPending(); }
    } restore{*this};
    const std::time_t now = Net::clock().now();

    // The due slots leave the index before anything runs, so that a
    // callback that removes or inserts entries cannot disturb the walk.
    std::list<Action> due;
    for (auto it = byTime.begin(); it != byTime.end() && it->first != -1 && it->first <= now;) {
        due.splice(due.end(), it->second);
        it = byTime.erase(it);
    }
    for (Action& task : due) {
        runGuarded(run, task);
        try {
            Action copy = task;
            copy.next = firstRunAfter(task, now);
            rearmed.push_back(std::move(copy));
        } catch (const StringError&) {
            if (listener != nullptr) listener->expired(task);
        }
    }
    for (const Action& a : rearmed) insert(a);
    rearmed.clear();
    return due.size();
}

void Scheduler::runGuarded(const RunCallback& run, Action& action) {
    try {
        run(action, 1);
    } catch (const std::exception& e) {
        std::cerr << "middleware: scheduled entry " << action.id << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "middleware: scheduled entry " << action.id << ": unknown error" << std::endl;
    }
}

void Scheduler::flushPending() {
    accepting = true;
    std::list<Action> queued;
    queued.swap(pending);
    for (const Action& a : queued) insert(a);
}

}  // namespace mw
