// Time for the schedule tests: a clock that stands where the test puts it,
// installed as the reactor's Net::Clock, in a zone with daylight saving
// (Europe/Berlin: summer time from 2026-03-29 02:00 to 2026-10-25 03:00).
#pragma once

#include <stdlib.h>

#include <ctime>
#include <memory>

#include "net/clock.h"

namespace mwtest {

class TestClock : public Net::Clock {
public:
    std::time_t now() override { return t; }
    std::time_t t = 0;
};

// Sets TZ to Europe/Berlin and installs a test clock; restores the system
// clock when it goes.
class BerlinClock {
public:
    BerlinClock() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        Net::set_clock(clock);
    }
    ~BerlinClock() { Net::set_clock(nullptr); }
    BerlinClock(const BerlinClock&) = delete;
    BerlinClock& operator=(const BerlinClock&) = delete;

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

// Local time; month 1-12.
inline std::time_t at(int y, int mon, int d, int h, int mi, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace mwtest
