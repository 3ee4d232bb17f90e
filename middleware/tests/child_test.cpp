// Child processes of the broker and their collection, in the test process
// itself with real children: argument vectors, what a child inherits, the
// exit code of a failed exec, the time limit (on a clock the test moves), the
// raw status of a killed child, records of foreign or invalid pids, the
// heartbeats; and the broker detaching itself from its terminal.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "middleware/child_process.h"
#include "middleware/my_dispatcher.h"
#include "net/clock.h"

namespace {

class ManualClock : public Net::Clock {
public:
    std::time_t now() override { return t; }
    std::time_t t = 1'800'000'000;
};

struct Completion {
    int calls = 0;
    pid_t pid = 0;
    int status = 0;
    mw::ChildCompletion fn() {
        return [this](pid_t p, int s) {
            ++calls;
            pid = p;
            status = s;
        };
    }
};

class MwChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.use_in_process();
        ::unsetenv("QIV_MW_CHILD_LIMIT");
        Net::set_clock(clock);
    }
    void TearDown() override { Net::set_clock(nullptr); }

    mw::MyDispatcher& d() { return mw::MyDispatcher::instance(); }

    // Ticks until `done` holds (a generous bound against a hang).
    template <class F>
    bool tick_until(F done) {
        for (int i = 0; i < 6000; ++i) {
            d().tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    mwtest::BrokerEnv env;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(MwArgListTest, BaseNameAndArgumentVectors) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"/opt/velmor/bin/qivscanner", "qivscanner"},
        {"qivscanner", "qivscanner"},
        {"/opt/velmor/bin/", ""},
        {"", ""},
        {"/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mw::baseName(c.path), c.base) << c.path;

    mw::ArgList two{"a", "bc"};
    ASSERT_EQ(two.size(), 3u);
    EXPECT_STREQ(two[0], "a");
    EXPECT_STREQ(two[1], "bc");
    EXPECT_EQ(two[2], nullptr);
    EXPECT_EQ(two.data()[2], nullptr);

    mw::ArgList built;
    const std::string s = "-c";
    built.add(s);
    built.add(static_cast<const char*>(nullptr));
    built.add("x");
    ASSERT_EQ(built.size(), 3u);
    EXPECT_STREQ(built[0], "-c");
    EXPECT_NE(built[0], s.c_str());  // an owned copy
    EXPECT_EQ(built[1], nullptr);
    mw::ArgList moved = std::move(built);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(built.size(), 0u);
}

TEST_F(MwChildTest, ChildStartsWithOnlyStandardDescriptorsAndDefaultSignals) {
    // The broker's own state that no child may inherit: blocked SIGCHLD and
    // SIGPIPE, an ignored signal, a descriptor without close-on-exec.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &blocked, &old_mask);
    struct sigaction ignore {
    }, old_usr1{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
    const int leaked = ::dup(0);

    const std::string out = env.dir.file("probe.txt");
    mw::ArgList args{"child_probe", out.c_str(), "7"};
    Completion c;
    mw::runChildProcess(CHILD_PROBE_PATH, args, c.fn());
    ASSERT_EQ(d().childrenAwaitingExit.size(), 1u);
    const pid_t pid = d().childrenAwaitingExit.front().pid;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(tick_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.pid, pid);
    EXPECT_EQ(c.status, 7);
    EXPECT_TRUE(d().childrenAwaitingExit.empty());
    EXPECT_EQ(qivtest::read_text(out), "fds 0 1 2\nblocked 0\nignored 0\n");

    ::close(leaked);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST_F(MwChildTest, FailedExecEndsTheChildWith127) {
    mw::ArgList args{"missing"};
    Completion c;
    mw::runChildProcess(env.dir.file("no-such-program").c_str(), args, c.fn());
    EXPECT_TRUE(tick_until([&] { return c.calls == 1; }));
    EXPECT_EQ(c.status, 127);
}

TEST_F(MwChildTest, ChildOverTheLimitIsKilledAndGetsItsRawStatus) {
    mw::ArgList args{"sleep", "1000"};
    Completion c;
    mw::runChildProcess("/bin/sleep", args, c.fn());
    const pid_t pid = d().childrenAwaitingExit.front().pid;
    // At the limit the child is left alone; one second later it is killed.
    clock->t += 120;
    d().tick();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(c.calls, 0);
    clock->t += 1;
    EXPECT_TRUE(tick_until([&] { return c.calls == 1; }));
    // Killed by a signal: the raw wait status, not an exit code.
    EXPECT_TRUE(WIFSIGNALED(c.status));
    EXPECT_EQ(WTERMSIG(c.status), SIGKILL);
}

TEST_F(MwChildTest, ForeignAndInvalidPidsAreDroppedWithoutASignal) {
    // A process that is not the test's child: a grandchild, whose parent
    // ends at once.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(pipe_fds[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    pid_t foreign = 0;
    ASSERT_EQ(::read(pipe_fds[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::waitpid(middle, nullptr, 0);

    d().awaitExit(0);
    d().awaitConnection(-3);
    EXPECT_TRUE(d().childrenAwaitingExit.empty());
    EXPECT_TRUE(d().childrenAwaitingConnection.empty());

    Completion c;
    d().awaitConnection(foreign, c.fn());
    clock->t += 1000;  // long over the limit
    d().tick();
    EXPECT_TRUE(d().childrenAwaitingConnection.empty());
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(::kill(foreign, 0), 0) << "a process that is not the broker's child was killed";
    ::kill(foreign, SIGKILL);
}

TEST_F(MwChildTest, CollectionDropsEveryRecordOfThePidOnceAndHeartbeatsFollow) {
    struct Beat : mw::MyDispatcher::OnHeartBeat {
        void beat(std::time_t now) override { times.push_back(now); }
        std::vector<std::time_t> times;
    };
    auto beat = std::make_shared<Beat>();
    d().heartbeats.push_back(beat);

    // A completion that starts the next child: that child is looked at in
    // a later step only.
    Completion second;
    int first_calls = 0;
    pid_t first_pid = 0;
    mw::ArgList args{"true"};
    mw::runChildProcess("/bin/true", args, [&](pid_t p, int) {
        ++first_calls;
        first_pid = p;
        mw::ArgList next{"true"};
        mw::runChildProcess("/bin/true", next, second.fn());
    });
    const pid_t pid = d().childrenAwaitingExit.front().pid;
    d().awaitConnection(pid);
    d().awaitExit(pid);
    ASSERT_TRUE(tick_until([&] { return first_calls > 0; }));
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(first_pid, pid);
    EXPECT_TRUE(d().childrenAwaitingConnection.empty());
    ASSERT_EQ(d().childrenAwaitingExit.size(), 1u);
    EXPECT_NE(d().childrenAwaitingExit.front().pid, pid);
    EXPECT_EQ(second.calls, 0);
    EXPECT_TRUE(tick_until([&] { return second.calls == 1; }));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(first_calls, 1);
    ASSERT_FALSE(beat->times.empty());
    EXPECT_EQ(beat->times.back(), clock->t);
}

}  // namespace

namespace {

class FakeConnection : public mw::WriteSocket {
public:
    int pollEvents() override { return 0; }
};

// The messages queued for console `uid`, oldest first.
std::vector<ipc::Response> queued(mw::MyDispatcher& d, int uid) {
    std::vector<ipc::Response> out;
    for (;;) {
        std::string frame;
        d.takeQueuedMessage(uid, frame);
        if (frame.size() < 10) return out;
        out.emplace_back(frame.substr(10));
    }
}

// Runs of a task whose scanner ends without connecting (the configured
// scanner is /bin/true), started for root so that the test needs no users.
TEST_F(MwChildTest, CollectedScannerRunsActOnTheirOwnRunOnly) {
    FakeConnection console;
    ASSERT_TRUE(d().attachGuiClient(0, &console));
    const int id = d().addOdsTask({}, 0, 0, true);
    mw::ODSInfoPtr task;
    ASSERT_TRUE(d().findClientOdsTask(0, id, task));
    ASSERT_EQ(task->status, mw::Starting);
    const pid_t first = task->pid;
    const std::list<std::string> first_files = task->temp_files;
    ASSERT_EQ(first_files.size(), 2u);
    EXPECT_TRUE(qivtest::exists_nofollow(first_files.front()));
    EXPECT_EQ(d().childrenAwaitingConnection.size(), 1u);

    // The run ends as if it had finished and its connection closed; the task
    // is started again before the first process is collected.
    task->finished = true;
    task->status = mw::Running;
    d().scannerDisconnected(first);
    EXPECT_EQ(task->status, mw::Completed);
    d().continueOdsTask(task);
    ASSERT_EQ(task->status, mw::Starting);
    const pid_t second = task->pid;
    ASSERT_NE(second, first);
    const std::list<std::string> second_files = task->temp_files;
    ASSERT_EQ(second_files.size(), 2u);
    // The earlier run's process can no longer bind itself as the scanner.
    FakeConnection late;
    EXPECT_EQ(d().attachScanner(first, &late), -1);

    // Collecting the first process removes only the first run's files and
    // leaves the newer run alone.
    ASSERT_TRUE(tick_until([&] { return d().tasksByPid.count(first) == 0; }));
    for (const std::string& f : first_files) EXPECT_FALSE(qivtest::exists_nofollow(f)) << f;
    if (d().tasksByPid.count(second) != 0) {
        EXPECT_EQ(task->status, mw::Starting);
        EXPECT_TRUE(qivtest::exists_nofollow(second_files.front()));
    }

    // The second process ends without connecting: the task fails.
    ASSERT_TRUE(tick_until([&] { return d().tasksByPid.count(second) == 0; }));
    EXPECT_EQ(task->status, mw::Stopped);
    for (const std::string& f : second_files) EXPECT_FALSE(qivtest::exists_nofollow(f)) << f;
    EXPECT_TRUE(d().tempFiles.empty());
    EXPECT_TRUE(d().childrenAwaitingConnection.empty());
    EXPECT_TRUE(d().childrenAwaitingExit.empty());

    const std::vector<ipc::Response> events = queued(d(), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "scanner_completed");
    EXPECT_EQ(events[1].name, "scanner_error");
    ASSERT_EQ(events[1].values.size(), 3u);
    EXPECT_EQ(events[1].values[0].as_string(),
              "scanner has been stopped without connection to middleware");
    EXPECT_EQ(static_cast<int>(events[1].values[1]), id);
    EXPECT_EQ(static_cast<double>(events[1].values[2]), 0.0);
}

// The inode of the socket listening at `path`, from /proc/net/unix.
std::string listening_inode(const std::string& path) {
    std::istringstream lines(qivtest::read_text("/proc/net/unix"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string num, refs, proto, flags, type, state, inode, name;
        f >> num >> refs >> proto >> flags >> type >> state >> inode >> name;
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return inode;
    }
    return "";
}

// The process holding "socket:[inode]", or 0.
pid_t holder_of(const std::string& inode) {
    const std::string want = "socket:[" + inode + "]";
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string fd_dir = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        while (const dirent* f = fds ? ::readdir(fds) : nullptr) {
            char target[256];
            const ssize_t n =
                ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, n) == want) found = pid;
        }
        if (fds) ::closedir(fds);
        if (found) break;
    }
    if (proc) ::closedir(proc);
    return found;
}

std::string link_of(const std::string& path) {
    char target[256];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, n) : "";
}

TEST(MwDaemonTest, BrokerDetachesWithNullStandardDescriptorsAndKeepsItsSocket) {
    mwtest::BrokerEnv env;
    const mwtest::RunResult r = env.run({});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(mwtest::answers(env.socket()));
    const std::string inode = listening_inode(env.socket());
    ASSERT_FALSE(inode.empty());
    const pid_t daemon = holder_of(inode);
    ASSERT_GT(daemon, 0);
    const std::string fd = "/proc/" + std::to_string(daemon) + "/fd/";
    // Its session (field 6 of the stat line).
    auto session = [&] {
        const std::string stat = qivtest::read_text("/proc/" + std::to_string(daemon) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string state, ppid, pgrp, sid;
        rest >> state >> ppid >> pgrp >> sid;
        return sid;
    };
    // The socket answers from before the fork: the daemon may still be
    // detaching.
    for (int i = 0; i < 6000 && session() != std::to_string(daemon); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(session(), std::to_string(daemon));
    for (const char* n : {"0", "1", "2"}) EXPECT_EQ(link_of(fd + n), "/dev/null") << n;

    ::kill(daemon, SIGTERM);
    for (int i = 0; i < 6000 && ::kill(daemon, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(mwtest::answers(env.socket()));
}

// Until nothing answers at `path` (the daemon that held it has ended).
bool stops_answering(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        if (!mwtest::answers(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Too few descriptors for each step of the start in turn: a start that fails
// in the daemon, after the fork (its bases count cannot get a pipe), ends
// the starting process with 1 and the error's text, and a start that ends
// with 0 leaves a broker that answers.
TEST(MwDaemonTest, AStartThatFailsAfterTheForkIsReportedToTheCaller) {
    mwtest::BrokerEnv env;
    bool failed_in_daemon = false;
    bool started = false;
    for (int limit = 4; limit <= 200 && !started; ++limit) {
        SCOPED_TRACE("descriptors: " + std::to_string(limit));
        const mwtest::RunResult r = mwtest::run_program(
            {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), MIDDLEWARE_PATH}, env.env(),
            env.dir.file("run"));
        if (r.code == 0) {
            started = true;
            EXPECT_TRUE(mwtest::answers(env.socket())) << "exit code 0 without a broker";
            continue;
        }
        // Too few to load the program or to get as far as the fork: any
        // failure; in the daemon: the broker's own.
        if (r.err.find("OutputReader() failed to open pipe") != std::string::npos) {
            failed_in_daemon = true;
            EXPECT_EQ(1, r.code) << r.err;
        }
        EXPECT_TRUE(stops_answering(env.socket()));
    }
    EXPECT_TRUE(failed_in_daemon);
    ASSERT_TRUE(started);
    const pid_t daemon = holder_of(listening_inode(env.socket()));
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(stops_answering(env.socket()));
}

}  // namespace
