/*
 * Accepts stream connections and collects the messages parsed from them on one background thread.
 * The constructors bind a socket, then start() listens and launches loop(), which feeds received
 * bytes to each connection's reader. Parsed messages arrive in execute() and go into a list
 * guarded by the mutex, from which waitFor() and received() return copies. The connection list has
 * no lock, so the destructor joins the thread before clearing it.
 */
#include "event_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace renewixtest {

EventListener::Connection::Connection(EventListener* o, int f, int n)
    : owner(o), fd(f), number(n), reader(this) {}

// The descriptor is closed only here, so a connection marked not open keeps it until the listener
// is destroyed.
EventListener::Connection::~Connection() {
    ::close(fd);
}

void EventListener::Connection::execute(ipc::Response message) {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    owner->messages_.push_back({number, std::move(message)});
}

EventListener::EventListener(Reading reading) : reading_(reading == kReads) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at zero, so the system picks one and getsockname writes it back into the
    // same address.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind the TCP listener");
    }
    port_ = ntohs(address.sin_port);
    start();
}

EventListener::EventListener(const std::string& path, Reading reading)
    : reading_(reading == kReads) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address supplies it for a path shorter than the field.
    path.copy(address.sun_path, std::min(path.size(), sizeof address.sun_path));
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind the UNIX listener at " + path);
    }
    start();
}

void EventListener::start() {
    if (::listen(listenFd_, 16) != 0) throw std::runtime_error("cannot listen");
    // Listening comes first, so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
}

EventListener::~EventListener() {
    stop_ = true;
    thread_.join();
    connections_.clear();
    ::close(listenFd_);
}

void EventListener::loop() {
    std::vector<pollfd> polled;
    while (!stop_) {
        // Slot 0 is the listening socket, hence order[i] belongs to polled[i + 1].
        polled.assign(1, pollfd{listenFd_, POLLIN, 0});
        std::vector<Connection*> order;
        if (reading_) {
            for (Connection& c : connections_) {
                if (!c.open) continue;
                polled.push_back(pollfd{c.fd, POLLIN, 0});
                order.push_back(&c);
            }
        }
        // The 50 ms limit bounds how long a change of stop_ or reading_ goes unnoticed.
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        if (polled[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The list keeps the pointers in order valid; the new connection is first polled on
            // the next pass.
            if (fd >= 0) connections_.emplace_back(this, fd, accepted_++);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (polled[i + 1].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(order[i]->fd, buffer, sizeof buffer);
            // An ended connection must leave the polled set, or poll would return at once on every
            // pass.
            if (n <= 0) {
                order[i]->open = false;
            } else if (!order[i]->reader.put(buffer, static_cast<int>(n))) {
                broken_ = true;
                order[i]->open = false;
            }
        }
    }
}

std::vector<Received> EventListener::waitFor(std::size_t count, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The result may hold more than count messages; after the deadline it may hold fewer.
            if (messages_.size() >= count) return messages_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received();
}

std::vector<Received> EventListener::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

}  // namespace renewixtest
