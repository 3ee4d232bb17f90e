/*
 * Sorts incoming events by sender and name and hands them to the dispatcher singleton, which
 * queues them for one client or broadcasts them.
 */
#include "middleware/event_routes.h"

#include "middleware/my_dispatcher.h"

namespace mw {

void MonitorEvents::handle(const ipc::Response& event) {
    if (event.credits.uid != 0) return;
    MyDispatcher& d = MyDispatcher::instance();
    if (event.name == "monitor_start" || event.name == "monitor_stop") {
        d.broadcastEvent(event);
    } else if (event.name == "monitor_scan_done" && !event.values.empty()) {
        // MonitorEventsChecker let only an event with a valid "uid" through.
        const int uid = event[0]["uid"];
        // Built once, because the same frame may go into two queues.
        const auto frame = MyDispatcher::frameOf(event);
        d.queueFrameForClient(uid, frame);
        if (uid != 0) d.queueFrameForClient(0, frame);
    } else {
        d.queueEventForClient(0, event);
    }
}

void UpdaterEvents::handle(const ipc::Response& event) {
    MyDispatcher& d = MyDispatcher::instance();
    if (d.updaterPid == 0 || event.credits.pid != d.updaterPid || event.name == "renewix_stop") {
        return;
    }
    // Set before anything is queued, so the report counts even if a broadcast throws.
    d.updaterReported = true;
    if (event.name == "renewix_start") {
        // A copy, since the event is const: the appended value reaches the consoles but not
        // `event` itself.
        ipc::Response started = event;
        started.values.push_back(d.updaterOnStart);
        d.broadcastEvent(started);
    } else {
        d.broadcastEvent(event);
    }
}

}  // namespace mw
