// The monitor's exception: an int code and a text. Code 0 for the monitor's
// own errors, 1 when the bases cannot be loaded while it starts, 5 for
// configuration errors and the configured size limits.
#ifndef QIV_MONITOR_MONITOR_ERROR_H
#define QIV_MONITOR_MONITOR_ERROR_H

#include <stdexcept>
#include <string>

namespace Monitor {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace Monitor

#endif  // QIV_MONITOR_MONITOR_ERROR_H
