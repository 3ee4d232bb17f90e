#include "middleware/sentinels.h"

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"

namespace mw {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool allowed(const ipc::Response& message) {
    const bool root = message.credits.uid == 0;
    if (!message.is_request()) return root || !starts_with(message.name, "root");
    const std::optional<Access> access = MyDispatcher::instance().accessOf(message.name);
    if (!access) return false;
    return root || *access != Access::RootOnly;
}

}  // namespace

void PermissionsChecker::check(const ipc::Response& message, ipc::Response&) {
    if (!allowed(message)) throw ipc::Exception(text::kNoPermission);
}

void MonitorEventsChecker::check(const ipc::Response& message, ipc::Response&) {
    if (!message.is_event() || message.credits.uid != 0 || message.name != "monitor_scan_done" ||
        message.values.empty()) {
        return;
    }
    // ipc::Value raises its ipc::Exception for a value that is no struct,
    // lacks "uid" or holds no int there.
    static_cast<void>(static_cast<int>(message[0]["uid"]));
}

}  // namespace mw
