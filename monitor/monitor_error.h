// The monitor's exception: an int code and a text. Code 0 for the monitor's
// own errors, 1 when the bases cannot be loaded while it starts, 5 for
// configuration errors and the configured size limits. The monitor core
// names it Monitor::Error (monitor.h); the parts below the core (queue,
// kernel-module session) use this name, as they cannot see the core.
#ifndef QIV_MONITOR_MONITOR_ERROR_H
#define QIV_MONITOR_MONITOR_ERROR_H

#include <stdexcept>
#include <string>

class MonitorError : public std::runtime_error {
public:
    MonitorError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

#endif  // QIV_MONITOR_MONITOR_ERROR_H
