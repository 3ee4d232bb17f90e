// Test clients of the broker: connections made as a given user (root, or a
// test user in a forked child that drops to that user, connects and hands the
// connected descriptor back; the kernel keeps the credentials of the connect)
// and a small framed-message client on them.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/helper.h"
#include "ipc/response.h"

namespace mwtest {

inline int connect_now(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A descriptor connected to `path` as `user` ("root": this process), or -1.
inline int connect_as_user(const std::string& user, const std::string& path) {
    if (user == "root") return connect_now(path);
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The user's groups are read here: the child of a process with other
    // threads may only make system calls (a lock another thread held at the
    // fork, in the allocator or the group lookup, stays held in the child).
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) return -1;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        if (::setgroups(static_cast<std::size_t>(count), groups.data()) != 0 ||
            ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(3);
        }
        const int s = connect_now(path);
        char byte = s >= 0 ? 1 : 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (s >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &s, sizeof s);
        }
        ::sendmsg(pair[1], &msg, 0);
        ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int fd = -1;
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    ::waitpid(pid, nullptr, 0);
    return fd;
}

class Peer {
public:
    static constexpr int kWaitSeconds = 20;  // against a hang, not a speed check

    Peer(const std::string& user, const std::string& path) : fd_(connect_as_user(user, path)) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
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
    static std::string frame(const ipc::Response& m) {
        std::string out;
        ipc::response_to_protocol(m, out);
        return out;
    }
    static ipc::Response message(ipc::Response::RESPONSE_TYPE type, const std::string& name,
                                 std::vector<ipc::Value> values) {
        ipc::Response m(type, name, "");
        m.values = std::move(values);
        return m;
    }
    bool event(const std::string& name, std::vector<ipc::Value> values = {}) {
        return send_raw(frame(message(ipc::Response::RT_EVENT, name, std::move(values))));
    }

    // Sends a request and returns its answer (events that come first are
    // kept for next_event); nullopt when the connection ends or nothing comes.
    std::optional<ipc::Response> call(const std::string& name,
                                      std::vector<ipc::Value> values = {}) {
        if (!send_raw(frame(message(ipc::Response::RT_REQUEST, name, std::move(values))))) {
            return std::nullopt;
        }
        return next_answer();
    }
    std::optional<ipc::Response> next_answer() {
        for (;;) {
            std::optional<ipc::Response> m = next();
            if (!m || m->is_answer()) return m;
            events_.push_back(*m);
        }
    }
    // The next event (answers in between are dropped).
    std::optional<ipc::Response> next_event() {
        if (!events_.empty()) {
            ipc::Response m = events_.front();
            events_.pop_front();
            return m;
        }
        for (;;) {
            std::optional<ipc::Response> m = next();
            if (!m || m->is_event()) return m;
        }
    }
    // Waits until the broker has sent something, without reading it.
    bool wait_readable() {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, kWaitSeconds * 1000) == 1;
    }
    // True when the broker closes the connection (whatever it sends before).
    bool closed_by_broker() {
        for (;;) {
            if (!next()) return eof_;
        }
    }

private:
    std::optional<ipc::Response> next() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        while (reader_.empty()) {
            if (fd_ < 0 || eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            reader_.put(buf, static_cast<int>(n));
        }
        ipc::Response m;
        reader_.get(m);
        return m;
    }

    int fd_;
    bool eof_ = false;
    ipc::NAHelper reader_;
    std::deque<ipc::Response> events_;
};

// A console session of `user` at `socket`: a connection whose first request
// the broker answers (an earlier console of the user may still be closing).
inline std::unique_ptr<Peer> console_session(const std::string& socket, const std::string& user) {
    for (int i = 0; i < 2000; ++i) {
        auto p = std::make_unique<Peer>(user, socket);
        if (p->ok()) {
            std::optional<ipc::Response> a = p->call("ods-list");
            if (a && a->error.empty()) return p;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

}  // namespace mwtest
