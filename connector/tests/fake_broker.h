// A scripted broker for the tests that the real one cannot show (answers
// split or merged over writes, silence, bad frames, half-closed
// connections, unknown events): a listening UNIX socket in a test's folder;
// each accepted connection runs the test's script on a thread of its own.
// Stopping closes every connection and joins the threads. Tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/helper.h"
#include "ipc/response.h"

namespace agenttest {

class FakeConnection {
public:
    explicit FakeConnection(int fd) : fd_(fd) {}
    ~FakeConnection() { ::close(fd_); }

    // The next message, or nullopt when the peer closed, the broker stops
    // or nothing came for `wait_ms`.
    std::optional<ipc::Response> next(int wait_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (reader_.empty()) {
            if (stopping_ && *stopping_) return std::nullopt;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            reader_.put(buf, static_cast<int>(n));
        }
        ipc::Response m;
        reader_.get(m);
        return m;
    }
    static std::string frame(const ipc::Response& m) {
        std::string out;
        ipc::response_to_protocol(m, out);
        return out;
    }
    static ipc::Response answer(const std::string& name, std::vector<ipc::Value> values = {}) {
        ipc::Response m(ipc::Response::RT_ANSWER, name, "");
        m.values = std::move(values);
        return m;
    }
    static ipc::Response event(const std::string& name, std::vector<ipc::Value> values = {}) {
        ipc::Response m(ipc::Response::RT_EVENT, name, "");
        m.values = std::move(values);
        return m;
    }
    bool send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const ipc::Response& m) { return send_raw(frame(m)); }
    // Waits until the broker stops or the peer closes.
    void hold() {
        while (!(stopping_ && *stopping_)) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                if (::read(fd_, buf, sizeof buf) <= 0) return;
            }
        }
    }
    int fd() const { return fd_; }
    void set_stopping(const std::atomic<bool>* s) { stopping_ = s; }

private:
    int fd_;
    ipc::NAHelper reader_;
    const std::atomic<bool>* stopping_ = nullptr;
};

class FakeBroker {
public:
    // script(connection, its number from 1) runs once per accepted connection.
    using Script = std::function<void(FakeConnection&, int)>;

    FakeBroker(const std::string& path, Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, 16) != 0) {
            ::close(listen_);
            listen_ = -1;
            return;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeBroker() { stop(); }
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    bool ok() const { return listen_ >= 0; }
    int connections() const { return accepted_; }
    // Waits (bounded, generously) until `count` connections were accepted: a
    // client's connect can finish before the accepting thread has run.
    bool wait_connections(int count) const {
        for (int i = 0; i < 6000 && accepted_ < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return accepted_ >= count;
    }
    void stop() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int number = ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back([this, fd, number] {
                FakeConnection c(fd);
                c.set_stopping(&stopping_);
                script_(c, number);
            });
        }
    }

    Script script_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> threads_;
};

}  // namespace agenttest
