// Helpers shared by the tests of the Net library: a clock the tests drive,
// pipes and socket pairs that close themselves,
// and a descriptor with settable time-outs.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/clock.h"
#include "net/events.h"
#include "net/manager.h"
#include "net/poller.h"

namespace nettest {

// Time stands still until the loop waits: a poll that would wait N seconds
// returns at once and N seconds pass. Tests move time with advance/set.
class ManualClock : public Net::Clock {
public:
    std::time_t now() override { return now_; }
    int poll_wait_ms(int) override { return 0; }
    void poll_timed_out(int seconds) override {
        now_ += seconds;
        waited_ += seconds;
    }
    void advance(int s) { now_ += s; }
    void set(std::time_t t) { now_ = t; }
    int waited() const { return waited_; }

private:
    std::time_t now_ = 1'700'000'000;
    int waited_ = 0;
};

// Installs a ManualClock for the life of the object.
struct ManualTime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualTime() { Net::set_clock(clock); }
    ~ManualTime() { Net::set_clock(nullptr); }
};

// Two connected descriptors (a pipe: [0] reads, [1] writes; or a socket
// pair), closed on destruction unless released.
struct FdPair {
    int fd[2] = {-1, -1};
    static FdPair pipe() {
        FdPair p;
        if (::pipe2(p.fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        return p;
    }
    static FdPair sockets(int type = SOCK_STREAM) {
        FdPair p;
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, p.fd) != 0)
            throw std::runtime_error("socketpair");
        return p;
    }
    FdPair() = default;
    FdPair(FdPair&& o) noexcept {
        fd[0] = o.fd[0];
        fd[1] = o.fd[1];
        o.fd[0] = o.fd[1] = -1;
    }
    ~FdPair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    int release(int i) {
        const int f = fd[i];
        fd[i] = -1;
        return f;
    }
    void close(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    void put(int i, const std::string& s) const {
        ASSERT_EQ(::write(fd[i], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

// A watched descriptor with settable number and time-outs; it does not own
// the number.
class TestFd : public Net::Fd {
public:
    TestFd(std::shared_ptr<Net::IHandler> h, int fd, int read_timeout = -1, int write_timeout = -1)
        : handler_(std::move(h)), fd_(fd), rt_(read_timeout), wt_(write_timeout) {}
    std::shared_ptr<Net::IHandler> handler() override { return handler_; }
    void set_handler(std::shared_ptr<Net::IHandler> h) override { handler_ = std::move(h); }
    int read_timeout() override { return rt_; }
    int write_timeout() override { return wt_; }
    int fd() override { return fd_; }
    void set_fd(int f) { fd_ = f; }

private:
    std::shared_ptr<Net::IHandler> handler_;
    int fd_;
    int rt_;
    int wt_;
};

inline bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}
inline bool non_blocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

inline std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

// Runs the loop one iteration at a time until `done()` holds; whether it
// did. A wake-up timer of the loop's own queue ends every poll within a
// second, and after `limit` of real time the wait gives up, so a condition
// that never comes fails the test instead of hanging it. The limit only
// guards against a hang: it is far beyond what any run needs.
template <class Done>
bool run_until(Net::Manager& loop, Done done,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
    struct Wake : Net::Events::Callback {
        bool handle_event(int, Net::Events::Arg) override { return true; }
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<Net::Events> events = loop.events().lock();
    int timer = -1;
    if (events) {
        try {
            timer = events->AddEvent(std::make_shared<Wake>(), 1, 0);
        } catch (const std::exception&) {
            timer = -1;  // the queue is shut down: the loop's own timeouts must do
        }
    }
    while (!done() && std::chrono::steady_clock::now() < deadline) loop.run(true);
    if (timer >= 0) events->RemoveEvent(timer);
    return done();
}

}  // namespace nettest
