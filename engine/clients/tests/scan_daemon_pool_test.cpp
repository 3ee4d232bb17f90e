// The scan-daemon pool and the network engine against fake daemon processes:
// which server a check goes to, how servers are refused and come back with
// the refresh (on a clock the test moves), how checks end, and the manager
// in network mode as the monitor would drive it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/engine_manager.h"
#include "clients/scan_daemon_pool.h"
#include "error_code.h"
#include "fake_scand.h"
#include "net/clock.h"
#include "qivtest/temp_dir.h"
#include "services/engine_error.h"
#include "services/manager_service.h"

namespace {

using qivtest::FakeDaemon;
using qivtest::kEicar;

// Time stands still here unless a test adds to now_, so a refresh interval passes without any
// sleeping.
class TestClock : public Net::Clock {
public:
    std::time_t now() override { return now_; }
    std::time_t now_ = 1'000'000;
};

using qivtest::error_code;

// What an engine registers for the next poll.
class Registrations : public QivPoll {
public:
    // The record is copied, so what poll() writes into revents stays in this vector. The code
    // under test is not handed these results; process() and pending_requests() are simply called
    // after the wait.
    void add(pollfd* record) override { fds.push_back(*record); }
    std::vector<pollfd> fds;
};

// One call of the pool's result callback, kept in order of arrival.
struct Ended {
    std::string path;
    int file_id;
    CheckOutcome outcome;
    ScanDaemonEnd end;
};

// Tests make their daemons and pools as locals, so these are gone before TearDown takes the clock
// away and before the folder and ended_ are destroyed.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { Net::set_clock(clock_); }
    // Without this, later tests of the same process would go on running on this test's clock.
    void TearDown() override { Net::set_clock(nullptr); }

    // A daemon on a UNIX socket of its own, logging what reaches it.
    std::unique_ptr<FakeDaemon> daemon(const std::string& name,
                                       std::vector<std::string> args = {}) {
        // The name yields both paths: daemon("a") listens on a.sock and logs to a.log. FakeDaemon
        // looks for "--log" among its arguments to learn which file events() and count() read.
        args.insert(args.end(), {"--unix", socket(name), "--log", dir_ / (name + ".log")});
        return std::make_unique<FakeDaemon>(args);
    }
    std::string socket(const std::string& name) const { return dir_ / (name + ".sock"); }

    std::unique_ptr<ScanDaemonPool> pool(const ScanDaemonServerList& servers,
                                         const ScanDaemonSettings& settings = {}) {
        // The callback holds the fixture's address, so a pool must not outlive the fixture. All
        // pools of a test write to the same ended_, which is why tests that make several pools
        // clear it in between.
        auto made = std::make_unique<ScanDaemonPool>(servers, settings);
        made->set_result_callback([this](const std::string& path, int id,
                                         const CheckOutcome& outcome, ScanDaemonEnd end) {
            ended_.push_back({path, id, outcome, end});
        });
        return made;
    }

    // Runs the pool as an event loop would until `count` checks have ended.
    void run(ScanDaemonPool& p, std::size_t count) {
        // The count is a total over the test, not the number of new ends: run(*p, 3) after run(*p,
        // 2) waits for one more check. The round limit turns a pool that never finishes into a
        // failure instead of a hang.
        for (int round = 0; round < 100000 && ended_.size() < count; ++round) {
            Registrations poller;
            p.register_fds(&poller);
            // With nothing registered no event can come any more, so the loop leaves and the final
            // comparison reports the shortfall.
            if (poller.fds.empty()) break;
            // A failed ASSERT returns from run() only; the calling test continues with its next
            // line.
            ASSERT_GT(poll(poller.fds.data(), poller.fds.size(), 60000), 0);
            p.process();
        }
        ASSERT_EQ(count, ended_.size());
    }

    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
    // This has to stay ahead of eicar_ and clean_, whose initializers write into the folder;
    // members are initialized in order of declaration.
    qivtest::TempDir dir_{"scand-pool"};
    std::string eicar_ = dir_.write("eicar.com", kEicar);
    std::string clean_ = dir_.write("clean.txt", "nothing to see");
    std::vector<Ended> ended_;
};

TEST_F(PoolTest, PriorityAndOpenSessionsChooseTheServer) {
    auto a = daemon("a");
    auto b = daemon("b");
    {
        // Higher priority first: a busy first server makes the next check go
        // to the server with fewer sessions.
        auto p = pool({{socket("a"), 5}, {socket("b"), 1}});
        // Nothing is run between the two checks, so the first still occupies its session when the
        // second picks a server: "a" has one session by then and "b" has none.
        p->check_async(eicar_, 1, 0);
        EXPECT_EQ(1u, p->server_sessions(0));
        EXPECT_EQ(0u, p->server_sessions(1));
        p->check_async(clean_, 2, 0);
        EXPECT_EQ(1u, p->server_sessions(0));
        EXPECT_EQ(1u, p->server_sessions(1));
        run(*p, 2);
        for (const Ended& e : ended_) {
            EXPECT_EQ(ScanDaemonEnd::kFinished, e.end);
            // The checks may end in either order, so the expected code is chosen by file id and
            // not by position.
            EXPECT_EQ(e.file_id == 1 ? 1u : 0u, e.outcome.result_code) << e.file_id;
        }
        // Finished sessions stay open and are reused.
        p->check_async(eicar_, 3, 0);
        EXPECT_EQ(2u, p->session_count());
        run(*p, 3);
    }
    // Left in place, the three old entries would satisfy run(*p, 3) at once and the new checks
    // would never be driven.
    ended_.clear();
    {
        // Higher priority second: it takes every check, however many
        // sessions it already has.
        auto p = pool({{socket("a"), 1}, {socket("b"), 5}});
        // None of the three has finished when the next one starts, so no session can be reused and
        // each check opens its own.
        for (int id = 1; id <= 3; ++id) p->check_async(eicar_, id, 0);
        EXPECT_EQ(0u, p->server_sessions(0));
        EXPECT_EQ(3u, p->server_sessions(1));
        run(*p, 3);
        EXPECT_EQ(3u, p->session_count());
    }
}

TEST_F(PoolTest, UnreachableAndRefusingServersAreSkipped) {
    // A failed server of the highest priority still leaves a lower one usable.
    auto b = daemon("b");
    // Server indexes follow the order of this list and not the priorities, so index 1 is "b".
    auto p = pool({{dir_ / "nobody.sock", 10}, {socket("b"), 1}});
    p->check_async(eicar_, 1, 0);
    EXPECT_EQ(1u, p->server_sessions(1));
    run(*p, 1);
    EXPECT_EQ(1u, ended_[0].outcome.result_code);

    std::string text;
    // One address fails as a missing socket file, the other as a TCP port where no listener is
    // expected; only when every server has failed does the check throw.
    auto none = pool({{dir_ / "nobody.sock", 1}, {"127.0.0.1:1", 2}});
    EXPECT_EQ(15, error_code([&] { none->check_async(eicar_, 2, 0); }, &text));
    EXPECT_EQ("there are no free servers", text);
    EXPECT_EQ(0u, none->session_count());
}

TEST_F(PoolTest, ARefusingDaemonIsSkippedUntilTheNextRefresh) {
    // "a" greets the probe, refuses the next session with 401, then accepts.
    auto a = daemon("a", {"--greet", "ok,401,ok"});
    auto b = daemon("b");
    auto p = pool({{socket("a"), 5}, {socket("b"), 1}});
    // The check moves on to "b" within the same call: the 401 costs "a" its turn, but the caller
    // sees no error.
    p->check_async(eicar_, 1, 0);
    EXPECT_EQ(0u, p->server_sessions(0));
    EXPECT_EQ(1u, p->server_sessions(1));
    clock_->now_ += 9;
    p->check_async(eicar_, 2, 0);
    EXPECT_EQ(0u, p->server_sessions(0));
    EXPECT_EQ(2u, p->server_sessions(1));
    // The two connections are the probe and the refused session. Nine seconds after the refusal
    // the second check has added none, although "a" has the higher priority.
    EXPECT_EQ(2, a->count("connect"));
    clock_->now_ += 1;
    p->check_async(eicar_, 3, 0);
    EXPECT_EQ(1u, p->server_sessions(0));
    // At ten seconds "a" is tried again; the third connection meets the last greeting of the list,
    // "ok", and carries the check.
    EXPECT_EQ(3, a->count("connect"));
    run(*p, 3);
    for (const Ended& e : ended_) EXPECT_EQ(1u, e.outcome.result_code);
}

TEST_F(PoolTest, FailedServersAreProbedOncePerRefresh) {
    // No daemon exists yet at this path. The one started below takes the same name and therefore
    // the same socket, so the pool can find it without being told.
    auto p = pool({{socket("late"), 1}});
    EXPECT_EQ(15, error_code([&] { p->check_async(eicar_, 1, 0); }));
    // The daemon starts; until 10 seconds have passed nobody looks again.
    auto late = daemon("late");
    clock_->now_ += 9;
    EXPECT_EQ(15, error_code([&] { p->check_async(eicar_, 1, 0); }));
    // The second refusal came from what the pool remembered: the daemon was already listening, yet
    // nothing connected to it.
    EXPECT_EQ(0, late->count("connect"));
    clock_->now_ += 1;
    p->check_async(eicar_, 1, 0);
    // One probe (said goodbye to) and the session of the check.
    EXPECT_EQ(2, late->count("connect"));
    run(*p, 1);
    EXPECT_EQ(1u, ended_[0].outcome.result_code);
}

TEST_F(PoolTest, ChecksThatCannotStartFailWith11AndCloseTheirSession) {
    // Started without a UNIX socket, this daemon is reached over TCP, where the file's contents
    // are sent and not its path.
    auto tcp = std::make_unique<FakeDaemon>(std::vector<std::string>{});
    auto p = pool({{tcp->tcp(), 1}});
    // Nothing to ask for an empty file over TCP; a missing file cannot be uploaded.
    for (const std::string& path : {dir_.write("empty", ""), dir_ / "missing"}) {
        // The failure is thrown out of check_async itself, and neither the session nor the request
        // may remain, or the id would stay taken by a check that never ends.
        EXPECT_EQ(11, error_code([&] { p->check_async(path, 1, 0); })) << path;
        EXPECT_EQ(0u, p->session_count());
        EXPECT_EQ(0u, p->request_count());
    }
    CheckOutcome outcome;
    EXPECT_EQ(11, error_code([&] { p->check_sync(dir_.write("empty2", ""), &outcome, 0); }));
    // A check that could not start is reported by the exception alone; a callback as well would
    // tell the caller twice.
    EXPECT_TRUE(ended_.empty());
}

TEST_F(PoolTest, CancelClosesTheSessionAndTheCallbackHearsOnlyTheCancel) {
    // The silent daemon never answers the scan command, so the check is certain to be still
    // outstanding when it is cancelled.
    auto a = daemon("a", {"--reply", "silent"});
    auto p = pool({{socket("a"), 1}});
    p->check_async(eicar_, 4, 0);
    // An id that has no check gives false. Id 4 gives true once and then false, because the first
    // cancel removed its entry.
    EXPECT_FALSE(p->cancel(5));
    EXPECT_TRUE(p->cancel(4));
    EXPECT_FALSE(p->cancel(4));
    EXPECT_EQ(0u, p->session_count());
    EXPECT_EQ(0u, p->server_sessions(0));
    EXPECT_EQ(0, p->process());
    // There is exactly one entry, the cancel; closing the session must not add a kFailed for the
    // same check.
    ASSERT_EQ(1u, ended_.size());
    EXPECT_EQ(ScanDaemonEnd::kCancelled, ended_[0].end);
    EXPECT_EQ(eicar_, ended_[0].path);
}

TEST_F(PoolTest, ABrokenExchangeEndsAsFailedAndItsSessionIsNotReused) {
    struct Case {
        const char* reply;
    } cases[] = {{"close"}, {"525"}, {"long"}};
    for (const Case& c : cases) {
        // run() compares totals, so each case has to start from an empty list.
        ended_.clear();
        auto d = daemon(c.reply, {"--reply", c.reply});
        auto p = pool({{socket(c.reply), 1}});
        p->check_async(eicar_, 1, 0);
        run(*p, 1);
        EXPECT_EQ(ScanDaemonEnd::kFailed, ended_[0].end) << c.reply;
        // With "close" a detection arrives before the connection breaks (the session test counts
        // one), yet the pool hands out an empty outcome. A code of 0 therefore means a clean file
        // only together with kFinished.
        EXPECT_EQ(0u, ended_[0].outcome.result_code) << c.reply;
        EXPECT_TRUE(ended_[0].outcome.detected.empty()) << c.reply;
        EXPECT_EQ(0u, p->session_count()) << c.reply;
    }
}

TEST_F(PoolTest, SynchronousChecks) {
    auto a = daemon("a");
    auto p = pool({{socket("a"), 1}});
    CheckOutcome outcome;
    p->check_sync(eicar_, &outcome, 0);
    EXPECT_EQ(1u, outcome.result_code);
    EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, outcome.detected);
    // The same outcome object is passed again on purpose: the name found by the first check must
    // be gone after the clean one.
    p->check_sync(clean_, &outcome, 0);
    EXPECT_EQ(0u, outcome.result_code);
    EXPECT_TRUE(outcome.detected.empty());
    EXPECT_EQ(1u, p->session_count());
    EXPECT_EQ(1, a->count("connect") - 1);  // the probe, then one session for both
}

TEST_F(PoolTest, ASilentDaemonEndsASynchronousCheckAfterTheTimeOuts) {
    auto a = daemon("a", {"--reply", "silent"});
    ScanDaemonSettings settings;
    // These are real seconds. The test clock never moves here, so a limit measured on it would
    // never run out.
    settings.first_timeout = 1;
    settings.second_timeout = 1;
    auto p = pool({{socket("a"), 1}}, settings);
    CheckOutcome outcome;
    EXPECT_EQ(11, error_code([&] { p->check_sync(eicar_, &outcome, 0); }));
    EXPECT_EQ(0u, p->session_count());
}

TEST_F(PoolTest, ADaemonThatStopsReadingTheUploadEndsASynchronousCheck) {
    // No "--unix" is given: only an upload over TCP can block on a daemon that has stopped
    // reading.
    FakeDaemon d({"--reply", "stall"});
    // Far more than the socket buffers of both sides hold; sparse, so cheap.
    const std::string big = dir_ / "big";
    qivtest::write_text(big, "");
    // 64 << 20 is 67,108,864 bytes. truncate() extends the empty file with a hole that reads as
    // zeros and takes almost no disk space.
    ASSERT_EQ(0, truncate(big.c_str(), 64 << 20));
    ScanDaemonSettings settings;
    settings.first_timeout = 1;
    settings.second_timeout = 1;
    auto p = pool({{d.tcp(), 1}}, settings);
    CheckOutcome outcome;
    EXPECT_EQ(11, error_code([&] { p->check_sync(big, &outcome, 0); }));
    EXPECT_EQ(0u, p->session_count());
}

// A returned file is accepted only when option 0x4 asked for a cure and its size is within the
// limit. With cap 0 the limit is the scanned file's own size: "ORIGINAL" has 8 bytes, so the 5 of
// "CURED" fit and the 21 of "CURED-AND-MUCH-LONGER" do not. A cap of 21 lets the long one in and
// 20 keeps it out, so the limit is inclusive.
TEST_F(PoolTest, ReturnedFilesThroughThePool) {
    struct Case {
        const char* name;
        const char* reply;
        uint32_t options;
        const char* returned;
        uint64_t cap;
        bool replaced;
    } cases[] = {
        {"cure asked", "ret", 0x4, "CURED", 0, true},
        {"no cure asked", "ret", 0, "CURED", 0, false},
        {"larger than the scanned file", "ret", 0x4, "CURED-AND-MUCH-LONGER", 0, false},
        {"within the configured cap", "ret", 0x4, "CURED-AND-MUCH-LONGER", 21, true},
        {"above the configured cap", "ret", 0x4, "CURED-AND-MUCH-LONGER", 20, false},
        {"link swapped in", "ret-swap", 0x4, "CURED", 0, false},
    };
    for (const Case& c : cases) {
        // Each case gets a folder of its own, since a case may leave its target replaced or turned
        // into a link.
        qivtest::TempDir cdir{"scand-pool-ret"};
        const std::string sock = cdir / "s.sock";
        FakeDaemon d({"--unix", sock, "--reply", c.reply, "--returned", c.returned});
        const std::string target = cdir.write("target", "ORIGINAL");
        const std::string victim = cdir.write("victim", "VICTIM");
        ScanDaemonSettings settings;
        settings.returned_file_cap = c.cap;
        auto p = pool({{sock, 1}}, settings);
        CheckOutcome outcome;
        const int code = error_code([&] { p->check_sync(target, &outcome, c.options); });
        // A file that may not be replaced fails the whole synchronous check with 11; the outcome
        // is looked at only in the other cases.
        EXPECT_EQ(c.replaced ? 0 : 11, code) << c.name;
        if (c.replaced) {
            EXPECT_EQ(3u, outcome.result_code) << c.name;
            EXPECT_EQ(std::vector<std::string>{"Cured-Name"}, outcome.cured) << c.name;
        }
        EXPECT_EQ("VICTIM", qivtest::read_text(victim)) << c.name;
        struct stat st {};
        // lstat() looks at the name itself. Where a link has been swapped in, read_text would
        // follow it and compare some other file, so the contents are checked for a regular file
        // only.
        ASSERT_EQ(0, lstat(target.c_str(), &st)) << c.name;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(c.replaced ? c.returned : "ORIGINAL", qivtest::read_text(target)) << c.name;
        }
    }
}

TEST_F(PoolTest, DescriptorsFollowTheDirectionOfEachSession) {
    auto a = daemon("a", {"--reply", "silent"});
    auto p = pool({{socket("a"), 1}});
    p->check_async(eicar_, 1, 0);
    // The command is not written yet: the session waits to write.
    int highest = -1;
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    p->fill_fd_sets(&highest, &reads, &writes);
    // fill_fd_sets raises highest from -1 to the largest descriptor it added; with a single
    // session that is the session's own.
    ASSERT_GE(highest, 0);
    EXPECT_TRUE(FD_ISSET(highest, &writes));
    EXPECT_FALSE(FD_ISSET(highest, &reads));
    // The sets are read as (readable, writable), and either may be null. The same descriptor
    // passed as readable does not count, because this session is waiting to write.
    EXPECT_TRUE(p->has_ready_fd(nullptr, &writes));
    EXPECT_FALSE(p->has_ready_fd(&writes, nullptr));
    Registrations poller;
    p->register_fds(&poller);
    ASSERT_EQ(1u, poller.fds.size());
    EXPECT_EQ(POLLWRNORM, poller.fds[0].events);
    // Once the command is out the session reads.
    for (int i = 0; i < 1000 && p->process() == 1 && poller.fds[0].events == POLLWRNORM; ++i) {
        poller.fds.clear();
        p->register_fds(&poller);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(POLLRDNORM, poller.fds[0].events);
}

TEST(ScanRecordConversion, VerdictsAndNameLines) {
    struct Case {
        uint32_t verdict;
        uint32_t code;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},  {4, 5},  {5, 6},
                 {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 4}, {11, 0}};
    // Most verdicts from 4 on move up by one (4 becomes 5, 9 becomes 10) and verdict 10 fills the
    // gap at 4. The unknown verdict 11 gives 0.
    for (const Case& c : cases) {
        ScanDaemon::ScanRecord record;
        record.verdict = c.verdict;
        CheckOutcome outcome;
        // A value other than 0 is set first, to show that the conversion resets the field and does
        // not merely leave it alone.
        outcome.event_flag = 9;
        convert_scan_record(record, &outcome);
        EXPECT_EQ(c.code, outcome.result_code) << c.verdict;
        EXPECT_EQ(0u, outcome.event_flag);
    }
    ScanDaemon::ScanRecord record;
    // Each newline ends one name, so blanks stay inside a name, "W\n\n" gives "W" and an empty
    // name, and "Tail" counts although no newline follows.
    record.names[0] = "Two Words\nOther\n";
    record.names[1] = "C\n";
    record.names[2] = "W\n\n";
    record.names[3] = "Tail";
    CheckOutcome outcome;
    convert_scan_record(record, &outcome);
    EXPECT_EQ((std::vector<std::string>{"Two Words", "Other"}), outcome.detected);
    EXPECT_EQ(std::vector<std::string>{"C"}, outcome.cured);
    EXPECT_EQ((std::vector<std::string>{"W", ""}), outcome.warning);
    EXPECT_EQ(std::vector<std::string>{"Tail"}, outcome.suspicious);
    // With every bit set, bits 1, 2 and 4 to 12 come through. The next line sets only bits outside
    // that range or in its gaps (0, 3, 13 and 22), and nothing is left.
    EXPECT_EQ(0x1FF6u, map_scan_options(0xFFFFFFFF));
    EXPECT_EQ(0u, map_scan_options(0x1 | 0x8 | 0x2000 | 0x400000));
}

TEST(ScanDaemonPoolSettings, AnEmptyServerListIsRefused) {
    // The constructor throws, so a pool without servers never comes into being.
    EXPECT_EQ(13, error_code([] { ScanDaemonPool p({}); }));
}

// ---- the manager in network mode -----------------------------------------------------

struct Delivered {
    std::string path;
    int file_id;
    CheckOutcome outcome;
    // The manager's handler gets this flag where the pool's callback gets a ScanDaemonEnd.
    bool failed;
};

// Uses the clock, folder and daemons of PoolTest, but goes through the manager: check_file starts
// a check, process_fd_sets registers what to wait for, and pending_requests moves the exchange on
// and calls the handler.
class NetworkManagerTest : public PoolTest {
protected:
    void make(const ScanDaemonServerList& servers) {
        manager_ = std::make_unique<QivEngine_Manager>(service_, 1, servers, ScanDaemonSettings{});
        manager_->set_result_handler(
            [this](const std::string& path, int id, const CheckOutcome& outcome, bool failed) {
                delivered_.push_back({path, id, outcome, failed});
            });
    }
    void TearDown() override {
        // The handler writes to delivered_, which is declared after manager_ and so would be
        // destroyed before it. Dropping the manager here also keeps the test clock in place until
        // it is gone.
        manager_.reset();
        PoolTest::TearDown();
    }
    void deliver(std::size_t count) {
        // Counts deliveries and not requests: one request shared by two callers adds two entries.
        for (int round = 0; round < 100000 && delivered_.size() < count; ++round) {
            Registrations poller;
            manager_->process_fd_sets(&poller);
            if (poller.fds.empty()) break;
            ASSERT_GT(poll(poller.fds.data(), poller.fds.size(), 60000), 0);
            manager_->pending_requests();
        }
        ASSERT_EQ(count, delivered_.size());
    }

    EngineManagerService service_;  // never started: the network engine only
    std::unique_ptr<QivEngine_Manager> manager_;
    std::vector<Delivered> delivered_;
};

TEST_F(NetworkManagerTest, EicarByUploadOverTcpAndByPathOverAUnixSocket) {
    auto d = daemon("d");
    for (const std::string& address : {d->tcp(), socket("d")}) {
        delivered_.clear();
        make({{address, 1}});
        manager_->check_file(eicar_, 1, 0);
        deliver(1);
        EXPECT_FALSE(delivered_[0].failed);
        EXPECT_EQ(eicar_, delivered_[0].path);
        EXPECT_EQ(1u, delivered_[0].outcome.result_code) << address;
        EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, delivered_[0].outcome.detected);
        EXPECT_FALSE(manager_->is_busy());
        // Ends this round's manager before the next address gets one, so that the two never hold
        // sessions at the same time.
        manager_.reset();
    }
    // The log covers both rounds: the TCP address led to one NETSCAN and the UNIX socket to one
    // SCAN, so the address alone decides how the file is handed over.
    EXPECT_EQ(1, d->count("NETSCAN"));
    EXPECT_EQ(1, d->count("SCAN"));
}

TEST_F(NetworkManagerTest, TwoChecksOfOneIdShareOneRequest) {
    auto d = daemon("d");
    make({{socket("d"), 1}});
    manager_->check_file(eicar_, 7, 0);
    manager_->check_file(eicar_, 7, 0);
    deliver(2);
    for (const Delivered& got : delivered_) {
        EXPECT_EQ(7, got.file_id);
        EXPECT_EQ(1u, got.outcome.result_code);
    }
    // The second check_file found id 7 outstanding and joined it, so the daemon was asked once
    // while both callers got the result.
    EXPECT_EQ(1, d->count("SCAN"));
    EXPECT_FALSE(manager_->is_request_outstanding(7));
}

TEST_F(NetworkManagerTest, TwoManagersOfAProcessEachFinishTheirOwnChecks) {
    auto d = daemon("d");
    make({{socket("d"), 1}});
    std::vector<Delivered> others;
    // The vector is declared before this manager so that it outlives it, as the handler writes to
    // it.
    QivEngine_Manager other(service_, 1, {{socket("d"), 1}}, ScanDaemonSettings{});
    other.set_result_handler(
        [&others](const std::string& path, int id, const CheckOutcome& outcome, bool failed) {
            others.push_back({path, id, outcome, failed});
        });
    // One file id, two files: each manager has its own outstanding checks.
    manager_->check_file(eicar_, 4, 0);
    other.check_file(clean_, 4, 0);
    // Both managers register with one poller and a single poll() waits for either. Its result does
    // not say whose descriptor is ready, so both are asked to go on after each wait.
    for (int round = 0; round < 100000 && (delivered_.empty() || others.empty()); ++round) {
        Registrations poller;
        manager_->process_fd_sets(&poller);
        other.process_fd_sets(&poller);
        if (poller.fds.empty()) break;
        ASSERT_GT(poll(poller.fds.data(), poller.fds.size(), 60000), 0);
        manager_->pending_requests();
        other.pending_requests();
    }
    ASSERT_EQ(1u, delivered_.size());
    ASSERT_EQ(1u, others.size());
    EXPECT_EQ(eicar_, delivered_[0].path);
    EXPECT_EQ(1u, delivered_[0].outcome.result_code);
    EXPECT_EQ(clean_, others[0].path);
    EXPECT_EQ(0u, others[0].outcome.result_code);
    EXPECT_FALSE(manager_->is_request_outstanding(4));
    EXPECT_FALSE(other.is_request_outstanding(4));
    // The shared id 4 did not merge the checks: joining a request happens within one manager only.
    EXPECT_EQ(2, d->count("SCAN"));
}

TEST_F(NetworkManagerTest, ACheckThatCannotStartLeavesNoEntry) {
    auto d = std::make_unique<FakeDaemon>(std::vector<std::string>{});
    make({{d->tcp(), 1}});
    const std::string empty = dir_.write("empty", "");
    EXPECT_EQ(11, error_code([&] { manager_->check_file(empty, 3, 0); }));
    // Had the entry survived, the next check_file with id 3 would join a request that never
    // started and would wait for ever.
    EXPECT_FALSE(manager_->is_request_outstanding(3));
    // The id is free again: the next check under it starts a request of its own.
    manager_->check_file(eicar_, 3, 0);
    deliver(1);
    EXPECT_EQ(1u, delivered_[0].outcome.result_code);
}

TEST_F(NetworkManagerTest, CancelReachesNobodyAndClosesTheSession) {
    auto d = daemon("d", {"--reply", "silent"});
    make({{socket("d"), 1}});
    manager_->check_file(eicar_, 9, 0);
    manager_->check_file(eicar_, 9, 0);
    // One cancel removes the request with both of its callers.
    EXPECT_TRUE(manager_->cancel_request(9));
    EXPECT_FALSE(manager_->is_request_outstanding(9));
    EXPECT_EQ(0, manager_->pending_requests());
    EXPECT_FALSE(manager_->cancel_request(9));
    // The pool tells its callback about a cancel, but the manager does not pass that on to its
    // handler.
    EXPECT_TRUE(delivered_.empty());
    // The daemon sees its connection end.
    for (int i = 0; i < 6000 && d->count("gone") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The daemon writes its log from another process, hence the wait before this of up to 6000
    // rounds of 10 ms, one minute.
    EXPECT_EQ(2, d->count("gone"));  // the probe and the cancelled session
}

TEST_F(NetworkManagerTest, ABrokenExchangeReachesEveryCallerAsFailed) {
    auto d = daemon("d", {"--reply", "close"});
    make({{socket("d"), 1}});
    manager_->check_file(eicar_, 2, 0);
    manager_->check_file(eicar_, 2, 0);
    deliver(2);
    for (const Delivered& got : delivered_) {
        // The code is 0 here just as for a clean file, so a handler has to look at this flag
        // before it reads the outcome.
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(0u, got.outcome.result_code);
    }
}

TEST_F(NetworkManagerTest, NoBasesInNetworkMode) {
    auto d = daemon("d");
    make({{socket("d"), 1}});
    std::string text;
    EXPECT_EQ(4, error_code([&] { manager_->bases_info(); }, &text));
    EXPECT_EQ("bases were not loaded due to configuration", text);
    CheckOutcome outcome;
    // Only the question about bases is refused; checks still run, because the daemon does the
    // scanning.
    manager_->check_file_sync(eicar_, &outcome, 0, 0);
    EXPECT_EQ(1u, outcome.result_code);
    EXPECT_FALSE(manager_->is_busy());
}

}  // namespace
