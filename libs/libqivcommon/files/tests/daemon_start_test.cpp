#include "files/daemon_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using qivio::DaemonHow;
using qivio::DaemonReport;
using qivio::DaemonStart;

// What the daemon does once detached.
enum class Then {
    kReport,         // reports `status` and `text`, then ends
    kEndSilently,    // ends with status 3 without a report
    kChildHoldsEnd,  // forks a child that keeps the channel for 3 s, ends without a report
};

struct Case {
    const char* name;
    bool second_fork;
    Then then;
    int status;
    const char* text;
    int expected;   // the starting process's exit status
    bool reported;  // what the waiting parent learnt
};

std::string read_all(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string link_of(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

void write_text(int fd, const std::string& text) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
}

struct Outcome {
    int exit_status = -1;
    std::string heard;  // what on_report saw: "<reported> <status> <pid-matches> <text>"
    std::string facts;  // what the daemon wrote about itself
};

// Runs a starting process in a child of the test and returns what it ended
// with, what its waiting parent heard and what the daemon saw of itself.
Outcome start_daemon(const Case& c) {
    int heard[2], facts[2];
    EXPECT_EQ(0, ::pipe(heard));
    EXPECT_EQ(0, ::pipe(facts));
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::close(heard[0]);
        ::close(facts[0]);
        DaemonStart start;
        DaemonHow how;
        how.second_fork = c.second_fork;
        how.to_root = c.second_fork;
        how.silent_status = 30;
        how.in_session = [] { ::signal(SIGUSR2, SIG_IGN); };
        how.on_report = [&](const DaemonReport& r) {
            std::ostringstream line;
            line << r.reported << ' ' << r.status << ' ' << (r.pid > 0) << ' ' << r.text;
            write_text(heard[1], line.str());
        };
        try {
            start.detach(how);
        } catch (...) {
            ::_exit(99);
        }
        ::close(heard[1]);
        // The daemon: its session, its standard descriptors, its folder and
        // what the new session's leader changed.
        std::ostringstream me;
        me << (::getsid(0) == ::getpid()) << ' ' << link_of("/proc/self/fd/0") << ' '
           << link_of("/proc/self/fd/1") << ' ' << link_of("/proc/self/fd/2") << ' '
           << link_of("/proc/self/cwd") << ' ' << (::signal(SIGUSR2, SIG_DFL) == SIG_IGN);
        write_text(facts[1], me.str());
        ::close(facts[1]);
        switch (c.then) {
            case Then::kReport:
                start.report(c.status, c.text);
                start.report(7, "a second report");  // not sent
                ::_exit(0);
            case Then::kEndSilently:
                ::_exit(3);
            case Then::kChildHoldsEnd:
                if (::fork() == 0) {
                    ::sleep(3);
                    ::_exit(0);
                }
                ::_exit(0);
        }
    }
    ::close(heard[1]);
    ::close(facts[1]);
    Outcome out;
    int status = 0;
    EXPECT_EQ(starter, ::waitpid(starter, &status, 0));
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.heard = read_all(heard[0]);
    out.facts = read_all(facts[0]);
    ::close(heard[0]);
    ::close(facts[0]);
    return out;
}

TEST(DaemonStart, TheStartingProcessEndsWithTheDaemonsReport) {
    const Case cases[] = {
        {"started", true, Then::kReport, 0, "", 0, true},
        {"failed with a text", true, Then::kReport, 50, "bases not loaded", 50, true},
        {"one fork, failed", false, Then::kReport, 1, "failed to fork", 1, true},
        {"status out of range", true, Then::kReport, 300, "", 30, true},
        {"ended without a report", true, Then::kEndSilently, 0, "", 30, false},
        {"one fork, ended without a report", false, Then::kEndSilently, 0, "", 30, false},
        {"a child holds the channel", true, Then::kChildHoldsEnd, 0, "", 30, false},
        {"one fork, a child holds the channel", false, Then::kChildHoldsEnd, 0, "", 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = start_daemon(c);
        EXPECT_EQ(c.expected, out.exit_status);
        if (c.reported) {
            EXPECT_EQ("1 " + std::to_string(c.status) + " 1 " + c.text, out.heard);
        } else {
            EXPECT_EQ("0 0 1 ", out.heard);
        }
        // Two forks: no session leader, in "/"; one fork: the session's
        // leader, in the test's folder. The leader's change reached it.
        const std::string folder = c.second_fork ? "/" : link_of("/proc/self/cwd");
        EXPECT_EQ(std::string(c.second_fork ? "0" : "1") + " /dev/null /dev/null /dev/null " +
                      folder + " 1",
                  out.facts);
    }
}

TEST(DaemonStart, NoReportBeforeDetaching) {
    DaemonStart start;
    start.report(0);  // not detached: nothing, no crash
    EXPECT_FALSE(start.detached());
    EXPECT_EQ(0, DaemonStart::ended_status({true, 1, 0, ""}, 30));
    EXPECT_EQ(30, DaemonStart::ended_status({true, 1, -1, ""}, 30));
    EXPECT_EQ(30, DaemonStart::ended_status({false, 1, 0, ""}, 30));
    EXPECT_EQ(255, DaemonStart::ended_status({true, 1, 255, ""}, 30));
}

}  // namespace
