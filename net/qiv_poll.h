// QivPoll: the poll-registration interface that the engine clients of the
// monitor are given before each poll of its loop. They call add once per
// descriptor they want watched in the next poll; the loop's adapter
// (implemented by the monitor) registers it with its Net::Manager.
#pragma once

#include <poll.h>

class QivPoll {
public:
    // Watch record->fd for record->events in the next poll; record->revents
    // is given as 0. Reports no failure.
    virtual void add(pollfd* record) = 0;
    virtual ~QivPoll() = default;
};
