// The fanotify back end of qivmon-sim with real kernel events: a folder of
// each test's own is marked, a device client of the tests' own
// (fanotify_client.h) stands in for the daemon, and this process and its
// children open, run, write, rename and remove files there. They need root
// (CAP_SYS_ADMIN for fanotify) and FUSE, and skip without them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fanotify_client.h"
#include "files/monitor_device.h"
#include "monitor/device_record.h"
#include "qivtest/temp_dir.h"
#include "sim_device.h"
#include "user_ops.h"

extern char** environ;

namespace {

constexpr unsigned long kTrustedRequest = qivio::kTrustedProcessRequest;
constexpr unsigned long kExemptRequest = qivio::kExemptProcessRequest;
constexpr unsigned long kCacheSizeRequest = qivio::kCacheSizeRequest;

bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using user_ops::in_child;
using user_ops::read_file;
using user_ops::run;

// Puts a file in place without opening it under its final name (a name
// with "deny" would refuse the write itself).
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp = path.substr(0, path.rfind('/')) + "/put.tmp";
    qivtest::write_text(tmp, text);
    ::chmod(tmp.c_str(), mode);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0) << path;
}

class Fanotify : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
        prot_ = work_.file("prot");
        outside_ = work_.file("outside");
        log_ = work_.file("requests.log");
        ::mkdir(prot_.c_str(), 0755);
        ::mkdir(outside_.c_str(), 0755);
        prepare();
        // The stand-in's folder (and mount) goes below $TMPDIR.
        const char* tmpdir = std::getenv("TMPDIR");
        const std::string saved = tmpdir != nullptr ? tmpdir : "";
        if (mount_inside()) ::setenv("TMPDIR", prot_.c_str(), 1);
        std::vector<std::string> args{"--fanotify", prot_, "--timeout-ms", timeout_ms()};
        for (const std::string& a : extra_options()) args.push_back(a);
        sim_ = std::make_unique<SimDevice>(args);
        if (tmpdir != nullptr)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        if (!sim_->ok()) GTEST_SKIP() << sim_->why() << " (or fanotify refused)";
    }
    virtual std::string timeout_ms() { return "120000"; }
    virtual std::vector<std::string> extra_options() { return {}; }
    // Whether the stand-in mounts its device inside the protected folder.
    virtual bool mount_inside() { return false; }
    // Files made before the stand-in marks the folder.
    virtual void prepare() {}

    void start_client(std::function<void(int)> before_loop = {}) {
        FanotifyClientOptions o;
        o.log = log_;
        o.before_loop = std::move(before_loop);
        client_ = std::make_unique<FanotifyClient>(sim_->device(), o);
        ASSERT_TRUE(client_->ok());
    }
    // A client that holds the opens of "hold" files until the file it
    // returns exists (then answers them all in one write).
    std::string start_holding_client() {
        FanotifyClientOptions o;
        o.log = log_;
        o.release = work_.file("release");
        client_ = std::make_unique<FanotifyClient>(sim_->device(), o);
        EXPECT_TRUE(client_->ok());
        return o.release;
    }
    std::map<std::string, long long> stats() {
        std::map<std::string, long long> out;
        std::istringstream in(sim_->command("fan"));
        for (std::string item; in >> item;) {
            const auto eq = item.find('=');
            out[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
        }
        return out;
    }
    std::vector<LoggedRequest> requests() { return read_request_log(log_); }
    bool logged(const std::string& op, const std::string& path) {
        for (const LoggedRequest& r : requests())
            if (r.op == op && r.path == path) return true;
        return false;
    }
    // Waits until the back end has marked `n` folders in all.
    void wait_marks(long long n) {
        ASSERT_TRUE(wait_until([&] { return stats()["marks"] == n; }));
    }

    qivtest::TempDir work_{"fanotify"};
    std::string prot_, outside_, log_;
    std::unique_ptr<SimDevice> sim_;
    std::unique_ptr<FanotifyClient> client_;
};

class FanotifyVerdicts : public Fanotify {
    void prepare() override {
        put(prot_ + "/clean.txt", "clean text");
        put(prot_ + "/deny.txt", "bad text");
        put(prot_ + "/ok.sh", "#!/bin/sh\nexit 7\n", 0755);
        put(prot_ + "/deny.sh", "#!/bin/sh\nexit 0\n", 0755);
    }
};

TEST_F(FanotifyVerdicts, OpensAndRunsAreAnsweredByTheClientsVerdict) {
    start_client();
    std::string text;
    EXPECT_EQ(read_file(prot_ + "/clean.txt", &text), 0);
    EXPECT_EQ(text, "clean text");
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    EXPECT_EQ(run(prot_ + "/ok.sh"), 7);
    EXPECT_EQ(run(prot_ + "/deny.sh"), -EPERM);

    bool clean_seen = false;
    for (const LoggedRequest& r : requests()) {
        if (r.path == prot_ + "/clean.txt" && r.op == "OPEN") {
            clean_seen = true;
            EXPECT_EQ(r.pid, ::getpid());
            EXPECT_EQ(r.uid, 0u);
        }
    }
    EXPECT_TRUE(clean_seen);
    EXPECT_TRUE(logged("EXEC", prot_ + "/ok.sh"));
    EXPECT_TRUE(logged("EXEC", prot_ + "/deny.sh"));
    EXPECT_TRUE(logged("OPEN", prot_ + "/deny.txt"));
    const auto s = stats();
    EXPECT_EQ(s.at("denied"), 2);  // the open and the run
    EXPECT_EQ(s.count("timeouts"), 0u);
}

// A file given a second name outside the marked folders is asked about
// under the name its opener used (the name made last is the one the kernel
// finds first for the file's handle), and answered by the verdict.
TEST_F(FanotifyVerdicts, AFileWithANameOutsideIsAskedAboutUnderTheNameOpened) {
    const struct {
        std::string name;
        int error;
    } cases[] = {{"clean.txt", 0}, {"deny.txt", EPERM}};
    for (const auto& c : cases)
        ASSERT_EQ(::link((prot_ + "/" + c.name).c_str(), (outside_ + "/" + c.name).c_str()), 0);
    start_client();
    for (const auto& c : cases) {
        EXPECT_EQ(read_file(prot_ + "/" + c.name), c.error) << c.name;
        EXPECT_TRUE(logged("OPEN", prot_ + "/" + c.name)) << c.name;
    }
    EXPECT_EQ(stats().count("unplaced"), 0u);
}

class FanotifyTrees : public Fanotify {
    void prepare() override {
        ::mkdir((prot_ + "/sub").c_str(), 0755);
        ::mkdir((prot_ + "/sub/deep").c_str(), 0755);
        put(prot_ + "/sub/deep/deny.txt", "x");
        put(outside_ + "/deny.txt", "x");
        // A sibling whose name starts with the protected folder's.
        ::mkdir((prot_ + "2").c_str(), 0755);
        put(prot_ + "2/deny.txt", "x");
    }
};

TEST_F(FanotifyTrees, OnlyFilesInTheMarkedTreesReachTheClient) {
    EXPECT_EQ(stats()["marks"], 3);
    start_client();
    EXPECT_EQ(read_file(prot_ + "/sub/deep/deny.txt"), EPERM);
    EXPECT_EQ(read_file(outside_ + "/deny.txt"), 0);
    EXPECT_EQ(read_file(prot_ + "2/deny.txt"), 0);

    // A folder made later is marked before files in it are looked at.
    ASSERT_EQ(::mkdir((prot_ + "/new").c_str(), 0755), 0);
    wait_marks(4);
    put(prot_ + "/new/deny.txt", "x");
    EXPECT_EQ(read_file(prot_ + "/new/deny.txt"), EPERM);

    // A folder moved in brings its tree; one moved out loses its marks, and
    // its files pass without a request. One moved within the tree keeps them.
    ::mkdir((outside_ + "/in").c_str(), 0755);
    ::mkdir((outside_ + "/in/deeper").c_str(), 0755);
    put(outside_ + "/in/deeper/deny.txt", "x");
    ASSERT_EQ(::rename((outside_ + "/in").c_str(), (prot_ + "/in").c_str()), 0);
    wait_marks(6);
    EXPECT_EQ(read_file(prot_ + "/in/deeper/deny.txt"), EPERM);
    ASSERT_EQ(::rename((prot_ + "/in").c_str(), (prot_ + "/sub/in").c_str()), 0);
    EXPECT_EQ(read_file(prot_ + "/sub/in/deeper/deny.txt"), EPERM);
    ::mkdir((prot_ + "/new/below").c_str(), 0755);
    put(prot_ + "/new/below/deny.txt", "x");
    wait_marks(7);
    ASSERT_EQ(::rename((prot_ + "/new").c_str(), (outside_ + "/new").c_str()), 0);
    wait_marks(5);
    EXPECT_EQ(read_file(outside_ + "/new/deny.txt"), 0);
    EXPECT_EQ(read_file(outside_ + "/new/below/deny.txt"), 0);
    EXPECT_EQ(stats()["unmarked"], 2);
    EXPECT_EQ(read_file(prot_ + "/sub/in/deeper/deny.txt"), EPERM);

    // Files never in a marked folder never reach the client. (A write closed
    // in "new" just before it moved out may: its event is about a file under
    // a mark, named where it is when the event is read.)
    for (const LoggedRequest& r : requests()) {
        EXPECT_NE(r.path, outside_ + "/deny.txt");
        EXPECT_NE(r.path, prot_ + "2/deny.txt");
    }
}

// A folder of `levels` folders of `width` characters each below `top`, made
// one below the other (the whole path is longer than PATH_MAX), with the file
// `name` holding `text` in the second and in the lowest. The files are
// written in `scratch` (outside the marks) and moved in: only the test's
// reads open them in the tree. False when a step fails.
bool make_deep(const std::string& top, int levels, std::size_t width, const std::string& name,
               const std::string& text, const std::string& scratch) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (int level = 0; ok && level < levels; ++level) {
        const std::string folder(width, static_cast<char>('a' + level % 26));
        ok = ::mkdirat(fd, folder.c_str(), 0755) == 0;
        const int below =
            ok ? ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = below;
        ok = ok && fd >= 0;
        if (ok && (level == 1 || level == levels - 1)) {
            qivtest::write_text(scratch, text);
            ok = ::renameat(AT_FDCWD, scratch.c_str(), fd, name.c_str()) == 0;
        }
    }
    if (fd >= 0) ::close(fd);
    return ok;
}

// Opens `name` in the lowest of the folders make_deep made, folder by folder:
// 0 and the text read, or the open's errno.
int read_deep(const std::string& top, int levels, std::size_t width, const std::string& name,
              std::string* text = nullptr) {
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < levels; ++level) {
        const std::string folder(width, static_cast<char>('a' + level % 26));
        const int below = ::openat(fd, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = below;
    }
    if (fd < 0) return errno;
    const int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (file < 0) return err;
    char buf[256];
    const ssize_t n = ::read(file, buf, sizeof buf);
    ::close(file);
    if (text != nullptr && n > 0) text->assign(buf, static_cast<std::size_t>(n));
    return 0;
}

constexpr int kDeepLevels = 18;
constexpr std::size_t kDeepWidth = 250;

class FanotifyDeep : public Fanotify {
    void prepare() override {
        ::mkdir((prot_ + "/early").c_str(), 0755);
        ASSERT_TRUE(make_deep(prot_ + "/early", kDeepLevels, kDeepWidth, "clean.txt", "clean",
                              outside_ + "/scratch"));
    }
};

TEST_F(FanotifyDeep, FilesDeeperThanPathMaxAreMarkedAndRefused) {
    // The tree made before the start and one made while it runs are marked
    // to the bottom.
    EXPECT_EQ(stats()["marks"], 2 + kDeepLevels);
    start_client();
    ASSERT_EQ(::mkdir((prot_ + "/later").c_str(), 0755), 0);
    ASSERT_TRUE(make_deep(prot_ + "/later", kDeepLevels, kDeepWidth, "clean.txt", "clean",
                          outside_ + "/scratch"));
    wait_marks(3 + 2 * kDeepLevels);
    for (const char* top : {"/early", "/later"}) {
        // The client would allow the file; its path cannot be given to it.
        EXPECT_EQ(read_deep(prot_ + top, kDeepLevels, kDeepWidth, "clean.txt"), EPERM) << top;
        // Higher up, the same tree is asked about as always.
        std::string text;
        EXPECT_EQ(read_deep(prot_ + top, 2, kDeepWidth, "clean.txt", &text), 0) << top;
        EXPECT_EQ(text, "clean");
    }
    EXPECT_EQ(stats()["unplaced"], 2);
    int asked = 0;
    for (const LoggedRequest& r : requests()) {
        EXPECT_LT(r.path.size(), static_cast<std::size_t>(PATH_MAX)) << r.op;
        asked += r.op == "OPEN";
    }
    EXPECT_EQ(asked, 2);
}

class FanotifyMountInside : public Fanotify {
    bool mount_inside() override { return true; }
};

TEST_F(FanotifyMountInside, TheStandInsOwnMountIsNeverMarked) {
    start_client();
    // A trusted process (the scanner) opens the device: the device is not a
    // file to check, and the daemon never reads its own device for a check.
    const int rc = in_child([&] {
        const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::ioctl(fd, kTrustedRequest) != 0) return 100;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    put(prot_ + "/deny.txt", "x");
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    for (const LoggedRequest& r : requests())
        EXPECT_EQ(r.path.find("/mnt"), std::string::npos) << r.op << " " << r.path;
}

TEST_F(Fanotify, WritesRemovalsAndRenamesBecomeRequests) {
    put(prot_ + "/old.txt", "x");
    start_client();
    const std::string w = prot_ + "/w.txt", r = prot_ + "/r.txt", old = prot_ + "/old.txt";
    qivtest::write_text(w, "written");
    // The CLOSE names the file where it is when the event is read: wait for
    // it before the file moves.
    ASSERT_TRUE(wait_until([&] { return logged("CLOSE", w); }));
    ASSERT_EQ(::rename(w.c_str(), r.c_str()), 0);
    // A rename over a file is a request for the name it takes.
    ASSERT_EQ(::rename(r.c_str(), old.c_str()), 0);
    EXPECT_TRUE(wait_until([&] {
        return logged("RENAME", w) && logged("RENAME", r) && logged("RENAME", old);
    })) << "RENAME "
        << logged("RENAME", w) << " " << logged("RENAME", r) << " " << logged("RENAME", old);
    ASSERT_EQ(::unlink(old.c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return logged("UNLINK", old); }));
    EXPECT_TRUE(logged("OPEN", w));
    // Reading does not close a write.
    EXPECT_EQ(read_file(prot_ + "/w.txt"), ENOENT);
    for (const LoggedRequest& q : requests()) EXPECT_NE(q.op, "EXEC");
}

class FanotifyChangedFiles : public Fanotify {
    void prepare() override {
        put(prot_ + "/moving.txt", "moving");
        put(prot_ + "/vanishing.txt", "vanishing");
        put(prot_ + "/victim.txt", "victim");
        put(prot_ + "/decoy.txt", "decoy");
        put(prot_ + "/restless.txt", "restless");
    }
};

// The client (as a daemon would see it) changes the file while it checks
// it and then allows: the allow holds only for the file that was checked.
TEST_F(FanotifyChangedFiles, AnAllowHoldsOnlyForTheFileThatWasChecked) {
    const std::string moving = prot_ + "/moving.txt", moved = prot_ + "/moved.txt";
    const std::string vanishing = prot_ + "/vanishing.txt";
    const std::string victim = prot_ + "/victim.txt", decoy = prot_ + "/decoy.txt";
    const std::string restless = prot_ + "/restless.txt", restless2 = prot_ + "/restless2.txt";
    FanotifyClientOptions o;
    o.log = log_;
    o.before_answer = [&](const std::string& path) {
        if (path == moving) (void)::rename(moving.c_str(), moved.c_str());
        if (path == vanishing) (void)::unlink(vanishing.c_str());
        // Another file takes the name: the held one has none left.
        if (path == victim) (void)::rename(decoy.c_str(), victim.c_str());
        // Moved under every check: it never settles.
        if (path == restless) (void)::rename(restless.c_str(), restless2.c_str());
        if (path == restless2) (void)::rename(restless2.c_str(), restless.c_str());
    };
    client_ = std::make_unique<FanotifyClient>(sim_->device(), o);
    ASSERT_TRUE(client_->ok());

    // Asked again under its new name, then allowed.
    std::string text;
    EXPECT_EQ(read_file(moving, &text), 0);
    EXPECT_EQ(text, "moving");
    EXPECT_TRUE(logged("OPEN", moving));
    EXPECT_TRUE(logged("OPEN", moved));
    EXPECT_EQ(read_file(vanishing), EPERM);
    EXPECT_EQ(read_file(victim), EPERM);
    // The file that took the name is a file of its own.
    EXPECT_EQ(read_file(victim, &text), 0);
    EXPECT_EQ(text, "decoy");
    auto s = stats();
    EXPECT_EQ(s.at("asked-again"), 1);
    EXPECT_EQ(s.at("nameless"), 2);
    EXPECT_EQ(s.at("allowed"), 2);
    // A file moved under every check is refused after a few rounds, not left
    // waiting for the time-out (which would allow it).
    EXPECT_EQ(read_file(restless), EPERM);
    s = stats();
    EXPECT_EQ(s.at("unsettled"), 1);
    EXPECT_EQ(s.at("asked-again"), 8);
}

class FanotifyFewIds : public Fanotify {
    void prepare() override {
        put(prot_ + "/hold1.txt", "one");
        put(prot_ + "/hold2.txt", "two");
        put(prot_ + "/deny.txt", "x");
    }
    std::vector<std::string> extra_options() override { return {"--queue-ids", "2"}; }
};

// Every queue id is taken by an open the client holds: a third open is not
// allowed for that, it waits unasked until an id frees, and is refused then.
TEST_F(FanotifyFewIds, AnOpenWaitsForAFreeQueueIdAndIsNeverAllowedForTheLackOfOne) {
    const std::string release = start_holding_client();
    ASSERT_TRUE(client_->ok());
    std::atomic<int> one{-1}, two{-1}, third{-1};
    std::thread first([&] { one = read_file(prot_ + "/hold1.txt"); });
    std::thread second([&] { two = read_file(prot_ + "/hold2.txt"); });
    ASSERT_TRUE(wait_until([&] { return stats()["requests"] == 2; }));
    std::thread later([&] { third = read_file(prot_ + "/deny.txt"); });
    ASSERT_TRUE(wait_until([&] { return stats()["backlog"] == 1; }));
    EXPECT_EQ(stats()["waiting"], 3);
    EXPECT_EQ(third, -1);
    qivtest::write_text(release, "");
    first.join();
    second.join();
    later.join();
    EXPECT_EQ(one, 0);
    EXPECT_EQ(two, 0);
    EXPECT_EQ(third, EPERM);
    EXPECT_TRUE(logged("OPEN", prot_ + "/deny.txt"));
    EXPECT_EQ(stats().count("timeouts"), 0u);
}

class FanotifyBatchedAnswers : public Fanotify {
    void prepare() override {
        for (const char* name :
             {"hold1", "hold2", "hold3", "hold-deny1", "hold-deny2", "hold-changed"})
            put(prot_ + "/" + name, name);
    }
};

// The answers of one write go to the stand-in's reading threads, which carry
// them out side by side: each open gets its own verdict, and an allow still
// holds only for the file that was checked (one changed meanwhile is asked
// about again, then allowed).
TEST_F(FanotifyBatchedAnswers, EachAnswerOfOneWriteGoesToItsOwnOpen) {
    const std::string release = start_holding_client();
    ASSERT_TRUE(client_->ok());
    const std::vector<std::pair<std::string, int>> cases{
        {"hold1", 0},          {"hold2", 0},          {"hold3", 0},
        {"hold-deny1", EPERM}, {"hold-deny2", EPERM}, {"hold-changed", 0}};
    std::vector<std::atomic<int>> got(cases.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        got[i] = -1;
        readers.emplace_back([&, i] { got[i] = read_file(prot_ + "/" + cases[i].first); });
    }
    // All six held by the client, so that its answers go out together.
    ASSERT_TRUE(wait_until([&] { return requests().size() == 6; }));
    // Changed without an open (which the client would hold too).
    ASSERT_EQ(::truncate((prot_ + "/hold-changed").c_str(), 4), 0);
    qivtest::write_text(release, "");
    for (std::thread& t : readers) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
    auto s = stats();
    EXPECT_EQ(s["answers-handed"], 6) << sim_->command("fan");
    EXPECT_EQ(s["asked-again"], 1);
    EXPECT_EQ(s["allowed"], 4);
    EXPECT_EQ(s["denied"], 2);
    EXPECT_EQ(s.count("timeouts"), 0u);
}

class FanotifyShortTimeOut : public Fanotify {
    std::string timeout_ms() override { return "300"; }
    void prepare() override {
        put(prot_ + "/hold.txt", "held text");
        put(prot_ + "/hold2.txt", "held too");
    }
};

TEST_F(FanotifyShortTimeOut, AnOpenWithoutVerdictIsAllowedAtTheTimeOut) {
    start_client();
    std::string text;
    EXPECT_EQ(read_file(prot_ + "/hold.txt", &text), 0);
    EXPECT_EQ(text, "held text");
    EXPECT_TRUE(logged("OPEN", prot_ + "/hold.txt"));
    EXPECT_EQ(stats()["timeouts"], 1);
}

TEST_F(FanotifyShortTimeOut, EachOfRequestsAskedOneAfterTheOtherIsAllowedAtItsOwnTimeOut) {
    // The second is asked while the first waits, when the timing thread
    // already waits for the first's time-out only: it must still be let go
    // at its own, and not before it.
    FanotifyClientOptions o;
    o.silent = true;
    client_ = std::make_unique<FanotifyClient>(sim_->device(), o);
    ASSERT_TRUE(client_->ok());
    int first = -1;
    std::thread opener([&] { first = read_file(prot_ + "/hold.txt"); });
    ASSERT_TRUE(wait_until([&] { return stats()["requests"] == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(read_file(prot_ + "/hold2.txt", &text), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    opener.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(text, "held too");
    EXPECT_EQ(stats()["timeouts"], 2);
}

TEST_F(FanotifyShortTimeOut, ARequestTheDaemonNeverReadIsWithdrawnAtTheTimeOut) {
    // A daemon that holds the device but reads nothing.
    FanotifyClientOptions o;
    o.silent = true;
    client_ = std::make_unique<FanotifyClient>(sim_->device(), o);
    ASSERT_TRUE(client_->ok());
    EXPECT_EQ(read_file(prot_ + "/hold.txt"), 0);
    EXPECT_EQ(stats()["timeouts"], 1);
    EXPECT_EQ(sim_->command("pending"), "0");
}

class FanotifyDeviceClose : public Fanotify {
    void prepare() override {
        put(prot_ + "/hold.txt", "held");
        put(prot_ + "/deny.txt", "x");
    }
};

TEST_F(FanotifyDeviceClose, ClosingTheDeviceAllowsWaitingAndLaterOpens) {
    // Without a daemon nothing is asked.
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), 0);
    start_client();
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    int held = -1;
    std::thread opener([&] { held = read_file(prot_ + "/hold.txt"); });
    ASSERT_TRUE(wait_until([&] { return stats()["waiting"] == 1; }));
    // The time-out is two minutes: only the close lets it go now.
    const auto killed = std::chrono::steady_clock::now();
    client_->kill();
    opener.join();
    EXPECT_EQ(held, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(60));
    ASSERT_TRUE(wait_until([&] { return stats()["holders"] == 0; }));
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), 0);
    auto s = stats();
    EXPECT_EQ(s["released"], 1);
    EXPECT_EQ(s["unwatched"], 2);
    EXPECT_EQ(s["holders"], 0);

    // A daemon that comes back is asked again, and only about new opens.
    ::unlink(log_.c_str());
    start_client();
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].path, prot_ + "/deny.txt");

    // A daemon that unregisters is not asked any more, though it keeps the
    // device open.
    client_->kill();
    start_client([](int device) { qivdev::send_unregister(device); });
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), 0);
    EXPECT_EQ(stats()["holders"], 0);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FanotifyDeviceClose, ADeadDaemonWhoseChildKeepsTheDeviceOpenHoldsNobody) {
    // The client's child inherits the device and outlives it.
    const std::string child_pid = work_.file("child.pid");
    start_client([&](int) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        qivtest::write_text(child_pid, std::to_string(child));
    });
    const pid_t child = std::stoi(qivtest::read_text(child_pid));
    int held = -1;
    std::thread opener([&] { held = read_file(prot_ + "/hold.txt"); });
    ASSERT_TRUE(wait_until([&] { return stats()["waiting"] == 1; }));
    client_->kill();
    opener.join();
    EXPECT_EQ(held, 0);
    auto s = stats();
    EXPECT_EQ(s["released"], 1);
    EXPECT_EQ(s["dead"], 1);
    EXPECT_EQ(s["holders"], 0);
    EXPECT_EQ(read_file(prot_ + "/deny.txt"), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

class FanotifyExemptions : public Fanotify {
    void prepare() override { put(prot_ + "/deny.txt", "x"); }
};

// What a process reports through a file of its own (the test reads it later).
void report(const std::string& file, int value) {
    qivtest::write_text(file, std::to_string(value));
}

TEST_F(FanotifyExemptions, TheDaemonsTreeAndTrustedProcessesAreNeverHeld) {
    const std::string deny = prot_ + "/deny.txt";
    const std::string by_client = work_.file("by-client"), by_grandchild = work_.file("by-child");
    // The client opens the file itself and through a child of its own; a
    // held open would wait for the client's own answer.
    start_client([&](int) {
        report(by_client, read_file(deny));
        report(by_grandchild, in_child([&] { return read_file(deny); }));
    });
    EXPECT_EQ(qivtest::read_text(by_client), "0");
    EXPECT_EQ(qivtest::read_text(by_grandchild), "0");

    struct Case {
        const char* what;
        long request;  // -1: none
        int expected;
    } cases[] = {
        {"an ordinary process", -1, EPERM},
        {"trusted by 0x4B10", kTrustedRequest, 0},
        {"exempt by 0x4B11", kExemptRequest, 0},
    };
    for (const Case& c : cases) {
        const int rc = in_child([&] {
            if (c.request >= 0) {
                const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::ioctl(fd, c.request, fd) != 0) return 100;
                ::close(fd);
            }
            return read_file(deny);
        });
        EXPECT_EQ(rc, c.expected) << c.what;
    }
    // The request made by one thread counts for its whole process.
    std::thread([&] {
        const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ioctl(fd, kTrustedRequest), 0);
        ::close(fd);
    }).join();
    EXPECT_EQ(read_file(deny), 0);

    // Only the ordinary process reached the client.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].pid, client_->pid());
    const auto s = stats();
    EXPECT_EQ(s.at("exempt"), 5);
    EXPECT_EQ(s.at("trusted"), 2);
    EXPECT_EQ(s.at("exempted"), 1);
}

// A process is judged as it is at each open, through the parents met before:
// a child of the client's child is of the daemon's tree; an ordinary
// process keeps being asked, under the real uid it has at each open, and so
// is its child.
TEST_F(FanotifyExemptions, AProcessIsJudgedAsItIsNowThroughTheParentsMetBefore) {
    const std::string deny = prot_ + "/deny.txt";
    const std::string by_line = work_.file("by-line");
    start_client([&](int) {
        report(by_line, in_child([&] {
                   const int child = read_file(deny);
                   const int grandchild = in_child([&] { return read_file(deny); });
                   return child * 10 + grandchild;
               }));
    });
    EXPECT_EQ(qivtest::read_text(by_line), "0");

    constexpr uid_t kOther = 4321;
    const int rc = in_child([&] {
        if (read_file(deny) != EPERM) return 1;
        // The real uid changes; root's rights stay.
        if (::setresuid(kOther, 0, 0) != 0) return 2;
        if (read_file(deny) != EPERM) return 3;
        return in_child([&] { return read_file(deny) == EPERM ? 0 : 4; });
    });
    EXPECT_EQ(rc, 0);
    const auto asked = requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].uid, 0u);
    EXPECT_EQ(asked[1].uid, kOther);
    EXPECT_EQ(asked[1].pid, asked[0].pid);
    EXPECT_EQ(asked[2].uid, kOther);
    EXPECT_NE(asked[2].pid, asked[0].pid);
    EXPECT_EQ(stats().at("exempt"), 2);
}

// The module's cache of allowed files, kept by the stand-in when the daemon
// gives it a size: a known file is answered without a request while it is
// the file that was allowed, under the name it was asked about, and nobody
// holds it open for writing.
class FanotifyCache : public Fanotify {
protected:
    // A device client that gives the cache this size.
    void start_cached_client(int size) {
        start_client([size](int device) {
            int value = size;
            if (::ioctl(device, kCacheSizeRequest, &value) != 0) ::_exit(3);
        });
    }
    // OPEN requests for the path, or with `any_name` for any name it begins.
    int asked(const std::string& path, bool any_name = false) {
        int n = 0;
        for (const LoggedRequest& r : requests())
            n += r.op == "OPEN" && (any_name ? r.path.rfind(path, 0) == 0 : r.path == path);
        return n;
    }
    // The cache-size request again, from a process of its own.
    int send_cache_size(int size) {
        return in_child([&] {
            const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::ioctl(fd, kCacheSizeRequest, &size) == 0 ? 0 : 100;
        });
    }
    // kReaders threads open the known files many(0..kFiles-1) over and over
    // while a child process writes `changed` round after round through
    // write_round(round, text) (0 when it went well; the same length of
    // text every time, so that only the write's notice tells): this
    // process's next open of `changed` is asked about once per round, no
    // known file is asked about again and every reader's open succeeds.
    void read_known_files_while_one_is_written(
        const std::function<std::string(int)>& many, const std::string& changed,
        const std::function<int(int round, const char* text)>& write_round) {
        constexpr int kReaders = 8, kOpens = 600, kRounds = 20;
        for (int i = 0; i < kFiles; ++i) put(many(i), "text");
        put(changed, "round 00");
        start_cached_client(1000);
        for (int i = 0; i < kFiles; ++i) ASSERT_EQ(read_file(many(i)), 0);
        ASSERT_EQ(read_file(changed), 0);
        // OPEN requests of this process for the written file (the writer's
        // own opens are another process's).
        const auto asked_here = [&] {
            int n = 0;
            for (const LoggedRequest& r : requests())
                n += r.op == "OPEN" && r.path == changed && r.pid == ::getpid();
            return n;
        };
        std::atomic<int> failed{0}, running{kReaders};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                for (int i = 0; i < kOpens; ++i)
                    if (read_file(many(r * 25 + i)) != 0) ++failed;
                --running;
            });
        for (int round = 1; round <= kRounds || running > 0; ++round) {
            const int before = asked_here();
            char text[16];
            std::snprintf(text, sizeof text, "round %02d", round % 100);
            EXPECT_EQ(in_child([&] { return write_round(round, text); }), 0) << round;
            EXPECT_EQ(read_file(changed), 0) << round;
            EXPECT_EQ(asked_here(), before + 1) << round;
        }
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(failed, 0);
        for (int i = 0; i < kFiles; ++i) EXPECT_EQ(asked(many(i)), 1) << many(i);
        // The counts are the sums over the groups.
        EXPECT_GE(stats()["cache-hits"], kReaders * kOpens);
    }
    static constexpr int kFiles = 200;
};

TEST_F(FanotifyCache, AKnownFileIsAskedAgainOnceItMayHaveChanged) {
    start_cached_client(1000);
    struct Case {
        const char* what;
        // Changes the known file `path`; returns the name to open then.
        std::function<std::string(const std::string& path)> change;
        bool asked;
    };
    std::vector<int> keep_open;
    std::vector<std::pair<void*, std::size_t>> mappings;
    const Case cases[] = {
        {"nothing", [](const std::string& p) { return p; }, false},
        {"a write closed",
         [](const std::string& p) {
             qivtest::write_text(p, "other text");
             return p;
         },
         true},
        {"renamed",
         [](const std::string& p) {
             ::rename(p.c_str(), (p + ".moved").c_str());
             return p + ".moved";
         },
         true},
        {"renamed away and back",
         [](const std::string& p) {
             ::rename(p.c_str(), (p + ".away").c_str());
             ::rename((p + ".away").c_str(), p.c_str());
             return p;
         },
         true},
        {"given a second name",
         [&](const std::string& p) {
             ::link(p.c_str(), (p + ".second").c_str());
             return p;
         },
         true},
        {"written through a name outside, gone again",
         [&](const std::string& p) {
             const std::string other = outside_ + "/third";
             ::link(p.c_str(), other.c_str());
             const int fd = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
             (void)::pwrite(fd, "X", 1, 0);
             ::close(fd);
             ::unlink(other.c_str());
             return p;
         },
         true},
        {"held open for writing",
         [&](const std::string& p) {
             keep_open.push_back(::open(p.c_str(), O_RDWR | O_CLOEXEC));
             return p;
         },
         true},
        {"mapped for writing, its descriptor closed",
         [&](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
             void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             ::close(fd);
             if (m != MAP_FAILED) mappings.emplace_back(m, 4096);
             return p;
         },
         true},
        {"truncated by name",
         [](const std::string& p) {
             (void)::truncate(p.c_str(), 3);
             return p;
         },
         true},
        {"the cache-size request again",
         [&](const std::string& p) {
             EXPECT_EQ(send_cache_size(1000), 0);
             return p;
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = prot_ + "/known" + std::to_string(n++) + ".txt";
        put(path, "known text");
        EXPECT_EQ(read_file(path), 0) << c.what;
        const long long hits = stats()["cache-hits"];
        EXPECT_EQ(read_file(path), 0) << c.what;
        EXPECT_EQ(stats()["cache-hits"], hits + 1) << c.what;
        EXPECT_EQ(asked(path), 1) << c.what;
        // Asked under any of its names (a second one may be the one given).
        const std::string now = c.change(path);
        const int before = asked(path, true);
        EXPECT_EQ(read_file(now), 0) << c.what;
        EXPECT_EQ(asked(path, true), before + (c.asked ? 1 : 0)) << c.what;
    }
    for (int fd : keep_open) ::close(fd);
    for (const auto& [m, size] : mappings) ::munmap(m, size);
    const auto s = stats();
    // The client's registration and request, and the case's request.
    EXPECT_EQ(s.at("cache-resets"), 3);
    EXPECT_GE(s.at("cache-busy") + s.at("cache-misses"), 2);
}

TEST_F(FanotifyCache, ADeniedFileIsNeverKeptAndTheDefaultSizeKeepsNothing) {
    put(prot_ + "/deny.txt", "x");
    put(prot_ + "/clean.txt", "clean");
    // Size 0, as the daemon sends it by default: no cache.
    start_cached_client(0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read_file(prot_ + "/clean.txt"), 0);
        EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    }
    EXPECT_EQ(asked(prot_ + "/clean.txt"), 2);
    EXPECT_EQ(stats().count("cache-hits"), 0u);

    ::unlink(log_.c_str());
    client_->kill();
    start_cached_client(10);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read_file(prot_ + "/clean.txt"), 0);
        EXPECT_EQ(read_file(prot_ + "/deny.txt"), EPERM);
    }
    EXPECT_EQ(asked(prot_ + "/clean.txt"), 1);
    EXPECT_EQ(asked(prot_ + "/deny.txt"), 2);
}

TEST_F(FanotifyCache, TheOldestEntryGoesAndACacheSizeRequestOrANewDaemonEmptiesIt) {
    for (int i = 0; i < 3; ++i) put(prot_ + "/f" + std::to_string(i), "text");
    start_cached_client(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(prot_ + "/f" + std::to_string(i)), 0);
    EXPECT_EQ(read_file(prot_ + "/f2"), 0);  // known
    EXPECT_EQ(read_file(prot_ + "/f0"), 0);  // gone with the third
    EXPECT_EQ(asked(prot_ + "/f2"), 1);
    EXPECT_EQ(asked(prot_ + "/f0"), 2);
    EXPECT_EQ(stats()["cache-evicted"], 2);

    // The cache-size request again, with the same size: nothing stays known.
    EXPECT_EQ(read_file(prot_ + "/f2"), 0);
    EXPECT_EQ(asked(prot_ + "/f2"), 1);
    ASSERT_EQ(send_cache_size(2), 0);
    for (const char* name : {"/f0", "/f2"}) {
        const int before = asked(prot_ + name);
        EXPECT_EQ(read_file(prot_ + name), 0);
        EXPECT_EQ(asked(prot_ + name), before + 1) << name;
    }

    // The daemon starts again: what its predecessor allowed is asked again.
    client_->kill();
    ASSERT_TRUE(wait_until([&] { return stats()["holders"] == 0; }));
    start_cached_client(2);
    EXPECT_EQ(read_file(prot_ + "/f2"), 0);
    EXPECT_EQ(asked(prot_ + "/f2"), 3);
}

// Many readers at once, answered by several threads of the stand-in: known
// files are never asked about again, and a file written in place meanwhile
// is asked about at the next open, whichever thread read its write.
TEST_F(FanotifyCache, ManyReadersOfKnownFilesAndAFileWrittenMeanwhile) {
    const std::string changed = prot_ + "/changed.txt";
    read_known_files_while_one_is_written(
        [&](int i) { return prot_ + "/many" + std::to_string(i % kFiles); }, changed,
        [&](int, const char* text) {
            qivtest::write_text(changed, text);
            return 0;
        });
}

// The folders shared out over the given number of content groups: eight
// folders below the marked one, each in the next group in turn.
class FanotifyGroups : public FanotifyCache, public ::testing::WithParamInterface<int> {
protected:
    static constexpr int kFolders = 8;
    std::vector<std::string> extra_options() override {
        return {"--fanotify-groups", std::to_string(GetParam())};
    }
    void prepare() override {
        for (int f = 0; f < kFolders; ++f) ::mkdir(folder(f).c_str(), 0755);
    }
    std::string folder(int f) const { return prot_ + "/d" + std::to_string(f % kFolders); }
};

// Many readers of known files in several folders, answered by several
// threads from several groups: no known file is asked about again, and a
// file written through a name in a folder of another group (a hard link
// made for the write, or a rename there and back) is asked about at its
// next open.
TEST_P(FanotifyGroups, ManyReadersOfKnownFilesAndAFileWrittenThroughAnotherFolder) {
    const std::string changed = folder(0) + "/changed.txt";
    read_known_files_while_one_is_written(
        [&](int i) { return folder(i) + "/many" + std::to_string(i % kFiles); }, changed,
        [&](int round, const char* text) {
            const std::string other = folder(1 + round % (kFolders - 1)) + "/other.txt";
            if (round % 2 == 0) {
                if (::link(changed.c_str(), other.c_str()) != 0) return 100;
                qivtest::write_text(other, text);
                return ::unlink(other.c_str()) == 0 ? 0 : 101;
            }
            if (::rename(changed.c_str(), other.c_str()) != 0) return 102;
            qivtest::write_text(other, text);
            return ::rename(other.c_str(), changed.c_str()) == 0 ? 0 : 103;
        });
    const auto counts = stats();
    EXPECT_EQ(counts.at("groups"), GetParam());
    EXPECT_EQ(counts.at("marks"), kFolders + 1);
}

// A folder made later is given a group of its own in turn and held there.
TEST_P(FanotifyGroups, FoldersMadeLaterAreHeldInEveryGroup) {
    start_cached_client(10);
    for (int f = 0; f < 2 * GetParam(); ++f) {
        const std::string made = prot_ + "/later" + std::to_string(f);
        ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
        wait_marks(kFolders + 2 + f);
        put(made + "/deny.txt", "x");
        EXPECT_EQ(read_file(made + "/deny.txt"), EPERM) << made;
        EXPECT_EQ(read_file(made + "/deny.txt"), EPERM) << made;
        EXPECT_EQ(asked(made + "/deny.txt"), 2) << made;
    }
}

// A folder moved out of the trees takes its files where no group reports
// their writes: what the cache knew of them goes.
TEST_P(FanotifyGroups, AFileWrittenWhileItsFolderWasOutsideIsAskedAgain) {
    const std::string known = folder(1) + "/known.txt";
    put(known, "known text");
    start_cached_client(10);
    EXPECT_EQ(read_file(known), 0);
    EXPECT_EQ(read_file(known), 0);
    EXPECT_EQ(asked(known), 1);
    const std::string away = outside_ + "/d1";
    ASSERT_EQ(::rename(folder(1).c_str(), away.c_str()), 0);
    wait_marks(kFolders);
    EXPECT_EQ(stats()["cache-unmarked"], 1);
    qivtest::write_text(away + "/known.txt", "other text");
    ASSERT_EQ(::rename(away.c_str(), folder(1).c_str()), 0);
    wait_marks(kFolders + 1);
    EXPECT_EQ(read_file(known), 0);
    EXPECT_EQ(asked(known), 2);
}

INSTANTIATE_TEST_SUITE_P(Groups, FanotifyGroups, ::testing::Values(1, 4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param);
                         });

class FanotifyCacheExempt : public FanotifyCache {
    // Made before the folders are marked: no write of them is ever
    // reported. The folders are shared out over the content groups.
    void prepare() override {
        for (int f = 0; f < 4; ++f) {
            ::mkdir(sub(f).c_str(), 0755);
            put(sub(f) + "/deny.txt", "x");
        }
    }

protected:
    std::string sub(int f) const { return prot_ + "/d" + std::to_string(f); }
};

// Opens of processes the stand-in answers itself never cross to the daemon,
// however many there are, whichever group holds them.
TEST_F(FanotifyCacheExempt, ExemptOpensAreAnsweredWithoutARequest) {
    start_cached_client(10);
    const int rc = in_child([&] {
        const int fd = ::open(sim_->device().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::ioctl(fd, kTrustedRequest) != 0) return 100;
        ::close(fd);
        for (int i = 0; i < 50; ++i)
            if (read_file(sub(i % 4) + "/deny.txt") != 0) return 101;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    const auto s = stats();
    EXPECT_EQ(s.count("requests"), 0u);
    EXPECT_EQ(s.at("exempt"), 50);
    EXPECT_EQ(s.at("groups"), 4);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
