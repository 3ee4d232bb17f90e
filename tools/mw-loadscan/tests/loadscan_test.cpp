// mw-loadscan: as a scanner it speaks the scanner's side of a run (started
// with the scanner's command line, it reports every file and finishes, and
// ends at "scanner_stop"); as a monitor its events reach the consoles of the
// users it names and are counted in the broker's statistics.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "peer_client.h"
#include "task_values.h"

namespace {

// A listening socket that plays the broker for one scanner.
class FakeBroker {
public:
    // Binds and listens before the constructor returns, so a program started afterwards can
    // connect even if accept() has not been called yet.
    explicit FakeBroker(const std::string& path) : path_(path) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure was zeroed and at most size minus one bytes are copied, so the path stays
        // null-terminated.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 4);
    }
    ~FakeBroker() { ::close(fd_); }
    // Blocks until a client connects. The descriptor belongs to the caller; the tests hand it to a
    // Reader, which closes it.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    std::string path_;
    int fd_;
};

// Forks and runs mw-loadscan with the given arguments. The file count is set in the child only, so
// this process keeps its own environment. A failed exec shows up as exit code 127. The caller must
// reap the returned pid, which exit_code() does.
pid_t start(const std::vector<std::string>& args, const std::string& files) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QIV_LOADSCAN_FILES", files.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(LOADSCAN_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(LOADSCAN_PATH, argv.data());
        ::_exit(127);
    }
    return pid;
}

// Blocks until the child ends. Death by a signal is mapped above the normal codes, as a shell
// does: signal 9 gives 128 + 9 = 137.
int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads framed messages from a descriptor.
class Reader {
public:
    // Takes ownership of the descriptor and closes it when destroyed.
    explicit Reader(int fd) : fd_(fd) {}
    ~Reader() { ::close(fd_); }
    // One read may bring several messages or only part of one, so it reads again only while no
    // message is ready, and hands out buffered ones first. False means end of stream or a read
    // error.
    bool next(ipc::Response& m) {
        while (reader_.empty()) {
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            reader_.put(buf, static_cast<int>(n));
        }
        // Callers pass the same object again and again, so it is reset before the next message is
        // put in.
        m = ipc::Response();
        reader_.get(m);
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    ipc::NAHelper reader_;
};

TEST(MwLoadScanTest, SpeaksTheScannersSideOfARun) {
    qivtest::TempDir dir("loadscan");
    const std::string sock = dir.file("s");
    FakeBroker broker(sock);
    qivtest::write_text(dir.file("list"), "/data/a\n/data/b\n");
    const pid_t pid = start({"-c", dir.file("conf"), "-W", sock, "-@" + dir.file("list")}, "3");
    Reader r(broker.accept());
    std::vector<std::string> names;
    ipc::Response m;
    // Ends when the tool closes its connection, which it does after "scanner_finish"; the exit
    // code is collected only then.
    while (r.next(m)) {
        names.push_back(m.name);
        if (m.name == "scanner_scan_done") {
            EXPECT_TRUE(m[0].has_key("sent_ns"));
            EXPECT_EQ(m[0]["res"], ipc::Value(0));
        }
        // The fourth message is the second file's "scanner_scan_file", after the start and the
        // first file's pair. Its index is 1, so it takes name 1 % 2 of the list, "/data/b", with
        // ".1" appended.
        if (m.name == "scanner_scan_file" && names.size() == 4) {
            EXPECT_EQ(m[0]["file"], ipc::Value("/data/b.1"));
        }
    }
    EXPECT_EQ(exit_code(pid), 0);
    // Three files give 1 + 3 * 2 + 1 = 8 messages, and their order matters too.
    const std::vector<std::string> expected = {
        "scanner_start",     "scanner_scan_file", "scanner_scan_done", "scanner_scan_file",
        "scanner_scan_done", "scanner_scan_file", "scanner_scan_done", "scanner_finish"};
    EXPECT_EQ(names, expected);

    // "scanner_stop" ends a long run.
    const pid_t long_run = start({"-c", "x", "-W", sock, "-@/nonexistent"}, "100000000");
    // The listening socket serves this second run as well. Its list cannot be read, so the tool
    // falls back to its made-up file name.
    Reader r2(broker.accept());
    ASSERT_TRUE(r2.next(m));
    EXPECT_EQ(m.name, "scanner_start");
    const std::string stop =
        mwtest::Peer::frame(mwtest::Peer::message(ipc::Response::RT_EVENT, "scanner_stop", {}));
    // Only the start of the stream has been read, so the tool still has far more to send. It picks
    // up the order while polling to write.
    ASSERT_EQ(::write(r2.fd(), stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
    // Being stopped counts as success. r2 must stay open until here, because a closed connection
    // would count as a failure instead.
    EXPECT_EQ(exit_code(long_run), 0);
}

TEST(MwLoadScanTest, AsAMonitorItsEventsReachTheConsolesAndAreCounted) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    mwtest::Peer mw1("mw1", env.socket());
    mwtest::Peer root("root", env.socket());
    // Waiting for an answer on each connection makes sure the broker is already serving both
    // consoles before the monitor sends anything.
    ASSERT_TRUE(mw1.call("get-statistics"));
    ASSERT_TRUE(root.call("get-statistics"));
    const std::string uid = std::to_string(::getpwnam("mw1")->pw_uid);
    // The user ids are taken in turn, so of 200 events the even indexes (0 to 198) name mw1 and
    // the odd ones name root: 100 each.
    const pid_t pid = start({"--monitor", uid + ",0", "-W", env.socket()}, "200");
    EXPECT_EQ(exit_code(pid), 0);
    int to_mw1 = 0, to_root = 0;
    while (to_mw1 < 100) {
        auto e = mw1.next_event();
        ASSERT_TRUE(e);
        if (e->name == "monitor_scan_done") ++to_mw1;
    }
    // Root's console sees every event, whole and in the order sent (its
    // output takes many queued messages at once).
    while (to_root < 200) {
        auto e = root.next_event();
        ASSERT_TRUE(e);
        if (e->name != "monitor_scan_done") continue;
        // Without a list the tool makes up "/srv/load/file." plus the index, so the running count
        // is also the number expected next. A lost or reordered event fails here.
        EXPECT_EQ(e->values.at(0)["file"], ipc::Value("/srv/load/file." + std::to_string(to_root)));
        ++to_root;
    }
    auto a = root.call("get-statistics");
    ASSERT_TRUE(a);
    // Events for mw1 reach root's console too, yet each is counted once: 200, not 300.
    EXPECT_EQ(a->values.at(0)["mon_checked"], ipc::Value(200LL));
}

TEST(MwLoadScanTest, AsTheScannerOfATaskItsFilesAreCounted) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    // The broker is to run this tool as its scanner, so the setting has to be written out before
    // start().
    env.keys["middleware.options"]["ScannerExe"] = LOADSCAN_PATH;
    env.write();
    ::setenv("QIV_LOADSCAN_FILES", "40", 1);
    ASSERT_TRUE(env.start());
    mwtest::Peer console("mw1", env.socket());
    auto added = console.call("ods-add", {mwtest::params()});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->error, "");
    auto task = console.call("ods-get", {added->values.at(0)});
    ASSERT_TRUE(task);
    if (task->values.at(0)["status"] == ipc::Value(5)) {
        GTEST_SKIP() << "this broker starts no scanner runs";
    }
    // The task's own events reach its owner; each file counts once.
    long long files = 0;
    ipc::Value last;
    // Also ends when next_event() returns nothing, so a missing "scanner_completed" does not loop
    // for ever.
    for (auto e = console.next_event(); e && e->name != "scanner_completed";
         e = console.next_event()) {
        if (e->name != "scanner_scan_done") continue;
        ++files;
        last = e->values.at(0)["file"];
    }
    // Without this check a run that reported no files would pass below as 0 equal to 0.
    EXPECT_GT(files, 0);
    auto stats = console.call("get-statistics");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->values.at(0)["scan_checked"], ipc::Value(files));
    // The last path is root's to read; the owner's answer keeps the member.
    EXPECT_EQ(stats->values.at(0)["scan_last_obj"], ipc::Value(std::string()));
    mwtest::Peer root("root", env.socket());
    auto root_stats = root.call("get-statistics");
    ASSERT_TRUE(root_stats);
    EXPECT_EQ(root_stats->values.at(0)["scan_last_obj"], last);
}

}  // namespace
