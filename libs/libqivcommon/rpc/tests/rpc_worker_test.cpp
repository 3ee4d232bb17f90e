// Service worker processes: start modes, handshake, serving loops and stop.
#include "rpc/rpc_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "qivtest/temp_dir.h"
#include "qivtest/waits.h"
#include "rpc_test_util.h"

namespace {

using qivtest::pause_briefly;
using qivtest::running;
using qivtest::wait_for;
using rpctest::dec;
using rpctest::enc;

const char kService[] = "test.svc";

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The temporary stream is closed at the end of the statement, so the file is there once this
// returns. The waiting sides look only for the name, never at the content.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// Takes one string off the buffer and frees the decoded copy. It serves for requests in the worker
// and for replies in the client, and a decode that leaves the pointer null gives an empty string.
std::string arg_text(RpcBuffer* request) {
    char* text = nullptr;
    dec().get_string(request, &text);
    std::string out = text ? text : "";
    rpc_free(text);
    return out;
}

// The result of the send becomes the return value of the service method, and the reply buffer is
// freed here whether or not the send worked.
int reply_text(RpcHandle* h, uint32_t method, const std::string& text) {
    RpcBuffer* reply = rpc_buffer_new();
    enc().put_string(reply, text.c_str());
    int r = rpc_send(h, rpc_hash_name(kService), method, reply);
    rpc_buffer_free(reply);
    return r;
}

// The test service. "hold" and "stubborn" take a folder in which they leave
// "held-<pid>"; "hold" returns when "release" appears there or leaves
// "stopped-<pid>" when the stop arrives; "stubborn" ignores the stop.
int test_service(RpcHandle* h, uint32_t method, RpcBuffer* request) {
    // Decoded before the method is looked at, so each request has to carry one string. Callers of
    // methods without an argument send an empty one.
    const std::string arg = arg_text(request);
    const std::string pid = std::to_string(getpid());
    if (method == rpc_hash_name("echo")) return reply_text(h, method, arg);
    if (method == rpc_hash_name("pid")) return reply_text(h, method, pid);
    if (method == rpc_hash_name("fd-open")) {
        // F_GETFD changes nothing and fails for a number that is not open in this process, which
        // makes it a plain test for an inherited descriptor.
        bool open = fcntl(std::stoi(arg), F_GETFD) != -1;
        return reply_text(h, method, open ? "open" : "closed");
    }
    if (method == rpc_hash_name("blocked")) {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        int n = 0;
        // Comparing with 1 keeps an error result of -1 from lowering the count.
        for (int sig = 1; sig < SIGRTMAX; ++sig) n += sigismember(&mask, sig) == 1;
        return reply_text(h, method, std::to_string(n));
    }
    if (method == rpc_hash_name("hold")) {
        // The marker tells the test that the method is now running, and in which process. Only
        // then does it make sense to release or stop it.
        touch(arg + "/held-" + pid);
        while (!exists(arg + "/release")) {
            if (rpc_stopped()) {
                touch(arg + "/stopped-" + pid);
                return RPC_OK;
            }
            pause_briefly();
        }
        return reply_text(h, method, "released");
    }
    if (method == rpc_hash_name("stubborn")) {
        // Ignoring the signal comes before the marker: once the test sees "held-<pid>", a stop can
        // no longer reach the handler that the init function installed.
        signal(SIGRTMIN + 3, SIG_IGN);
        touch(arg + "/held-" + pid);
        // pause() returns after any signal that has a handler, hence the loop. Only a signal that
        // ends the process gets out of here.
        for (;;) pause();
    }
    return RPC_UNKNOWN_METHOD;
}

// Runs as a signal handler in the worker processes. It makes rpc_stopped() turn true, which is
// what the loop of "hold" polls for.
void on_stop(int) {
    rpc_suspend_alloc();
    rpc_set_stop();
    rpc_resume_alloc();
}

// Passed to the start as the init function, so it takes effect in the worker. The zeroed action
// has no SA_RESTART, so a blocking system call cut short by the stop signal returns with EINTR
// instead of resuming, and the stop can be noticed.
void install_stop_handler(RpcContext*) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGRTMIN + 3, &action, nullptr);
}

// Stretches the time between the birth of the worker and its handshake, so that the test can tell
// whether the start really waits for it.
void slow_init(RpcContext* ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    install_stop_handler(ctx);
}

// Ends the worker from within its init function, ahead of the handshake. _exit skips the exit
// handlers and stream buffers that the child copied from the test process.
void dying_init(RpcContext*) {
    _exit(3);
}

class RpcWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RPC_OK, rpc_init());
        // The registry belongs to the process and outlives a single test, so an entry left by the
        // test before is dropped first. The result is ignored because the first test has nothing
        // to drop.
        rpc_unregister(kService);
        ASSERT_EQ(RPC_OK, rpc_register_service(kService, test_service));
        path_ = dir_ / "svc.sock";
    }
    // Takes back the shortened limits that one test installs, so they do not carry over to the
    // next.
    void TearDown() override { rpc_set_time_source(nullptr); }

    // Uses EXPECT because the ASSERT macros return without a value and so work only in void
    // functions. A failure is therefore recorded, but the context is still handed on.
    RpcContext* service_context() {
        RpcContext* ctx = nullptr;
        EXPECT_EQ(RPC_OK, rpc_context_new(&ctx));
        EXPECT_EQ(RPC_OK, rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0, path_.c_str()));
        return ctx;
    }
    RpcContext* start(int mode, RpcInitFunction init = install_stop_handler) {
        RpcContext* ctx = service_context();
        EXPECT_EQ(RPC_OK, rpc_context_start(ctx, kService, mode, init));
        return ctx;
    }
    // Gives either a connected handle, which the caller must destroy, or null. A handle whose
    // connect fails is destroyed here.
    RpcHandle* connect_client() {
        RpcSocketArgs args{const_cast<char*>(path_.c_str()), geteuid()};
        RpcHandle* h = nullptr;
        const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_UNIX);
        if (ops->create(&h, &args) != RPC_OK) return nullptr;
        if (ops->connect(h) != RPC_OK) {
            ops->destroy(h);
            return nullptr;
        }
        return h;
    }
    // Sends the request and reads the acknowledgement.
    static int send_request(RpcHandle* h, const char* method, const std::string& arg,
                            pid_t* server = nullptr) {
        RpcBuffer* request = rpc_buffer_new();
        enc().put_string(request, arg.c_str());
        // Stays 0 if the call fails before an acknowledgement names the serving process, so the
        // caller never gets an unset value.
        pid_t pid = 0;
        int r = rpc_call(h, rpc_hash_name(kService), rpc_hash_name(method), request, &pid);
        rpc_buffer_free(request);
        if (server) *server = pid;
        return r;
    }
    // Second half of a call, to be used after send_request on the same handle. On failure the text
    // keeps its old value, so check the result before the text.
    static int read_reply(RpcHandle* h, const char* method, std::string* text) {
        uint32_t service = rpc_hash_name(kService), m = rpc_hash_name(method);
        RpcBuffer* reply = nullptr;
        int r = rpc_receive(h, &service, &m, &reply);
        if (r == RPC_OK) *text = arg_text(reply);
        rpc_buffer_free(reply);
        return r;
    }
    // One synchronous call on a new connection.
    int call(const char* method, const std::string& arg, std::string* text,
             pid_t* server = nullptr) {
        // A failed connect is reported with the same code as a connection that breaks later. Tests
        // that expect RPC_SYSTEM from here accept both.
        RpcHandle* h = connect_client();
        if (!h) return RPC_SYSTEM;
        int r = send_request(h, method, arg, server);
        if (r == RPC_OK) r = read_reply(h, method, text);
        rpc_handle_destroy(h);
        return r;
    }

    // Holds the socket and also the marker files: "hold" and "stubborn" get this folder as their
    // argument.
    qivtest::TempDir dir_{"rpc"};
    std::string path_;
};

TEST_F(RpcWorkerTest, Mode0StartReturnsOnceTheWorkerListens) {
    // What the starter blocks and leaves open must not reach the worker.
    sigset_t hup, old;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &old);
    // F_DUPFD picks the lowest free number from 700 up, far above what the worker would open for
    // itself, so "closed" really speaks of the inherited descriptor. It fails if the descriptor
    // limit of the process is 700 or less, and the assertion below catches that.
    const int stray = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 700);
    ASSERT_GE(stray, 700);

    RpcContext* ctx = service_context();
    ASSERT_EQ(RPC_OK, rpc_context_start(ctx, kService, RPC_MODE_WORKER, slow_init));
    // Restored only after the start, because a child inherits the signal mask of the moment it is
    // forked. SIGHUP was blocked then, yet "blocked" must answer 0.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_GT(ctx->group, 0);
    EXPECT_EQ(1, ctx->started);
    EXPECT_EQ(rpc_hash_name(kService), ctx->service);

    // With a group of 4321, for example, "pid" must answer "4321", since a group's leader has the
    // group number as its own pid. With a stray descriptor of 700, "fd-open" is asked about "700"
    // and must answer "closed".
    struct Case {
        const char* method;
        std::string arg;
        std::string reply;
    } cases[] = {{"echo", "hello", "hello"},
                 {"pid", "", std::to_string(ctx->group)},
                 {"blocked", "", "0"},
                 {"fd-open", std::to_string(stray), "closed"}};
    for (const Case& c : cases) {
        std::string text;
        pid_t server = 0;
        EXPECT_EQ(RPC_OK, call(c.method, c.arg, &text, &server)) << c.method;
        EXPECT_EQ(c.reply, text) << c.method;
        EXPECT_EQ(ctx->group, server) << "the worker leads its group";
    }
    close(stray);
    // Copied out first, as the context is not touched again after the stop.
    const pid_t worker = ctx->group;
    rpc_context_stop(ctx);
    EXPECT_FALSE(running(worker));
}

TEST_F(RpcWorkerTest, Mode0ServesAPipePairThroughTheStartersContext) {
    RpcContext* ctx = nullptr;
    ASSERT_EQ(RPC_OK, rpc_context_new(&ctx));
    ASSERT_EQ(RPC_OK, rpc_context_add_endpoint(ctx, RPC_TRANSPORT_PIPE, 1));
    ASSERT_EQ(RPC_OK, rpc_context_start(ctx, kService, RPC_MODE_WORKER, install_stop_handler));
    // The starter's copy of the pair becomes the calling side.
    RpcHandle* h = nullptr;
    ASSERT_EQ(RPC_OK, rpc_context_take_connection(ctx, &h));
    // The pair can be taken only once. The failed second attempt must leave the handle alone,
    // because the loop below goes on using it.
    EXPECT_EQ(RPC_NOT_AVAILABLE, rpc_context_take_connection(ctx, &h));
    // Two calls on one handle show that the worker keeps the connection open after a reply.
    for (const char* word : {"one", "two"}) {
        pid_t server = 0;
        std::string text;
        ASSERT_EQ(RPC_OK, send_request(h, "echo", word, &server));
        EXPECT_EQ(ctx->group, server);
        ASSERT_EQ(RPC_OK, read_reply(h, "echo", &text));
        EXPECT_EQ(word, text);
    }
    const pid_t worker = ctx->group;
    rpc_context_stop(ctx);
    EXPECT_FALSE(running(worker));
}

TEST_F(RpcWorkerTest, WorkerDyingBeforeTheHandshakeGives14) {
    RpcContext* ctx = service_context();
    EXPECT_EQ(RPC_SYSTEM, rpc_context_start(ctx, kService, RPC_MODE_WORKER, dying_init));
    // Nothing was started, so the context is freed directly instead of going through
    // rpc_context_stop.
    rpc_context_free(ctx, 1);
}

TEST_F(RpcWorkerTest, Mode0KeepsServingWhenCallersGoAway) {
    RpcContext* ctx = start(RPC_MODE_WORKER);
    std::string text;
    // A caller that connects and leaves without a word, one that leaves
    // between acknowledgement and reply, and one that breaks off a header.
    rpc_handle_destroy(connect_client());
    RpcHandle* h = connect_client();
    ASSERT_EQ(RPC_OK, send_request(h, "echo", "a"));
    rpc_handle_destroy(h);
    h = connect_client();
    // Five of the 20 bytes of a header, so the worker meets the end of the stream in the middle of
    // reading it.
    ASSERT_EQ(5, write(h->write_fd, "\x01\0\0\0\0", 5));
    rpc_handle_destroy(h);
    EXPECT_EQ(RPC_OK, call("echo", "still here", &text));
    EXPECT_EQ("still here", text);
    rpc_context_stop(ctx);
}

TEST_F(RpcWorkerTest, HostileAndUnknownRequestsCloseOnlyTheirConnection) {
    RpcContext* ctx = start(RPC_MODE_WORKER);
    // Connected before the bad requests and used after them, to show that an open connection
    // survives what happens on the others.
    RpcHandle* bystander = connect_client();
    ASSERT_NE(nullptr, bystander);

    // Unknown method and unknown service: acknowledged, then the connection closes.
    RpcHandle* h = connect_client();
    std::string text;
    // Succeeds even for an unknown method, because the acknowledgement comes before the service
    // function is asked. The refusal shows only when the reply is read.
    ASSERT_EQ(RPC_OK, send_request(h, "no-such-method", ""));
    EXPECT_EQ(RPC_SYSTEM, read_reply(h, "no-such-method", &text));
    rpc_handle_destroy(h);

    // Headers announcing bodies no method sends.
    for (uint32_t length : {0xFFFFFFFFu, kRpcDefaultMaxBody + 1}) {
        h = connect_client();
        auto header =
            rpctest::header_bytes({1, length, 0, rpc_hash_name(kService), rpc_hash_name("echo")});
        ASSERT_EQ(20, write(h->write_fd, header.data(), header.size()));
        char c;
        EXPECT_EQ(0, read(h->read_fd, &c, 1)) << length << ": dropped without an answer";
        rpc_handle_destroy(h);
    }
    EXPECT_EQ(RPC_OK, send_request(bystander, "echo", "fine"));
    EXPECT_EQ(RPC_OK, read_reply(bystander, "echo", &text));
    EXPECT_EQ("fine", text);
    rpc_handle_destroy(bystander);
    rpc_context_stop(ctx);
}

// Needs root: the client runs as `nobody`.
TEST_F(RpcWorkerTest, OnlyTheNamedPeerIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    // By default only the server's own user is served, here root. Naming user 65534 does not add a
    // second user but replaces the first, so in the second case even root is refused.
    struct Case {
        bool name_nobody;  // else the default: the server's own user
        bool nobody_served;
        bool owner_served;
    } cases[] = {{false, false, true}, {true, true, false}};
    // Open the folder to everyone, so that only the credential check stands.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const Case& c : cases) {
        RpcContext* ctx = service_context();
        if (c.name_nobody) {
            ASSERT_EQ(RPC_OK, rpc_context_set_peer_uid(ctx, 65534));
        }
        ASSERT_EQ(RPC_OK, rpc_context_start(ctx, kService, RPC_MODE_WORKER, install_stop_handler));
        // Connecting to a Unix socket needs write permission on its file. Without this, the file
        // mode would turn the client away before the credential check could.
        ASSERT_EQ(0, chmod(path_.c_str(), 0666));
        pid_t child = rpctest::fork_child([&] {
            // The group goes first, since setgid is no longer allowed once the root user is given
            // up. Status 10 matches neither expected value, 0 or 1, so a failed change of user
            // cannot pass for a refusal.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
            std::string text;
            return call("echo", "x", &text) == RPC_OK ? 0 : 1;
        });
        EXPECT_EQ(c.nobody_served ? 0 : 1, rpctest::wait_status(child)) << c.name_nobody;
        std::string text;
        EXPECT_EQ(c.owner_served ? RPC_OK : RPC_SYSTEM, call("echo", "owner", &text))
            << c.name_nobody;
        rpc_context_stop(ctx);
        // The next round listens on the same path, and binding to a name that still exists fails.
        unlink(path_.c_str());
    }
}

TEST_F(RpcWorkerTest, Mode1ServesConnectionsInParallelProcesses) {
    RpcContext* ctx = start(RPC_MODE_FORKING);
    RpcHandle* held = connect_client();
    pid_t holder = 0, other = 0;
    ASSERT_EQ(RPC_OK, send_request(held, "hold", dir_.path(), &holder));
    ASSERT_TRUE(wait_for(dir_ / ("held-" + std::to_string(holder))));
    // Answered while the first connection's method still runs.
    std::string text;
    // "release" does not exist yet, so a server that took one connection at a time would never get
    // to this call.
    ASSERT_EQ(RPC_OK, call("pid", "", &text, &other));
    EXPECT_NE(holder, other);
    EXPECT_EQ(std::to_string(other), text);
    touch(dir_ / "release");
    ASSERT_EQ(RPC_OK, read_reply(held, "hold", &text));
    EXPECT_EQ("released", text);
    rpc_handle_destroy(held);
    rpc_context_stop(ctx);
}

TEST_F(RpcWorkerTest, Mode1StopReachesEveryProcessOfTheGroup) {
    RpcContext* ctx = start(RPC_MODE_FORKING);
    RpcHandle* a = connect_client();
    RpcHandle* b = connect_client();
    pid_t pa = 0, pb = 0;
    ASSERT_EQ(RPC_OK, send_request(a, "hold", dir_.path(), &pa));
    ASSERT_EQ(RPC_OK, send_request(b, "hold", dir_.path(), &pb));
    ASSERT_TRUE(wait_for(dir_ / ("held-" + std::to_string(pa))));
    ASSERT_TRUE(wait_for(dir_ / ("held-" + std::to_string(pb))));
    // Both methods are still in their loops and "release" is never created, so only the stop can
    // end them.
    rpc_context_stop(ctx);
    for (pid_t pid : {pa, pb}) {
        // The marker proves that the process saw the stop and left its method by itself, rather
        // than being killed. The next check shows that the stop does not return before the process
        // is gone.
        EXPECT_TRUE(exists(dir_ / ("stopped-" + std::to_string(pid)))) << pid;
        EXPECT_FALSE(running(pid)) << pid;
    }
    rpc_handle_destroy(a);
    rpc_handle_destroy(b);
}

time_t system_clock_now() {
    return time(nullptr);
}

TEST_F(RpcWorkerTest, StopKillsAGroupThatOutlivesTheLimit) {
    // Static because TearDown puts the default back only after the locals of the test body are
    // gone.
    static const RpcTimeSource shortened = {system_clock_now, 1, 10};
    rpc_set_time_source(&shortened);
    RpcContext* ctx = start(RPC_MODE_FORKING);
    RpcHandle* h = connect_client();
    pid_t stubborn = 0;
    ASSERT_EQ(RPC_OK, send_request(h, "stubborn", dir_.path(), &stubborn));
    ASSERT_TRUE(wait_for(dir_ / ("held-" + std::to_string(stubborn))));
    const pid_t group = ctx->group;
    rpc_context_stop(ctx);
    EXPECT_FALSE(running(stubborn));
    std::string text;
    EXPECT_EQ(RPC_SYSTEM, read_reply(h, "stubborn", &text)) << "the connection went with it";
    rpc_handle_destroy(h);
    EXPECT_GT(group, 0);
}

TEST_F(RpcWorkerTest, Mode2ServesFromTheCallersLoop) {
    RpcContext* ctx = start(RPC_MODE_IN_PROCESS, nullptr);
    EXPECT_EQ(0, ctx->group);
    // The client needs a process of its own: call() blocks until the reply comes, and here nobody
    // but this loop can send it.
    pid_t client = rpctest::fork_child([&] {
        std::string text;
        int r = call("echo", "in process", &text);
        return r == RPC_OK && text == "in process" ? 0 : 1;
    });
    int status = -1;
    for (;;) {
        ASSERT_GE(rpc_serve_step(ctx), 0);
        // WNOHANG gives 0 while the client still runs, so serving goes on between the checks. The
        // status is filled in only on the turn that collects the child.
        if (waitpid(client, &status, WNOHANG) == client) break;
        pause_briefly();
    }
    // The client may have ended just after the last step: one more finds
    // its connection closed and frees it (stopping the service would leave
    // a connection that is still watched unfreed).
    ASSERT_GE(rpc_serve_step(ctx), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    rpc_context_stop(ctx);
    EXPECT_FALSE(exists(path_)) << "the accepting process removes its socket";
}

// ---- asynchronous calls collected by dispatch ----------------------------------

struct Collected {
    int calls = 0;
    bool null_reply = false;
    std::string text;
    RpcClient* client = nullptr;
} g_collected;

// A null reply means that the connection was lost. Only a handle that brought a reply is released
// to the pool; the lost one is dropped by the client, as the count of open descriptors shows
// afterwards.
void collect_reply(RpcHandle* h, uint32_t, RpcBuffer*, RpcBuffer* reply) {
    ++g_collected.calls;
    g_collected.null_reply = reply == nullptr;
    if (reply) {
        g_collected.text = arg_text(reply);
        rpc_client_release(g_collected.client, h);
    }
}

class RpcAsyncTest : public RpcWorkerTest {
protected:
    void SetUp() override {
        RpcWorkerTest::SetUp();
        g_collected = Collected{};
        g_collected.client = &client_;
        // Has to follow the base SetUp, which unregisters the service name and registers it anew.
        ASSERT_EQ(RPC_OK, rpc_register_reply_handler(kService, collect_reply));
        rpc_client_init(&client_);
    }
    void TearDown() override {
        rpc_client_free(&client_);
        RpcWorkerTest::TearDown();
    }
    // Sends one asynchronous call; answers its sequence number.
    int send_async(const char* method, const std::string& arg, pid_t* server) {
        RpcContext* ctx = nullptr;
        // The first call adds the context to the client; later calls of the same test find it
        // there and share its connections.
        if (!client_.contexts) {
            EXPECT_EQ(RPC_OK, rpc_context_new(&ctx));
            EXPECT_EQ(RPC_OK, rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0, path_.c_str()));
            EXPECT_EQ(RPC_OK, rpc_client_add(&client_, kService, ctx));
        }
        RpcHandle* h = nullptr;
        EXPECT_EQ(RPC_OK, rpc_client_get_connection(&client_, &h, 0));
        RpcBuffer* request = rpc_buffer_new();
        enc().put_string(request, arg.c_str());
        EXPECT_EQ(RPC_OK,
                  rpc_call(h, rpc_hash_name(kService), rpc_hash_name(method), request, server));
        // The request is not freed here, unlike in send_request: it goes along with the pending
        // call. The server pointer is read as well, so it must not be null.
        return rpc_pending_add(request, rpc_hash_name(method), rpc_hash_name(kService), h, *server);
    }
    // Waits on the client's descriptors and dispatches until no call is pending.
    void collect() {
        while (rpc_pending_count() > 0) {
            // Gathered anew on each turn, because a dispatch can drop a connection and its
            // descriptor with it.
            std::vector<pollfd> fds;
            rpc_client_for_each_fd(&client_, &fds, [](void* cookie, pollfd* record) {
                static_cast<std::vector<pollfd>*>(cookie)->push_back(*record);
            });
            // With an empty set poll would just sleep out its 60 seconds. A failed assertion
            // leaves only this method, and the test itself goes on to its own checks.
            ASSERT_FALSE(fds.empty());
            ASSERT_GT(poll(fds.data(), fds.size(), 60000), 0);
            rpc_client_dispatch(&client_);
        }
    }
    int open_descriptors() {
        int n = 0;
        rpc_client_for_each_fd(&client_, &n,
                               [](void* cookie, pollfd*) { ++*static_cast<int*>(cookie); });
        return n;
    }
    RpcClient client_;
};

TEST_F(RpcAsyncTest, DispatchHandsTheReplyToTheReplyHandler) {
    RpcContext* service = start(RPC_MODE_WORKER);
    pid_t server = 0;
    EXPECT_EQ(1, send_async("echo", "later", &server));
    EXPECT_EQ(service->group, server);
    collect();
    EXPECT_EQ(1, g_collected.calls);
    EXPECT_FALSE(g_collected.null_reply);
    EXPECT_EQ("later", g_collected.text);
    EXPECT_EQ(1, open_descriptors()) << "released, kept in the pool";
    // The result is the number of calls still waiting: 0 after the reply was collected, whereas
    // the test below gets 1 while its method is held.
    EXPECT_EQ(0, rpc_client_dispatch(&client_)) << "nothing busy";
    rpc_context_stop(service);
}

TEST_F(RpcAsyncTest, ServerKilledMidCallGivesANullReplyAndDropsTheConnection) {
    RpcContext* service = start(RPC_MODE_WORKER);
    pid_t server = 0;
    send_async("hold", dir_.path(), &server);
    ASSERT_TRUE(wait_for(dir_ / ("held-" + std::to_string(server))));
    EXPECT_EQ(1, rpc_client_dispatch(&client_)) << "no reply yet: still pending";
    // The negative number addresses the whole process group. SIGKILL cannot be handled, so no
    // reply is sent, and the closing of the worker's socket is what wakes the poll in collect().
    ASSERT_EQ(0, kill(-service->group, SIGKILL));
    collect();
    EXPECT_EQ(1, g_collected.calls);
    EXPECT_TRUE(g_collected.null_reply);
    EXPECT_EQ(0, open_descriptors());
    // The processes are already dead here, so the stop also has to cope with a group that has
    // nobody left to signal.
    rpc_context_stop(service);
}

}  // namespace
