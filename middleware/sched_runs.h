// Runs of schedule entries: the run callback of the schedule's due pass and
// of "sched-exec" (MyDispatcher::runScheduled).
//
// An on-demand entry (type 0) changes or adds its owner's task and starts it
// as the owner would with "ods-change"/"ods-add" and "ods-continue"; an
// updater entry (type 1) starts the updater as "root-updater-start" would;
// both tell the owner's console with "sched-start" {type, stop_type, time[,
// odsid]} and the entry's extra value, and with a positive "stop_after" add
// a one-shot stop entry (type 2) that ends the same run later. A run that
// fails tells the owner's console with "sched-error" and the failure's text.
//
// The link between an on-demand entry and its task lives in
// MyDispatcher::scheduleLinks and in the entry's "odsid".
//
// Single thread (the loop's).
#pragma once

#include "ipc/value.h"
#include "middleware/scheduler.h"

namespace mw {

// Runs the entry once. A failure after the owner's ids are read goes to the
// owner's console as "sched-error"; an entry without an int "uid" and "gid"
// throws the value error (the scheduler reports it and goes on).
void execScheduledTask(Scheduler::Action& entry, int flag);

// Stops the run a stop record names ({"stop_type", "start_time", and for
// on-demand runs "uid" and "odsid"}) when that same run still goes on.
// Throws the value errors of a record that lacks a key.
void stopScheduledRun(const ipc::Value& record);

}  // namespace mw
