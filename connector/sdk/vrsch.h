// Stand-in for the agent's schedules (prefix VRSCH): a task and its
// schedule, in the slot order the plug-in reads them. Plain values.
#pragma once

#include "vrstd.h"

namespace VRSCH {

class VRSDK_API Schedule {
public:
    // 0 none, 2 daily, 3 weekly, 4 monthly, 5 periodic.
    virtual int GetType() const;
    virtual VRSTD::precise_time_t GetStartTime() const;
    virtual long GetPeriod() const;
    // day is the weekday (weekly) or the day of the month (monthly).
    virtual void GetTimeOfDay(int& day, int& hour, int& minute, int& second) const;
    virtual ~Schedule();

    int type = 0;
    VRSTD::precise_time_t start;
    long period = 0;
    int day = 0, hour = 0, minute = 0, second = 0;
};

class VRSDK_API Task {
public:
    virtual const Schedule& GetSchedule() const;
    virtual ~Task();

    Schedule schedule;
};

}  // namespace VRSCH
