// Name ids, header, buffer and codecs, transports, messages, handlers and watch sets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"
#include "rpc/rpc_context.h"
#include "rpc_test_util.h"

using rpctest::header_bytes;
using rpctest::RawPair;

namespace {

using rpctest::dec;
using rpctest::enc;

// rpc_init before each test clears what an earlier one left behind, such as registered transports
// and the stop flag. The body cap is put back separately in TearDown, because a test lowers it.
class RpcCore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RPC_OK, rpc_init()); }
    void TearDown() override { rpc_set_max_body(kRpcDefaultMaxBody); }
};

// The value for "abc" is fixed because ids travel in the message header: another hash would no
// longer match its peers. A null name counts as an empty one.
TEST_F(RpcCore, NameIds) {
    struct Case {
        const char* name;
        uint32_t id;
    } cases[] = {{"abc", 0xCA6598D0u}, {"", 0u}, {nullptr, 0u}};
    for (const Case& c : cases)
        EXPECT_EQ(c.id, rpc_hash_name(c.name)) << (c.name ? c.name : "null");
}

TEST_F(RpcCore, SwappedTransportWritesHeaderWordsReversedAndBodyAsIs) {
    // Reuses the operations of type 1 under the swapped type number, so the difference in the
    // bytes comes from the handle's type alone.
    ASSERT_EQ(RPC_OK, rpc_register_transport(RPC_TRANSPORT_SWAPPED, rpc_transport_ops(1)));
    RawPair pair;
    pair.handle.type = RPC_TRANSPORT_SWAPPED;
    RpcBuffer* body = rpc_buffer_new();
    uint32_t word = 0x01020304;
    rpc_encoder(&pair.handle)->put32(body, &word, 1);
    ASSERT_EQ(RPC_OK, rpc_send(&pair.handle, 0x11223344, 0xA0B0C0D0, body));
    unsigned char got[24];
    ASSERT_EQ(24, read(pair.fds[1], got, sizeof got));
    // Five header words come first, highest byte first: 1, the body length 4, 0, the service and
    // the method. The body word 0x01020304 follows in the order of a little-endian host, as 4 3 2
    // 1.
    const unsigned char expected[24] = {0,    0,    0,    1,    0,    0,    0,    4,    0, 0, 0, 0,
                                        0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(expected, got, sizeof got));

    // And it reads them back the same way.
    pair.write_raw(got, sizeof got);
    // The service goes in as the expected value, while method 0 accepts whatever arrives and is
    // overwritten with it.
    uint32_t service = 0x11223344, method = 0;
    RpcBuffer* reply = nullptr;
    ASSERT_EQ(RPC_OK, rpc_receive(&pair.handle, &service, &method, &reply));
    EXPECT_EQ(0xA0B0C0D0u, method);
    uint32_t back = 0;
    EXPECT_EQ(1, rpc_decoder(&pair.handle)->get32(reply, &back, 1));
    EXPECT_EQ(word, back);
    rpc_buffer_free(body);
    rpc_buffer_free(reply);
}

// A short message (up to 2048 bytes with its header) is one write: the peer
// is woken once and finds the body behind the header. A longer body follows
// its header in writes of its own. A packet socket keeps each write apart.
TEST_F(RpcCore, AShortMessageIsOneWrite) {
    struct Case {
        size_t text;
        bool one_write;
    } cases[] = {{3, true}, {1900, true}, {4000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
        RpcHandle writer{RPC_TRANSPORT_PIPE, RPC_STATE_CONNECTED, fds[0], fds[0], nullptr};
        RpcHandle reader{RPC_TRANSPORT_PIPE, RPC_STATE_CONNECTED, fds[1], fds[1], nullptr};
        RpcBuffer* body = rpc_buffer_new();
        enc().put_string(body, std::string(c.text, 'b').c_str());
        // The terminator counts: text of 1900 gives 1901 bytes, or 1921 with the 20-byte header,
        // which is within 2048. Text of 4000 gives 4021 and is split.
        const size_t length = body->offset;
        ASSERT_EQ(RPC_OK, rpc_send(&writer, 7, 9, body));
        std::vector<unsigned char> got(8192);
        // One recv takes one packet, so its length shows what a single write carried. MSG_DONTWAIT
        // makes a missing message fail the test instead of hanging it.
        const ssize_t first = ::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
        if (c.one_write) {
            EXPECT_EQ(static_cast<ssize_t>(kRpcHeaderSize + length), first);
        } else {
            EXPECT_EQ(static_cast<ssize_t>(kRpcHeaderSize), first);
            // The long body may have come in several packets, so it is collected until the full
            // length is there.
            ASSERT_EQ(RPC_OK, rpc_read_exact(&reader, got.data(), length));
        }
        const size_t at = c.one_write ? kRpcHeaderSize : 0;
        EXPECT_EQ(0, memcmp(got.data() + at, body->data, length));
        rpc_buffer_free(body);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(RpcCore, ReceiveChecksTheHeaderAndTheBodyLength) {
    // The cap is inclusive: a body of 1000 bytes passes and one of 1001 is refused.
    rpc_set_max_body(1000);
    // The receiver always expects service 7. expect_method goes in as the wanted method, with 0
    // for any, and method_out is what the variable holds afterwards: it changes only in the "any
    // method" row, from 0 to 6. The header fields are kind, length, an unused 0 here, service and
    // method.
    struct Case {
        const char* what;
        RpcHeader header;
        uint32_t expect_method;
        std::string body;
        bool close_after;
        int result;
        uint32_t method_out;
    } cases[] = {
        {"other service", {1, 0, 0, 99, 5}, 0, "", false, RPC_OTHER_SERVICE, 0},
        {"other method", {1, 0, 0, 7, 6}, 5, "", false, RPC_OTHER_METHOD, 5},
        {"any method", {1, 3, 0, 7, 6}, 0, "xyz", false, RPC_OK, 6},
        {"bad kind", {2, 0, 0, 7, 5}, 5, "", false, RPC_BAD_KIND, 5},
        {"wrapping length", {1, 0xFFFFFFFFu, 0, 7, 5}, 5, "", false, RPC_SYSTEM, 5},
        {"over the cap", {1, 1001, 0, 7, 5}, 5, "", false, RPC_SYSTEM, 5},
        {"at the cap", {1, 1000, 0, 7, 5}, 5, std::string(1000, 'a'), false, RPC_OK, 5},
        {"short body", {1, 10, 0, 7, 5}, 5, "abc", true, RPC_SYSTEM, 5},
        {"short header", {1, 0, 0, 7, 5}, 5, "", true, RPC_SYSTEM, 5},
    };
    for (const Case& c : cases) {
        RawPair pair;
        auto bytes = header_bytes(c.header);
        // Leaves 12 of the 20 header bytes, so the read ends inside the header.
        if (std::string(c.what) == "short header") bytes.resize(12);
        pair.write_raw(bytes.data(), bytes.size());
        if (!c.body.empty()) pair.write_raw(c.body.data(), c.body.size());
        // Closing the peer turns the missing bytes into end of file; with the peer open the
        // receiver would go on waiting for them.
        if (c.close_after) pair.close_peer();
        uint32_t service = 7, method = c.expect_method;
        RpcBuffer* buffer = nullptr;
        EXPECT_EQ(c.result, rpc_receive(&pair.handle, &service, &method, &buffer)) << c.what;
        EXPECT_EQ(c.method_out, method) << c.what;
        if (c.result == RPC_OK) {
            ASSERT_NE(nullptr, buffer);
            EXPECT_EQ(c.body.size(), buffer->size) << c.what;
            // The byte behind the body is allocated as well and set to 0. A length of 0xFFFFFFFF
            // plus that byte would wrap to 0 in 32 bits, which is what the "wrapping length" row
            // is about.
            EXPECT_EQ(0, buffer->data[buffer->size]) << "spare byte " << c.what;
            EXPECT_EQ(0, memcmp(c.body.data(), buffer->data, c.body.size())) << c.what;
        } else {
            EXPECT_EQ(nullptr, buffer) << c.what;
        }
        rpc_buffer_free(buffer);
    }
}

// The two cases differ: an empty buffer makes a get fail and leaves the target untouched, while a
// null buffer makes it succeed and deliver zeros or a null string.
TEST_F(RpcCore, EmptyBodyReadsAsNoDataAndNullBufferReadsAsZeros) {
    RawPair pair;
    auto bytes = header_bytes({1, 0, 0, 7, 5});
    pair.write_raw(bytes.data(), bytes.size());
    uint32_t service = 7, method = 5;
    RpcBuffer* buffer = nullptr;
    ASSERT_EQ(RPC_OK, rpc_receive(&pair.handle, &service, &method, &buffer));
    EXPECT_EQ(nullptr, buffer->data);
    EXPECT_EQ(0u, buffer->size);
    const RpcDecoder* d = rpc_decoder(&pair.handle);
    uint32_t w = 42;
    char* s = nullptr;
    EXPECT_EQ(0, d->get32(buffer, &w, 1));
    EXPECT_EQ(42u, w);
    EXPECT_EQ(0, d->get_string(buffer, &s));
    uint64_t big = 9;
    EXPECT_EQ(1, d->get64(nullptr, &big, 1));
    EXPECT_EQ(0u, big);
    // A marker that is never dereferenced; it shows that get_string really stores a null.
    s = reinterpret_cast<char*>(1);
    EXPECT_EQ(1, d->get_string(nullptr, &s));
    EXPECT_EQ(nullptr, s);
    rpc_buffer_free(buffer);
}

// While a buffer is written, size is its capacity and offset the bytes used. At 50 of 50, one more
// byte adds 50 and gives 100. At 71 of 100, another 120 bytes fall 91 short, which is more than
// 50, so the capacity becomes 191. Putting 0 bytes changes nothing.
TEST_F(RpcCore, BufferGrowsByTheShortfallOrFiftyBytes) {
    struct Step {
        uint32_t put;
        uint32_t capacity;
    } steps[] = {{4, 50}, {46, 50}, {1, 100}, {20, 100}, {120, 191}, {0, 191}};
    RpcBuffer* b = rpc_buffer_new();
    EXPECT_EQ(0u, b->size);
    std::string written;
    for (const Step& s : steps) {
        std::string bytes(s.put, static_cast<char>('a' + written.size() % 26));
        enc().put_bytes(b, bytes.data(), s.put);
        written += bytes;
        EXPECT_EQ(s.capacity, b->size) << "after " << written.size();
        EXPECT_EQ(written.size(), b->offset);
    }
    EXPECT_EQ(0, memcmp(written.data(), b->data, written.size()));
    rpc_buffer_free(b);
}

TEST_F(RpcCore, FailedBufferIgnoresPutsAndIsRefusedBySend) {
    RpcBuffer* b = rpc_buffer_new();
    uint32_t w = 1;
    enc().put32(b, &w, 1);
    // More than a 32-bit capacity can hold: the growth fails and drops the data.
    enc().put_bytes(b, &w, 0xFFFFFFFFu);
    EXPECT_TRUE(b->failed);
    EXPECT_EQ(nullptr, b->data);
    enc().put32(b, &w, 1);
    // Still the 4 bytes of the first put: neither the failed growth nor the put after it moved the
    // position.
    EXPECT_EQ(4u, b->offset);
    RawPair pair;
    EXPECT_EQ(RPC_SYSTEM, rpc_send(&pair.handle, 1, 2, b));
    // While suspended the allocator hands out nothing.
    rpc_suspend_alloc();
    // Allocation has to be resumed before the test goes on, because the suspension is not tied to
    // this buffer.
    EXPECT_EQ(nullptr, rpc_malloc(8));
    rpc_resume_alloc();
    rpc_buffer_free(b);
}

TEST_F(RpcCore, CodecsRoundTripInWriteOrder) {
    RpcBuffer* b = rpc_buffer_new();
    const uint32_t w32[2] = {0xDEADBEEF, 7};
    const uint16_t w16[3] = {1, 0xFFFF, 3};
    const uint64_t w64 = 0x0102030405060708ull;
    enc().put32(b, w32, 2);
    enc().put16(b, w16, 3);
    enc().put64(b, &w64, 1);
    enc().put_bytes(b, "raw", 3);
    enc().put_string(b, "text");
    enc().put_string(b, nullptr);
    enc().put_string(b, "");
    // Two 32-bit words, three 16-bit and one 64-bit value, 3 raw bytes and "text" with its
    // terminator, then one byte each for the null and the empty string: 32 in all, with no padding
    // between them.
    EXPECT_EQ(8u + 6 + 8 + 3 + 5 + 1 + 1, b->offset);
    // Reading treats size as the amount of data, whereas writing left the capacity there. Without
    // this line the gets past the end would still find unused bytes to return.
    b->size = b->offset;
    rpc_buffer_rewind(b);

    uint32_t r32[2];
    uint16_t r16[3];
    uint64_t r64;
    char raw[3];
    char* strings[3] = {};
    EXPECT_EQ(1, dec().get32(b, r32, 2));
    EXPECT_EQ(1, dec().get16(b, r16, 3));
    EXPECT_EQ(1, dec().get64(b, &r64, 1));
    EXPECT_EQ(1, dec().get_bytes(b, raw, 3));
    for (char*& s : strings) EXPECT_EQ(1, dec().get_string(b, &s));
    EXPECT_EQ(0, memcmp(w32, r32, sizeof r32));
    EXPECT_EQ(0, memcmp(w16, r16, sizeof r16));
    EXPECT_EQ(w64, r64);
    EXPECT_EQ(0, memcmp("raw", raw, 3));
    EXPECT_STREQ("text", strings[0]);
    EXPECT_EQ(nullptr, strings[1]);
    // A null and an empty string are written alike, as a single terminator, so both come back as
    // null and a reader cannot tell them apart.
    EXPECT_EQ(nullptr, strings[2]);
    EXPECT_EQ(b->size, b->offset);
    // Past the end nothing is copied and the position stays.
    uint32_t keep = 5;
    EXPECT_EQ(0, dec().get32(b, &keep, 1));
    EXPECT_EQ(5u, keep);
    // Only the first string was allocated; the other two are null.
    rpc_free(strings[0]);
    rpc_buffer_free(b);
}

// The search for the terminator must stop at size, here 3. A failed get stores null and leaves the
// position where it was, so nothing counts as read.
TEST_F(RpcCore, StringWithoutTerminatorFails) {
    unsigned char bytes[] = {'a', 'b', 'c'};
    // Wraps an array on the stack, so this buffer must not go to rpc_buffer_free.
    RpcBuffer b{bytes, 3, 0, 0};
    char* s = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, dec().get_string(&b, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(0u, b.offset);
}

// A missing listen makes the operations incomplete and the registration fails, while a missing
// read or poll is filled in with a default. A type number that is already in use is refused
// whatever the operations are.
TEST_F(RpcCore, TransportRegistration) {
    RpcTransportOps incomplete = *rpc_transport_ops(RPC_TRANSPORT_PIPE);
    incomplete.listen = nullptr;
    RpcTransportOps reads_taken_over = *rpc_transport_ops(RPC_TRANSPORT_PIPE);
    reads_taken_over.read = nullptr;
    reads_taken_over.poll = nullptr;
    EXPECT_EQ(RPC_TYPE_TAKEN, rpc_register_transport(RPC_TRANSPORT_UNIX, rpc_transport_ops(2)));
    EXPECT_EQ(RPC_UNSUPPORTED, rpc_register_transport(7, &incomplete));
    EXPECT_EQ(RPC_OK, rpc_register_transport(8, &reads_taken_over));
    EXPECT_NE(nullptr, rpc_transport_ops(8)->read);
    EXPECT_EQ(rpc_poll_ops(), rpc_transport_ops(8)->poll);
    // rpc_init forgets them again.
    ASSERT_EQ(RPC_OK, rpc_init());
    // Type 8 was found before rpc_init; a caller that needs its own transport has to register it
    // again afterwards.
    EXPECT_EQ(nullptr, rpc_transport_ops(8));
}

// A second service handler under one name is refused even if it is the same function. Reply
// handlers are more lenient: repeating the same one is fine, and only a different one is refused.
TEST_F(RpcCore, HandlerRegistry) {
    auto service = [](RpcHandle*, uint32_t, RpcBuffer*) { return 0; };
    auto reply_a = [](RpcHandle*, uint32_t, RpcBuffer*, RpcBuffer*) {};
    auto reply_b = [](RpcHandle*, uint32_t, RpcBuffer*, RpcBuffer*) {};
    EXPECT_EQ(RPC_OK, rpc_register_service("svc", service));
    EXPECT_EQ(RPC_ALREADY, rpc_register_service("svc", service));
    EXPECT_EQ(RPC_OK, rpc_register_reply_handler("svc", nullptr));
    // Registering a null reply handler succeeds but leaves the name open, so reply_a can still
    // take it.
    EXPECT_EQ(nullptr, rpc_find_reply_handler(rpc_hash_name("svc")));
    EXPECT_EQ(RPC_OK, rpc_register_reply_handler("svc", reply_a));
    EXPECT_EQ(RPC_OK, rpc_register_reply_handler("svc", reply_a));
    EXPECT_EQ(RPC_ALREADY, rpc_register_reply_handler("svc", reply_b));
    EXPECT_EQ(static_cast<RpcServiceHandler>(service), rpc_find_service(rpc_hash_name("svc")));
    // One call removes both the service and the reply handler of the name.
    rpc_unregister("svc");
    EXPECT_EQ(nullptr, rpc_find_service(rpc_hash_name("svc")));
    EXPECT_EQ(nullptr, rpc_find_reply_handler(rpc_hash_name("svc")));
}

TEST_F(RpcCore, ConnectOrListenOnAUsedPipeHandleAnswers3) {
    const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_PIPE);
    RpcHandle* h = nullptr;
    ASSERT_EQ(RPC_OK, ops->create(&h, nullptr));
    ASSERT_EQ(RPC_OK, ops->connect(h));
    // Remembered to show that the refused connect and listen neither replace nor close the
    // descriptors in use.
    const int read_fd = h->read_fd, write_fd = h->write_fd;
    EXPECT_EQ(RPC_NOT_AVAILABLE, ops->connect(h));
    EXPECT_EQ(RPC_NOT_AVAILABLE, ops->listen(h));
    EXPECT_EQ(read_fd, h->read_fd);
    EXPECT_EQ(write_fd, h->write_fd);
    EXPECT_EQ(RPC_STATE_CONNECTED, h->state);
    EXPECT_TRUE(fcntl(read_fd, F_GETFD) & FD_CLOEXEC);
    // Nobody serves the other side: the send fails, and SIGPIPE (default
    // action here) does not end the caller.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(RPC_SYSTEM, rpc_send(h, 1, 2, nullptr));
    // A SIGPIPE that was only blocked during the write would strike the caller later, so it must
    // not be left pending either.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ops->destroy(h);
}

// The handle is created before the fork, so both processes hold both directions. The child then
// takes the serving side with listen and the parent the calling side with connect, which is why
// each process may do this just once.
TEST_F(RpcCore, PipePairCarriesACallBothWays) {
    const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_PIPE);
    RpcHandle* h = nullptr;
    ASSERT_EQ(RPC_OK, ops->create(&h, nullptr));
    const uint32_t svc = rpc_hash_name("echo"), m = rpc_hash_name("m");
    pid_t server = rpctest::fork_child([&] {
        // Each step that can fail has its own exit status, so the final check tells where the
        // server stopped.
        if (ops->listen(h) != RPC_OK) return 1;
        uint32_t s = svc, mm = 0;
        RpcBuffer* req = nullptr;
        if (rpc_receive_request(h, &s, &mm, &req) != RPC_OK) return 2;
        char* text = nullptr;
        dec().get_string(req, &text);
        RpcBuffer* reply = rpc_buffer_new();
        enc().put_string(reply, text);
        return rpc_send(h, s, mm, reply) == RPC_OK ? 0 : 3;
    });
    ASSERT_EQ(RPC_OK, ops->connect(h));
    RpcBuffer* req = rpc_buffer_new();
    enc().put_string(req, "ping");
    pid_t acked = 0;
    // rpc_call returns once the server has acknowledged the request, and the acknowledgement
    // carries the server's process id. The reply is a separate message, received below.
    ASSERT_EQ(RPC_OK, rpc_call(h, svc, m, req, &acked));
    EXPECT_EQ(server, acked);
    uint32_t s = svc, mm = m;
    RpcBuffer* reply = nullptr;
    ASSERT_EQ(RPC_OK, rpc_receive(h, &s, &mm, &reply));
    char* text = nullptr;
    EXPECT_EQ(1, dec().get_string(reply, &text));
    EXPECT_STREQ("ping", text);
    rpc_free(text);
    rpc_buffer_free(req);
    rpc_buffer_free(reply);
    ops->destroy(h);
    EXPECT_EQ(0, rpctest::wait_status(server));
}

// The result points into the string, so the path must outlive the arguments; a temporary must not
// be passed.
RpcSocketArgs socket_args(const std::string& path) {
    return RpcSocketArgs{const_cast<char*>(path.c_str()), geteuid()};
}

// Destroying a listener removes its socket file only if it has accepted a connection. The loop
// runs both cases: "idle" must still exist at the end and "accepted" must be gone.
TEST_F(RpcCore, SocketFileStaysWithAListenerThatNeverAccepted) {
    qivtest::TempDir dir("rpc");
    const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_UNIX);
    for (bool accept_first : {false, true}) {
        const std::string path = dir / (accept_first ? "accepted" : "idle");
        RpcSocketArgs args = socket_args(path);
        RpcHandle* listener = nullptr;
        ASSERT_EQ(RPC_OK, ops->create(&listener, &args));
        ASSERT_EQ(RPC_OK, ops->listen(listener));
        struct stat st {};
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << "only the owner may connect";
        EXPECT_EQ(RPC_NOT_AVAILABLE, ops->listen(listener));
        if (accept_first) {
            RpcHandle* client = nullptr;
            ASSERT_EQ(RPC_OK, ops->create(&client, &args));
            // Works in a single thread because the connect completes through the backlog before
            // anyone accepts.
            ASSERT_EQ(RPC_OK, ops->connect(client));
            RpcHandle* accepted = nullptr;
            ASSERT_EQ(RPC_OK, ops->accept(listener, &accepted));
            ASSERT_NE(nullptr, accepted);
            EXPECT_EQ(RPC_STATE_ACCEPTED, accepted->state);
            RpcHandle* none = nullptr;
            // A handle that came out of accept is not a listener and cannot accept in turn.
            EXPECT_EQ(RPC_NOT_LISTENING, ops->accept(accepted, &none));
            ops->destroy(accepted);
            ops->destroy(client);
        }
        ops->destroy(listener);
        EXPECT_EQ(!accept_first, qivtest::exists_nofollow(path)) << path;
    }
}

// Needs root: the child drops to `nobody`, whose connection must be refused.
TEST_F(RpcCore, ListenerRefusesPeersOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    qivtest::TempDir dir("rpc");
    const std::string path = dir / "svc";
    const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_UNIX);
    RpcSocketArgs args = socket_args(path);
    RpcHandle* listener = nullptr;
    ASSERT_EQ(RPC_OK, ops->create(&listener, &args));
    ASSERT_EQ(RPC_OK, ops->listen(listener));
    // Open the way on purpose, so that only the credential check stands.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    pid_t child = rpctest::fork_child([&] {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        RpcHandle* h = nullptr;
        if (ops->create(&h, &args) != RPC_OK || ops->connect(h) != RPC_OK) return 11;
        char c;
        // A read of 0 is the server closing the connection. The connect itself succeeds, so the
        // refusal shows only here.
        return read(h->read_fd, &c, 1) == 0 ? 0 : 12;  // closed by the server
    });
    // A marker, so that the check below proves that accept stored the null itself. A refused peer
    // is RPC_OK with no handle, not an error, so that a listener can carry on.
    RpcHandle* accepted = reinterpret_cast<RpcHandle*>(1);
    ASSERT_EQ(RPC_OK, ops->accept(listener, &accepted));
    EXPECT_EQ(nullptr, accepted);
    if (accepted) ops->destroy(accepted);  // lets the child end either way
    EXPECT_EQ(0, rpctest::wait_status(child));
    ops->destroy(listener);
}

// The number lies far beyond the 1024 descriptors that a standard fd_set holds, so the wait must
// not depend on that size.
TEST_F(RpcCore, WatchSetWaitsOnADescriptorAboveTenThousand) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_max < 10200) GTEST_SKIP() << "hard descriptor limit below 10200";
    // Raises the soft limit to the hard one, since dup3 refuses a target number at or above the
    // soft limit. The old limit is put back at the end for the tests that follow.
    rlimit raised{limit.rlim_max, limit.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    const int high = 10123;
    ASSERT_EQ(high, dup3(p[0], high, O_CLOEXEC));
    // Only the high number is left as the read end, so any event must come through it.
    close(p[0]);
    RpcHandle h{RPC_TRANSPORT_PIPE, RPC_STATE_CONNECTED, high, -1, nullptr};
    RpcWatchSet* set = rpc_watch_set_new();
    static int calls;
    calls = 0;
    auto callback = [](RpcHandle*, void* data) { ++*static_cast<int*>(data); };
    ASSERT_EQ(RPC_OK, rpc_watch_add(set, &h, RPC_SET_READ, callback, &calls));
    // The pipe is still empty: a timeout of 0 returns at once with 0 and no callback. The entry
    // stays registered for the run after the write.
    EXPECT_EQ(0, rpc_watch_run(set, 0));
    EXPECT_EQ(0, calls);
    ASSERT_EQ(1, write(p[1], "x", 1));
    EXPECT_EQ(1, rpc_watch_run(set, -1));
    EXPECT_EQ(1, calls);
    // One-shot: without registering again nothing is watched.
    EXPECT_EQ(0, rpc_watch_run(set, 0));
    EXPECT_EQ(1, calls);
    rpc_watch_set_free(set);
    close(high);
    close(p[1]);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(RpcCore, StopFlagEndsWaitsReadsAndWrites) {
    RawPair pair;
    // One byte is ready before the stop flag is set, so the failing read below is due to the flag
    // and not to missing data.
    pair.write_raw("x", 1);
    rpc_set_stop();
    char c;
    EXPECT_EQ(RPC_SYSTEM, rpc_read_exact(&pair.handle, &c, 1));
    EXPECT_EQ(RPC_SYSTEM, rpc_send(&pair.handle, 1, 1, nullptr));
    void* set = rpc_poll_ops()->new_set(RPC_SET_READ);
    rpc_poll_ops()->add(set, &pair.handle);
    // Although -1 means waiting without limit, and data is ready, the wait answers -1 at once.
    EXPECT_EQ(-1, rpc_wait(set, nullptr, -1));
    rpc_poll_ops()->free_set(set);
    ASSERT_EQ(RPC_OK, rpc_init());
    EXPECT_FALSE(rpc_stopped());
    // Reads the byte written at the start: the refused read did not consume it.
    EXPECT_EQ(RPC_OK, rpc_read_exact(&pair.handle, &c, 1));
}

}  // namespace
