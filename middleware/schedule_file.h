// The schedule file "scheduller.qiv" and the schedule heartbeat.
//
// The file holds one framed protocol message (kind event, empty name and
// error) whose values are the saved entries in time order, one struct each:
// "every" (five ints, -1 for a wildcard, or the period as int), "gid", "id",
// "odsid" (task type 0 only), "start" (the next run, a time value),
// "taskinfo" and "uid". Stop entries (type 2) and the entries' extra values
// are not saved.
//
// Loading reads every complete message and skips each record that cannot be
// read (a run time out of the scheduler's range included); a bad header or a cut body ends the
// reading (entries already read stay). After loading, the "odsid" of an on-demand entry is -1: the
// link to its task lives only in the running broker.
//
// The heartbeat runs, on every beat, the entries "sched-exec" asked for, and
// once per period (a minute; QIV_MW_PERIOD) the scheduler's due pass: on the
// first beat and then whenever the period has changed since the last pass,
// whatever the timing of the beats. A pass that ran entries saves the file,
// so that a restart does not run again what already ran.
//
// Single thread, like the broker.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "ipc/helper.h"
#include "middleware/my_dispatcher.h"
#include "middleware/scheduler.h"

namespace mw {

inline constexpr const char* kScheduleFileName = "scheduller.qiv";

// The framed text of the file for the scheduler's entries. An entry that
// cannot be written (an info without "taskinfo", its int "type", "uid", "gid"
// or (type 0) "odsid"; a run time that is no local time) is reported on
// standard error and left out; the others are written.
std::string scheduleText(const Scheduler& scheduler);

// Loads the file at `path` into the scheduler; a missing file loads nothing.
// Returns the number of records skipped or left unread because the file is
// damaged (0 for a sound file). Never throws.
int loadScheduleFile(Scheduler& scheduler, const std::string& path);

// Loads every value of a message as one schedule record.
class SchedLoadAction : public ipc::HelperAction {
public:
    explicit SchedLoadAction(Scheduler& scheduler) : scheduler_(scheduler) {}
    void execute(ipc::Response message) override;
    int skipped = 0;

private:
    Scheduler& scheduler_;
};

class SchedullerHeartBeat : public MyDispatcher::OnHeartBeat {
public:
    // `period`: seconds of one due-pass period (60 in the product).
    SchedullerHeartBeat(MyDispatcher& dispatcher, int period)
        : dispatcher_(dispatcher), period_(period) {}
    void beat(std::time_t now) override;

private:
    MyDispatcher& dispatcher_;
    int period_;
    std::optional<std::time_t> lastPass_;  // period number of the last pass
};

}  // namespace mw
