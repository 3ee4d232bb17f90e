// Net::Events: the timer queue of the reactor.
//
// The loop (Net::Manager) creates one, owns it and calls ProcessEvents twice
// per iteration: with true before it builds the poll set and with false after
// the poll. Clients reach it through Net::Manager::events and register
//  - timers: a Callback called every `sec` seconds while it returns true;
//  - iteration callbacks: a Callback1 called before and after every poll
//    while it returns true.
// Time is Net::current_time (whole seconds). Registrations and removals may be
// made from inside any callback, including the one being called; they take
// effect when the running ProcessEvents call ends.
//
// Single-threaded: every operation runs in the loop's thread. Exceptions from
// callbacks propagate unchanged out of ProcessEvents.
#pragma once

#include <cstdint>
#include <memory>

namespace Net {

class EventsImp;

class Events {
public:
    // Opaque word handed back to the callbacks; wide enough for an address.
    using Arg = std::intptr_t;

    class Callback {
    public:
        // The timer expired; true keeps it armed for another period.
        virtual bool handle_event(int event_id, Arg arg) = 0;
        // The timer is discarded because the queue was shut down.
        virtual void handle_cancel(int /*event_id*/, Arg /*arg*/) {}
        virtual ~Callback() = default;
    };

    class Callback1 {
    public:
        // false removes the registration.
        virtual bool before_poll(int id, Arg arg) = 0;
        virtual bool after_poll(int id, Arg arg) = 0;
        virtual ~Callback1() = default;
    };

    Events();
    virtual ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Arms a timer `sec` seconds from now; returns its id. Throws Net::Error
    // "AddEvent after shutdown call" once Shutdown was called (the id is used up).
    virtual int AddEvent(std::shared_ptr<Callback> cb, int sec, Arg arg);
    // Registers an iteration callback; returns its id (one sequence with timers).
    virtual int AddCallback(std::shared_ptr<Callback1> cb, Arg arg);
    // Seconds until the first armed timer expires (never below 0); -1 when none.
    virtual int NextTimeout();
    // Closes the queue: AddEvent throws from now on, and the next pass cancels
    // every armed timer (handle_cancel).
    virtual void Shutdown();
    // Withdraws the timer or iteration callback with this id, pending or not.
    virtual void RemoveEvent(int id);
    // The loop's hook: calls the iteration callbacks and fires due timers.
    virtual void ProcessEvents(bool before);

private:
    std::shared_ptr<EventsImp> imp_;
};

}  // namespace Net
