// Runs of schedule entries: the run callback of the schedule's due pass and
// of "sched-exec" (MyDispatcher::runScheduled).
//
// An on-demand entry (type 0) changes or adds its owner's task and starts it
// as the owner would with "ods-change"/"ods-add" and "ods-continue"; an
// updater entry (type 1) starts the updater as "root-updater-start" would;
// both tell the owner's console with "sched-start" {type, stop_type, time[,
// odsid]} and the entry's extra value, and with a positive "stop_after" add
// a one-shot stop entry (type 2) that ends the same run later (one per
// target at most: addStopEntry). A run that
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

// Adds a stop entry (its "taskinfo" a stop record with "type" 2) so that a
// target (the updater, or one on-demand task) has one stop entry at most:
// the stop entries of the same target for a run that started at another time
// stop nothing any more and are removed; when one for the same run falls due
// no later, the new one is not added (false). Without "start_time" the entry
// is added as it is. Keeps the stop entries a user's runs leave behind from
// growing without bound.
bool addStopEntry(Scheduler& scheduler, const Scheduler::Action& stopper);

// Stops the run a stop record names ({"stop_type", "start_time", and for
// on-demand runs "uid" and "odsid"}) when that same run still goes on.
// Throws the value errors of a record that lacks a key.
void stopScheduledRun(const ipc::Value& record);

}  // namespace mw
