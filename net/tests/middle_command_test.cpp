// The monitor's broker client against a test broker: a UNIX listener in the
// test's own folder whose connections are read with the IPC stream reader.
// The client runs on a real Net::Manager loop.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "net/error.h"
#include "net/manager.h"
#include "net/middle_command.h"
#include "qivtest/temp_dir.h"

namespace {

// Generous bound for a broker read; reached only when something is wrong.
constexpr int kReadBoundMs = 10000;

// A plain blocking, close-on-exec socket. A failure gives -1, which the bind or connect that
// follows then reports.
int unix_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    Net::LocalSocket::make_address(path, a);
    return a;
}

// Owns the listener and each accepted connection. Descriptors from accept_one() stay in peers_
// until restart() or the destructor closes them, so tests must not close them. Nothing listens
// until up() is called.
class Broker {
public:
    explicit Broker(std::string path) : path_(std::move(path)) {}
    ~Broker() {
        down();
        for (int fd : peers_) ::close(fd);
    }

    // A failed ASSERT here returns from up() alone; the calling test goes on. On Linux a backlog
    // of 0 still lets one connection wait, so a single unaccepted connection makes the queue full.
    void up(int backlog = 16) {
        listen_fd_ = unix_socket();
        const sockaddr_un a = address_of(path_);
        ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listen_fd_, backlog), 0);
    }
    // Leaves accepted connections open. The socket file has to go as well, because bind() refuses
    // a path that exists. Calling it twice is harmless: the descriptor is already -1 and unlink()
    // finds nothing.
    void down() {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
    // Closes every connection and the listener, then listens afresh.
    void restart() {
        for (int fd : peers_) ::close(fd);
        peers_.clear();
        // A frame cut short by the close would otherwise be joined to the first bytes of the next
        // connection.
        reader_ = ipc::NAHelper();
        down();
        up();
    }
    // The next connection waiting to be accepted, or -1 when none waits.
    int accept_one() {
        pollfd p{listen_fd_, POLLIN, 0};
        // The listener is blocking, so accept4() without this zero-wait poll would hang when no
        // connection waits. After down() the descriptor is -1, which poll() ignores, and the
        // result is again -1.
        if (::poll(&p, 1, 0) != 1) return -1;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }
    // Names of the events read from fd until `count` arrived or the peer
    // closed.
    std::vector<std::string> read_events(int fd, std::size_t count, bool* closed = nullptr) {
        // Frames left in reader_ by an earlier call are used up before the descriptor is touched,
        // and frames beyond count stay there for the next call. The reader is shared by all
        // connections, so one has to be read out before another is started. A time-out returns the
        // names so far with closed still false.
        std::vector<std::string> names;
        if (closed) *closed = false;
        while (names.size() < count) {
            while (!reader_.empty() && names.size() < count) {
                ipc::Response m;
                reader_.get(m);
                EXPECT_TRUE(m.is_event());
                names.push_back(m.name);
            }
            if (names.size() >= count) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kReadBoundMs) != 1) break;
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A read error counts as closed too, since a peer that went away may show up as
            // either.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            reader_.put(buf, static_cast<int>(n));
        }
        return names;
    }

private:
    std::string path_;
    int listen_fd_ = -1;
    std::vector<int> peers_;
    ipc::NAHelper reader_;
};

// An empty text gives an event with no values at all, not one with an empty value.
ipc::Response event(const std::string& name, const std::string& text = "") {
    ipc::Response r(ipc::Response::RT_EVENT, name, "");
    if (!text.empty()) r.values.emplace_back(text);
    return r;
}

// The length of the event as it goes over the wire, which lets a test work out how many events
// fill the queue limit.
std::size_t frame_size(const ipc::Response& r) {
    std::string out;
    ipc::response_to_protocol(r, out);
    return out.size();
}

// Members are destroyed in reverse order: the client goes before the log, loop and broker it works
// with, and the folder holding the socket and the log goes last. The broker starts out down, so a
// test chooses when to call up().
struct Client {
    qivtest::TempDir dir{"middle"};
    std::string socket_path = dir / "broker";
    Broker broker{socket_path};
    std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
    std::string address;
    SmartPtr<QivLog> log;
    std::shared_ptr<MiddleCommand> client;

    explicit Client(bool with_address = true) {
        if (with_address) address = socket_path;
        log = new QivLog("qivmonitor", dir / "log", 0);
        log->set_level(11);
        client = std::make_shared<MiddleCommand>(loop, address, log);
    }
    // Runs the loop while some descriptor has output to finish.
    void settle() {
        // The count ends the loop even if a descriptor stays busy, as it does when the broker
        // stops reading.
        for (int i = 0; i < 1000 && loop->is_busy(); ++i) loop->run(true);
    }
    // Reads the whole log afresh and matches by substring, so the counts in a test add up from its
    // start and are not reset between steps.
    std::vector<std::string> log_lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(qivtest::read_text(dir / "log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

using Names = std::vector<std::string>;

// The first connect fails at once and its event is held. No timer retries it here: the next send()
// makes the new attempt, and the held event goes out ahead of the newer ones.
TEST(MiddleCommand, BrokerDownAtStartThenUp) {
    Client c;
    c.client->send(event("monitor_start"));
    ASSERT_EQ(c.log_lines("Cannot connect to: " + c.socket_path + " :connect():").size(), 1u);
    EXPECT_TRUE(c.log_lines("Add command into the queue").empty());
    EXPECT_FALSE(c.client->connecting());

    c.broker.up();
    c.client->send(event("monitor_wrk"));
    EXPECT_EQ(c.log_lines("Add command into the queue").size(), 1u);
    // True before the loop has run, because a local connect with room in the backlog completes at
    // once.
    EXPECT_TRUE(c.client->connected());
    c.client->send(event("monitor_scan_done"));
    c.settle();
    const int peer = c.broker.accept_one();
    ASSERT_GE(peer, 0);
    // The client itself puts monitor_connect in front, so four events arrive for three sends. The
    // "has been sent" lines below count the three sends alone.
    EXPECT_EQ(c.broker.read_events(peer, 4),
              (Names{"monitor_connect", "monitor_start", "monitor_wrk", "monitor_scan_done"}));
    EXPECT_EQ(c.log_lines("Connection to " + c.socket_path + " done").size(), 1u);
    EXPECT_EQ(c.log_lines("Command has been sent to middleware : ").size(), 3u);
    EXPECT_EQ(c.broker.accept_one(), -1);  // one connection only
}

// A full backlog keeps the connect under way until the loop reports it.
TEST(MiddleCommand, EventsWhileConnectingMakeOneAttempt) {
    Client c;
    c.broker.up(0);
    // Takes the one place a backlog of 0 offers, so the client's own connect cannot complete.
    const int filler = unix_socket();
    const sockaddr_un a = address_of(c.socket_path);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    c.client->send(event("e1"));
    ASSERT_TRUE(c.client->connecting()) << "the connect did not stay under way";
    c.client->send(event("e2"));
    c.client->send(event("e3"));
    EXPECT_EQ(c.log_lines("Schedule connect to " + c.socket_path).size(), 1u);
    // The filler still holds the place, so the attempt ends in a failure. The three events must
    // survive it, as the read at the end shows.
    c.settle();
    EXPECT_EQ(c.log_lines("Cannot connect to: ").size(), 1u);

    // The broker takes the waiting connection; the next event connects.
    ASSERT_GE(c.broker.accept_one(), 0);
    ::close(filler);
    // The first attempt is over, so this send starts the second one, which makes two "Schedule
    // connect" lines in all.
    c.client->send(event("e4"));
    c.settle();
    const int peer = c.broker.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(c.broker.read_events(peer, 5), (Names{"monitor_connect", "e1", "e2", "e3", "e4"}));
    EXPECT_EQ(c.log_lines("Schedule connect to ").size(), 2u);
}

// The client notices the closed connection when it next writes. The event in that write is lost
// and not sent again; the one after it opens a new connection, which starts with monitor_connect
// once more.
TEST(MiddleCommand, BrokerRestartedWhileConnected) {
    Client c;
    c.broker.up();
    c.client->send(event("monitor_start"));
    c.settle();
    int peer = c.broker.accept_one();
    ASSERT_EQ(c.broker.read_events(peer, 2), (Names{"monitor_connect", "monitor_start"}));
    c.broker.restart();

    c.client->send(event("lost"));
    c.settle();
    EXPECT_EQ(c.log_lines("Middleware error : write():").size(), 1u);
    EXPECT_FALSE(c.client->connected());
    c.client->send(event("monitor_wrk"));
    c.settle();
    peer = c.broker.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(c.broker.read_events(peer, 2), (Names{"monitor_connect", "monitor_wrk"}));
    EXPECT_EQ(c.log_lines("Middleware error").size(), 1u);
}

// Events waiting for a connection are kept to 5 MiB, newest first.
TEST(MiddleCommand, WaitingQueueKeepsTheNewestEvents) {
    // The sample has a one-byte text and a two-character name, like e1 to e7, so its size is the
    // overhead plus 1.
    const std::size_t base = frame_size(event("e0", "x"));
    // Five frames fill the limit exactly.
    const std::size_t payload = MiddleCommand::kQueueLimit / 5 - base + 1;
    ASSERT_EQ(frame_size(event("e0", std::string(payload, 'x'))) * 5, MiddleCommand::kQueueLimit);
    struct Case {
        int events;
        Names kept;
        int drop_lines;
    };
    // Five frames hit the limit exactly and all stay, so the limit itself is allowed. With seven,
    // e6 pushes out e1 and e7 pushes out e2, one log line for each.
    const Case cases[] = {
        {5, {"e1", "e2", "e3", "e4", "e5"}, 0},
        {7, {"e3", "e4", "e5", "e6", "e7"}, 2},
    };
    for (const Case& k : cases) {
        Client c;
        c.log->set_level(10);  // the frames themselves stay out of the log
        for (int i = 1; i <= k.events; ++i)
            c.client->send(event("e" + std::to_string(i), std::string(payload, 'x')));
        EXPECT_LE(c.client->held_bytes(), MiddleCommand::kQueueLimit);
        EXPECT_EQ(
            static_cast<int>(
                c.log_lines("Truncate the middleware command buffer (1 commands dropped)").size()),
            k.drop_lines);
        c.broker.up();
        c.client->send(event("last"));
        const int peer = c.broker.accept_one();
        ASSERT_GE(peer, 0);
        Names expected{"monitor_connect"};
        Names kept = k.kept;
        // "last" pushes out one more.
        kept.erase(kept.begin());
        // For seven events the broker should see monitor_connect, e4, e5, e6, e7, last: e3 made
        // room for "last". That drop comes after the log lines were counted above.
        expected.insert(expected.end(), kept.begin(), kept.end());
        expected.push_back("last");
        // More than a socket buffer: the broker reads while the loop writes.
        Names got;
        // The main thread has to run the loop meanwhile, as neither side could finish alone. The
        // result is looked at after join(), so the two threads never use it at the same time.
        std::thread reader([&] { got = c.broker.read_events(peer, expected.size()); });
        c.settle();
        reader.join();
        EXPECT_EQ(got, expected) << k.events;
    }
}

// The connection is never even accepted; the kernel completes the connect from the backlog. Twelve
// events of just over 1 MiB are far more than the 5 MiB limit and a socket buffer together, so
// some must be dropped. The bound is checked after each send, not just at the end.
TEST(MiddleCommand, BrokerThatNeverReadsKeepsMemoryBounded) {
    Client c;
    c.log->set_level(10);
    c.broker.up();
    c.client->send(event("monitor_start"));
    ASSERT_TRUE(c.client->connected());
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 12; ++i) {
        c.client->send(event("e" + std::to_string(i), big));
        EXPECT_LE(c.client->held_bytes(), MiddleCommand::kQueueLimit);
    }
    EXPECT_FALSE(c.log_lines("Truncate the middleware command buffer").empty());
    EXPECT_TRUE(c.loop->is_busy());  // the writes are still under way
}

TEST(MiddleCommand, DroppedClientClosesItsConnection) {
    Client c;
    c.broker.up();
    c.client->send(event("monitor_start"));
    c.settle();
    const int peer = c.broker.accept_one();
    ASSERT_EQ(c.broker.read_events(peer, 2), (Names{"monitor_connect", "monitor_start"}));
    // Expiry after reset() proves that the loop keeps no owning reference to the client, which
    // would hold the connection open.
    std::weak_ptr<MiddleCommand> gone = c.client;
    c.client.reset();
    EXPECT_TRUE(gone.expired());
    bool closed = false;
    // Asks for one more event so that the read runs into the end of the stream.
    EXPECT_TRUE(c.broker.read_events(peer, 1, &closed).empty());
    EXPECT_TRUE(closed);
}

// This form takes no loop: each call connects, writes and closes before it returns, and a failure
// shows up as a log line. The events wait in the socket buffer, so the broker can accept and read
// afterwards.
TEST(MiddleCommand, SynchronousEvent) {
    Client c;
    MiddleCommand sync(c.address, c.log);
    sync.set_sync_timeout_ms(200);

    sync.send_middleware_event_sync(event("monitor_error", "fatal"));
    EXPECT_EQ(c.log_lines("Cannot connect to: " + c.socket_path + " :connect(): ").size(), 1u);

    c.broker.up();
    sync.send_middleware_event_sync(event("monitor_error", "fatal"));
    const int peer = c.broker.accept_one();
    ASSERT_GE(peer, 0);
    bool closed = false;
    // Asks for three though two were sent, so that reading goes on until the close is seen.
    EXPECT_EQ(c.broker.read_events(peer, 3, &closed), (Names{"monitor_connect", "monitor_error"}));
    EXPECT_TRUE(closed);

    // A broker that never reads: the write gives up after the time-out.
    sync.send_middleware_event_sync(event("monitor_error", std::string(4 << 20, 'x')));
    EXPECT_EQ(c.log_lines("Cannot write to: " + c.socket_path + " :write(): ").size(), 1u);
}

// The filler occupies the single waiting place and is never accepted, so the connect can end by
// its time limit alone, which is reported as EAGAIN.
TEST(MiddleCommand, SynchronousConnectToAFullBacklogIsBounded) {
    Client c;
    c.broker.up(0);
    const int filler = unix_socket();
    const sockaddr_un a = address_of(c.socket_path);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    MiddleCommand sync(c.address, c.log);
    sync.set_sync_timeout_ms(100);
    sync.send_middleware_event_sync(event("monitor_error", "fatal"));
    EXPECT_EQ(
        c.log_lines("Cannot connect to: " + c.socket_path + " :connect(): " + Net::sys_text(EAGAIN))
            .size(),
        1u);
    ::close(filler);
}

// The broker is up, so the absence of a connection is due to the empty address. The two log lines
// come from one looped and one synchronous send.
TEST(MiddleCommand, EmptyAddressSendsNothing) {
    Client c(false);
    c.broker.up();
    c.client->send(event("monitor_start"));
    MiddleCommand sync(c.address, c.log);
    sync.send_middleware_event_sync(event("monitor_error"));
    EXPECT_EQ(c.log_lines("no middleware configured, cannot connect").size(), 2u);
    EXPECT_FALSE(c.client->connecting());
    EXPECT_FALSE(c.loop->is_busy());
    EXPECT_EQ(c.broker.accept_one(), -1);
}

// The inner block destroys the sole owner of the loop, leaving the weak pointer expired. The
// constructor must throw then, before any event can be sent.
TEST(MiddleCommand, ExpiredLoopIsRefused) {
    std::weak_ptr<Net::Manager> none;
    {
        auto loop = std::make_shared<Net::Manager>();
        none = loop;
    }
    SmartPtr<QivLog> log(new QivLog());
    EXPECT_THROW(MiddleCommand(none, "/x", log), std::bad_weak_ptr);
}

}  // namespace
