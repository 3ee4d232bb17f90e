/*
 * Keeps the process-wide clock and the cached time read from it; swapping the clock refreshes that
 * time at once.
 */
#include "net/clock.h"

namespace Net {

namespace {
// Function-local, so the clock exists at first use, even during static initialisation.
std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
    return slot;
}
}  // namespace

std::time_t current_time = std::time(nullptr);

std::time_t update_time() {
    current_time = clock().now();
    return current_time;
}

Clock& clock() {
    return *clock_slot();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
    if (!c) c = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> old = clock_slot();
    clock_slot() = std::move(c);
    update_time();
    return old;
}

}  // namespace Net
