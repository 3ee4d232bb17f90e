// The transport socket against real peers on loopback: nginx, the fake
// server's misbehaving peers, a closed port and a local listening socket.
#include "qivtest/hex.h"
#include "transport/updater_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checksums.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "qivtest/waits.h"
#include "session_fixture.h"

namespace {

using transporttest::SessionFixture;

// connect takes the address in network byte order but the port as an ordinary number.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The monotonic clock is used because a change of the system time during a test would spoil the
// measured waits.
double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

using qivtest::hex;

// A port that refuses connections: bound once, closed again.
uint16_t closedPort() {
    return qivtest::free_port();
}

// One operation on a socket to a peer; the socket is connected first unless
// the operation is the connect itself.
struct SocketCase {
    const char* name;
    const char* peer;  // fake server mode, "closed" or "none"
    int timeout;
    // 0 means no cancel; otherwise the number of the cancel question, counted from 1, that is the
    // first to be answered with yes.
    int abortAt;
    // Changes only the code of a failed connect, from 38 to 41; a cancel stays 19.
    bool throughProxy;
    // receive, send, or connect only
    const char* operation;
    // 19 is a cancel, 29 a close by the peer, 30 a time-out while receiving, and 38 or 41 a
    // connect that failed directly or through a proxy.
    int expected;
    const char* trace;  // a part of a trace line; {port} is the peer's port
};

// Each row gets its own session, peer and socket, so neither cancel questions nor traces carry
// over from one to the next.
TEST(UpdaterSocket, CasesAgainstPeers) {
    const SocketCase cases[] = {
        {"time-out 0 waits one second", "silent", 0, 0, false, "receive", 30,
         "Timeout, waited 0 seconds"},
        {"silent peer", "silent", 2, 0, false, "receive", 30, "Timeout, waited 2 seconds"},
        {"closing peer", "close", 5, 0, false, "receive", 29, nullptr},
        {"cancelled before receive", "silent", 5, 1, false, "receive", 19, nullptr},
        {"cancelled before send", "silent", 5, 1, false, "send", 19,
         "Unable to send data in socket: 'Operation canceled'"},
        {"cancelled before connect wait", "silent", 5, 1, false, "connect", 19,
         "select result 'Operation canceled'"},
        {"closed port", "closed", 5, 0, false, "connect", 38,
         "Could not connect to 127.0.0.1:{port}, last error 111"},
        {"closed port through proxy", "closed", 5, 0, true, "connect", 41,
         "Could not connect to 127.0.0.1:{port}, last error 111"},
        {"cancel during the connect wait", "slow-accept", 30, 3, false, "connect", 19,
         "Failed to connect to '127.0.0.1', select result 'Operation canceled'"},
        {"connect time-out", "slow-accept", 1, 0, true, "connect", 41,
         "select result 'Network operation timeout expired'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.session.setTimeout(c.timeout);
        std::unique_ptr<qivtest::FakeServer> server;
        uint16_t port = 0;
        if (std::string(c.peer) == "closed") {
            port = closedPort();
        } else {
            std::vector<std::string> options;
            if (std::string(c.peer) == "slow-accept") options = {"--delay", "600"};
            server = std::make_unique<qivtest::FakeServer>(c.peer, options);
            port = server->port();
        }
        UpdaterSocket socket(f.session);
        ASSERT_TRUE(socket.create());
        const std::string operation = c.operation;
        // Connecting here would spoil the rows that measure the connect itself, so only the send
        // and receive rows start with a connected socket.
        if (operation != "connect") {
            ASSERT_EQ(socket.connect(kLoopback, port, false), 0);
        }
        // Counted from the operation's first cancel question.
        if (c.abortAt) f.abortAtPoll(c.abortAt);
        // Taken after the preparing connect, which may ask questions of its own.
        const int pollsBefore = f.callbacks.polls();
        const double start = seconds();
        int result = -1;
        if (operation == "connect") {
            result = socket.connect(kLoopback, port, c.throughProxy);
        } else if (operation == "send") {
            result = socket.send("x", 1);
        } else {
            char buffer[64];
            // The code comes back through the last argument; the returned count is 0 in all the
            // failures listed here.
            int n = socket.receive(buffer, sizeof buffer, result);
            EXPECT_EQ(n, 0);
        }
        const double elapsed = seconds() - start;
        EXPECT_EQ(result, c.expected) << f.log.all();
        if (c.trace) {
            std::string trace = c.trace;
            size_t at = trace.find("{port}");
            // 6 is the length of "{port}". The number is known only at run time, so the table
            // holds a placeholder.
            if (at != std::string::npos) trace.replace(at, 6, std::to_string(port));
            EXPECT_TRUE(f.log.has(trace)) << f.log.all();
        }
        if (c.expected == 30) {
            // Every wait is a whole second, even with a time-out of 0.
            EXPECT_GE(elapsed, std::max(c.timeout, 1) - 0.05);
        }
        if (c.expected == 19 && operation != "connect") {
            // The cancel question comes before any wait.
            EXPECT_EQ(f.callbacks.polls(), pollsBefore + 1);
            EXPECT_LT(elapsed, 0.5);
        }
    }
}

// A closing peer seen through a real server: nginx answers one request and
// closes; the whole answer arrives, then 29.
TEST(UpdaterSocket, RequestToNginx) {
    // The socket has no notion of a message's end, so the test reads until the close is reported.
    qivtest::TempDir root("upd-root");
    root.write("hello.txt", "hello from the source\n");
    qivtest::NginxServer nginx(root.path());
    SessionFixture f;
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    ASSERT_EQ(socket.connect(kLoopback, nginx.port(), false), 0);
    // An HTTP/1.0 request without a keep-alive header makes the server close after its answer,
    // which is what ends the loop below.
    const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(socket.send(request.data(), request.size()), 0);
    std::string answer;
    int result = 0;
    char buffer[7];  // small, so one answer takes many reads
    for (;;) {
        int n = socket.receive(buffer, sizeof buffer, result);
        // The result is looked at before the count, because the buffer holds new bytes only if it
        // is 0.
        if (result != 0) break;
        answer.append(buffer, size_t(n));
    }
    EXPECT_EQ(result, 29) << f.log.all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    // The blank line directly followed by the text shows that no byte was lost between the many
    // small reads.
    EXPECT_NE(answer.find("\r\n\r\nhello from the source\n"), std::string::npos) << answer;
}

// A peer answering in pieces: each receive gives what one read finds, the
// whole answer arrives, then the close.
TEST(UpdaterSocket, AnswerInPieces) {
    // The pause between pieces makes them arrive separately, so a receive that waited for a full
    // buffer would be noticed.
    qivtest::TempDir dir("upd-pieces");
    const std::string text = "an answer that arrives a few bytes at a time";
    qivtest::FakeServer peer(
        "pieces", {"--file", dir.write("answer", text), "--piece", "4", "--delay", "0.02"});
    SessionFixture f;
    f.session.setTimeout(5);
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    ASSERT_EQ(socket.connect(kLoopback, peer.port(), false), 0);
    std::string answer;
    int result = 0;
    int reads = 0;
    char buffer[64];
    for (;;) {
        int n = socket.receive(buffer, sizeof buffer, result);
        if (result != 0) break;
        EXPECT_GT(n, 0);
        // Up to two pieces of 4 may have come together by the time of a read.
        EXPECT_LE(n, 8);  // what arrived, not what was asked for
        answer.append(buffer, size_t(n));
        ++reads;
    }
    EXPECT_EQ(result, 29) << f.log.all();
    EXPECT_EQ(answer, text);
    // The text has 44 bytes, and at most 8 per read gives at least six reads.
    EXPECT_GE(reads, 6);
}

// A sender faster than its reader: the system takes the buffer in parts, and
// every part is sent within the time-out.
TEST(UpdaterSocket, LargeSendToSlowReaderArrivesWhole) {
    // The send has to go on after each partly accepted buffer, continuing at the right offset
    // until nothing is left.
    qivtest::TempDir dir("upd-send");
    const std::string report = dir / "report";
    qivtest::FakeServer reader("slow-read",
                               {"--piece", "65536", "--delay", "0.002", "--report", report});
    std::vector<uint8_t> data(4 << 20);
    // Varied bytes, so that a part lost, repeated or sent in the wrong order changes the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 2654435761u) >> 13);
    SessionFixture f;
    f.session.setTimeout(10);
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    ASSERT_EQ(socket.connect(kLoopback, reader.port(), false), 0);
    EXPECT_EQ(socket.send(data.data(), data.size()), 0) << f.log.all();
    // The close marks the end of the stream for the reader, so it comes before the wait for the
    // report.
    socket.close();
    ASSERT_TRUE(qivtest::wait_for(report));
    uint8_t digest[16];
    VRUPD::calcMD5(data.data(), uint32_t(data.size()), digest);
    // The report is one line with the number of bytes and their MD5 in hex, which checks length
    // and content together.
    EXPECT_EQ(qivtest::read_text(report),
              std::to_string(data.size()) + " " + hex(digest, 16) + "\n");
}

// A peer that reads nothing: once the buffers are full the rest of the send
// times out.
TEST(UpdaterSocket, SendToPeerThatReadsNothingTimesOut) {
    qivtest::FakeServer peer("read-nothing");
    // 64 MiB is far more than the socket buffers on both sides are expected to hold, so the send
    // cannot finish without a reader.
    std::vector<char> data(64 << 20, 'a');
    SessionFixture f;
    f.session.setTimeout(1);
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    ASSERT_EQ(socket.connect(kLoopback, peer.port(), false), 0);
    // A time-out is reported even though part of the data was accepted.
    EXPECT_EQ(socket.send(data.data(), data.size()), 30);
    EXPECT_TRUE(f.log.has("Unable to send data in socket: 'Network operation timeout expired'"))
        << f.log.all();
}

// Signals that interrupt the waits (a handler without SA_RESTART) are no
// failure: each interruption asks the cancel question and the wait goes on.
TEST(UpdaterSocket, InterruptedWaitsGoOn) {
    // The braces set the flags to 0, so SA_RESTART is off and a signal makes the waiting call
    // return early. The handler can be empty but must exist, as SIGALRM would otherwise end the
    // process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    qivtest::FakeServer silent("silent");
    // The first value is the interval and the second the delay before the first signal, so signals
    // come every 50 milliseconds from the start.
    const itimerval every50ms{{0, 50000}, {0, 50000}};
    const itimerval off{};
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled by the fifth question" : "time-out");
        SessionFixture f;
        f.session.setTimeout(2);
        UpdaterSocket socket(f.session);
        ASSERT_TRUE(socket.create());
        ASSERT_EQ(socket.connect(kLoopback, silent.port(), false), 0);
        // One question comes before the wait and one after each interruption, so the fifth falls
        // after about four signals or 200 milliseconds.
        if (cancel) f.abortAtPoll(5);
        const int pollsBefore = f.callbacks.polls();
        // Started only after the connect, so that the interruptions hit the receive being tested.
        ASSERT_EQ(setitimer(ITIMER_REAL, &every50ms, nullptr), 0);
        const double start = seconds();
        int result = 0;
        char buffer[8];
        socket.receive(buffer, sizeof buffer, result);
        const double elapsed = seconds() - start;
        // The timer is stopped before the checks and before the next session connects.
        setitimer(ITIMER_REAL, &off, nullptr);
        if (cancel) {
            EXPECT_EQ(result, 19) << f.log.all();
            EXPECT_LT(elapsed, 1.0);
        } else {
            // Interruptions must not restart the time-out, or signals this frequent would keep the
            // wait from ever ending.
            EXPECT_EQ(result, 30) << f.log.all();
            EXPECT_TRUE(f.log.has("Timeout, waited 2 seconds"));
            // Two seconds hold about 40 signals; asking for more than 10 leaves room for a slow
            // machine.
            EXPECT_GT(f.callbacks.polls() - pollsBefore, 10);
        }
    }
    // Comes after the timer is off, since a late signal would meet the former handling.
    sigaction(SIGALRM, &old, nullptr);
}

// Sends to a peer that has gone fail with 28; the process gets no SIGPIPE.
TEST(UpdaterSocket, SendToClosedPeer) {
    // The test sends to a connection whose other end is known to be closed, and the failure must
    // arrive as a result, not as a signal.
    qivtest::FakeServer closing("close");
    SessionFixture f;
    f.session.setTimeout(5);
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    ASSERT_EQ(socket.connect(kLoopback, closing.port(), false), 0);
    char byte = 0;
    int result = 0;
    // Waits until the close has arrived, so that the sends below start with the peer already gone.
    ASSERT_EQ(socket.receive(&byte, 1, result), 0);
    ASSERT_EQ(result, 29);
    const std::vector<char> data(1024, 'x');
    // The first send after a close can succeed, as the system accepts the bytes before the peer's
    // reset comes back. The loop therefore repeats for up to about one second, until 28 is seen.
    for (int i = 0; i < 200 && result != 28; ++i) {
        result = socket.send(data.data(), data.size());
        usleep(5000);
    }
    EXPECT_EQ(result, 28);
    EXPECT_TRUE(f.log.has("Unable to send data in socket, last error = ")) << f.log.all();
}

// Descriptors past 1024 wait as any other (select could not watch them).
TEST(UpdaterSocket, ManyOpenDescriptorsChangeNothing) {
    // Checks that descriptor numbers beyond the size of an fd_set work for connecting and
    // receiving.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the hard limit of descriptors is below 1200";
    // A process may raise its own soft limit up to the hard one without special rights.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    // The system hands out the lowest free number, so with 1100 held the next socket gets one of
    // at least 1024.
    for (int i = 0; i < 1100; ++i) {
        int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(d, 0);
        held.push_back(d);
    }
    qivtest::FakeServer closing("close");
    SessionFixture f;
    UpdaterSocket socket(f.session);
    ASSERT_TRUE(socket.create());
    // Makes sure that the test really reaches the range it is about.
    EXPECT_GE(socket.descriptor(), 1024);
    ASSERT_EQ(socket.connect(kLoopback, closing.port(), false), 0) << f.log.all();
    char buffer[16];
    int result = 0;
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, result), 0);
    EXPECT_EQ(result, 29) << f.log.all();
    for (int d : held) close(d);
}

// Goes through a socket's life in order: before create, created but not bound, listening, and
// connected with a client in the same process.
TEST(UpdaterSocket, ArgumentsAndLocalEnd) {
    SessionFixture f;
    UpdaterSocket socket(f.session);
    int result = 0;
    char buffer[4];
    // No descriptor.
    EXPECT_EQ(socket.connect(kLoopback, 1, false), 28);
    EXPECT_TRUE(f.log.has("Could not connect to 127.0.0.1:1 : wrong input parameter"));
    EXPECT_EQ(socket.send("x", 1), 28);
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, result), 0);
    EXPECT_EQ(result, 28);
    EXPECT_TRUE(f.log.has("Failed to receive data from socket: socket is already closed"));
    EXPECT_FALSE(socket.bind("127.0.0.1"));
    EXPECT_FALSE(socket.listen());

    ASSERT_TRUE(socket.create());
    // Close-on-exec keeps the descriptor out of programs started later, and non-blocking mode lets
    // the waits stay in control of time-outs and cancels.
    EXPECT_NE(fcntl(socket.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(socket.descriptor(), F_GETFL) & O_NONBLOCK, 0);
    // Set back from 28, so that the next check sees a value written by the next call.
    result = 0;
    EXPECT_EQ(socket.receive(buffer, 0, result), 0);
    EXPECT_EQ(result, 28);
    EXPECT_TRUE(f.log.has(
        "Failed to receive data from socket: incorrect arguments buffer size for message is 0"));
    EXPECT_EQ(f.callbacks.polls(), 0);  // the descriptor was not waited on

    EXPECT_FALSE(socket.bind("255.255.255.255"));
    EXPECT_FALSE(socket.bind("abc"));
    std::string address;
    // Starts at a value other than 0 to show that a failed call overwrites it.
    uint16_t port = 7;
    EXPECT_FALSE(socket.localAddress(address, port));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(f.log.has("Failed to get socket name, port is empty"));
    // No port is given, so the system chooses one, which localAddress then reports.
    ASSERT_TRUE(socket.bind("127.0.0.1"));
    ASSERT_TRUE(socket.listen());
    ASSERT_TRUE(socket.localAddress(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_NE(port, 0);

    // Nothing waiting yet: a transient error.
    EXPECT_EQ(socket.accept(), nullptr);
    // Asked directly after accept, as it takes no argument and refers to the last error. It
    // separates "nothing yet", where waiting helps, from a real failure.
    EXPECT_TRUE(UpdaterSocket::isTransientError());
    UpdaterSocket client(f.session);
    ASSERT_TRUE(client.create());
    // This succeeds before accept is called, because the system completes connections for a
    // listening socket and queues them. Client and server can thus share one thread.
    ASSERT_EQ(client.connect(kLoopback, port, false), 0);
    // accept itself does not wait, so the listening socket must first become readable.
    ASSERT_EQ(socket.waitReady(UpdaterSocket::kReadable, 5), 0);
    std::unique_ptr<UpdaterSocket> accepted = socket.accept();
    ASSERT_NE(accepted, nullptr);
    // On Linux an accepted descriptor does not take over these flags from the listening one, so
    // they have to be set for it separately.
    EXPECT_NE(fcntl(accepted->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(accepted->descriptor(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(client.send("ping", 4), 0);
    // The buffer has exactly the four bytes of the message.
    EXPECT_EQ(accepted->receive(buffer, sizeof buffer, result), 4);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // The accepted connection is a descriptor of its own and does not depend on the listening
    // socket.
    socket.close();
    EXPECT_EQ(socket.descriptor(), -1);
}

}  // namespace
