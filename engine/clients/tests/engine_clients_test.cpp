// Engine clients against the real engine-manager service and engine server:
// the manager is driven as the monitor drives it, and asynchronous checks are
// delivered from a small poll loop that registers the engines' descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/engine_local.h"
#include "clients/engine_manager.h"
#include "config/daemon_settings.h"
#include "error_code.h"
#include "fake_scand.h"
#include "qivtest/temp_dir.h"
#include "qivtest/waits.h"
#include "rpc/rpc_context.h"
#include "services/engine_error.h"
#include "services/engine_server.h"
#include "services/manager_service.h"
#include "wrapper/av_engine.h"

namespace {

namespace fs = std::filesystem;
using qivtest::exists_nofollow;
using qivtest::pause_briefly;
using qivtest::read_text;
using qivtest::wait_for;
using qivtest::write_text;

// In the serving process, just before the scan: every call is recorded next
// to the file, and "hold" files wait for "<file>.release" or an interruption.
void test_seam(const char* path, uint32_t) {
    const std::string file = path;
    // The records are written next to the scanned file under its own name, so a path that is empty
    // or not absolute has no place for them and is passed over.
    if (file.empty() || file[0] != '/') return;
    // Appending leaves one line for each scan, which lets a test tell a single shared scan from a
    // repeated one by counting lines.
    std::ofstream(file + ".calls", std::ios::app) << "call\n";
    // The whole path is searched, not just the last part, so a directory with "hold" in its name
    // would make every file below it wait.
    if (file.find("hold") == std::string::npos) return;
    // Written before the wait begins, so the process id is on disk while the scan is held and a
    // test can find the process, for instance to kill it.
    std::ofstream(file + ".started", std::ios::app) << getpid() << "\n";
    // The round limit ends the wait for a file that nobody releases. An interruption is looked for
    // on every round, which is how a cancelled or timed-out check gets out of here.
    for (int i = 0; i < 24000 && !engine_server_interrupted(); ++i, pause_briefly())
        if (exists_nofollow(file + ".release")) break;
}

// One call of the result handler, stored by value so that a test can examine it after the call has
// returned. inside_delivery holds the state of g_in_delivery at the moment of the call.
struct Delivered {
    std::string path;
    int file_id;
    CheckOutcome outcome;
    bool failed;
    bool inside_delivery;
};
// Shared by all tests of the process, so SetUp empties it. A forked child starts with a copy of
// the parent's entries, and what it adds stays in the child.
std::vector<Delivered> g_delivered;
// True only while run_until is inside pending_requests; a result recorded with false came from
// some other call.
bool g_in_delivery = false;

// The handler the tests give to the manager. It only records, so expectations are checked later in
// the test body.
void record(const std::string& path, int file_id, const CheckOutcome& outcome, bool failed) {
    g_delivered.push_back({path, file_id, outcome, failed, g_in_delivery});
}

// Stands in for the monitor's poll loop by collecting what the manager registers, in a form that
// can be passed straight to poll.
class Registrations : public QivPoll {
public:
    // The record is copied, so poll writes its revents into this vector and not into the caller's
    // record.
    void add(pollfd* record) override { fds.push_back(*record); }
    std::vector<pollfd> fds;
};

// Counts a last line without a line feed too. A file that does not exist gives 0, the same as an
// empty one.
int lines(const std::string& path) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

// Removes line ends from the end only: "key\r\n" becomes "key", while blanks and inner line feeds
// stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True for a clean file's outcome and also for the outcome of a failed check, so it cannot tell
// the two apart; the failed flag has to be tested as well.
bool empty_outcome(const CheckOutcome& o) {
    return o.event_flag == 0 && o.result_code == 0 && o.warning.empty() && o.detected.empty() &&
           o.suspicious.empty() && o.cured.empty();
}

// Gives each test its own folder, demo copy and running service. The manager is left to the test,
// because the tests differ in mode, connection limit and how far they start it.
class EngineClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment, the key and the test seam are all set before service_.start(), so they
        // are in place for whatever the service launches.
        setenv("TMP", dir_.path().c_str(), 1);
        unsetenv("TEMP");
        setenv("QIV_MONITOR_DEVICE", (dir_ / "no-device").c_str(), 1);
        unsetenv("QIV_CORE_PATH");
        // Tests scan a copy because the seam writes its ".calls" files beside the scanned file;
        // otherwise they would land in the shared demo folder.
        fs::copy(QIV_DEMO_DIR, demo_, fs::copy_options::recursive);
        QivAvEngine::set_trusted_key(trimmed(read_text(demo_ + "/trusted.key")));
        QivConfig::set_daemon_test_hooks({test_seam, nullptr});
        g_delivered.clear();
        service_.start();
    }
    void TearDown() override {
        // The manager was built on service_, so it has to go while the service is still running.
        manager_.reset();
        service_.stop();
        // The key is set through a static call and would otherwise carry over into the next test
        // of the process.
        QivAvEngine::set_trusted_key({});
    }

    // What the monitor does up to its first check.
    void ready(unsigned connection_limit = 0) {
        // Mode 0 is the local engine alone. Tests that need the limit to be reached pass 1, so
        // that a single held check uses it up.
        manager_ = std::make_unique<QivEngine_Manager>(service_, 0, connection_limit, bases());
        manager_->set_result_handler(record);
        manager_->set_backup_path(dir_ / "backup");
        manager_->set_vcache(dir_ / "cache.db", 14, false);
        // start has to come before load_bases, which fails with 2 on a manager that was not
        // started.
        manager_->start();
        manager_->load_bases(0);
    }

    // The monitor's loop: poll the engines' descriptors and deliver replies
    // when one is readable, until `done` or nothing is outstanding.
    int run_until(const std::function<bool()>& done) {
        // Stays -1 when no round got as far as a delivery; otherwise the answer is that of the
        // last pending_requests call.
        int pending = -1;
        // The condition is tested before each poll, so one that already holds returns at once
        // instead of waiting for a descriptor that may stay silent.
        for (int round = 0; round < 2000 && !done(); ++round) {
            // A new collector for each round, since the descriptors to watch can change with every
            // delivery and old entries must not be polled again.
            Registrations poller;
            manager_->process_fd_sets(&poller);
            if (poller.fds.empty()) break;
            // A wait of 120000 ms without an event, or a failed poll, ends the loop quietly. The
            // caller notices by its own check of the result.
            if (poll(poller.fds.data(), poller.fds.size(), 120000) <= 0) break;
            g_in_delivery = true;
            pending = manager_->pending_requests();
            g_in_delivery = false;
        }
        return pending;
    }
    // The count is the total since SetUp, not the number of new results: a test that has had one
    // result calls deliver(2) to wait for the next. More results than asked for fail as well.
    void deliver(size_t count) {
        run_until([count] { return g_delivered.size() >= count; });
        ASSERT_EQ(count, g_delivered.size());
    }

    // The name chooses the behaviour: with "hold" in it the scan waits in the seam, otherwise it
    // runs straight through.
    std::string file(const std::string& name, const std::string& content = "plain text\n") {
        const std::string path = dir_ / name;
        write_text(path, content);
        return path;
    }
    // Called before a test acts on a held check, so that the scan has reached the seam and really
    // occupies its process.
    pid_t holder(const std::string& path) {
        const pid_t pid = qivtest::started_pid(path);
        EXPECT_NE(pid, 0) << path;
        return pid;
    }
    // The seam looks only at whether this file exists, so its content does not matter.
    void release(const std::string& path) { write_text(path + ".release", ""); }
    std::string bases() const { return demo_ + "/bases"; }
    std::string demo_file(const std::string& name) const { return demo_ + "/files/" + name; }

    // Declared first because the initializer of demo_ uses it; members are initialized in the
    // order of declaration.
    qivtest::TempDir dir_{"engineclient"};
    std::string demo_ = dir_ / "demo";
    EngineManagerService service_;
    std::unique_ptr<QivEngine_Manager> manager_;
};

using qivtest::error_code;

// Runs `body` in a forked child and answers its exit status: what `body`
// returns, 100 when it throws a QivEngineError, -1 when the child did not
// exit normally.
int in_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) {
        int status = 1;
        try {
            status = body();
        } catch (const QivEngineError&) {
            status = 100;
        }
        // _exit runs no destructors or exit handlers, so the child leaves the temporary folder and
        // the service, which the parent still uses, alone. It also means that a body must itself
        // destroy whatever it wants destroyed.
        _exit(status);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- checks ---------------------------------------------------------------------------

TEST_F(EngineClientTest, FinishedChecksReachTheHandlerOnlyWhenDelivered) {
    ready();
    const std::string eicar = demo_file("eicar.com");
    const std::string clean = demo_file("clean.txt");
    manager_->check_file(eicar, 1, 0);
    manager_->check_file(clean, 2, 0);
    EXPECT_TRUE(manager_->is_request_outstanding(1));
    // Even once both replies are readable, nothing is delivered until asked.
    Registrations poller;
    // Registering descriptors and polling them must not deliver anything; only pending_requests,
    // called through deliver, runs the handler.
    manager_->process_fd_sets(&poller);
    ASSERT_FALSE(poller.fds.empty());
    for (const pollfd& record : poller.fds) EXPECT_EQ(POLLIN, record.events);
    ASSERT_GT(poll(poller.fds.data(), poller.fds.size(), 120000), 0);
    EXPECT_TRUE(g_delivered.empty());
    deliver(2);
    for (const Delivered& d : g_delivered) {
        EXPECT_TRUE(d.inside_delivery);
        EXPECT_FALSE(d.failed);
        // The two replies may come in either order, so the entry is recognised by its file id and
        // not by its position.
        if (d.file_id == 1) {
            EXPECT_EQ(eicar, d.path);
            EXPECT_EQ(1u, d.outcome.result_code);
            EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, d.outcome.detected);
        } else {
            EXPECT_EQ(2, d.file_id);
            EXPECT_EQ(clean, d.path);
            EXPECT_TRUE(empty_outcome(d.outcome));
        }
    }
    EXPECT_FALSE(manager_->is_request_outstanding(1));
    EXPECT_FALSE(manager_->is_busy());
}

TEST_F(EngineClientTest, ACheckOfTheSameFileUnderAnOutstandingIdJoinsIt) {
    ready();
    const std::string held = file("hold-same");
    const std::string other = file("other");
    manager_->check_file(held, 5, 0);
    // Waiting here ensures that the first scan is under way when the same check is asked for
    // again.
    holder(held);
    manager_->check_file(held, 5, 0);
    // Another file under the same id is refused and leaves the check as it was.
    std::string text;
    // The id is tied to its path while the check is outstanding: another path fails with 7 and a
    // text that names the id.
    EXPECT_EQ(7, error_code([&] { manager_->check_file(other, 5, 0); }, &text));
    EXPECT_NE(std::string::npos, text.find("fileid=5")) << text;
    EXPECT_TRUE(manager_->is_request_outstanding(5));
    release(held);
    // Two calls were made for one scan, and each is answered, so two results are expected although
    // the ".calls" file holds a single line.
    deliver(2);
    for (const Delivered& d : g_delivered) {
        EXPECT_EQ(held, d.path);
        EXPECT_EQ(5, d.file_id);
        EXPECT_FALSE(d.failed);
        EXPECT_EQ(0u, d.outcome.result_code);
    }
    EXPECT_EQ(1, lines(held + ".calls"));
    EXPECT_FALSE(exists_nofollow(other + ".calls"));
}

TEST_F(EngineClientTest, CancellingForgetsTheRequestAndItsLateReply) {
    ready();
    const std::string held = file("hold-cancel");
    manager_->check_file(held, 9, 0);
    holder(held);
    // Taken once the scan is held, as the baseline for showing that cancelling leaves the number
    // of pending calls unchanged.
    const int pending = rpc_pending_count();
    // The order matters: an unknown id gives false, the outstanding one true, and the same id
    // gives false the second time because the request is already forgotten.
    struct Case {
        int file_id;
        bool cancelled;
    } cases[] = {{77, false}, {9, true}, {9, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.cancelled, manager_->cancel_request(c.file_id)) << c.file_id;
        EXPECT_EQ(pending, rpc_pending_count()) << c.file_id;
    }
    EXPECT_FALSE(manager_->is_request_outstanding(9));
    // The interrupted process answers (or not); nobody is called either way.
    run_until([this] { return !manager_->is_busy(); });
    EXPECT_FALSE(manager_->is_busy());
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(EngineClientTest, AtTheConnectionLimitAnotherCheckIsBusy) {
    ready(1);
    const std::string held = file("hold-limit");
    manager_->check_file(held, 1, 0);
    holder(held);
    // The held check takes the only connection, so this one is refused with 15 instead of being
    // queued, and its id is not kept.
    EXPECT_EQ(15, error_code([&] { manager_->check_file(demo_file("clean.txt"), 2, 0); }));
    EXPECT_FALSE(manager_->is_request_outstanding(2));
    release(held);
    deliver(1);
    EXPECT_EQ(1, g_delivered[0].file_id);
}

TEST_F(EngineClientTest, AKilledServingProcessFailsEveryWaitingCaller) {
    ready();
    const std::string held = file("hold-kill");
    manager_->check_file(held, 3, 0);
    manager_->check_file(held, 3, 0);
    // The second check joined the first, so the death of one process has to be reported twice,
    // each time as failed and with an empty outcome.
    ASSERT_EQ(0, kill(holder(held), SIGKILL));
    deliver(2);
    for (const Delivered& d : g_delivered) {
        EXPECT_EQ(held, d.path);
        EXPECT_TRUE(d.failed);
        EXPECT_TRUE(empty_outcome(d.outcome));
    }
    EXPECT_FALSE(manager_->is_request_outstanding(3));
}

TEST_F(EngineClientTest, SynchronousChecksWaitForTheirOutcome) {
    // With a limit of 1, the second check can run only if the first gave its connection back.
    ready(1);
    struct Case {
        std::string path;
        uint32_t code;
        std::vector<std::string> detected;
    } cases[] = {
        {demo_file("eicar.com"), 1, {"EICAR-Test-File"}},
        {demo_file("clean.txt"), 0, {}},
    };
    for (const Case& c : cases) {
        CheckOutcome outcome;
        manager_->check_file_sync(c.path, &outcome, 0, 0);
        EXPECT_EQ(c.code, outcome.result_code) << c.path;
        EXPECT_EQ(c.detected, outcome.detected) << c.path;
    }
    // A check its time limit interrupts fails with 8 and no longer counts
    // as running.
    const std::string held = file("hold-sync");
    CheckOutcome outcome;
    // Nobody releases this file, so only the time limit, the last argument, can end the check. The
    // loop above passes 0 there.
    EXPECT_EQ(8, error_code([&] { manager_->check_file_sync(held, &outcome, 0, 1); }));
    EXPECT_FALSE(manager_->is_busy());
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(EngineClientTest, InMode3ACheckBeyondTheConnectionLimitGoesToTheScanDaemon) {
    const std::string sock = dir_ / "scand.sock";
    qivtest::FakeDaemon daemon({"--unix", sock, "--log", dir_ / "scand.log"});
    manager_ = std::make_unique<QivEngine_Manager>(
        service_, 3, 1, bases(), ScanDaemonServerList{{sock, 1}}, ScanDaemonSettings{});
    manager_->set_result_handler(record);
    manager_->start();
    manager_->load_bases(0);
    // Takes up the single local connection; in mode 0 the next check would now fail with 15.
    const std::string held = file("hold-mode3");
    manager_->check_file(held, 1, 0);
    holder(held);
    const std::string eicar = file("eicar-mode3", qivtest::kEicar);
    manager_->check_file(eicar, 2, 0);
    // The local check is still held, so the one result that can arrive is the daemon's, for id 2.
    deliver(1);
    EXPECT_EQ(2, g_delivered[0].file_id);
    EXPECT_FALSE(g_delivered[0].failed);
    EXPECT_EQ(1u, g_delivered[0].outcome.result_code);
    EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, g_delivered[0].outcome.detected);
    EXPECT_EQ(1, daemon.count("SCAN"));
    // The seam runs in the local serving process, so a missing ".calls" file shows that the local
    // engine did not scan this file.
    EXPECT_FALSE(exists_nofollow(eicar + ".calls"));
    release(held);
    deliver(2);
    EXPECT_EQ(1, g_delivered[1].file_id);
    EXPECT_EQ(1, daemon.count("SCAN"));
}

TEST_F(EngineClientTest, AForkedChildLeavesTheParentsDaemonSessionsAlone) {
    const std::string sock = dir_ / "scand.sock";
    qivtest::FakeDaemon daemon({"--unix", sock, "--log", dir_ / "scand.log"});
    manager_ = std::make_unique<QivEngine_Manager>(service_, 1, ScanDaemonServerList{{sock, 1}},
                                                   ScanDaemonSettings{});
    manager_->set_result_handler(record);
    manager_->start();
    const std::string eicar = file("eicar-fork", qivtest::kEicar);
    manager_->check_file(eicar, 1, 0);
    deliver(1);
    // The parent keeps an idle session open to the daemon.
    EXPECT_EQ(0, in_child([&] {
                  // The child uses the manager it inherited, not a new one, although the open
                  // daemon session belongs to the parent.
                  manager_->check_file(eicar, 2, 0);
                  // The child's copy of g_delivered already holds the parent's first result, so
                  // its own is the second.
                  run_until([] { return g_delivered.size() == 2; });
                  const int status =
                      g_delivered.size() == 2 && g_delivered[1].outcome.result_code == 1 ? 0 : 2;
                  // Destroyed explicitly, since in_child leaves through _exit. This is the moment
                  // at which the parent's session could be ended by mistake.
                  manager_.reset();
                  return status;
              }));
    manager_->check_file(eicar, 3, 0);
    deliver(2);
    EXPECT_FALSE(g_delivered[1].failed);
    EXPECT_EQ(1u, g_delivered[1].outcome.result_code);
    // The parent's probe and session, and the child's own session.
    EXPECT_EQ(3, daemon.count("connect"));
}

// Each blank is a cut, so two in a row give an empty name between them and one at the end gives an
// empty last name: "a  b" becomes "a", "", "b". A text of a single character gives no names at
// all.
TEST(SplitNameList, CutsAtEveryBlank) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, {}},       {"", {}},
        {"a", {}},           {"ab", {"ab"}},
        {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}},
        {"a ", {"a", ""}},   {"One Two", {"One", "Two"}},
    };
    for (const Case& c : cases) {
        // Starts with an entry so that the cases also show the list being cleared, even for a null
        // text.
        std::vector<std::string> list = {"left over"};
        split_name_list(c.text, &list);
        EXPECT_EQ(c.names, list) << (c.text ? c.text : "null");
    }
}

// ---- manager --------------------------------------------------------------------------

TEST_F(EngineClientTest, ConstructorsAcceptTheirOwnModesOnly) {
    const ScanDaemonServerList servers = {{"/nowhere", 1}};
    const ScanDaemonSettings settings;
    // Code 0 means that the constructor accepted the mode. Each form has one such mode: 0 for
    // local, 1 for network and 3 for both. Modes 2 and 4 are answered with 18 by the forms that
    // take servers, and the other pairs with 17.
    struct Case {
        const char* form;
        int mode;
        int code;
    } cases[] = {
        {"local", 0, 0},    {"local", 1, 17},   {"local", 2, 17},   {"local", 3, 17},
        {"local", 4, 17},   {"local", -1, 17},  {"network", 1, 0},  {"network", 2, 18},
        {"network", 0, 17}, {"network", 3, 17}, {"network", 5, 17}, {"both", 3, 0},
        {"both", 4, 18},    {"both", 0, 17},    {"both", 1, 17},    {"both", 9, 17},
    };
    for (const Case& c : cases) {
        const std::string form = c.form;
        const int code = error_code([&] {
            if (form == "local")
                QivEngine_Manager(service_, c.mode, 0, bases());
            else if (form == "network")
                QivEngine_Manager(service_, c.mode, servers, settings);
            else
                QivEngine_Manager(service_, c.mode, 0, bases(), servers, settings);
        });
        EXPECT_EQ(c.code, code) << form << " " << c.mode;
    }
}

TEST_F(EngineClientTest, OneLocalEnginePerProcessAndAForkedChildMakesItsOwnManager) {
    ready();
    // The replies of the engine server have one handler per process.
    EngineRequests requests(nullptr);
    QivEngine_Local other("/nowhere", 0, requests);
    EXPECT_EQ(5, error_code([&] { other.connect(); }));
    // The refused second connection must not have disturbed the first engine, which still delivers
    // its replies.
    manager_->check_file(demo_file("eicar.com"), 1, 0);
    deliver(1);
    EXPECT_EQ(1u, g_delivered[0].outcome.result_code);
    // A child drops the manager it inherited and checks through its own.
    EXPECT_EQ(0, in_child([&] {
                  // Has to come first: with one reply handler per process, the inherited manager
                  // must be gone before the child's own can connect.
                  manager_.reset();
                  QivEngine_Manager own(service_, 0, 0, bases());
                  own.set_result_handler(record);
                  own.start();
                  // The child gets a working engine without calling load_bases, as the service
                  // already loaded the bases for the parent.
                  own.create_local_engine();
                  CheckOutcome outcome;
                  own.check_file_sync(demo_file("eicar.com"), &outcome, 0, 0);
                  return outcome.result_code == 1 ? 0 : 2;
              }));
}

TEST_F(EngineClientTest, StartAndLoadRules) {
    manager_ = std::make_unique<QivEngine_Manager>(service_, 0, 0, bases());
    std::string text;
    EXPECT_EQ(2, error_code([&] { manager_->load_bases(0); }, &text));
    EXPECT_EQ("Client manager was not inited", text);
    manager_->set_result_handler(record);
    // Without a handler nothing is sent; without bases there is no engine.
    EXPECT_EQ(7, error_code([&] { manager_->check_file(demo_file("clean.txt"), 1, 0); }, &text));
    EXPECT_EQ("No scan engine created", text);
    manager_->start();
    // The failed load leaves the manager without an engine, so the check after it fails with 7
    // just as it did before any load.
    const int code = error_code([&] { manager_->load_bases(dir_ / "missing", 0); }, &text);
    // The service's own code and text, not a failed call.
    EXPECT_EQ(4, code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE("System error", text);
    EXPECT_EQ(7, error_code([&] { manager_->check_file(demo_file("clean.txt"), 1, 0); }, &text));
    EXPECT_EQ("No scan engine created", text);
    // A load from a good folder makes the manager usable again.
    EXPECT_EQ("", manager_->load_bases(bases(), 0));
    EXPECT_FALSE(manager_->bases_info().text.empty());
    manager_->check_file(demo_file("eicar.com"), 4, 0);
    deliver(1);
    EXPECT_EQ(1u, g_delivered[0].outcome.result_code);
}

// TearDown stops the service again after this test has done so, so stop has to accept a service
// that is already stopped.
TEST_F(EngineClientTest, ASecondStartSendsNothing) {
    manager_ = std::make_unique<QivEngine_Manager>(service_, 0, 0, bases());
    manager_->start();
    // With the service gone, an "Init" could not be answered.
    service_.stop();
    EXPECT_EQ(0, error_code([&] { manager_->start(); }));
}

TEST_F(EngineClientTest, CheckWithoutAHandlerSendsNothing) {
    // Started and loaded but given no handler, so that the missing handler is the only thing left
    // to refuse the calls below.
    manager_ = std::make_unique<QivEngine_Manager>(service_, 0, 0, bases());
    manager_->start();
    manager_->load_bases(0);
    const std::string path = file("unhandled");
    const int pending = rpc_pending_count();
    struct Case {
        const char* what;
        std::function<void()> action;
    } cases[] = {
        {"check", [&] { manager_->check_file(path, 1, 0); }},
        {"cancel", [&] { manager_->cancel_request(1); }},
        {"poll",
         [&] {
             Registrations poller;
             manager_->process_fd_sets(&poller);
         }},
    };
    // All three calls fail with 12 before they do anything: the pending count stays the same, the
    // id is not registered and the file is not scanned.
    for (const Case& c : cases) EXPECT_EQ(12, error_code(c.action)) << c.what;
    EXPECT_EQ(pending, rpc_pending_count());
    EXPECT_FALSE(manager_->is_request_outstanding(1));
    EXPECT_FALSE(exists_nofollow(path + ".calls"));
}

TEST_F(EngineClientTest, AReloadWaitsForOutstandingChecks) {
    ready();
    const std::string held = file("hold-reload");
    manager_->check_file(held, 6, 0);
    holder(held);
    // The reload is refused with 15 and does not block; the caller has to try again once the check
    // is delivered, as the test does below.
    EXPECT_EQ(15, error_code([&] { manager_->load_bases(0); }));
    EXPECT_TRUE(manager_->is_request_outstanding(6));
    release(held);
    deliver(1);
    EXPECT_FALSE(g_delivered[0].failed);
    manager_->load_bases(0);
    manager_->check_file(demo_file("eicar.com"), 7, 0);
    deliver(2);
    EXPECT_EQ(1u, g_delivered[1].outcome.result_code);
}

TEST_F(EngineClientTest, AForkedChildReconnectsBeforeItsFirstCheck) {
    ready();
    const pid_t parent = getpid();
    // Different exit numbers tell the parent which step went wrong, since a failed expectation in
    // the child would not reach the parent's test result.
    EXPECT_EQ(0, in_child([&] {
                  manager_->check_file(demo_file("eicar.com"), 11, 0);
                  // Nothing was delivered before the fork, so the first entry here is the child's
                  // own.
                  run_until([] { return !g_delivered.empty(); });
                  // After its first check the manager must no longer name the parent as its owner,
                  // which shows that it noticed the fork.
                  if (manager_->owner_pid() == parent) return 2;
                  if (g_delivered.size() != 1) return 3;
                  return g_delivered[0].outcome.result_code == 1 ? 0 : 4;
              }));
    // The parent's own connections still serve it.
    manager_->check_file(demo_file("eicar.com"), 12, 0);
    // The child's result stayed in the child's memory, so the parent still counts from zero and
    // expects just one.
    deliver(1);
    EXPECT_EQ(1u, g_delivered[0].outcome.result_code);
}

}  // namespace
