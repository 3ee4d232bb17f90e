#include "files/daemon_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace qivio {

namespace {

constexpr int kPollMs = 200;

// The report as sent: process id, status, length of the text, in host order;
// then the text.
struct Head {
    std::int32_t pid;
    std::int32_t status;
    std::uint32_t length;
};

// Reads `n` bytes unless the channel closes or fails first. While nothing
// comes, looks every kPollMs whether the daemon has ended; once it has, one
// more look at the channel for what it wrote just before.
bool read_exactly(int fd, pid_t daemon, bool& daemon_gone, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, daemon_gone ? 0 : kPollMs);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            const ssize_t k = ::read(fd, out + got, n - got);
            if (k == 0) return false;
            if (k < 0 && errno != EINTR && errno != EAGAIN) return false;
            if (k > 0) got += static_cast<std::size_t>(k);
            continue;
        }
        if (daemon_gone) return false;
        int status = 0;
        const pid_t w = ::waitpid(daemon, &status, WNOHANG);
        if (w == daemon || (w < 0 && errno == ECHILD)) daemon_gone = true;
    }
    return true;
}

DaemonReport read_report(int fd, pid_t daemon) {
    DaemonReport report;
    report.pid = daemon;
    bool gone = false;
    Head head{};
    if (!read_exactly(fd, daemon, gone, reinterpret_cast<char*>(&head), sizeof head)) return report;
    std::string text(head.length <= DaemonStart::kMaxText ? head.length : 0, '\0');
    if (!read_exactly(fd, daemon, gone, text.data(), text.size())) text.clear();
    report.reported = true;
    report.pid = head.pid;
    report.status = head.status;
    report.text = std::move(text);
    return report;
}

// The waiting parent: reads the daemon's report and ends.
[[noreturn]] void wait_and_end(int fd, pid_t daemon, const DaemonHow& how) {
    const DaemonReport report = read_report(fd, daemon);
    ::close(fd);
    if (how.on_report) how.on_report(report);
    std::fflush(nullptr);
    ::_exit(DaemonStart::ended_status(report, how.silent_status));
}

// The starting process of two forks: ends with the session leader's status,
// or `silent_status` when that was killed.
[[noreturn]] void end_with(pid_t leader, int silent_status) {
    int status = 0;
    while (::waitpid(leader, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(silent_status);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : silent_status);
}

// Makes "/dev/null", opened with `flags`, the descriptor `target`; leaves it
// as it was when "/dev/null" cannot be opened.
void null_onto(int flags, int target) {
    const int fd = ::open("/dev/null", flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    ::dup2(fd, target);  // the copy is not closed on exec
    if (fd != target) ::close(fd);
}

void flush_output() {
    // Buffered output must not be written twice (by both processes).
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

}  // namespace

DaemonStart::~DaemonStart() {
    close_ends();
}

void DaemonStart::close_ends() {
    for (int* fd : {&read_end_, &write_end_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

int DaemonStart::ended_status(const DaemonReport& report, int silent_status) {
    if (!report.reported || report.status < 0 || report.status > 255) return silent_status;
    return report.status;
}

void DaemonStart::detach(const DaemonHow& how) {
    if (detached_) return;
    int ends[2];
    // A socket, not a pipe: a report to a parent that has gone fails
    // without SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw Error(Step::kChannel, "cannot make the report channel");
    }
    read_end_ = ends[0];
    write_end_ = ends[1];

    flush_output();
    const pid_t first = ::fork();
    if (first < 0) {
        close_ends();
        throw Error(Step::kFork, "cannot fork");
    }
    if (first > 0) {
        if (!how.second_fork) {
            ::close(write_end_);
            wait_and_end(read_end_, first, how);
        }
        close_ends();
        end_with(first, how.silent_status);
    }

    if (::setsid() < 0) throw Error(Step::kSetsid, "cannot start a session");
    if (how.in_session) how.in_session();
    if (how.second_fork) {
        flush_output();
        const pid_t second = ::fork();
        if (second < 0) throw Error(Step::kFork, "cannot fork");
        if (second > 0) {
            ::close(write_end_);
            wait_and_end(read_end_, second, how);
        }
    }

    ::close(read_end_);
    read_end_ = -1;
    null_onto(O_RDONLY, STDIN_FILENO);
    null_onto(O_WRONLY, STDOUT_FILENO);
    null_onto(O_WRONLY, STDERR_FILENO);
    if (how.to_root && ::chdir("/") != 0) {
        // "/" always exists; nothing to do.
    }
    detached_ = true;
}

void DaemonStart::report(int status, const std::string& text) {
    if (!detached_ || write_end_ < 0) return;
    const std::size_t length = text.size() < kMaxText ? text.size() : kMaxText;
    const Head head{static_cast<std::int32_t>(::getpid()), status,
                    static_cast<std::uint32_t>(length)};
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    bytes.append(text, 0, length);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(write_end_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a failed report shows as a missing one
        sent += static_cast<std::size_t>(n);
    }
    ::close(write_end_);
    write_end_ = -1;
}

}  // namespace qivio
