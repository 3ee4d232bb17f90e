// The time of the Net library.
//
// Net::current_time is the loop's notion of "now" in whole seconds since the
// epoch. The reactor refreshes it around each poll, and every descriptor
// time-out and timer of the timer queue is measured against it, never
// against the clock directly.
//
// Where the time comes from is one seam, Net::Clock. The default reads the
// system clock and lets poll wait in real time. Tests install their own clock
// (Net::set_clock) to drive time-outs and timers without waiting: a clock
// decides how many real milliseconds poll waits for a wanted number of its
// own seconds, and is told when poll came back empty after such a wait.
//
// The clock is process-wide, like Net::current_time; set it before loops run,
// not while one runs in another thread.
#pragma once

#include <ctime>
#include <limits>
#include <memory>

namespace Net {

class Clock {
public:
    virtual ~Clock() = default;

    // Seconds since the epoch.
    virtual std::time_t now() = 0;

    // Real milliseconds that poll should wait for `seconds` of this clock's
    // time; `seconds` is never negative (an indefinite wait does not ask).
    virtual int poll_wait_ms(int seconds) {
        // Waits beyond what poll's int of milliseconds holds (24 days) are cut;
        // the loop then simply wakes early and waits again.
        constexpr int kMaxSeconds = std::numeric_limits<int>::max() / 1000;
        return (seconds > kMaxSeconds ? kMaxSeconds : seconds) * 1000;
    }

    // poll returned nothing after waiting poll_wait_ms(seconds).
    virtual void poll_timed_out(int /*seconds*/) {}
};

// The system clock.
class SystemClock : public Clock {
public:
    std::time_t now() override { return std::time(nullptr); }
};

// The loop's time in seconds; set at program start and refreshed by the loop.
extern std::time_t current_time;

// Sets Net::current_time from the clock and returns it.
std::time_t update_time();

// The clock in use (the system clock unless a test replaced it).
Clock& clock();

// Replaces the clock (null restores the system clock), refreshes
// Net::current_time from it and returns the previous clock.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

}  // namespace Net
