// The checks every request and event passes before its method or handlers,
// added in this order:
//  - PermissionsChecker: names beginning "root" are for user id 0 only;
//  - MonitorEvents: the monitor's events reach the consoles ("monitor_start"
//    and "monitor_stop" every console, "monitor_scan_done" the console of the
//    "uid" of its first value and root's, the others root's console);
//  - UpdaterEvents: the events of the updater child the broker runs reach
//    every console, "renewix_start" with the start information of the run.
#pragma once

#include "ipc/dispatcher.h"

namespace mw {

class PermissionsChecker : public ipc::Sentinel {
public:
    void check(const ipc::Response& message, ipc::Response& answer) override;
};

class MonitorEvents : public ipc::Sentinel {
public:
    void check(const ipc::Response& message, ipc::Response& answer) override;
};

class UpdaterEvents : public ipc::Sentinel {
public:
    void check(const ipc::Response& message, ipc::Response& answer) override;
};

}  // namespace mw
