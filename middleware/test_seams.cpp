/*
 * Hands the broker its values from the daemon settings and, when a start time is configured,
 * replaces the clock set in Net with real time plus a fixed shift.
 */
#include "middleware/test_seams.h"

#include <ctime>
#include <memory>

#include "config/daemon_settings.h"
#include "net/clock.h"

namespace mw::seams {

namespace {

// Real time shifted so that it began at a chosen moment.
class ShiftedClock : public Net::Clock {
public:
    // The shift is taken once: with a start of 1000, a read five seconds later gives 1005.
    explicit ShiftedClock(std::time_t start) : shift_(start - std::time(nullptr)) {}
    std::time_t now() override { return std::time(nullptr) + shift_; }

private:
    std::time_t shift_;
};

}  // namespace

std::string temp_folder() {
    return QivConfig::daemon_settings().mw_temp_folder;
}

int child_limit_seconds() {
    return QivConfig::daemon_settings().mw_child_limit;
}

int heartbeat_period_seconds() {
    return QivConfig::daemon_settings().mw_period;
}

int output_grace_seconds() {
    return QivConfig::daemon_settings().mw_output_grace;
}

void install_clock() {
    const long long start = QivConfig::daemon_settings().mw_clock_start;
    // Zero or a negative start leaves the current clock in place.
    if (start > 0) Net::set_clock(std::make_shared<ShiftedClock>(static_cast<std::time_t>(start)));
}

}  // namespace mw::seams
