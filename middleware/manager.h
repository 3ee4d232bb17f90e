// The broker's poll loop: sockets (anything with a descriptor the broker waits
// on: the listening socket, peer connections, pipes of children, files written
// in the background) and the Manager that drives them.
//
// The Manager runs on the project's reactor (Net::Manager): the reactor does
// the waiting, keeps the time (Net::Clock) and wakes at least once a second;
// this layer keeps the broker's orders within one iteration:
//  1. return when stopped or when nothing is registered;
//  2. the listeners are polled without waiting and served at once;
//  3. every socket says what it wants (Socket::pollEvents); a socket that
//     answers a negative value is removed and deleted, in ascending
//     descriptor order, after its finishing work (Socket::finish);
//  4. the reactor waits (at most about one second) on all of them, listeners
//     included, and each ready socket gets, in this order: onReadable,
//     onError, onWritable, onHangUp;
//  5. the per-iteration callback ticks.
// An error thrown by a handler ends that socket (it is removed in the next
// iteration's step 3, without further handler calls); an error of a finishing
// step or of the tick ends only that step. The loop reports such errors on
// standard error and runs on. Only a failing poll and a corrupt poll list end
// Manager::run with an exception.
//
// Single thread. Manager::stop may be called from anywhere in the loop;
// Manager::request_stop is the one operation safe in a signal handler.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Net {
class Manager;
}

namespace mw {

// Sets (on) or clears O_NONBLOCK on a descriptor. Throws std::runtime_error
// "Failed to get socket flags" or "Failed to set nonblock mode on socket".
void setNonBlocking(int fd, bool on);

class Socket {
public:
    Socket() = default;
    // Closes the descriptor when it is 0 or more.
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Positive: the poll events wanted in this iteration; 0: left out of this
    // iteration; negative: finished, to be removed and deleted.
    virtual int pollEvents() = 0;
    virtual void onReadable() {}
    virtual void onWritable() {}
    virtual void onHangUp() {}
    virtual void onError() {}
    // Finishing work, run by the Manager right before it deletes a socket it
    // removes (also when the exit sequence completes pending work). Errors
    // thrown here are reported and dropped.
    virtual void finish() {}
    // Called by the exit sequence for sockets still registered: true when the
    // socket has done its outstanding work by itself (a file writer writes the
    // rest of its text) and wants to be removed with its finishing work.
    virtual bool complete_on_exit() { return false; }

    void setNonBlocking(bool on) { mw::setNonBlocking(fd, on); }
    int descriptor() const { return fd; }

protected:
    int fd = -1;
};

// Bytes waiting for a peer: a queue of buffers, one per queued message. A
// write takes from the front without moving the bytes behind it, so a peer
// that reads a little at a time costs no more than one that reads at once. A
// buffer may be shared with the queues of other peers (one framed event for
// every console that gets it); nobody changes it once queued.
class OutputQueue {
public:
    using Buffer = std::shared_ptr<const std::string>;
    void push(std::string bytes);
    // An empty or null buffer is not queued.
    void push(Buffer bytes);
    bool empty() const { return size_ == 0; }
    // Bytes not yet written.
    std::size_t size() const { return size_; }
    // One writev of the waiting bytes (as many buffers as one call takes);
    // what was written leaves the queue. Returns what writev returned (-1 with
    // errno set on failure; the queue is then unchanged).
    ssize_t writeTo(int fd);
    // The waiting bytes in order, as one text.
    std::string str() const;
    void clear();

private:
    std::deque<Buffer> buffers_;
    std::size_t written_ = 0;  // of the front buffer
    std::size_t size_ = 0;
};

// A socket with an output queue written on POLLOUT.
class WriteSocket : public Socket {
public:
    void queue(const std::string& bytes) { output.push(bytes); }
    // One write of the output; the written bytes leave the queue. A write
    // that would block or was interrupted keeps everything for the next
    // POLLOUT; any other failure sets writeFailed and keeps the output.
    void onWritable() override;

    bool writeFailed = false;

protected:
    OutputQueue output;
};

class Manager {
public:
    class Callback {
    public:
        virtual void tick() = 0;
        virtual ~Callback() = default;
    };

    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The process-wide Manager, created on first use and never destroyed.
    static Manager& instance();

    // Registers a socket (the Manager owns it from now on, also when the
    // registration fails: it is then deleted). Throws std::runtime_error
    // "Manager::add Trying to insert invalid socket" (descriptor below 0) or
    // "Manager::add Trying to insert socket with used descriptor".
    void addListener(Socket* s);
    void add(Socket* s);
    // Runs the socket's finishing work and deletes it. Throws
    // "Manager::remove Trying to remove non exist socket".
    void remove(int fd);
    void set_callback(Callback* cb) { callback_ = cb; }

    // Ends run() at the start of the next iteration; for good.
    void stop() { stop_flag_.store(true); }
    // The same, safe in a signal handler.
    void request_stop() noexcept { stop_flag_.store(true); }
    bool stopped() const { return stop_flag_.load(); }

    // Runs iterations until stopped or until nothing is registered. Throws
    // std::runtime_error "Manager::run poll return errors" when poll fails
    // (EINTR aside) and "data corruption, invalid socket in poll\n" plus
    // dumpState() when a registered socket has lost its descriptor.
    void run();

    // Exit sequence: every registered socket whose complete_on_exit() is true
    // is removed (finishing work included), in ascending descriptor order.
    void complete_pending();

    std::string dumpState() const;
    std::size_t registered() const { return sockets_.size(); }

private:
    struct Slot;
    class Hooks;

    void register_socket(Socket* s, bool listener);
    void collect(const std::vector<Socket*>& from);
    void dispatch(const std::vector<int>& ready);
    void serve(int fd, short revents);
    void before_poll();
    void after_poll();
    void report(const std::string& where, const char* what);

    std::atomic<bool> stop_flag_{false};
    std::map<int, Socket*> sockets_;
    std::map<int, std::shared_ptr<Slot>> slots_;
    std::vector<pollfd> poll_list_;
    std::set<int> removeSet_;
    std::set<int> doomed_;  // sockets whose handler failed
    // In registration order.
    std::vector<Socket*> listeners_;
    std::vector<Socket*> ordinary_;
    Callback* callback_ = nullptr;
    std::shared_ptr<Net::Manager> net_;
    std::shared_ptr<Hooks> hooks_;
};

}  // namespace mw
