/*
 * Converts between schedule entries and the values that requests, answers and the schedule file
 * carry. parseSchedTask checks the task information first, then works out the run times, and
 * replaces the entry's info last. Going the other way, formatSchedTask describes an entry for an
 * answer with EveryToValue, while EveryToValue2 gives the repetition in the form the file uses.
 */
#include "middleware/sched_records.h"

#include <ctime>

#include "ipc/exception.h"
#include "middleware/ods_records.h"
#include "middleware/texts.h"
#include "middleware/value_bounds.h"

namespace mw {

namespace {

ipc::Value new_struct() {
    return ipc::Value{ipc::TypeTrait<ipc::Value::Struct>()};
}

}  // namespace

int schedTaskType(const Scheduler::Action& entry) {
    return entry.info["taskinfo"]["type"];
}

void parseSchedTask(const ipc::Response& request, Scheduler::Action& entry,
                    const Scheduler& scheduler) {
    if (request.values.size() < 2) throw ipc::Exception("Invalid parameters count");
    const ipc::Value& when = request[0];
    const ipc::Value& task = request[1];
    const int type = task["type"];
    // One unsigned comparison refuses both ends: -1 becomes 4294967295 and 2 is the stop type,
    // both above 1.
    if (static_cast<unsigned>(type) > static_cast<unsigned>(kSchedTypeUpdater)) {
        throw ipc::Exception("Invalid task type");
    }
    if (type == kSchedTypeUpdater && request.credits.uid != 0) {
        throw ipc::Exception("Updater is not allowed");
    }
    // The task information is kept as it came, and its scan parameters are
    // read at every run: both are bounded here.
    checkValueBytes(task, kMaxTaskBytes, text::kTaskInfoWhat);
    if (type == kSchedTypeScan && task.has_key("task")) {
        checkODSTaskBounds(task["task"], text::kTaskParamsWhat);
    }
    bool calendar = false;
    try {
        const int month = when["month"];
        const int mday = when["mday"];
        const int wday = when["wday"];
        const int hour = when["hour"];
        const int min = when["min"];
        scheduler.nextTime(entry, min, hour, wday, mday, month);
        // Set last, so a missing field or a refusal by nextTime leaves it false. Whatever nextTime
        // wrote by then does not matter, as the period form sets both next and every.
        calendar = true;
    } catch (...) {
        // Not a usable calendar form: the period form is read below.
    }
    if (calendar) {
        // A "start" of another type is passed over without an error and the computed first run
        // stays. A usable one moves only the first run; the calendar repetition is kept.
        if (when.has_key("start") && when["start"].is_type(ipc::Value::VT_TIMET)) {
            entry.next = static_cast<long>(when["start"]);
        }
    } else {
        // Nothing is caught here, so a request that fits neither form ends with the value error of
        // "start" or "period".
        entry.next = static_cast<long>(when["start"]);
        entry.every = static_cast<int>(when["period"]);
    }
    // A run time the scheduler cannot step from, or the file cannot write, is
    // refused here: once inserted, it would be in every later save.
    Scheduler::checkTime(entry.next);
    ipc::Value info = new_struct();
    info.insert(ipc::Value(request.credits.uid), "uid");
    info.insert(ipc::Value(request.credits.gid), "gid");
    // A negative "odsid" marks an entry that has not run: its first run adds a task and stores
    // that task's id here.
    if (type == kSchedTypeScan) info.insert(ipc::Value(-1), "odsid");
    info.insert(task, "taskinfo");
    // Assigned only after everything above has passed, so a request that throws leaves the old
    // info in place, though next and every may have changed.
    entry.info = std::move(info);
}

ipc::Value EveryToValue(const Scheduler::Action& entry) {
    // A plain int in the variant is a period in seconds; otherwise it holds the five wildcard
    // flags.
    if (const int* period = std::get_if<int>(&entry.every)) return ipc::Value(*period);
    const Scheduler::Action::Every& e = std::get<Scheduler::Action::Every>(entry.every);
    ipc::Value out = new_struct();
    out.insert(ipc::Value(e.min), "min");
    out.insert(ipc::Value(e.hour), "hour");
    out.insert(ipc::Value(e.wday), "wday");
    out.insert(ipc::Value(e.mday), "mday");
    out.insert(ipc::Value(e.month), "month");
    return out;
}

ipc::Value EveryToValue2(const Scheduler::Action& entry) {
    if (const int* period = std::get_if<int>(&entry.every)) return ipc::Value(*period);
    const Scheduler::Action::Every& e = std::get<Scheduler::Action::Every>(entry.every);
    // The flags say only which fields are free, so the fixed ones are taken from the next run. A
    // daily entry next due at 03:30 gives hour 3 and min 30, with -1 for mday, month and wday.
    const std::time_t next = entry.next;
    std::tm t{};
    if (::localtime_r(&next, &t) == nullptr)
        throw ipc::Exception("invalid date time for localtime");
    ipc::Value out = new_struct();
    out.insert(ipc::Value(e.hour ? -1 : t.tm_hour), "hour");
    out.insert(ipc::Value(e.mday ? -1 : t.tm_mday), "mday");
    out.insert(ipc::Value(e.min ? -1 : t.tm_min), "min");
    // tm_mon counts from 0, so a run fixed to January is written as 0, not 1.
    out.insert(ipc::Value(e.month ? -1 : t.tm_mon), "month");
    out.insert(ipc::Value(e.wday ? -1 : t.tm_wday), "wday");
    return out;
}

ipc::Value formatSchedTask(const Scheduler::Action& entry) {
    ipc::Value out = new_struct();
    out.insert(ipc::Value(static_cast<long>(entry.next)), "when");
    out.insert(EveryToValue(entry), "every");
    out.insert(ipc::Value(entry.id), "id");
    const int type = schedTaskType(entry);
    out.insert(ipc::Value(type), "type");
    // Only scan entries carry an "odsid"; reading it for an updater entry would throw.
    if (type == kSchedTypeScan)
        out.insert(ipc::Value(static_cast<int>(entry.info["odsid"])), "odsid");
    return out;
}

}  // namespace mw
