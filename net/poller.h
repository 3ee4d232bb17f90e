// The three interfaces every client of the reactor implements or calls.
//
// Net::Fd is what the loop watches: a descriptor number, its time-outs and
// the handler to call. Net::IHandler receives the loop's events for one or
// more descriptors. Net::IPoller is the registration interface of the loop
// (Net::Manager implements it), so that descriptor objects and handlers need
// not know the concrete loop; they hold it weakly.
//
// Ownership: the loop holds each registered Net::Fd strongly until its entry
// is erased; a Net::Fd holds its handler strongly; every handler call gets a
// weak reference to the Net::Fd concerned. Single-threaded: everything runs
// in the thread of the loop.
#pragma once

#include <memory>

namespace Net {

// Interest masks passed to IPoller::set_mask. Read and write interest are
// one-shot (a handler re-arms them); POLL_CONNECT is one-shot as a whole.
inline constexpr int POLL_READ = 2;
inline constexpr int POLL_WRITE = 4;
inline constexpr int POLL_READ_WRITE = 6;
inline constexpr int POLL_CONNECT = 8;
// Every bit a mask may carry; set_mask refuses anything else.
inline constexpr int POLL_ALL_BITS = POLL_READ | POLL_WRITE | POLL_CONNECT;

class Fd;

class IHandler {
public:
    virtual ~IHandler() = default;
    // Whether the handler still has work in hand for this descriptor (queued
    // output, an unanswered request); asked only while the loop shuts down.
    virtual bool is_busy(std::weak_ptr<Fd> fd) = 0;
    // The loop has begun a graceful shutdown.
    virtual void handle_shutdown(std::weak_ptr<Fd> fd) = 0;
    // Readable, or in error, or hung up.
    virtual void handle_read(std::weak_ptr<Fd> fd) = 0;
    // Writable, in error or hung up; also the end of a non-blocking connect.
    virtual void handle_write(std::weak_ptr<Fd> fd) = 0;
    // No readiness within the descriptor's read or write time-out.
    virtual void handle_read_timeout(std::weak_ptr<Fd> fd) = 0;
    virtual void handle_write_timeout(std::weak_ptr<Fd> fd) = 0;
};

// A handler that ignores everything and is never busy; handlers that care
// about a few events derive from it.
class NullHandler : public IHandler {
public:
    bool is_busy(std::weak_ptr<Fd>) override { return false; }
    void handle_shutdown(std::weak_ptr<Fd>) override {}
    void handle_read(std::weak_ptr<Fd>) override {}
    void handle_write(std::weak_ptr<Fd>) override {}
    void handle_read_timeout(std::weak_ptr<Fd>) override {}
    void handle_write_timeout(std::weak_ptr<Fd>) override {}
};

class Fd {
public:
    virtual ~Fd() = default;
    virtual std::shared_ptr<IHandler> handler() = 0;
    virtual void set_handler(std::shared_ptr<IHandler> h) = 0;
    // Seconds; -1 (or 0) means none.
    virtual int read_timeout() = 0;
    virtual int write_timeout() = 0;
    // The descriptor number; -1 when there is none.
    virtual int fd() = 0;
};

class IPoller {
public:
    virtual ~IPoller() = default;
    // Registers a listening descriptor: watched for reading in every
    // iteration until the loop ends.
    virtual void add(std::weak_ptr<Fd> fd) = 0;
    // Adds interest bits for a descriptor, creating its entry when needed.
    // Throws Net::Error "Invalid poll type mask" for 0 or unknown bits and
    // "Invalid fd number" when the descriptor has no number.
    virtual void set_mask(std::weak_ptr<Fd> fd, int mask) = 0;
    // Withdraws a descriptor from the main list (a later set_mask revives it).
    virtual void remove(std::weak_ptr<Fd> fd) = 0;
};

}  // namespace Net
