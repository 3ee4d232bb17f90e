// Engine-manager service and engine server: the real manager worker started
// as the monitor starts it, called through the stubs as the engine client
// calls it, with the demo bases loaded and real files checked in forked
// engine-server processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/daemon_settings.h"
#include "qivtest/temp_dir.h"
#include "qivtest/waits.h"
#include "rpc/rpc_worker.h"
#include "services/engine_error.h"
#include "services/engine_server.h"
#include "services/engine_socket.h"
#include "services/manager_service.h"
#include "wrapper/av_engine.h"

namespace {

namespace fs = std::filesystem;
using qivtest::ends;
using qivtest::exists_nofollow;
using qivtest::pause_briefly;
using qivtest::read_text;
using qivtest::running;
using qivtest::wait_for;
using qivtest::write_text;

// The standard EICAR test text, which antivirus engines report by convention although it does
// nothing. The doubled backslash in the source is one character in the text.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Live processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
    // Walks the numeric entries of /proc and keeps the pids whose group matches. A process may end
    // between the listing and the query; getpgid then answers -1, which matches no real group, so
    // callers must pass a group above 0.
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process entries have names made wholly of digits: "1234" passes, "self" is skipped.
        // Without this check std::stoi would throw on the other names.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (getpgid(pid) == group && running(pid)) out.push_back(pid);
    }
    return out;
}

void append(const std::string& path, const std::string& line) {
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the caller goes on. The seam depends on this: it records its pid and may crash the
    // process straight afterwards, and the test process reads these files meanwhile.
    std::ofstream(path, std::ios::app) << line << "\n";
}

// The seam, in the serving process just before the scan: it records the
// options and the serving process, and files whose name holds "hold" wait
// for "<file>.release" or a stop; "crash" files crash the process.
void test_seam(const char* path, uint32_t options) {
    const std::string file = path;
    if (file.empty() || file[0] != '/') return;  // records stay in the case's folder
    // One line for each scan, holding the options in decimal. The number of lines therefore counts
    // the scans of a file, which is how the cache cases tell a scan from a cached answer.
    append(file + ".calls", std::to_string(options));
    if (file.find("hold") != std::string::npos) {
        // Written before the wait begins, so a test that finds this record knows that the check
        // has reached the seam and in which process.
        append(file + ".started", std::to_string(getpid()));
        // The wait is bounded, so a serving process whose test failed early does not hold on
        // forever. A release file that exists beforehand lets the check through on the first pass.
        for (int i = 0; i < 24000 && !engine_server_interrupted(); ++i, pause_briefly())
            if (exists_nofollow(file + ".release")) break;
    }
    if (file.find("crash") != std::string::npos) {
        append(file + ".started", std::to_string(getpid()));
        raise(SIGSEGV);
    }
}

struct Outcome {
    // Starts at -1 so that an outcome nobody filled in cannot pass for a call that answered 0.
    int rc = -1;
    uint32_t event = 0;
    uint32_t code = 0;
    std::string warning, detected, suspicious, cured;
    uint16_t interrupted = 0;
};

Outcome take(int rc, CheckFileReply* reply, uint16_t interrupted) {
    // Copies the reply's strings, turning null into "", so the outcome stays valid after the reply
    // is freed. The reply is not freed here; that is left to whoever owns it.
    Outcome o;
    o.rc = rc;
    o.event = reply->event_flag;
    o.code = reply->result_code;
    o.warning = reply->warning ? reply->warning : "";
    o.detected = reply->detected ? reply->detected : "";
    o.suspicious = reply->suspicious ? reply->suspicious : "";
    o.cured = reply->cured ? reply->cured : "";
    o.interrupted = interrupted;
    return o;
}

// What the completion function saw.
struct Completed {
    // Kept in a global because the completion function receives no pointer of the caller's own. It
    // must be reset before a second collect(), which takes a nonzero count as its reply having
    // come.
    int calls = 0;
    std::string path;
    uint32_t request_id = 0;
    Outcome outcome;
} g_completed;

void check_done(const char* path, uint32_t request_id, uint32_t, uint32_t,
                const CheckFileReply* reply, uint16_t status) {
    // Counted so that cases can also prove that the completion ran exactly once.
    ++g_completed.calls;
    g_completed.path = path ? path : "";
    g_completed.request_id = request_id;
    // take() wants a non-const reply, hence this shallow copy. Its strings still belong to the
    // caller's reply, so they are read here and not freed.
    CheckFileReply copy = *reply;
    // There is no return code at this point, so rc is set to 0 and the status goes into
    // interrupted. The cases below expect 0 for a normal answer, 1 for an interruption and 12 when
    // the serving process ended without replying.
    g_completed.outcome = take(0, &copy, status);
}

std::string trimmed_key(const std::string& text) {
    // Cuts line ends from the back only, so "abc\r\n" becomes "abc" and line breaks inside the
    // text stay.
    std::string key = text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

// Fixture around one manager service and its clients. The calls build on each other:
// start_manager(), init(), load(), then get_server(), whose path the check clients connect to.
// ready() runs the whole chain; cases about a single step call the parts themselves. Clients are
// made on first use and kept in the members until the case or TearDown() frees them.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sockets go into this case's own folder; no monitor device here.
        setenv("TMP", dir_.path().c_str(), 1);
        // With TEMP unset, a value from the developer's environment cannot take part in the choice
        // of the socket folder.
        unsetenv("TEMP");
        setenv("QIV_MONITOR_DEVICE", (dir_ / "no-device").c_str(), 1);
        unsetenv("QIV_CORE_PATH");
        // The seam writes its records beside the files it sees, so the demo files are checked from
        // a copy and the source folder stays unchanged.
        fs::copy(QIV_DEMO_DIR, demo_, fs::copy_options::recursive);
        // The worker is forked by service_.start() and inherits the state of this process, so the
        // key and the seam must be set before any case starts the service.
        QivAvEngine::set_trusted_key(trimmed_key(read_text(demo_ + "/trusted.key")));
        QivConfig::set_daemon_test_hooks({test_seam, nullptr});
        // The global outlives a case; without this reset, a completion from the previous case
        // would end collect() at once.
        g_completed = Completed{};
    }
    void TearDown() override {
        // Clients go before the service they talk to. A case that frees a client early sets its
        // pointer to null, which keeps it from being freed a second time here.
        if (async_) async_->ops->free(async_);
        if (local_) local_->ops->free(local_);
        if (manager_) manager_->ops->free(manager_);
        service_.stop();
        QivAvEngine::set_trusted_key({});
    }

    void start_manager() {
        service_.start();
        ASSERT_FALSE(service_.socket_path().empty());
        ASSERT_EQ(RPC_OK, manager_client_create(&manager_));
        RpcContext* ctx = nullptr;
        ASSERT_EQ(RPC_OK, rpc_context_new(&ctx));
        ASSERT_EQ(RPC_OK, rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0,
                                                   service_.socket_path().c_str()));
        ASSERT_EQ(RPC_OK, manager_->ops->bind(manager_, ctx));
    }
    void init(const std::string& cache_db = "") {
        // Preset to a value that is not success, so the check for 0 below proves that the stub
        // wrote its output. load() and get_server() do the same.
        uint16_t status = 9;
        ASSERT_EQ(RPC_OK,
                  manager_->Init(manager_, (dir_ / "backup").c_str(),
                                 cache_db.empty() ? nullptr : cache_db.c_str(), 30, 0, &status));
        EXPECT_EQ(0, status);
    }
    struct Load {
        uint32_t result = 0;
        std::string error, text;
        ManagerBasesInfo info{};
    };
    Load load(const std::string& folder, uint16_t set_type = 0) {
        // The ASSERT macros return without a value and so need a void function; helpers like this
        // one that return a result use EXPECT instead.
        Load l;
        char* error = nullptr;
        uint16_t status = 9;
        EXPECT_EQ(RPC_OK, manager_->LoadBases(manager_, folder.c_str(), set_type, &l.info,
                                              &l.result, &error, &status));
        EXPECT_EQ(0, status);
        l.error = error ? error : "";
        l.text = l.info.text ? l.info.text : "";
        // The strings are rpc_malloc allocations owned by the caller and are freed once copied.
        rpc_free(error);
        rpc_free(l.info.text);
        // The info structure is returned by value within l, so the freed pointer must not travel
        // along with it.
        l.info.text = nullptr;
        return l;
    }
    struct Server {
        std::string path, error;
        uint32_t result = 0;
    };
    Server get_server() {
        Server s;
        char* path = nullptr;
        char* error = nullptr;
        uint16_t status = 9;
        EXPECT_EQ(RPC_OK, manager_->GetLocalServer(manager_, &path, &s.result, &error, &status));
        EXPECT_EQ(0, status);
        s.path = path ? path : "";
        s.error = error ? error : "";
        rpc_free(path);
        rpc_free(error);
        return s;
    }
    // Manager started, engine made, demo bases loaded, engine server path known.
    void ready(const std::string& cache_db = "") {
        start_manager();
        init(cache_db);
        ASSERT_EQ(0u, load(bases()).result);
        Server s = get_server();
        ASSERT_EQ(0u, s.result) << s.error;
        // Clients made later connect to this path. A case that obtains a new server has to store
        // the new path here itself.
        server_path_ = s.path;
    }
    RpcContext* server_context() {
        RpcContext* ctx = nullptr;
        EXPECT_EQ(RPC_OK, rpc_context_new(&ctx));
        EXPECT_EQ(RPC_OK,
                  rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0, server_path_.c_str()));
        return ctx;
    }
    Outcome check(const std::string& path, uint32_t options = 0, uint32_t time_limit = 0) {
        // The client is made on the first call and reused, so successive checks share one
        // connection and its serving process. A case that replaces the server must free the client
        // and set it to null first, because it is bound to the old path.
        if (!local_) {
            EXPECT_EQ(RPC_OK, server_local_client_create(&local_));
            EXPECT_EQ(RPC_OK, local_->ops->bind(local_, server_context()));
        }
        CheckFileReply reply{};
        uint16_t interrupted = 0;
        const int rc =
            local_->CheckFile(local_, path.c_str(), 7, options, time_limit, &reply, &interrupted);
        // The order matters: the strings are copied out before the reply that holds them is freed.
        Outcome o = take(rc, &reply, interrupted);
        check_file_reply_free(&reply);
        return o;
    }
    int send_async(const std::string& path, uint32_t request_id, uint32_t options = 0) {
        if (!async_) {
            // Static, so the table stays valid for as long as the client may refer to it.
            static const ServerLocalCompletions completions{check_done};
            EXPECT_EQ(RPC_OK, server_local_async_client_create(&completions, &async_));
            EXPECT_EQ(RPC_OK, async_->ops->bind(async_, server_context()));
        }
        int sequence = 0;
        EXPECT_EQ(RPC_OK,
                  async_->CheckFile(async_, path.c_str(), request_id, options, 0, &sequence));
        // The sequence number is what interrupt() takes to name this call; it is separate from the
        // request id that comes back with the completion.
        return sequence;
    }
    // Waits on the asynchronous client's descriptors until its reply came.
    void collect() {
        // Ends when check_done() has run. One dispatch need not complete a reply, so the
        // descriptors are gathered afresh on every turn.
        while (g_completed.calls == 0) {
            std::vector<pollfd> fds;
            // The lambda captures nothing, so it can serve as a plain function pointer; the vector
            // reaches it through the cookie.
            async_->ops->for_each_fd(async_, &fds, [](void* cookie, pollfd* record) {
                static_cast<std::vector<pollfd>*>(cookie)->push_back(*record);
            });
            // With no descriptors, poll would just sit out its whole timeout.
            ASSERT_FALSE(fds.empty());
            // At most two minutes (120000 ms) per wait; both a timeout (0) and an error (-1) fail
            // the case.
            ASSERT_GT(poll(fds.data(), fds.size(), 120000), 0);
            async_->ops->dispatch(async_);
        }
    }
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_ / name;
        write_text(path, content);
        return path;
    }
    // The serving process a "hold" file's check runs in, once it holds.
    pid_t holder(const std::string& path) {
        const pid_t pid = qivtest::started_pid(path);
        // The record stays after the check has ended, so this also gives the pid for files already
        // released and for crashed processes.
        EXPECT_NE(pid, 0) << path;
        return pid;
    }
    std::string bases() const { return demo_ + "/bases"; }
    std::string demo_file(const std::string& name) const { return demo_ + "/files/" + name; }

    // The order of these members counts: demo_ is built from dir_ and must come after it.
    // Destruction runs in reverse, so service_ is stopped before dir_ goes.
    qivtest::TempDir dir_{"services"};
    std::string demo_ = dir_ / "demo";
    EngineManagerService service_;
    std::string server_path_;
    ManagerClient* manager_ = nullptr;
    ServerLocalClient* local_ = nullptr;
    ServerLocalAsyncClient* async_ = nullptr;
};

// ---- engine server ------------------------------------------------------------------

TEST_F(ServicesTest, ChecksFilesWithTheLoadedBases) {
    ready();
    // A folder inside the case's own: the seam's records of it stay there too.
    const std::string folder = dir_ / "a folder";
    fs::create_directory(folder);
    struct Case {
        std::string path;
        uint32_t options;
        uint32_t code;
        std::string detected;
        uint32_t event;
    } cases[] = {
        {demo_file("eicar.com"), 0, 1, "EICAR-Test-File", 0},
        {file("eicar copy.txt", kEicar), 0, 1, "EICAR-Test-File", 0},
        {demo_file("clean.txt"), 0, 0, "", 0},
        {file("empty", ""), 0, 0, "", 0},
        {demo_file("inside.qar"), CHECK_ARCHIVES, 1, "Demo-Inside-Archive", 1},
        // Files that cannot be opened or are not regular: engine errors.
        {dir_ / "missing", 0, 10, "", 0},
        {folder, 0, 10, "", 0},
        {"", 0, 10, "", 0},
    };
    for (const Case& c : cases) {
        Outcome o = check(c.path, c.options);
        EXPECT_EQ(RPC_OK, o.rc) << c.path;
        EXPECT_EQ(c.code, o.code) << c.path;
        EXPECT_EQ(c.detected, o.detected) << c.path;
        // The joined text is empty just when all three parts are, so one comparison covers them.
        EXPECT_EQ("", o.warning + o.suspicious + o.cured) << c.path;
        EXPECT_EQ(0, o.interrupted) << c.path;
        EXPECT_EQ(c.event, o.event) << c.path;
    }
    // The serving process survived every one of them.
    EXPECT_EQ(1u, check(demo_file("eicar.com")).code);
}

TEST_F(ServicesTest, CureReportsTheCuredName) {
    ready();
    const std::string curable = dir_ / "curable.bin";
    // Curing rewrites the file in place, so it works on a copy made for it.
    fs::copy_file(demo_file("curable.bin"), curable);
    Outcome o = check(curable, CHECK_CURE);
    EXPECT_EQ(RPC_OK, o.rc);
    EXPECT_EQ(2u, o.code);
    EXPECT_EQ("Demo-Curable", o.detected);
    EXPECT_EQ("Demo-Curable", o.cured);
    // The backup keeps the file's full path below the backup folder: the canonical path begins
    // with a slash and is appended as it stands, so /t/curable.bin is looked for at
    // <backup>/t/curable.bin.
    EXPECT_TRUE(exists_nofollow(dir_ / "backup" + fs::canonical(curable).string()))
        << "backed up first, below the folder given to Init";
    EXPECT_EQ(0u, check(curable).code) << "cured in place";
}

TEST_F(ServicesTest, RequestOptionsReachTheWrapperAdjusted) {
    ready();
    // The expected values follow these rules: 0x4 brings 0x8 along and displaces 0x2; 0x2 alone
    // passes; 0x1 is dropped, and so is 0x8 without 0x4. With all bits set, 0x1FFC remains, which
    // is bits 2 to 12.
    struct Case {
        uint32_t request;
        uint32_t wrapper;
    } cases[] = {
        {0x4, 0x4 | 0x8},         {0x4 | 0x2, 0x4 | 0x8}, {0x1, 0}, {0x8, 0}, {0x2, 0x2},
        {0x40 | 0x1 | 0x8, 0x40}, {0xFFFFFFFF, 0x1FFC},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file for each case, so its record holds exactly one line. The seam writes decimal:
        // for request 0x4 the wrapper's 0x4 | 0x8 reads "12".
        const std::string path = file("options" + std::to_string(n++), "plain text");
        EXPECT_EQ(0u, check(path, c.request).code) << c.request;
        EXPECT_EQ(std::to_string(c.wrapper) + "\n", read_text(path + ".calls")) << c.request;
    }
}

TEST_F(ServicesTest, ConnectionsAreServedInParallelProcesses) {
    ready();
    const std::string held = file("hold", "plain text");
    send_async(held, 41);
    const pid_t first = holder(held);
    // Checked on another connection while the first check still runs.
    const std::string other = file("other hold", kEicar);
    // Released in advance, because check() blocks until the answer comes and nothing could release
    // the file meanwhile.
    write_text(other + ".release", "");
    EXPECT_EQ(1u, check(other).code);
    const pid_t second = holder(other);
    EXPECT_NE(first, second);
    EXPECT_NE(first, getpid());
    // The first check is still held, and its completion can run only in a dispatch, which
    // collect() does further down.
    EXPECT_EQ(0, g_completed.calls);
    write_text(held + ".release", "");
    collect();
    EXPECT_EQ(held, g_completed.path);
    EXPECT_EQ(41u, g_completed.request_id);
    EXPECT_EQ(0u, g_completed.outcome.code);
    EXPECT_EQ(0, g_completed.outcome.interrupted);
}

// An asynchronous check does not wait for the serving process to take it:
// sent to a stopped process it returns at once, and its result comes once
// the process runs again.
TEST_F(ServicesTest, AnAsynchronousCheckDoesNotWaitForTheServingProcess) {
    ready();
    const std::string held = file("hold", "plain text");
    // This first check is only there to open the connection and learn the pid of its serving
    // process, so it is released beforehand.
    write_text(held + ".release", "");
    send_async(held, 41);
    const pid_t serving = holder(held);
    collect();
    // collect() returns at once when the count is not 0, so the first completion has to be cleared
    // before the second is awaited.
    g_completed = Completed{};
    // The connection is free again; its serving process waits for the next request.
    ASSERT_EQ(0, kill(serving, SIGSTOP));
    std::atomic<bool> sent{false};
    // Wakes the stopped process as soon as the send has returned, or after 300 x 10 ms, about 3
    // seconds. A send that waits for the process therefore still returns, but beyond the 2 seconds
    // allowed below, and the case fails instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(serving, SIGCONT);
    });
    const auto start = std::chrono::steady_clock::now();
    send_async(file("other", kEicar), 42);
    const auto took = std::chrono::steady_clock::now() - start;
    sent = true;
    // Joining makes sure SIGCONT has been sent before collect() waits for the answer. No ASSERT
    // may stand between the thread's start and this line: returning early would destroy a joinable
    // thread, which ends the program.
    watchdog.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    collect();
    EXPECT_EQ(42u, g_completed.request_id);
    EXPECT_EQ(1u, g_completed.outcome.code);
    EXPECT_EQ(0, g_completed.outcome.interrupted);
}

TEST_F(ServicesTest, InterruptionsAnswerInterrupted) {
    ready();
    // SIGRTMIN+4 through the asynchronous client.
    const std::string held = file("hold", kEicar);
    const int sequence = send_async(held, 5);
    // Waits until the scan is held, so the interruption meets a running check and not one that has
    // yet to start.
    EXPECT_GT(holder(held), 0);
    async_->ops->interrupt(async_, sequence);
    collect();
    EXPECT_EQ(1, g_completed.calls);
    EXPECT_EQ(5u, g_completed.request_id);
    EXPECT_EQ(1, g_completed.outcome.interrupted);
    // The file holds the test text, yet an interrupted check reports neither a code nor a name.
    EXPECT_EQ(0u, g_completed.outcome.code);
    EXPECT_EQ("", g_completed.outcome.detected);

    // An expired time limit; the same process then checks normally again.
    const std::string limited = file("hold limited", kEicar);
    // No release file exists yet, so it is the time limit that ends the hold.
    Outcome o = check(limited, 0, 1);
    EXPECT_EQ(RPC_OK, o.rc);
    EXPECT_EQ(1, o.interrupted);
    EXPECT_EQ(0u, o.code);
    EXPECT_EQ("", o.detected);
    // With the release in place the seam lets the file through at once, and the same file now
    // gives its normal result under a limit that does not run out.
    write_text(limited + ".release", "");
    o = check(limited, 0, 3600);
    EXPECT_EQ(0, o.interrupted);
    EXPECT_EQ(1u, o.code);
    EXPECT_EQ("EICAR-Test-File", o.detected);
}

TEST_F(ServicesTest, TerminationDuringACheckEndsTheProcessWithoutAReply) {
    ready();
    const std::string held = file("hold", kEicar);
    send_async(held, 9);
    const pid_t serving = holder(held);
    ASSERT_GT(serving, 0);
    ASSERT_EQ(0, kill(serving, SIGRTMIN + 3));
    collect();
    EXPECT_EQ(1, g_completed.calls);
    // Differs from the 1 of an interrupted check, so a caller can tell a lost serving process from
    // an answer. The path still reaches the completion although no reply came.
    EXPECT_EQ(12, g_completed.outcome.interrupted);
    EXPECT_EQ(0u, g_completed.outcome.code);
    EXPECT_EQ(held, g_completed.path);
    EXPECT_TRUE(ends(serving));
    // Other connections are still served.
    EXPECT_EQ(1u, check(demo_file("eicar.com")).code);
}

TEST_F(ServicesTest, ACrashLeavesItsCoreFolderWhenOneIsNamed) {
    // The folder is what matters here, not the core file itself.
    rlimit old_limit{};
    getrlimit(RLIMIT_CORE, &old_limit);
    // Only the soft limit drops to 0; keeping the hard limit as it was is what allows the old
    // value to be restored at the end. Processes forked from here on inherit the limit.
    rlimit none{0, old_limit.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
    const std::string cores = dir_ / "cores";
    fs::create_directory(cores);
    struct Case {
        const char* core_path;  // null: unset
        bool folder_made;
    } cases[] = {{nullptr, false}, {"missing", false}, {"cores", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.core_path ? c.core_path : "(unset)");
        if (c.core_path)
            setenv("QIV_CORE_PATH", (dir_ / c.core_path).c_str(), 1);
        else
            unsetenv("QIV_CORE_PATH");
        // Started anew in each round, after the variable is set, since the forked processes take
        // their environment from this one.
        ready();
        const std::string crash = file("crash" + std::to_string(n++), "plain text");
        EXPECT_EQ(RPC_SYSTEM, check(crash).rc) << "no reply from a crashed process";
        // The seam recorded its pid before raising the signal, so it can be read although the
        // process is gone. The core folder is named after this pid.
        const pid_t crashed = holder(crash);
        EXPECT_TRUE(ends(crashed));
        const std::string folder = cores + "/" + std::to_string(crashed);
        EXPECT_EQ(c.folder_made, exists_nofollow(folder));
        if (c.folder_made) {
            struct stat st;
            ASSERT_EQ(0, stat(folder.c_str(), &st));
            EXPECT_EQ(0755u, st.st_mode & 0777);
        }
        // Undoes ready() for the next round: clients first, then the service. The null pointers
        // make the next round create new clients and keep TearDown() from freeing these again.
        local_->ops->free(local_);
        local_ = nullptr;
        manager_->ops->free(manager_);
        manager_ = nullptr;
        service_.stop();
    }
    // A named folder that does not exist must not be created by the crash.
    EXPECT_FALSE(exists_nofollow(dir_ / "missing"));
    setrlimit(RLIMIT_CORE, &old_limit);
}

// ---- file status cache ------------------------------------------------------------------

int calls(const std::string& path) {
    // Three scans leave three lines, for example "0\n8\n0\n", and count as 3; an answer from the
    // cache adds none.
    const std::string text = read_text(path + ".calls");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ServicesTest, CleanFilesAreAnsweredFromTheCache) {
    ready(dir_ / "cache.db");
    // Only files of some formats have a cache key: an empty file has one.
    const std::string clean = file("hold clean", "");
    // Released beforehand, so both rounds pass the seam without waiting.
    write_text(clean + ".release", "");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(0u, check(clean).code);
    }
    EXPECT_EQ(1, calls(clean)) << "the second check came from the cache";

    // A check with options the record does not cover scans (another
    // connection, so another cache object); interrupted, it removes the record.
    unlink((clean + ".release").c_str());
    // The earlier rounds left their pid here. If it stayed, holder() would return at once with it,
    // and the interruption could be sent before the new scan is held.
    unlink((clean + ".started").c_str());
    const int sequence = send_async(clean, 3, CHECK_ARCHIVES);
    EXPECT_GT(holder(clean), 0);
    async_->ops->interrupt(async_, sequence);
    collect();
    EXPECT_EQ(1, g_completed.outcome.interrupted);
    write_text(clean + ".release", "");
    EXPECT_EQ(0u, check(clean).code);
    // One scan from the first round, one interrupted scan with CHECK_ARCHIVES, and one now because
    // the record is gone make 3. The next check leaves the count at 3.
    EXPECT_EQ(3, calls(clean)) << "the record was removed";
    EXPECT_EQ(0u, check(clean).code);
    EXPECT_EQ(3, calls(clean)) << "and recorded again";
}

TEST(EngineServerRules, ResultCodesAndCacheActions) {
    // Where two bits are set, one of them decides the code: 0x4 alone gives 1, but 0x8 | 0x4 gives
    // 2 and 0x20 | 0x4 gives 3; likewise 0x200 | 0x100 gives 8 and not 7. A code of 0 does not
    // imply a clean record: 0x2000 answers 0 and still removes one.
    struct Case {
        uint32_t bits;
        uint32_t code;
        CacheAction present, absent;  // with and without a record
    } cases[] = {
        {0, 0, CacheAction::kRecordClean, CacheAction::kRecordClean},
        // Not processed answers 0 but is never recorded clean.
        {0x1000, 0, CacheAction::kRemove, CacheAction::kKeep},
        {0x1000 | 0x20, 4, CacheAction::kRemove, CacheAction::kKeep},
        {0x20 | 0x4, 3, CacheAction::kRemove, CacheAction::kKeep},
        {0x8 | 0x4, 2, CacheAction::kRemove, CacheAction::kKeep},
        {0x4, 1, CacheAction::kRemove, CacheAction::kKeep},
        {0x10, 1, CacheAction::kRemove, CacheAction::kKeep},
        {0x40, 5, CacheAction::kRemove, CacheAction::kKeep},
        {0x80, 6, CacheAction::kRemove, CacheAction::kKeep},
        {0x200 | 0x100, 8, CacheAction::kRemove, CacheAction::kKeep},
        {0x100, 7, CacheAction::kRemove, CacheAction::kKeep},
        {0x400, 9, CacheAction::kRemove, CacheAction::kKeep},
        {0x800, 10, CacheAction::kRemove, CacheAction::kKeep},
        {0x2000, 0, CacheAction::kRemove, CacheAction::kKeep},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, check_result_code(c.bits)) << c.bits;
        EXPECT_EQ(c.present, cache_action(c.bits, false, false, true)) << c.bits;
        EXPECT_EQ(c.absent, cache_action(c.bits, false, false, false)) << c.bits;
        // An interruption always removes; an engine error leaves the record.
        EXPECT_EQ(CacheAction::kRemove, cache_action(c.bits, false, true, false)) << c.bits;
        EXPECT_EQ(CacheAction::kKeep, cache_action(c.bits, true, false, true)) << c.bits;
    }
    EXPECT_EQ("", join_names({}));
    // An empty name keeps its separator, which is why two spaces stand between "b" and "c".
    EXPECT_EQ("a b  c", join_names({"a", "b", "", "c"}));
}

// ---- manager ----------------------------------------------------------------------------

TEST_F(ServicesTest, GetLocalServerNeedsLoadedBases) {
    start_manager();
    init();
    Server s = get_server();
    EXPECT_EQ(4u, s.result);
    EXPECT_EQ("bases are not loaded", s.error);
    EXPECT_EQ("", s.path);

    // A failed load leaves no bases and no bases information.
    struct Case {
        std::string folder;
        uint32_t code;
    } failures[] = {{dir_ / "no-such-folder", QIVAV_DIR_NOT_FOUND},
                    {dir_.path(), QIVAV_FILE_NOT_FOUND}};
    for (const Case& c : failures) {
        Load l = load(c.folder);
        EXPECT_EQ(4u, l.result) << c.folder;
        EXPECT_EQ(engine_error_text(c.code), l.error) << c.folder;
        EXPECT_EQ("", l.text);
        EXPECT_EQ(0u, l.info.first_counter + l.info.second_counter);
        // The fields are unsigned 16-bit values added as int, so the sum is 0 only when all three
        // are.
        EXPECT_EQ(0, l.info.year + l.info.day + l.info.month);
        EXPECT_EQ(4u, get_server().result);
    }
}

TEST_F(ServicesTest, OneLoadGivesOneServerAndItsInformation) {
    start_manager();
    init();
    Load l = load(bases());
    EXPECT_EQ(0u, l.result);
    EXPECT_EQ("", l.error);
    EXPECT_GT(l.info.first_counter, 0u);
    EXPECT_GT(l.info.second_counter, 0u);
    EXPECT_GT(l.info.year, 2000);
    EXPECT_GE(l.info.month, 1);
    EXPECT_LE(l.info.month, 12);
    EXPECT_GE(l.info.day, 1);
    EXPECT_LE(l.info.day, 31);

    // A second request must answer the running server's path and not start another one.
    Server a = get_server(), b = get_server();
    EXPECT_EQ(0u, a.result);
    EXPECT_EQ(a.path, b.path);
    EXPECT_FALSE(a.path.empty());
    server_path_ = a.path;
    EXPECT_EQ(1u, check(demo_file("eicar.com")).code);
    // One engine server: one worker group below the manager's folder.
    const std::string folder = fs::path(a.path).parent_path();
    // The socket lies two levels below the case's folder, which TMP names: a private folder first,
    // then the socket in it.
    EXPECT_EQ(0, fs::path(folder).parent_path().compare(dir_.path()));
}

TEST_F(ServicesTest, SetTypesOutsideOneAndTwoLoadTheMainSet) {
    start_manager();
    init();
    // The reference for the other types: the information text shows which set was loaded, so an
    // equal text means the main set.
    const Load main_set = load(bases(), 0);
    ASSERT_EQ(0u, main_set.result);
    struct Case {
        uint16_t type;
        bool same_as_main;
    } cases[] = {{7, true}, {0xFFFF, true}, {1, false}, {2, false}};
    for (const Case& c : cases) {
        const Load l = load(bases(), c.type);
        ASSERT_EQ(0u, l.result) << c.type << l.error;
        EXPECT_EQ(c.same_as_main, l.text == main_set.text) << c.type << " " << l.text;
    }
}

TEST_F(ServicesTest, ASecondLoadStartsAFreshServer) {
    ready();
    const std::string old_path = server_path_;
    EXPECT_EQ(0u, check(demo_file("clean.txt")).code);
    // This client is bound to the old server's path; freeing it makes the check at the end connect
    // to the new one.
    local_->ops->free(local_);
    local_ = nullptr;
    ASSERT_EQ(0u, load(bases()).result);
    // Checked before the next GetLocalServer request, so it is the load itself that ends the old
    // server and removes its socket and folder.
    EXPECT_FALSE(exists_nofollow(old_path));
    EXPECT_FALSE(exists_nofollow(fs::path(old_path).parent_path()));
    Server s = get_server();
    EXPECT_EQ(0u, s.result);
    EXPECT_NE(old_path, s.path);
    server_path_ = s.path;
    EXPECT_EQ(1u, check(demo_file("eicar.com")).code);
}

TEST_F(ServicesTest, FinitEndsTheWorkerWithoutAReply) {
    start_manager();
    init();
    uint16_t status = 0;
    // The worker's id, from the socket's peer: the only process of its group.
    const std::string path = service_.socket_path();
    RpcSocketArgs args{const_cast<char*>(path.c_str()), geteuid()};
    RpcHandle* h = nullptr;
    // The call is made by hand on the transport, because the stub's Finit does not hand out the
    // peer's pid.
    const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_UNIX);
    ASSERT_EQ(RPC_OK, ops->create(&h, &args));
    ASSERT_EQ(RPC_OK, ops->connect(h));
    pid_t worker = 0;
    ASSERT_EQ(RPC_OK,
              rpc_call(h, rpc_hash_name("manager"), rpc_hash_name("Finit"), nullptr, &worker));
    uint32_t service = rpc_hash_name("manager"), method = rpc_hash_name("Finit");
    RpcBuffer* reply = nullptr;
    // The connection closes without an answer, which the receiver sees as a system error.
    EXPECT_EQ(RPC_SYSTEM, rpc_receive(h, &service, &method, &reply));
    rpc_handle_destroy(h);
    EXPECT_TRUE(ends(worker));
    EXPECT_FALSE(exists_nofollow(path));
    EXPECT_FALSE(exists_nofollow(fs::path(path).parent_path()));
    // Through the stub: the service is gone.
    EXPECT_NE(RPC_OK, manager_->Finit(manager_, &status));
}

TEST_F(ServicesTest, MonitorStopEndsEveryProcessOfBothGroups) {
    ready();
    const std::string held = file("hold", "plain text");
    send_async(held, 1);
    const pid_t serving = holder(held);
    // Taken while the serving process is alive; once it has ended, the group can no longer be
    // asked for.
    const pid_t server_group = getpgid(serving);
    // A copy, because stop() empties the service's own path and both are needed for the checks
    // below.
    const std::string manager_path = service_.socket_path();
    ASSERT_GT(server_group, 0);
    async_->ops->free(async_);
    async_ = nullptr;
    manager_->ops->free(manager_);
    manager_ = nullptr;
    service_.stop();
    EXPECT_TRUE(service_.socket_path().empty());
    EXPECT_TRUE(ends(serving));
    EXPECT_TRUE(group_members(server_group).empty());
    for (const std::string& p : {manager_path, server_path_}) {
        EXPECT_FALSE(exists_nofollow(p)) << p;
        EXPECT_FALSE(exists_nofollow(fs::path(p).parent_path())) << p;
    }
    service_.stop();  // a second stop is harmless
}

TEST_F(ServicesTest, SocketFolderFollowsTmpThenTempThenSlashTmp) {
    const std::string tmp = dir_ / "tmp", temp = dir_ / "temp";
    fs::create_directory(tmp);
    fs::create_directory(temp);
    struct Case {
        const char* tmp;  // null: unset
        const char* temp;
        std::string folder;
    } cases[] = {{tmp.c_str(), temp.c_str(), tmp},
                 {"", temp.c_str(), temp},
                 {(dir_ / "missing").c_str(), temp.c_str(), temp},
                 {(dir_ / "missing").c_str(), nullptr, "/tmp"},
                 {nullptr, nullptr, "/tmp"}};
    for (const Case& c : cases) {
        // A null value unsets the variable and "" sets it to an empty text, which are two separate
        // cases.
        for (auto [name, value] : {std::pair{"TMP", c.tmp}, std::pair{"TEMP", c.temp}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(c.folder, qivservices::engine_temp_folder()) << c.folder;
    }
    // A start whose private folder cannot be made fails with the folder named.
    const std::string not_a_folder = file("plain", "x");
    setenv("TMP", not_a_folder.c_str(), 1);
    try {
        service_.start();
        ADD_FAILURE() << "started";
    } catch (const QivEngineError& e) {
        EXPECT_EQ(3, e.code());
        // rfind with position 0 tests for a prefix, which leaves the rest of the message open. The
        // space after the name makes sure the whole path was given.
        EXPECT_EQ(0u, e.text().rfind("Cannot create a file in " + not_a_folder + " ", 0))
            << e.text();
    }
    // A failed start must leave the service in its not-started state.
    EXPECT_TRUE(service_.socket_path().empty());
}

// ---- security --------------------------------------------------------------------------

TEST_F(ServicesTest, SocketsArePrivate) {
    ready();
    for (const std::string& p : {service_.socket_path(), server_path_}) {
        struct stat st;
        // lstat does not follow links, so a link to a socket would fail the next check.
        ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777) << p;
        ASSERT_EQ(0, lstat(fs::path(p).parent_path().c_str(), &st)) << p;
        EXPECT_EQ(0700u, st.st_mode & 0777) << p;
        EXPECT_EQ(0, fs::path(p).filename().string().rfind("qe", 0)) << p;
    }
}

// Needs root: the client drops to `nobody`.
TEST_F(ServicesTest, AnotherUsersClientIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    ready();
    // Open the folders and the socket to everyone: only the peer check stands.
    for (const std::string& p : {server_path_, service_.socket_path()}) {
        ASSERT_EQ(0, chmod(fs::path(p).parent_path().c_str(), 0777));
        ASSERT_EQ(0, chmod(p.c_str(), 0666));
    }
    // A user needs search permission on the parent folders as well; otherwise the connection would
    // fail at the path and the peer check would not be reached.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    const std::string clean = demo_file("clean.txt");
    ASSERT_EQ(0, chmod(demo_.c_str(), 0755));
    pid_t child = fork();
    if (child == 0) {
        // The group has to be dropped first, because after setuid the process may no longer change
        // it. Exit code 10 keeps a failed drop apart from a refused client, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        // No client has been made before the fork, so the child creates its own, and connects, as
        // the other user.
        Outcome o = check(clean);
        // _exit skips the destructors and the test framework's own ending, which in the child
        // would otherwise act on the service it shares with the parent.
        _exit(o.rc == RPC_OK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(0u, check(clean).code) << "the owner is still served";
}

}  // namespace
