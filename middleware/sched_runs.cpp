#include "middleware/sched_runs.h"

#include <iostream>
#include <string>
#include <vector>

#include "ipc/response.h"
#include "middleware/my_dispatcher.h"
#include "middleware/ods_methods.h"
#include "middleware/sched_records.h"
#include "middleware/texts.h"
#include "middleware/updater_methods.h"
#include "net/clock.h"

namespace mw {

namespace {

ipc::Value new_struct() {
    return ipc::Value{ipc::TypeTrait<ipc::Value::Struct>()};
}

// An on-demand entry: changes (or first adds) the owner's task it drives and
// starts it. Fills "odsid" and "start_time" of the stop record.
void run_scan_entry(MyDispatcher& d, Scheduler::Action& entry, ipc::Response& request,
                    ipc::Response& started, ipc::Value& event, ipc::Value& stop) {
    const int uid = request.credits.uid;
    if (d.scheduleLinks.has1(entry.id)) {
        request.values.insert(request.values.begin(),
                              ipc::Value(d.scheduleLinks.get1(entry.id).id));
        ipc::Response ignored;
        ODSChangeTask().execute(request, ignored);
    } else if (static_cast<int>(entry.info["odsid"]) >= 0) {
        // The entry ran before and lost its link: the owner deleted its task
        // ("ods-del"). The entry keeps reporting that rather than take up a
        // task of the owner that now has the same id.
        if (!d.isGuiClient(uid)) throw ipc::Exception(text::kAddNotAllowed);
        throw ipc::Exception(text::kNoSuchOds);
    } else {
        ODSAddTask add;
        add.startNow = false;
        ipc::Response answer;
        add.execute(request, answer);
        const int id = answer.values.at(0);
        entry.info.insert(ipc::Value(id), "odsid");
        d.scheduleLinks.erase1(entry.id);
        d.scheduleLinks.insert(entry.id, ODSID{uid, id});
    }
    const int odsid = entry.info["odsid"];
    event.insert(ipc::Value(odsid), "odsid");
    started.values.push_back(event);
    started.values.push_back(entry.extra);
    d.queueEventForClient(uid, started);

    ODSInfoPtr task;
    if (!d.findClientOdsTask(uid, odsid, task)) {
        std::cout << "no ods after adding by scheduller" << std::endl;
        return;
    }
    d.continueOdsTask(task);
    stop.insert(ipc::Value(static_cast<long>(task->start_time)), "start_time");
    stop.insert(ipc::Value(odsid), "odsid");
}

// An updater entry: starts the updater as its owner's "root-updater-start"
// would (a running updater is left as it is) and names the running updater
// in the stop record.
void run_updater_entry(MyDispatcher& d, Scheduler::Action& entry, const ipc::Response& request,
                       ipc::Response& started, const ipc::Value& event, ipc::Value& stop) {
    ipc::Response ignored;
    UPDStart().execute(request, ignored);
    started.values.push_back(event);
    started.values.push_back(entry.extra);
    d.queueEventForClient(request.credits.uid, started);
    stop.insert(ipc::Value(static_cast<long>(d.updaterStartTime)), "start_time");
}

// Everything of a run after the owner's ids are known; throws what fails.
void run_entry(MyDispatcher& d, Scheduler::Action& entry, int uid, int gid) {
    const ipc::Value taskinfo = entry.info["taskinfo"];
    const int type = taskinfo["type"];
    const std::time_t now = Net::clock().now();

    ipc::Value stop = new_struct();
    stop.insert(ipc::Value(uid), "uid");
    stop.insert(ipc::Value(type), "stop_type");
    ipc::Value event = new_struct();
    event.insert(ipc::Value(type), "stop_type");
    event.insert(ipc::Value(type), "type");
    event.insert(ipc::Value(static_cast<long>(now)), "time");

    ipc::Response request(ipc::Response::RT_REQUEST, "", "");
    request.credits.uid = uid;
    request.credits.gid = gid;
    ipc::Response started(ipc::Response::RT_EVENT, "sched-start", "");
    started.values.emplace_back(entry.id);

    switch (type) {
        case kSchedTypeUpdater:
            request.values.push_back(taskinfo["task"]);
            run_updater_entry(d, entry, request, started, event, stop);
            break;
        case kSchedTypeScan:
            request.values.push_back(taskinfo["task"]);
            run_scan_entry(d, entry, request, started, event, stop);
            break;
        case kSchedTypeStop:
            stopScheduledRun(taskinfo);
            return;
        default:
            throw ipc::Exception(text::kInvalidTaskId);
    }

    // Read only now, after the run started. An entry without "stop_after"
    // has no stop entry; one of another type fails the run's report.
    if (!taskinfo.has_key("stop_after")) return;
    const int stop_after = taskinfo["stop_after"];
    if (stop_after <= 0) return;
    stop.insert(ipc::Value(kSchedTypeStop), "type");
    Scheduler::Action stopper;
    stopper.next = now + stop_after;
    stopper.every = -1;  // cannot be re-armed: dropped after its one run
    stopper.info = entry.info;
    stopper.info.insert(stop, "taskinfo");
    stopper.id = 0;
    addStopEntry(d.scheduler, stopper);
}

// What a stop record stops: its type, and for an on-demand run the task.
bool same_target(const ipc::Value& a, const ipc::Value& b) {
    const int type = a["stop_type"];
    if (type != static_cast<int>(b["stop_type"])) return false;
    if (type != kSchedTypeScan) return true;
    return static_cast<int>(a["uid"]) == static_cast<int>(b["uid"]) &&
           static_cast<int>(a["odsid"]) == static_cast<int>(b["odsid"]);
}

}  // namespace

void execScheduledTask(Scheduler::Action& entry, int flag) {
    MyDispatcher::logScheduledRun(entry, flag);
    const int uid = entry.info["uid"];
    const int gid = entry.info["gid"];
    MyDispatcher& d = MyDispatcher::instance();
    std::string failure;
    try {
        run_entry(d, entry, uid, gid);
        return;
    } catch (const ipc::Exception& e) {
        failure = e.what();
    } catch (...) {
        failure = text::kUnknownStartFailure;
    }
    d.queueEventForClient(uid, ipc::Response(ipc::Response::RT_EVENT, "sched-error", failure));
}

bool addStopEntry(Scheduler& scheduler, const Scheduler::Action& stopper) {
    const ipc::Value& record = stopper.info["taskinfo"];
    if (!record.has_key("start_time")) {
        scheduler.insert(stopper);
        return true;
    }
    const long start = record["start_time"];
    std::vector<int> superseded;
    bool earlier = false;
    scheduler.forEach([&](const Scheduler::Action& other) {
        try {
            if (schedTaskType(other) != kSchedTypeStop) return;
            const ipc::Value& o = other.info["taskinfo"];
            if (!same_target(o, record)) return;
            // A run of the same target that started at another time is over:
            // its stop entry would stop nothing.
            const bool same_run =
                o.has_key("start_time") && static_cast<long>(o["start_time"]) == start;
            if (same_run && other.next <= stopper.next) {
                earlier = true;
            } else {
                superseded.push_back(other.id);
            }
        } catch (const ipc::Exception&) {
        }
    });
    for (int id : superseded) scheduler.remove(id);
    if (earlier) return false;
    scheduler.insert(stopper);
    return true;
}

void stopScheduledRun(const ipc::Value& record) {
    const long start_time = record["start_time"];
    const int stop_type = record["stop_type"];
    MyDispatcher& d = MyDispatcher::instance();
    if (stop_type == kSchedTypeUpdater) {
        if (start_time == static_cast<long>(d.updaterStartTime)) d.stopUpdater();
    } else if (stop_type == kSchedTypeScan) {
        const int odsid = record["odsid"];
        const int uid = record["uid"];
        ODSInfoPtr task;
        if (d.findClientOdsTask(uid, odsid, task) &&
            static_cast<long>(task->start_time) == start_time) {
            d.stopOdsTask(task);
        }
    }
}

}  // namespace mw
