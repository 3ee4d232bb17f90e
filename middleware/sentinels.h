// The checks every request and event passes before its method or handlers,
// added in this order:
//  - PermissionsChecker: a request runs only as its method's declared access
//    allows (MyDispatcher::add_method); a method registered without a
//    declaration is refused to everybody. An event whose name begins "root"
//    is for user id 0 only.
//  - MonitorEventsChecker: a "monitor_scan_done" of user id 0 with values
//    names the user it concerns (an int "uid" in its first value, a struct);
//    one that does not is dropped before any handler runs.
// Sentinels only refuse; forwarding events to the consoles is the work of
// handlers (event_routes.h).
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class PermissionsChecker : public ipc::Sentinel {
public:
    void check(const ipc::Response& message, ipc::Response& answer) override;
};

class MonitorEventsChecker : public ipc::Sentinel {
public:
    void check(const ipc::Response& message, ipc::Response& answer) override;
};

}  // namespace mw
