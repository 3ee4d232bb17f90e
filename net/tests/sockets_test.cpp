/*
 * Runs the local, TCP and UDP socket classes and the address class against real kernel sockets, in
 * temporary folders or on the loopback address. Calls return a status, and after a failure the
 * tests read the cause from the same socket object as a text and an errno value. Servers listen
 * first, clients connect into the backlog, and accept() then fills a socket object supplied by the
 * caller. Internet tests bind to port 0 and ask for the local address to learn which port the
 * kernel picked. Descriptor flags are checked along the way, since the blocking mode differs
 * between connecting and accepted sockets.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "net/error.h"
#include "net/local_socket.h"
#include "net/net_socket.h"
#include "net/udp_socket.h"
#include "qivtest/temp_dir.h"
#include "test_util.h"

namespace {

using qivtest::TempDir;

std::shared_ptr<Net::MemBuff> buf(const std::string& s) {
    return std::make_shared<Net::MemBuff>(s);
}

// Two different causes: no file at the path gives ENOENT, while a file without a listener gives
// ECONNREFUSED. A failed connect leaves the descriptor at -1, and the same object can be used for
// another try.
TEST(LocalSocket, ConnectWhereNothingListens) {
    TempDir dir;
    auto s = std::make_shared<Net::LocalSocket>();
    EXPECT_EQ(s->connect(dir.file("missing")), Net::IO_ERROR);
    EXPECT_EQ(s->fd(), -1);
    EXPECT_EQ(s->error_text(), "connect(): " + Net::sys_text(ENOENT));
    EXPECT_EQ(s->error_code(), ENOENT);

    // A socket file left behind by a listener that is gone.
    {
        // Destroying the listener closes its descriptor but leaves the file in place, which is
        // what the second connect needs.
        auto gone = std::make_shared<Net::LocalSocket>();
        ASSERT_EQ(gone->listen(dir.file("stale"), 5), Net::IO_OK);
    }
    EXPECT_EQ(s->connect(dir.file("stale")), Net::IO_ERROR);
    EXPECT_EQ(s->error_text(), "connect(): " + Net::sys_text(ECONNREFUSED));
    EXPECT_EQ(s->fd(), -1);
}

// A default listener is non-blocking and so are the peers it accepts, but a socket that connects
// ends up blocking.
TEST(LocalSocket, ListenAcceptConnectAndTalk) {
    TempDir dir;
    const std::string path = dir.file("srv");
    auto listener = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->listen(path, 5), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(listener->fd()));
    EXPECT_TRUE(nettest::non_blocking(listener->fd()));
    sockaddr_un local{};
    ASSERT_EQ(listener->local_address(local), Net::IO_OK);
    EXPECT_EQ(std::string(local.sun_path), path);

    auto client = std::make_shared<Net::LocalSocket>();
    // Succeeds before accept() is called, because the connection waits in the listener's backlog.
    ASSERT_EQ(client->connect(path), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(client->fd()));
    EXPECT_FALSE(nettest::non_blocking(client->fd()));
    EXPECT_TRUE(client->blocking());

    auto peer = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->accept(peer), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(peer->fd()));
    EXPECT_TRUE(nettest::non_blocking(peer->fd()));

    // Nothing has been sent, so a wait of 0 reports a time-out at once. The later wait of -1 has
    // no time limit.
    EXPECT_EQ(peer->wait(Net::POLL_READ, 0), Net::IO_TIMEOUT);
    bool done = false;
    ASSERT_EQ(client->AsyncWrite(buf("hello"), done), Net::IO_OK);
    // Five bytes fit the socket buffer, so the write is finished within the call and needs no
    // loop.
    EXPECT_TRUE(done);
    EXPECT_EQ(peer->wait(Net::POLL_READ, -1), Net::IO_OK);
    auto in = std::make_shared<Net::MemBuff>();
    // The 100 is an upper bound: the read returns with the five bytes that are there.
    ASSERT_EQ(peer->read(in, 100), Net::IO_OK);
    EXPECT_EQ(std::string(in->data(), in->size()), "hello");

    // The peer closes: ready for reading, and the read sees the end.
    client->close();
    // The end of the stream counts as readable, so the wait gives IO_OK rather than a time-out,
    // and the read tells the end apart from data with IO_EOF.
    EXPECT_EQ(peer->wait(Net::POLL_READ, 0), Net::IO_OK);
    EXPECT_EQ(peer->read(in, 100), Net::IO_EOF);
}

// The accepted socket takes its mode from the listener, not from how the peer object was built:
// the same default peer becomes non-blocking in the test above. Close-on-exec is set in both
// modes.
TEST(LocalSocket, BlockingListenerGivesBlockingPeers) {
    TempDir dir;
    auto listener = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, true);
    ASSERT_EQ(listener->listen(dir.file("b"), 5), Net::IO_OK);
    EXPECT_FALSE(nettest::non_blocking(listener->fd()));
    auto client = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(client->connect(dir.file("b")), Net::IO_OK);
    auto peer = std::make_shared<Net::LocalSocket>();
    // The listener blocks, so the client has to be connected first or this call would wait
    // forever.
    ASSERT_EQ(listener->accept(peer), Net::IO_OK);
    EXPECT_FALSE(nettest::non_blocking(peer->fd()));
    EXPECT_TRUE(peer->blocking());
    EXPECT_TRUE(nettest::close_on_exec(peer->fd()));
}

// The peer already holds a live descriptor. A failed accept() must leave it in place, and the
// error belongs to the listener, not to the peer.
TEST(LocalSocket, AcceptOnClosedListener) {
    auto listener = std::make_shared<Net::LocalSocket>();
    auto pair = nettest::FdPair::sockets();
    auto peer = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, pair.release(0), false);
    const int before = peer->fd();
    EXPECT_EQ(listener->accept(peer), Net::IO_ERROR);
    EXPECT_EQ(listener->error_text(), "accept() cannot accept socket=-1");
    EXPECT_EQ(peer->fd(), before);
}

// A path that does not fit the address is refused, never cut: the cut path
// could name another socket.
TEST(LocalSocket, OverlongPathFailsWithNameTooLong) {
    TempDir dir;
    // 108 bytes on Linux. A path of that full length leaves no room for a closing null byte and
    // must work all the same.
    const std::size_t max = sizeof(sockaddr_un{}.sun_path);
    // Exactly as long as the address holds: works.
    std::string fits = dir.path() + "/";
    // Pads the name to the exact limit: a folder path of 20 characters with its slash gets 88
    // letters.
    fits += std::string(max - fits.size(), 'a');
    ASSERT_EQ(fits.size(), max);
    auto listener = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->listen(fits, 5), Net::IO_OK) << listener->error_text();
    auto client = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(client->connect(fits), Net::IO_OK) << client->error_text();

    // One byte more: its first 108 bytes name the listening socket above.
    const std::string longer = fits + "b";
    // With the path cut to 108 bytes this would reach the listener and succeed. The object was
    // connected before, and the failed call leaves it with no descriptor.
    EXPECT_EQ(client->connect(longer), Net::IO_ERROR);
    EXPECT_EQ(client->error_code(), ENAMETOOLONG);
    EXPECT_EQ(client->error_text(), "connect(): " + Net::sys_text(ENAMETOOLONG));
    EXPECT_EQ(client->fd(), -1);
    auto peer = std::make_shared<Net::LocalSocket>();
    ASSERT_EQ(listener->accept(peer), Net::IO_OK);  // the first connect only
    // The proof that no second connection got through: the backlog is empty, and the non-blocking
    // listener says EAGAIN instead of waiting.
    EXPECT_EQ(listener->accept(peer), Net::IO_ERROR);
    EXPECT_EQ(listener->error_code(), EAGAIN);

    auto other = std::make_shared<Net::LocalSocket>();
    // A cut path would name the existing socket file and fail as an address in use, so the error
    // text tells the two cases apart.
    EXPECT_EQ(other->listen(longer, 5), Net::IO_ERROR);
    EXPECT_EQ(other->error_text(),
              "Cannot bind to address " + longer + " : " + Net::sys_text(ENAMETOOLONG));
    EXPECT_EQ(other->fd(), -1);
}

// Writing to a closed stream normally raises SIGPIPE, which by default would end the whole test
// program. The failure has to come back as EPIPE instead.
TEST(LocalSocket, WriteToAGonePeerFailsWithoutSignal) {
    auto pair = nettest::FdPair::sockets();
    auto s = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, pair.release(0), false);
    pair.close(1);
    int n = 0;
    EXPECT_EQ(s->write("x", 1, n), Net::IO_ERROR);
    EXPECT_EQ(s->error_code(), EPIPE);
}

TEST(NetSocket, LoopbackRoundTripAndAddresses) {
    auto listener = std::make_shared<Net::NetSocket>();
    ASSERT_EQ(listener->listen(Net::InetAddress("127.0.0.1", 0), 5), Net::IO_OK);
    // Filled in after listen(), when the kernel has replaced port 0 by a real one.
    Net::InetAddress bound;
    ASSERT_EQ(listener->local_address(bound), Net::IO_OK);
    EXPECT_FALSE(bound.empty);
    EXPECT_EQ(bound.host(), "127.0.0.1");
    ASSERT_NE(bound.port(), 0);

    auto client = std::make_shared<Net::NetSocket>();
    ASSERT_EQ(client->connect(bound), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(client->fd()));
    auto peer = std::make_shared<Net::NetSocket>();
    // The listener is non-blocking, so wait until the connection is ready before accepting it.
    ASSERT_EQ(listener->wait(Net::POLL_READ, -1), Net::IO_OK);
    ASSERT_EQ(listener->accept(peer), Net::IO_OK);
    EXPECT_TRUE(nettest::non_blocking(peer->fd()));
    EXPECT_TRUE(nettest::close_on_exec(peer->fd()));

    Net::InetAddress seen;
    ASSERT_EQ(peer->peer_address(seen), Net::IO_OK);
    Net::InetAddress mine;
    ASSERT_EQ(client->local_address(mine), Net::IO_OK);
    // Both ends must agree: the port the server sees as its peer is the client's own local port.
    EXPECT_EQ(seen.port(), mine.port());

    int n = 0;
    ASSERT_EQ(client->write("ping", 4, n), Net::IO_OK);
    ASSERT_EQ(peer->wait(Net::POLL_READ, -1), Net::IO_OK);
    auto in = std::make_shared<Net::MemBuff>();
    ASSERT_EQ(peer->read(in, 16), Net::IO_OK);
    EXPECT_EQ(std::string(in->data(), in->size()), "ping");

    // Without a descriptor both queries fail with EBADF. The text checked is that of the later
    // call, which replaced the earlier error.
    auto unconnected = std::make_shared<Net::NetSocket>();
    EXPECT_EQ(unconnected->peer_address(seen), Net::IO_ERROR);
    EXPECT_EQ(unconnected->local_address(seen), Net::IO_ERROR);
    EXPECT_EQ(unconnected->error_text(), "getsockname(): " + Net::sys_text(EBADF));
}

// The first listener stays open throughout, so its port is taken. The error text names host and
// port in the same "host : port" form as the address class, and the second socket keeps no
// descriptor.
TEST(NetSocket, ListenOnAPortInUse) {
    auto first = std::make_shared<Net::NetSocket>();
    ASSERT_EQ(first->listen(Net::InetAddress("127.0.0.1", 0), 5), Net::IO_OK);
    Net::InetAddress bound;
    ASSERT_EQ(first->local_address(bound), Net::IO_OK);
    auto second = std::make_shared<Net::NetSocket>();
    EXPECT_EQ(second->listen(bound, 5), Net::IO_ERROR);
    EXPECT_EQ(second->error_text(),
              "Cannot bind to address 127.0.0.1 : " + std::to_string(bound.port()) + " : " +
                  Net::sys_text(EADDRINUSE));
    EXPECT_EQ(second->error_code(), EADDRINUSE);
    EXPECT_EQ(second->fd(), -1);
}

TEST(NetSocket, ConnectRefused) {
    // A port that was just free: bind, read it, close.
    Net::InetAddress addr;
    {
        // The probe is closed at the end of this block, which leaves a valid loopback port with no
        // listener behind it.
        auto probe = std::make_shared<Net::NetSocket>();
        ASSERT_EQ(probe->listen(Net::InetAddress("127.0.0.1", 0), 1), Net::IO_OK);
        ASSERT_EQ(probe->local_address(addr), Net::IO_OK);
    }
    auto client = std::make_shared<Net::NetSocket>();
    EXPECT_EQ(client->connect(addr), Net::IO_ERROR);
    EXPECT_EQ(client->error_text(), "connect(): " + Net::sys_text(ECONNREFUSED));
    EXPECT_EQ(client->fd(), -1);
}

// Host names are not looked up, and a part above 255 is refused; both throw. A default address is
// empty and yields a null pointer with length 0.
TEST(InetAddress, ParsesDottedAddressesOnly) {
    EXPECT_THROW(Net::InetAddress("localhost", 1), Net::Error);
    EXPECT_THROW(Net::InetAddress("1.2.3.256", 1), Net::Error);
    Net::InetAddress a("10.1.2.3", 8080);
    EXPECT_EQ(a.text(), "10.1.2.3 : 8080");
    Net::InetAddress none;
    EXPECT_TRUE(none.empty);
    EXPECT_EQ(none.sockaddr_ptr(), nullptr);
    EXPECT_EQ(none.length(), 0u);
}

// Unlike the stream sockets, these are opened and bound in separate steps. Writing to an address
// also sets the target of later plain writes, and reading can report who sent the datagram.
TEST(UdpSocket, DatagramsWithSenderAndTarget) {
    auto a = std::make_shared<Net::UdpSocket>();
    auto b = std::make_shared<Net::UdpSocket>();
    ASSERT_EQ(a->open(), Net::IO_OK);
    ASSERT_EQ(b->open(), Net::IO_OK);
    EXPECT_TRUE(nettest::close_on_exec(a->fd()));
    EXPECT_TRUE(nettest::non_blocking(a->fd()));
    ASSERT_EQ(a->bind(Net::InetAddress("127.0.0.1", 0)), Net::IO_OK);
    ASSERT_EQ(b->bind(Net::InetAddress("127.0.0.1", 0)), Net::IO_OK);
    Net::InetAddress addr_a, addr_b;
    ASSERT_EQ(a->local_address(addr_a), Net::IO_OK);
    ASSERT_EQ(b->local_address(addr_b), Net::IO_OK);

    bool done = false;
    ASSERT_EQ(b->AsyncWriteTo(buf("one"), addr_a, done), Net::IO_OK);
    EXPECT_TRUE(done);
    int n = 0;
    ASSERT_EQ(b->write("two", 3, n), Net::IO_OK);  // same target

    ASSERT_EQ(a->wait(Net::POLL_READ, -1), Net::IO_OK);
    // Starts with a placeholder that read_from() must overwrite; the port is compared with the one
    // b was bound to.
    Net::InetAddress sender("0.0.0.0", 0);
    auto in = std::make_shared<Net::MemBuff>();
    ASSERT_EQ(a->read_from(in, 100, sender), Net::IO_OK);
    // One read takes one datagram: although 100 bytes were allowed and "two" was sent as well, the
    // result is "one" and not "onetwo".
    EXPECT_EQ(std::string(in->data(), in->size()), "one");
    EXPECT_EQ(sender.port(), addr_b.port());
    in->clear();
    ASSERT_EQ(a->wait(Net::POLL_READ, -1), Net::IO_OK);
    ASSERT_EQ(a->read(in, 100), Net::IO_OK);
    EXPECT_EQ(std::string(in->data(), in->size()), "two");
    // An empty queue is IO_AGAIN, not an end: datagram sockets have no connection whose close
    // could be seen.
    EXPECT_EQ(a->read(in, 100), Net::IO_AGAIN);
    EXPECT_EQ(a->wait(Net::POLL_READ, 0), Net::IO_TIMEOUT);
}

TEST(UdpSocket, BindWithoutAddressNamesPortZero) {
    auto s = std::make_shared<Net::UdpSocket>();
    ASSERT_EQ(s->open(), Net::IO_OK);
    EXPECT_EQ(s->bind(Net::InetAddress()), Net::IO_ERROR);
    EXPECT_EQ(s->error_text().rfind("Cannot bind to address 0.0.0.0 : 0 : ", 0), 0u)
        << s->error_text();
    // Differs from a failed listen(), which leaves -1: here open() was a step of its own, and a
    // failed bind does not undo it.
    EXPECT_NE(s->fd(), -1);  // stays open
}

}  // namespace
