/*
 * Tests the connector and the asynchronous descriptor over real UNIX and loopback TCP sockets with
 * a Net::Manager loop. Small owner, protocol and handler classes record the callbacks, and the
 * tests compare these records with the bytes that reach the other end. Most steps run through the
 * loop; events that are hard to cause on demand, such as a time-out or a spurious wake-up, are
 * made by calling the handler directly.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/async_fd.h"
#include "net/connector.h"
#include "net/error.h"
#include "net/local_socket.h"
#include "net/manager.h"
#include "net/net_socket.h"
#include "net/null_fd.h"
#include "qivtest/temp_dir.h"
#include "test_util.h"

namespace {

using nettest::FdPair;
using qivtest::TempDir;

// Each call makes a separate buffer, so a test can tell by pointer which one on_sent hands back.
std::shared_ptr<Net::MemBuff> buf(const std::string& s) {
    return std::make_shared<Net::MemBuff>(s);
}

// Counts the connector's reports and notes which handler the socket has at that moment, which
// shows whether the original handler was back before the owner was told. On failure it drops its
// connector from inside the callback, so the failure tests also cover a connector released by its
// owner while it is still reporting.
template <class Socket>
struct Owner {
    using Conn = Net::Connector<Socket, Owner>;
    int connected = 0;
    int failed = 0;
    std::string text;
    std::shared_ptr<Net::IHandler> handler_at_report;
    std::shared_ptr<Conn> connector;  // dropped when the connect fails
    void on_connect(std::shared_ptr<Socket> s) {
        ++connected;
        handler_at_report = s->handler();
    }
    void on_connect_error(std::shared_ptr<Socket> s) {
        ++failed;
        text = s->error_text();
        handler_at_report = s->handler();
        connector.reset();
    }
};

using LocalOwner = Owner<Net::LocalSocket>;
using TcpOwner = Owner<Net::NetSocket>;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; a refused path
// marks the test as failed but does not stop it.
sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    EXPECT_TRUE(Net::LocalSocket::make_address(path, a));
    return a;
}

template <class O, class S, class A>
void start(const std::shared_ptr<Net::Manager>& loop, const std::shared_ptr<O>& owner,
           const std::shared_ptr<S>& sock, const A& addr) {
    owner->connector = std::make_shared<typename O::Conn>(loop);
    // This second reference keeps the connector alive through the call: a connect that fails at
    // once resets owner->connector before connect has returned.
    auto c = owner->connector;
    c->connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, owner);
}

TEST(Connector, MissingSocketFailsBeforeConnectReturns) {
    TempDir dir;
    auto loop = std::make_shared<Net::Manager>();
    auto owner = std::make_shared<LocalOwner>();
    auto sock = std::make_shared<Net::LocalSocket>();
    // No file exists at this path, so the system call itself fails with ENOENT and the outcome can
    // be checked without running the loop.
    start(loop, owner, sock, unix_address(dir.file("nobody")));
    EXPECT_EQ(owner->failed, 1);
    EXPECT_EQ(owner->connected, 0);
    EXPECT_EQ(owner->text, "connect():" + Net::sys_text(ENOENT));
    EXPECT_EQ(sock->fd(), -1);
    EXPECT_FALSE(owner->connector);  // the owner dropped it from its callback
    EXPECT_FALSE(loop->is_busy());   // nothing registered
}

TEST(Connector, ListeningSocketConnectsAtOnce) {
    TempDir dir;
    auto listener = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->listen(dir.file("srv"), 5), Net::IO_OK);
    auto loop = std::make_shared<Net::Manager>();
    auto owner = std::make_shared<LocalOwner>();
    auto sock = std::make_shared<Net::LocalSocket>();
    start(loop, owner, sock, unix_address(dir.file("srv")));
    // The listener has not accepted anything: a UNIX connect succeeds as soon as the backlog has
    // room for it, so this too is reported without running the loop.
    EXPECT_EQ(owner->connected, 1);
    EXPECT_EQ(owner->failed, 0);
    EXPECT_TRUE(nettest::non_blocking(sock->fd()));
    EXPECT_TRUE(nettest::close_on_exec(sock->fd()));
    EXPECT_FALSE(loop->is_busy());
}

// A UNIX connect refused for a full backlog never started; the socket turns
// writable at once, and the owner must hear of a failure, not a connection.
TEST(Connector, FullBacklogIsReportedAsAFailure) {
    TempDir dir;
    auto listener = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->listen(dir.file("busy"), 0), Net::IO_OK);
    auto loop = std::make_shared<Net::Manager>();
    std::vector<std::shared_ptr<Net::LocalSocket>> socks;
    std::shared_ptr<LocalOwner> waiting;
    std::shared_ptr<Net::LocalSocket> waiting_sock;
    auto original = std::make_shared<Net::NullHandler>();
    // Even a backlog of 0 admits a connection, so the first attempt is not expected to hang. The
    // loop goes on until one attempt has reported neither success nor failure, and gives up after
    // 16.
    for (int i = 0; i < 16 && !waiting; ++i) {
        auto owner = std::make_shared<LocalOwner>();
        auto sock = std::make_shared<Net::LocalSocket>(original, -1, -1, -1, false);
        start(loop, owner, sock, unix_address(dir.file("busy")));
        // Holds the sockets of all attempts open until the test ends, including those that
        // connected and fill the backlog.
        socks.push_back(sock);
        if (owner->connected + owner->failed == 0) {
            waiting = owner;
            waiting_sock = sock;
        }
    }
    ASSERT_TRUE(waiting) << "every connect finished at once";
    EXPECT_TRUE(loop->is_busy());  // an unfinished connect is busy
    loop->run(true);
    EXPECT_EQ(waiting->connected, 0);
    EXPECT_EQ(waiting->failed, 1);
    EXPECT_EQ(waiting->text, "connect():" + Net::sys_text(EAGAIN));
    // The original handler has to be back already when the owner is told, and still be there
    // afterwards.
    EXPECT_EQ(waiting->handler_at_report, original);
    EXPECT_EQ(waiting_sock->handler(), original);
}

TEST(Connector, TcpConnectCompletesThroughTheLoop) {
    auto listener = std::make_shared<Net::NetSocket>();
    ASSERT_EQ(listener->listen(Net::InetAddress("127.0.0.1", 0), 5), Net::IO_OK);
    Net::InetAddress bound;
    // The listener was bound to port 0, so the port the system picked has to be read back before
    // anything can connect to it.
    ASSERT_EQ(listener->local_address(bound), Net::IO_OK);
    auto loop = std::make_shared<Net::Manager>();
    auto owner = std::make_shared<TcpOwner>();
    auto original = std::make_shared<Net::NullHandler>();
    auto sock = std::make_shared<Net::NetSocket>(original, -1, -1, -1, false);
    start(loop, owner, sock, bound.addr);
    // Waits for either outcome, so that a failed connect ends the wait at once and shows in the
    // counts below. It also holds if the connect finished inside start.
    ASSERT_TRUE(nettest::run_until(*loop, [&] { return owner->connected + owner->failed != 0; }));
    EXPECT_EQ(owner->connected, 1);
    EXPECT_EQ(owner->failed, 0);
    EXPECT_EQ(sock->handler(), original);
    EXPECT_FALSE(loop->is_busy());
}

TEST(Connector, TcpRefusedIsReportedOnce) {
    // A port kept bound but not listening for the whole test: connects to it
    // are refused, and nobody else can take it meanwhile.
    FdPair holder;
    holder.fd[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder.fd[0], 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.fd[0], reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The bind was made with port 0; this overwrites addr with the real port, which the connect
    // below needs.
    ASSERT_EQ(::getsockname(holder.fd[0], reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto loop = std::make_shared<Net::Manager>();
    auto owner = std::make_shared<TcpOwner>();
    auto sock = std::make_shared<Net::NetSocket>();
    start(loop, owner, sock, addr);
    ASSERT_TRUE(nettest::run_until(*loop, [&] { return owner->connected + owner->failed != 0; }));
    EXPECT_EQ(owner->failed, 1);
    EXPECT_EQ(owner->connected, 0);
    EXPECT_EQ(owner->text, "connect():" + Net::sys_text(ECONNREFUSED));
}

TEST(Connector, TimeoutGivesTheSocketBackAndFails) {
    auto listener = std::make_shared<Net::NetSocket>();
    ASSERT_EQ(listener->listen(Net::InetAddress("127.0.0.1", 0), 5), Net::IO_OK);
    Net::InetAddress bound;
    ASSERT_EQ(listener->local_address(bound), Net::IO_OK);
    auto loop = std::make_shared<Net::Manager>();
    auto owner = std::make_shared<TcpOwner>();
    auto original = std::make_shared<Net::NullHandler>();
    // The 3 is the write time-out, in seconds. The test does not wait for it but calls the
    // time-out handler itself.
    auto sock = std::make_shared<Net::NetSocket>(original, -1, 3, -1, false);
    start(loop, owner, sock, bound.addr);
    // A connect that is already finished leaves no pending state to time out, so there is nothing
    // to test in that case.
    if (owner->connected) GTEST_SKIP() << "loopback connect finished at once";
    // While a connect is pending the connector stands in as the socket's handler, which is how the
    // test reaches it. This reference also keeps it alive when the owner drops its own during the
    // time-out report.
    auto connector = sock->handler();
    ASSERT_NE(connector, original);
    EXPECT_TRUE(connector->is_busy(sock));
    // A pending connect waits for writability alone, so a read event is treated as an error in the
    // caller and throws.
    EXPECT_THROW(connector->handle_read(sock), Net::Error);
    connector->handle_write_timeout(sock);
    EXPECT_EQ(owner->failed, 1);
    EXPECT_EQ(owner->text, "");  // a time-out leaves the text unchanged
    EXPECT_EQ(sock->handler(), original);
}

// ---- asynchronous descriptor ----

template <class Socket>
using AFd = Net::AsyncFd<Socket, 2, 0, false>;

// Records what the descriptor reports and starts nothing in return, so each further read or write
// in a test is one the test asked for. The work flag is the answer has_work gives, which lets a
// test switch the protocol's own busy state on and off.
template <class Socket>
struct Proto : Net::AsyncFdProto<AFd<Socket>> {
    using W = std::weak_ptr<AFd<Socket>>;
    std::vector<std::shared_ptr<Net::MemBuff>> sent, reads;
    int write_errors = 0, read_errors = 0, eofs = 0, shutdowns = 0;
    bool work = false;
    void on_read(W, std::shared_ptr<Net::MemBuff> d) override { reads.push_back(d); }
    void on_sent(W, std::shared_ptr<Net::MemBuff> b) override { sent.push_back(b); }
    void on_write_error(W) override { ++write_errors; }
    void on_read_error(W) override { ++read_errors; }
    void on_eof(W) override { ++eofs; }
    void on_read_timeout(W) override {}
    void on_write_timeout(W) override {}
    bool has_work(W) override { return work; }
    void on_shutdown(W) override { ++shutdowns; }
};

// Takes at most `cap` bytes per write.
struct CappedSocket : Net::LocalSocket {
    using Net::LocalSocket::LocalSocket;
    int cap = 4;
    int calls = 0;

protected:
    int sys_write(const void* data, int length) override {
        ++calls;
        return Net::LocalSocket::sys_write(data, std::min(length, cap));
    }
};

// Plays the reading peer: collects what arrives so that a writer facing a full socket buffer can
// go on.
struct Drainer : Net::NullHandler {
    std::weak_ptr<Net::Manager> loop;  // the loop holds this handler
    std::string got;
    void handle_read(std::weak_ptr<Net::Fd> fd) override {
        auto f = fd.lock();
        got += nettest::drain(f->fd());
        // Read interest is one-shot, so without this the drainer would run once and a large write
        // would stall.
        loop.lock()->set_mask(f, Net::POLL_READ);
    }
};

// A descriptor under test on one end of a socket pair. End 0 goes to sock and end 1 stays in pair
// as the peer. The order of the members matters: they are initialised from top to bottom, and fd
// needs loop, proto and sock, while sock needs pair.
template <class Socket>
struct Fixture {
    std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
    FdPair pair = FdPair::sockets();
    std::shared_ptr<Proto<Socket>> proto = std::make_shared<Proto<Socket>>();
    std::shared_ptr<Socket> sock =
        std::make_shared<Socket>(nullptr, -1, -1, pair.release(0), false);
    std::shared_ptr<AFd<Socket>> fd = std::make_shared<AFd<Socket>>(loop, proto, sock);
};

TEST(AsyncFd, QueuedBuffersLeaveInOrder) {
    Fixture<Net::LocalSocket> f;
    auto first = buf("first;");
    auto second = buf("second;");
    f.fd->async_write(first);
    // Queued before the loop has run, so the second buffer has to wait behind the first.
    f.fd->async_write(second);
    ASSERT_TRUE(nettest::run_until(*f.loop, [&] { return f.proto->sent.size() >= 2; }));
    ASSERT_EQ(f.proto->sent.size(), 2u);
    EXPECT_EQ(f.proto->sent[0], first);
    EXPECT_EQ(f.proto->sent[1], second);
    EXPECT_EQ(nettest::drain(f.pair.fd[1]), "first;second;");
    EXPECT_FALSE(f.fd->handler()->is_busy(f.fd));
}

TEST(AsyncFd, BufferTakenInThreePartsIsReportedOnce) {
    Fixture<CappedSocket> f;
    f.fd->async_write(buf("abcdefghijkl"));
    ASSERT_TRUE(nettest::run_until(*f.loop, [&] { return !f.proto->sent.empty(); }));
    EXPECT_EQ(f.proto->sent.size(), 1u);
    // Twelve bytes at no more than 4 per call take three writes, yet on_sent comes only after the
    // last.
    EXPECT_EQ(f.sock->calls, 3);
    EXPECT_EQ(nettest::drain(f.pair.fd[1]), "abcdefghijkl");
}

TEST(AsyncFd, WriteFailureReportsOnceAndKeepsTheRestQueued) {
    Fixture<Net::LocalSocket> f;
    // With the peer gone before the loop runs, the first write is certain to fail with EPIPE.
    f.pair.close(1);
    f.fd->async_write(buf("lost"));
    f.fd->async_write(buf("waiting"));
    f.loop->run(true);
    EXPECT_EQ(f.proto->write_errors, 1);
    EXPECT_TRUE(f.proto->sent.empty());
    EXPECT_EQ(f.sock->error_code(), EPIPE);
    // Nothing armed: the second buffer waits, and the handler stays busy.
    EXPECT_FALSE(f.loop->is_busy());
    EXPECT_TRUE(f.fd->handler()->is_busy(f.fd));
}

TEST(AsyncFd, LargeWriteThroughSmallSendBuffer) {
    Fixture<Net::LocalSocket> f;
    // Far less than the 2 MiB payload, so the write cannot finish in one go and has to resume each
    // time the drainer has made room.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(f.sock->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto drainer = std::make_shared<Drainer>();
    drainer->loop = f.loop;
    auto peer = Net::NullFd::create(drainer, f.pair.fd[1]);
    f.loop->set_mask(peer, Net::POLL_READ);
    std::string payload(2 << 20, '\0');
    // 253 shares no factor with a power of two, so a lost or repeated block of such a size breaks
    // the pattern: dropping 4096 bytes shifts it by 48, since 4096 = 16 * 253 + 48.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
    f.fd->async_write(buf(payload));
    f.fd->async_write(buf("tail"));
    ASSERT_TRUE(nettest::run_until(*f.loop, [&] { return f.proto->sent.size() >= 2; }));
    // on_sent means that the system took the bytes, not that the peer has read them, so the
    // drainer gets its own wait. The 4 is the length of "tail".
    ASSERT_TRUE(
        nettest::run_until(*f.loop, [&] { return drainer->got.size() >= payload.size() + 4; }));
    EXPECT_EQ(f.proto->write_errors, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB each.
    EXPECT_TRUE(drainer->got == payload + "tail");
}

TEST(AsyncFd, ShutdownWaitsUntilTheQueueIsWritten) {
    Fixture<Net::LocalSocket> f;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(f.sock->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto drainer = std::make_shared<Drainer>();
    drainer->loop = f.loop;
    // The loop holds a registered descriptor strongly, so the temporary needs no variable here.
    f.loop->set_mask(Net::NullFd::create(drainer, f.pair.fd[1]), Net::POLL_READ);
    const std::string payload(1 << 20, 'p');
    f.fd->async_write(buf(payload));
    f.loop->run(true);  // the write is under way
    f.loop->shutdown();
    // Checked before the loop runs again: the protocol hears of the shutdown from within the
    // shutdown call, while its buffer is still being written.
    EXPECT_EQ(f.proto->shutdowns, 1);
    // Returns once nothing is busy. The unwritten buffer keeps the descriptor busy, so it must
    // have been reported as sent by then.
    f.loop->run(false);
    EXPECT_EQ(f.proto->sent.size(), 1u);
    // The drainer is never busy itself, so the loop may end with bytes still in the socket; they
    // are collected here before the sizes are compared.
    drainer->got += nettest::drain(f.pair.fd[1]);
    EXPECT_EQ(drainer->got.size(), payload.size());
}

TEST(AsyncFd, PeerClosingMidFrameGivesDataThenEof) {
    Fixture<Net::LocalSocket> f;
    f.pair.put(1, "partial fr");
    f.pair.close(1);
    // Asks for up to 100 bytes while 10 are there. The read completes with those 10 instead of
    // waiting for more, and only the next read meets the end of the stream.
    f.fd->async_read(100);
    f.loop->run(true);
    ASSERT_EQ(f.proto->reads.size(), 1u);
    EXPECT_EQ(std::string(f.proto->reads[0]->data(), f.proto->reads[0]->size()), "partial fr");
    f.fd->async_read(100);
    f.loop->run(true);
    EXPECT_EQ(f.proto->eofs, 1);
    // No read pending: a read event calls nothing, and the loop holds no
    // entry that could wake it again.
    f.fd->handler()->handle_read(f.fd);
    // The one read and the one end of stream from above, and nothing added by the extra event.
    EXPECT_EQ(f.proto->reads.size() + f.proto->eofs + f.proto->read_errors, 2u);
    EXPECT_FALSE(f.loop->is_busy());
}

TEST(AsyncFd, ReadThatWouldBlockIsAReadError) {
    Fixture<Net::LocalSocket> f;
    // A read has to be pending first, because without one the handler ignores a read event.
    f.fd->async_read(10);
    // Readiness without data (the handler called as the loop would on a
    // spurious wake-up).
    f.fd->handler()->handle_read(f.fd);
    EXPECT_EQ(f.proto->read_errors, 1);
}

TEST(AsyncFd, BusyFollowsQueueThenProtocol) {
    Fixture<Net::LocalSocket> f;
    auto h = f.fd->handler();
    EXPECT_FALSE(h->is_busy(f.fd));
    f.proto->work = true;
    // The write queue is empty here, so the answer comes from the protocol's has_work.
    EXPECT_TRUE(h->is_busy(f.fd));
    f.proto->work = false;
    f.fd->async_write(buf("x"));
    // Now the protocol has no work and the queued buffer alone makes the handler busy.
    EXPECT_TRUE(h->is_busy(f.fd));
    EXPECT_TRUE(f.loop->is_busy());
    f.loop->run(true);
    EXPECT_FALSE(h->is_busy(f.fd));
}

// The monitor's road: connect from inside the loop, then queue messages on
// the connected socket; a listening descriptor of the same loop receives.
TEST(AsyncFd, ConnectThenSendEndToEnd) {
    TempDir dir;
    const std::string path = dir.file("broker");
    auto loop = std::make_shared<Net::Manager>();
    // One handler serves both the listener and the accepted connection, and holds the loop weakly
    // because the loop holds it through the listener.
    struct Server : Net::NullHandler {
        std::weak_ptr<Net::Manager> loop;
        std::vector<std::shared_ptr<Net::LocalSocket>> peers;
        std::string got;
        void handle_read(std::weak_ptr<Net::Fd> fd) override {
            auto self = std::dynamic_pointer_cast<Net::LocalSocket>(fd.lock());
            // Both sockets carry this handler, so the empty peers list is what tells them apart:
            // the first event comes from the listener, and later ones are read as data from the
            // peer.
            if (self->handler().get() == this && peers.empty()) {
                auto peer = std::make_shared<Net::LocalSocket>();
                if (self->accept(peer) == Net::IO_OK) {
                    peer->set_handler(self->handler());
                    peers.push_back(peer);
                    loop.lock()->set_mask(peer, Net::POLL_READ);
                }
                // The listener needs no re-arming, since add keeps it watched in every iteration;
                // the peer, registered with set_mask, is armed again after each read.
                return;
            }
            got += nettest::drain(self->fd());
            loop.lock()->set_mask(self, Net::POLL_READ);
        }
    };
    auto server = std::make_shared<Server>();
    server->loop = loop;
    auto listener = std::make_shared<Net::LocalSocket>(server, -1, -1, -1, false);
    ASSERT_EQ(listener->listen(path, 5), Net::IO_OK);
    loop->add(listener);

    // Acts as the connector's owner and turns the connected socket into an asynchronous descriptor
    // with both messages queued, all inside the callback.
    struct Client {
        std::weak_ptr<Net::Manager> loop;
        std::shared_ptr<Proto<Net::LocalSocket>> proto =
            std::make_shared<Proto<Net::LocalSocket>>();
        std::shared_ptr<AFd<Net::LocalSocket>> conn;
        void on_connect(std::shared_ptr<Net::LocalSocket> s) {
            conn = std::make_shared<AFd<Net::LocalSocket>>(loop, proto, s);
            conn->async_write(buf("monitor_connect;"));
            conn->async_write(buf("monitor_start;"));
        }
        void on_connect_error(std::shared_ptr<Net::LocalSocket>) {}
    };
    auto client = std::make_shared<Client>();
    client->loop = loop;
    auto connector = std::make_shared<Net::Connector<Net::LocalSocket, Client>>(loop);
    const sockaddr_un addr = unix_address(path);
    connector->connect(std::make_shared<Net::LocalSocket>(),
                       reinterpret_cast<const sockaddr*>(&addr), sizeof addr, client);
    // The connect to a listening UNIX socket completes within the call, so the connection exists
    // before the loop has run and before the server has accepted it.
    ASSERT_TRUE(client->conn);
    // Waits on what the server received, not on what the client sent, since the bytes still have
    // to pass through the accept and the peer's read events.
    ASSERT_TRUE(nettest::run_until(*loop, [&] {
        return server->got.size() >= std::string("monitor_connect;monitor_start;").size();
    }));
    EXPECT_EQ(server->got, "monitor_connect;monitor_start;");
    EXPECT_EQ(client->proto->sent.size(), 2u);
    server->peers.clear();  // each peer holds the server as its handler
}

}  // namespace
