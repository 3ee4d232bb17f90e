// Contexts, endpoints, pooled connections, clients and pending requests.
#include <signal.h>

#include <set>

#include "qivtest/temp_dir.h"
#include "rpc/rpc_context.h"
#include "rpc_test_util.h"

namespace {

// Seconds of the fake clock. Tests move it by assignment, and SetUp puts it back to 1000.
time_t g_fake_now = 1000;
time_t fake_now() {
    return g_fake_now;
}

class RpcContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RPC_OK, rpc_init());
        g_fake_now = 1000;
        // Static, so that the source stays valid for the whole test and not just for SetUp.
        static const RpcTimeSource fake = {fake_now, 120, 10};
        rpc_set_time_source(&fake);
        // A listener that never accepts: connects still succeed through the backlog.
        path_ = dir_ / "svc";
        RpcSocketArgs args{const_cast<char*>(path_.c_str()), geteuid()};
        ASSERT_EQ(RPC_OK, rpc_transport_ops(RPC_TRANSPORT_UNIX)->create(&listener_, &args));
        ASSERT_EQ(RPC_OK, rpc_transport_ops(RPC_TRANSPORT_UNIX)->listen(listener_));
    }
    void TearDown() override {
        rpc_handle_destroy(listener_);
        rpc_set_time_source(nullptr);
    }
    // The caller owns the result: it frees the context itself or adds it to a client and frees
    // that. A limit of 0 still allows several connections, as the idle test shows with three.
    RpcContext* socket_context(unsigned limit, const std::string& path) {
        RpcContext* ctx = nullptr;
        EXPECT_EQ(RPC_OK, rpc_context_new(&ctx));
        EXPECT_EQ(RPC_OK, rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, limit, path.c_str()));
        return ctx;
    }
    // The callback is a plain function pointer and cannot capture, so the counter travels as the
    // cookie.
    static int open_descriptors(RpcClient* client) {
        int n = 0;
        rpc_client_for_each_fd(client, &n, [](void* cookie, pollfd* record) {
            EXPECT_EQ(POLLIN, record->events);
            ++*static_cast<int*>(cookie);
        });
        return n;
    }

    qivtest::TempDir dir_{"rpc"};
    std::string path_;
    RpcHandle* listener_ = nullptr;
};

TEST_F(RpcContextTest, OneEndpointPerTypeAndNoneOfType0) {
    RpcContext* ctx = socket_context(0, path_);
    // The order of the rows matters: the socket endpoint exists already, and the first pipe row
    // adds the endpoint that makes the second one fail.
    struct Case {
        int type;
        int result;
    } cases[] = {{RPC_TRANSPORT_UNIX, RPC_HAS_ENDPOINT},
                 {RPC_TRANSPORT_FD, RPC_BAD_TYPE},
                 {9, RPC_BAD_TYPE},
                 {RPC_TRANSPORT_PIPE, RPC_OK},
                 {RPC_TRANSPORT_PIPE, RPC_HAS_ENDPOINT}};
    for (const Case& c : cases)
        EXPECT_EQ(c.result, rpc_context_add_endpoint(ctx, c.type, 2, path_.c_str())) << c.type;
    // The pipe endpoint made its two pairs at once.
    int pipes = 0;
    // The count equals the limit of 2 passed for the pipe; the refused second attempt has not
    // added to it.
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next)
        if (e->type == RPC_TRANSPORT_PIPE) pipes = static_cast<int>(e->count);
    EXPECT_EQ(2, pipes);
    rpc_context_free(ctx, 1);
}

// With a limit of 2 the third take fails until one handle comes back. The release makes the same
// handle available again, so c equals a.
TEST_F(RpcContextTest, PoolLimitAnswers3UntilARelease) {
    RpcContext* ctx = socket_context(2, path_);
    RpcHandle *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(RPC_OK, rpc_context_take_connection(ctx, &a));
    ASSERT_EQ(RPC_OK, rpc_context_take_connection(ctx, &b));
    EXPECT_NE(a, b);
    EXPECT_EQ(RPC_NOT_AVAILABLE, rpc_context_take_connection(ctx, &c));
    EXPECT_EQ(RPC_OK, rpc_context_release_connection(ctx, a));
    ASSERT_EQ(RPC_OK, rpc_context_take_connection(ctx, &c));
    EXPECT_EQ(a, c);
    // Looks like a connected handle but was never part of the context, so releasing it must be
    // refused.
    RpcHandle stranger{RPC_TRANSPORT_UNIX, 1, -1, -1, nullptr};
    EXPECT_EQ(RPC_NOT_FOUND, rpc_context_release_connection(ctx, &stranger));
    // Dropping one frees a place in the pool.
    EXPECT_EQ(1, rpc_context_drop_connection(b, ctx));
    ASSERT_EQ(RPC_OK, rpc_context_take_connection(ctx, &b));
    rpc_context_free(ctx, 1);
}

TEST_F(RpcContextTest, ClientGivesUpAContextAfterThreeRetries) {
    RpcClient client;
    rpc_client_init(&client);
    RpcHandle* h = nullptr;
    // A client without contexts gives the same code as one that has just lost its last context.
    EXPECT_EQ(RPC_NO_CONTEXT, rpc_client_get_connection(&client, &h, 0));
    RpcContext* ctx = socket_context(0, dir_ / "nobody-listens");
    ASSERT_EQ(RPC_OK, rpc_client_add(&client, "svc", ctx));
    EXPECT_EQ(RPC_ALREADY, rpc_client_add(&client, "other", ctx));
    // rpc_client_add stores the id of the name in the context; the refused second add has not
    // replaced it with that of "other".
    EXPECT_EQ(rpc_hash_name("svc"), ctx->service);
    // The last argument decides: with 1 a failed connect leaves the context with the client, with
    // 0 the retries run out and the context is removed.
    EXPECT_EQ(RPC_SYSTEM, rpc_client_get_connection(&client, &h, 1));
    EXPECT_EQ(ctx, client.contexts) << "no retry keeps the context";
    EXPECT_EQ(RPC_NO_CONTEXT, rpc_client_get_connection(&client, &h, 0));
    EXPECT_EQ(nullptr, client.contexts);
    rpc_client_free(&client);
}

TEST_F(RpcContextTest, IdleExtraSocketConnectionsCloseButTheLastStays) {
    RpcClient client;
    rpc_client_init(&client);
    RpcContext* ctx = socket_context(0, path_);
    ASSERT_EQ(RPC_OK, rpc_client_add(&client, "svc", ctx));
    RpcHandle *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(RPC_OK, rpc_client_get_connection(&client, &a, 0));
    ASSERT_EQ(RPC_OK, rpc_client_get_connection(&client, &b, 0));
    ASSERT_EQ(RPC_OK, rpc_client_get_connection(&client, &c, 0));
    rpc_client_release(&client, a);
    rpc_client_release(&client, b);
    // c stays busy; a and b idle from 1000 on, and both go once c remains.
    struct Step {
        time_t now;
        // At 1010 the two have been idle for exactly 10 seconds and stay; at 1011 it is 11 and
        // both close. The busy c is left alone even at 5000.
        int left;
    } steps[] = {{1010, 3}, {1011, 1}, {5000, 1}};
    for (const Step& s : steps) {
        g_fake_now = s.now;
        rpc_client_dispatch(&client);
        EXPECT_EQ(s.left, open_descriptors(&client)) << s.now;
    }
    // c goes idle at 5000, so at 9000 it is far past the limit, yet it stays open as the last
    // connection.
    rpc_client_release(&client, c);
    g_fake_now = 9000;
    EXPECT_EQ(0, rpc_client_dispatch(&client)) << "nothing busy: no wait";
    EXPECT_EQ(1, open_descriptors(&client));
    rpc_client_free(&client);
}

TEST_F(RpcContextTest, DescriptorQueriesSeeEveryConnection) {
    RpcClient client;
    rpc_client_init(&client);
    RpcContext* ctx = socket_context(0, path_);
    ASSERT_EQ(RPC_OK, rpc_client_add(&client, "svc", ctx));
    RpcHandle* h = nullptr;
    ASSERT_EQ(RPC_OK, rpc_client_get_connection(&client, &h, 0));
    int highest = -1;
    fd_set bits;
    FD_ZERO(&bits);
    rpc_client_fdset(&client, &highest, &bits);
    EXPECT_EQ(h->read_fd, highest);
    EXPECT_TRUE(FD_ISSET(h->read_fd, &bits));
    // The first record holds a number that is not the client's. With a count of 2 the second one
    // matches; with a count of 1 only the foreign one is looked at, hence 0.
    pollfd records[2] = {{h->read_fd + 100, POLLIN, 0}, {h->read_fd, POLLIN, 0}};
    EXPECT_EQ(1, rpc_client_owns_fd(&client, records, 2));
    EXPECT_EQ(0, rpc_client_owns_fd(&client, records, 1));
    rpc_client_drop_connection(&client, h);
    EXPECT_EQ(0, open_descriptors(&client));
    rpc_client_free(&client);
}

TEST_F(RpcContextTest, PendingRequestsAndInterrupt) {
    RpcHandle h{RPC_TRANSPORT_UNIX, 1, -1, -1, nullptr};
    // The serving process waits for the interrupt signal.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGRTMIN + 4);
    // Blocked before the fork so that the child inherits it: a signal that arrives before
    // sigtimedwait then stays pending instead of ending the child.
    sigprocmask(SIG_BLOCK, &mask, &old);
    pid_t server = rpctest::fork_child([&] {
        // The limit lets the child end by itself, with status 1, if the signal never comes.
        timespec limit{120, 0};
        return sigtimedwait(&mask, nullptr, &limit) == SIGRTMIN + 4 ? 0 : 1;
    });
    sigprocmask(SIG_SETMASK, &old, nullptr);
    const int first = rpc_pending_add(rpc_buffer_new(), 5, 6, &h, server);
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, rpc_pending_count());
    rpc_interrupt_worker(first + 7);  // unknown: nothing happens
    rpc_interrupt_worker(-1);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(0, kill(server, 0));
    rpc_interrupt_worker(first);
    EXPECT_EQ(0, rpctest::wait_status(server));

    uint32_t method = 0, service = 0;
    RpcBuffer* request = nullptr;
    // Has the same field values as h but another address: a pending request belongs to the handle
    // object, not to its contents.
    RpcHandle other{RPC_TRANSPORT_UNIX, 1, -1, -1, nullptr};
    EXPECT_EQ(RPC_NOT_FOUND, rpc_pending_take(&other, &method, &service, &request));
    ASSERT_EQ(RPC_OK, rpc_pending_take(&h, &method, &service, &request));
    EXPECT_EQ(5u, method);
    EXPECT_EQ(6u, service);
    rpc_buffer_free(request);
    // Taking the first request does not free its id, so the next one gets 2. Only rpc_init empties
    // the list and starts again at 1.
    EXPECT_EQ(2, rpc_pending_add(rpc_buffer_new(), 5, 6, &h, 0));
    ASSERT_EQ(RPC_OK, rpc_init());
    EXPECT_EQ(0, rpc_pending_count());
    EXPECT_EQ(1, rpc_pending_add(rpc_buffer_new(), 5, 6, &h, 0));
}

}  // namespace
