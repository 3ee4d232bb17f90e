// Net::Manager: the single-threaded poll loop of the Net library.
//
// Objects that own a descriptor register with a Manager, say what they wait
// for (POLL_READ, POLL_WRITE, POLL_CONNECT) and with which time-outs, and the
// loop calls their handler when the descriptor becomes ready, fails or times
// out. Two lists are watched:
//  - the listening list (add, constructors): read interest that survives
//    every dispatch, no time-outs, never removed while the loop lives, not
//    polled once a graceful shutdown has begun;
//  - the main list (set_mask): one-shot interest that a handler re-arms by
//    calling set_mask again; an entry without interest is erased at the end
//    of the iteration.
// The loop also owns the timer queue Net::Events (events()).
//
// Clients hold the Manager by a shared reference and pass it to descriptor
// objects as a weak Net::IPoller. Every operation may be called from inside
// handlers and timer callbacks while run() is active; an entry created during
// an iteration is first polled in the next one. Not thread-safe: everything
// runs in the thread that calls run(). Exceptions thrown by handlers and
// callbacks propagate out of run() unchanged; run() may be called again
// afterwards.
#pragma once

#include <memory>
#include <vector>

#include "net/events.h"
#include "net/poller.h"

namespace Net {

class ManagerImp;

class Manager : public IPoller {
public:
    Manager();
    explicit Manager(std::shared_ptr<Fd> listening);
    explicit Manager(const std::vector<std::shared_ptr<Fd>>& listening);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void add(std::weak_ptr<Fd> fd) override;
    // Mask bits are POLL_READ, POLL_WRITE and POLL_CONNECT; they are added to
    // the entry's mask, and the time-out clock of every side the mask now has
    // restarts. Throws Net::Error "Invalid poll type mask" (0 or unknown bits)
    // or "Invalid fd number" (no descriptor); nothing changes then.
    void set_mask(std::weak_ptr<Fd> fd, int mask) override;
    void remove(std::weak_ptr<Fd> fd) override;

    // Runs the loop until stop() or until a graceful shutdown completes; with
    // `once`, only until the end of the first iteration whose poll timed out
    // or which called a read or write handler of the main list. Throws
    // Net::Error when poll fails (other than EINTR).
    void run(bool once = false);
    // run() returns at its next check, and at once on every later call.
    void stop();
    // Starts a graceful shutdown: every main-list handler gets handle_shutdown,
    // the timer queue is shut down, listening descriptors are no longer
    // polled, and run() returns once no handler reports is_busy.
    void shutdown();
    // Whether any live main-list entry's handler reports is_busy.
    bool is_busy() const;
    std::weak_ptr<Events> events();

private:
    std::shared_ptr<ManagerImp> imp_;
};

}  // namespace Net
