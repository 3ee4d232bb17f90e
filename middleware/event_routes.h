// The handlers that forward the events of the monitor and of the updater to
// the consoles. They are registered for the families "monitor_" and
// "renewix_" (ipc::Dispatcher::add_event_family), so they run after the
// sentinels and before the handlers of an event's own name, and queue each
// event before any of those handlers can queue another message.
//  - MonitorEvents: events of user id 0: "monitor_start" and "monitor_stop"
//    go to every console, "monitor_scan_done" with values to the console of
//    the "uid" of its first value and to root's (once when that is root),
//    every other name to root's console.
//  - UpdaterEvents: events of the updater child the broker runs (by process
//    id), but "renewix_stop": noted as the run's report and sent to every
//    console, "renewix_start" with the start information of the run appended.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

inline constexpr const char* kMonitorEventsFamily = "monitor_";
inline constexpr const char* kUpdaterEventsFamily = "renewix_";

class MonitorEvents : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

class UpdaterEvents : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

}  // namespace mw
