#include "middleware/sentinels.h"

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"

namespace mw {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

void PermissionsChecker::check(const ipc::Response& message, ipc::Response&) {
    if (message.credits.uid != 0 && starts_with(message.name, "root")) {
        throw ipc::Exception(text::kNoPermission);
    }
}

void MonitorEvents::check(const ipc::Response& message, ipc::Response&) {
    if (!message.is_event() || message.credits.uid != 0 || !starts_with(message.name, "monitor_"))
        return;
    MyDispatcher& d = MyDispatcher::instance();
    if (message.name == "monitor_start" || message.name == "monitor_stop") {
        d.broadcastEvent(message);
    } else if (message.name == "monitor_scan_done" && !message.values.empty()) {
        const int uid = message[0]["uid"];
        d.queueEventForClient(uid, message);
        if (uid != 0) d.queueEventForClient(0, message);
    } else {
        d.queueEventForClient(0, message);
    }
}

void UpdaterEvents::check(const ipc::Response& message, ipc::Response&) {
    MyDispatcher& d = MyDispatcher::instance();
    if (!message.is_event() || d.updaterPid == 0 || message.credits.pid != d.updaterPid ||
        !starts_with(message.name, "renewix_") || message.name == "renewix_stop") {
        return;
    }
    if (message.name == "renewix_start") {
        // The message the connection handed in is its own copy; the handlers
        // that follow see the start information too.
        const_cast<ipc::Response&>(message).values.push_back(d.updaterOnStart);
    }
    d.updaterReported = true;
    d.broadcastEvent(message);
}

}  // namespace mw
