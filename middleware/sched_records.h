// Schedule entries in the broker protocol: the two request values of
// "sched-add" and "sched-change" (the run times and the task
// information) turned into an entry, and an entry turned into the struct the
// answers of "sched-list", "sched-list-ext" and "sched-get" carry.
//
// Run times, calendar form: ints "min", "hour", "wday", "mday",
// "month" (negative: any), optional long "start" replacing the first run the
// scheduler computed. Period form: long "start" (first run) and int "period"
// (seconds). A calendar form that cannot be read or is out of range is read as
// the period form instead.
//
// An entry's info: "uid" and "gid" of the requester, "odsid" (-1 until its
// first run; task type 0 only) and "taskinfo", the task information as
// received ("type" 0 on-demand scan, 1 updater run; 2 is the broker's own stop
// entry and never accepted).
//
// Single thread, like the broker.
#pragma once

#include "ipc/response.h"
#include "ipc/value.h"
#include "middleware/scheduler.h"

namespace mw {

inline constexpr int kSchedTypeScan = 0;
inline constexpr int kSchedTypeUpdater = 1;
inline constexpr int kSchedTypeStop = 2;

// Reads values 0 and 1 of `request` into `entry`'s next, every and info (id
// and extra stay). Throws ipc::Exception ("Invalid parameters count",
// "Invalid task type", "Updater is not allowed", the value errors of a
// period form without a usable "start" or "period", or "invalid date time for
// localtime" for a first run outside the scheduler's years); the entry may
// then be half written.
void parseSchedTask(const ipc::Response& request, Scheduler::Action& entry,
                    const Scheduler& scheduler);

// The answer struct of an entry: "when", "every" (struct of five bools, or
// the period as int), "id", "type" and, for type 0, "odsid". Throws the value
// errors of an info without "taskinfo", "type" or (type 0) "odsid".
ipc::Value formatSchedTask(const Scheduler::Action& entry);

// "every" of an answer: five bools (true: any), or the period.
ipc::Value EveryToValue(const Scheduler::Action& entry);
// "every" of the schedule file: five ints, -1 for a wildcard and otherwise
// the field of the entry's next run in local time; or the period.
ipc::Value EveryToValue2(const Scheduler::Action& entry);

// The int "type" of the entry's task information; throws the value errors.
int schedTaskType(const Scheduler::Action& entry);

}  // namespace mw
