// The broker's poll loop on real socket pairs and a real listening socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/manager.h"
#include "qivtest/temp_dir.h"

namespace {

// Runs mw::Manager's loop on real descriptors and checks the order in which it calls its sockets.
// Recorder sockets and the Ticks callback append to one shared trace, which a test compares with
// the expected sequence; it is global so that a socket's deletion can be recorded too. Sockets
// steer the loop through pollEvents: -1 has them finished and deleted, 0 keeps them registered
// without events. run() returns once no socket is left or a stop was asked, so a scenario must
// bring about one of these unless it expects an exception.
std::vector<std::string> g_trace;
int g_tick = 0;

// The counter and the trace entry come before extra, so g_tick == 2 inside extra means the second
// iteration, and an exception from extra loses neither.
struct Ticks : mw::Manager::Callback {
    std::function<void()> extra;
    void tick() override {
        ++g_tick;
        g_trace.push_back("tick");
        if (extra) extra();
    }
};

// Records every handler call as "<name> <handler>"; answers pollEvents from
// `wanted`, which tests change; optionally reads what arrives.
class Recorder : public mw::Socket {
public:
    Recorder(std::string name, int descriptor, int wanted = POLLIN)
        : name_(std::move(name)), wanted_(wanted) {
        fd = descriptor;
    }
    // This body runs before the base destructor, which then finds -1 instead of a descriptor that
    // another socket still uses.
    ~Recorder() override {
        g_trace.push_back(name_ + " deleted");
        if (borrowed_) fd = -1;
    }
    int pollEvents() override { return wanted_; }
    // A read of 0 means the peer has closed, so the next pollEvents answers -1; a failed read
    // changes nothing. The throw comes last, when the call is recorded and the data consumed.
    void onReadable() override {
        g_trace.push_back(name_ + " read");
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) wanted_ = -1;
        if (throw_on_read_) throw std::runtime_error("handler fails");
    }
    void onWritable() override { g_trace.push_back(name_ + " write"); }
    void onHangUp() override {
        g_trace.push_back(name_ + " hangup");
        wanted_ = -1;
    }
    void onError() override { g_trace.push_back(name_ + " error"); }
    void finish() override {
        g_trace.push_back(name_ + " finish");
        if (throw_on_finish_) throw std::runtime_error("finishing fails");
    }
    void lose_descriptor() {
        ::close(fd);
        fd = -1;
    }

    std::string name_;
    int wanted_;
    bool throw_on_read_ = false;
    bool throw_on_finish_ = false;
    bool borrowed_ = false;  // the descriptor belongs to another socket
};

// Only b is closed here, because a belongs to the socket object it is passed to. Both ends are
// non-blocking, so a write into a full buffer returns at once instead of hanging the test.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
            throw std::runtime_error("socketpair");
        }
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (b >= 0) ::close(b);
    }
    void close_b() {
        ::close(b);
        b = -1;
    }
};

class MwLoopTest : public ::testing::Test {
protected:
    // Trace and counter outlive a test, so they are reset here. With SIGPIPE ignored, writing to a
    // closed peer returns EPIPE instead of ending the process.
    void SetUp() override {
        g_trace.clear();
        g_tick = 0;
        ::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(MwLoopTest, RegistrationIsCheckedAndAnEmptyLoopReturnsAtOnce) {
    mw::Manager m;
    m.run();  // nothing registered
    Pair p;
    m.add(new Recorder("first", p.a));
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {[&] { m.add(new Recorder("invalid", -1)); },
         "Manager::add Trying to insert invalid socket"},
        {[&] {
             // A refused socket is deleted inside addListener, so borrowed_ must be set before the
             // call to keep p.a open for "first".
             auto* again = new Recorder("again", p.a);
             again->borrowed_ = true;
             m.addListener(again);
         },
         "Manager::add Trying to insert socket with used descriptor"},
        {[&] { m.remove(p.b); }, "Manager::remove Trying to remove non exist socket"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(m.registered(), 1u);
    // Refused sockets are deleted.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"invalid deleted", "again deleted"}));
}

TEST_F(MwLoopTest, ReadComesBeforeHangUpAndFinishedSocketsGoInDescriptorOrder) {
    mw::Manager m;
    Ticks ticks;
    m.set_callback(&ticks);
    Pair p1, p2, p3;
    ASSERT_EQ(::write(p1.b, "x", 1), 1);
    // The byte stays readable after the close, so data and hang-up are pending together. The read
    // returns 1 and leaves wanted_ at POLLIN; the hang-up then sets -1, which is why "peer"
    // finishes only in iteration 2.
    p1.close_b();
    // Registered out of order; both finish in the same iteration.
    auto* idle = new Recorder("idle", p3.a, 0);
    m.add(new Recorder("late", p2.a, -1));
    m.add(new Recorder("peer", p1.a));
    m.add(idle);
    // The new answer counts when pollEvents is asked again, in iteration 3; that empties the loop
    // and lets run() return.
    ticks.extra = [&] {
        if (g_tick == 2) idle->wanted_ = -1;
    };
    m.run();
    const std::vector<std::string> expected = {
        // Iteration 1: "late" asked -1 and goes at once, no handler call.
        "late finish", "late deleted", "peer read", "peer hangup", "tick",
        // Iteration 2: "peer" goes; "idle" answered 0 and had no call.
        "peer finish", "peer deleted", "tick",
        // Iteration 3.
        "idle finish", "idle deleted", "tick"};
    EXPECT_EQ(g_trace, expected);
    (void)p2;
}

TEST_F(MwLoopTest, ListenerIsServedFirstAndItsPeerInTheSameIteration) {
    qivtest::TempDir dir("mwloop");
    const std::string path = dir.file("l.sock");
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(lfd, 5), 0);
    // The kernel completes the connect through the listen queue before anyone accepts, and holds
    // "hi" for the accepted end, which is therefore readable as soon as it exists.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::write(client, "hi", 2), 2);

    mw::Manager m;
    Ticks ticks;
    m.set_callback(&ticks);
    struct Listener : mw::Socket {
        mw::Manager& m;
        Listener(mw::Manager& mm, int d) : m(mm) { fd = d; }
        int pollEvents() override { return POLLIN; }
        void onReadable() override {
            g_trace.push_back("accept");
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer >= 0) m.add(new Recorder("accepted", peer));
        }
    };
    Pair other;
    ASSERT_EQ(::write(other.b, "y", 1), 1);
    m.add(new Recorder("other", other.a));
    m.addListener(new Listener(m, lfd));
    ticks.extra = [&] { m.stop(); };
    m.run();
    // "other" was registered first, yet the accept precedes its read. "accepted read" ahead of the
    // only tick shows that the new peer did not wait for another iteration.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"accept", "other read", "accepted read", "tick"}));
    ::close(client);
}

TEST_F(MwLoopTest, FailingHandlersFinishingStepsAndTicksEndOnlyThemselves) {
    mw::Manager m;
    Ticks ticks;
    m.set_callback(&ticks);
    Pair p1, p2;
    ASSERT_EQ(::write(p1.b, "x", 1), 1);
    // A byte is waiting and the send buffer is empty, so both events are ready at once; only then
    // does a missing "bad write" prove anything.
    auto* bad = new Recorder("bad", p1.a, POLLIN | POLLOUT);
    bad->throw_on_read_ = true;
    bad->throw_on_finish_ = true;
    auto* good = new Recorder("good", p2.a, 0);
    m.add(bad);
    m.add(good);
    ticks.extra = [&] {
        if (g_tick == 2) good->wanted_ = -1;
        throw std::runtime_error("tick fails");
    };
    m.run();
    // "bad" gets no onWritable after its read failed, then goes.
    const std::vector<std::string> expected = {"bad read",     "tick", "bad finish",
                                               "bad deleted",  "tick", "good finish",
                                               "good deleted", "tick"};
    EXPECT_EQ(g_trace, expected);
}

TEST_F(MwLoopTest, WritesKeepWhatCouldNotBeWritten) {
    struct Writer : mw::WriteSocket {
        explicit Writer(int d) { fd = d; }
        int pollEvents() override {
            if (writeFailed) return -1;
            return output.empty() ? -1 : POLLOUT;
        }
        std::size_t pending() const { return output.size(); }
    };
    struct Reader : mw::Socket {
        std::string& got;
        std::size_t want;
        Reader(int d, std::string& sink, std::size_t w) : got(sink), want(w) { fd = d; }
        bool ended = false;  // the writer has gone (after a failed write, say)
        // Also leaves at end of file, so a writer that fails early makes the final comparison fail
        // instead of hanging the loop.
        int pollEvents() override { return got.size() >= want || ended ? -1 : POLLIN; }
        void onReadable() override {
            char buf[7000];  // smaller than what a write hands over
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n == 0) ended = true;
        }
    };
    std::string text;
    for (int i = 0; i < 300000; ++i) text += static_cast<char>('a' + i % 26);

    Pair p;
    {
        // A full socket buffer: the write would block, nothing is lost.
        Writer w(p.a);
        w.queue(text);
        // Nobody reads p.b, so bytes move only until the socket buffer is full; a call that leaves
        // pending() unchanged marks that point.
        while (true) {
            const std::size_t before = w.pending();
            w.onWritable();
            if (w.pending() == before) break;
        }
        EXPECT_FALSE(w.writeFailed);
        EXPECT_GT(w.pending(), 0u);
        // The peer is gone: a real failure, output kept.
        p.close_b();
        const std::size_t before = w.pending();
        w.onWritable();
        EXPECT_TRUE(w.writeFailed);
        EXPECT_EQ(w.pending(), before);
    }

    Pair q;
    mw::Manager m;
    auto* w = new Writer(q.a);
    // Queued as many messages of different sizes, more than one write takes
    // (in bytes and in buffers): partial writes end inside and between them,
    // and every byte arrives in order.
    std::size_t pieces = 0;
    // Sizes run 1, 8, 57, 400, 395 and so on; the remainder keeps them within 1 to 401. The
    // position advances by the old n before the next is computed, and substr cuts the last piece
    // at the end of the text.
    for (std::size_t at = 0, n = 1; at < text.size(); at += n, n = n * 7 % 401 + 1, ++pieces) {
        w->queue(text.substr(at, n));
    }
    ASSERT_GT(pieces, static_cast<std::size_t>(IOV_MAX));
    EXPECT_EQ(w->pending(), text.size());
    std::string got;
    auto* r = new Reader(q.b, got, text.size());
    q.b = -1;  // owned by the reader now
    m.add(w);
    m.add(r);
    m.run();
    EXPECT_EQ(got, text);
}

TEST_F(MwLoopTest, SignalDuringTheWaitStopsTheLoopWithoutError) {
    // A signal handler must be a plain function pointer, so the lambda cannot capture and reaches
    // the loop through this static pointer.
    static mw::Manager* m = nullptr;
    mw::Manager loop;
    m = &loop;
    struct sigaction sa {};
    sa.sa_handler = [](int) { m->request_stop(); };
    ::sigaction(SIGALRM, &sa, nullptr);
    Pair p;
    loop.add(new Recorder("quiet", p.a));
    const itimerval t{{0, 0}, {0, 200000}};
    ::setitimer(ITIMER_REAL, &t, nullptr);
    EXPECT_NO_THROW(loop.run());
    EXPECT_TRUE(loop.stopped());
    // The socket is still registered, so the second run() returns because of the stop and not
    // because the loop is empty.
    EXPECT_EQ(loop.registered(), 1u);
    loop.run();  // stopped for good: returns at once
}

TEST_F(MwLoopTest, ASocketThatLostItsDescriptorIsReportedAsCorruption) {
    mw::Manager m;
    Pair p;
    auto* r = new Recorder("lost", p.a);
    m.add(r);
    r->lose_descriptor();
    try {
        m.run();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("data corruption, invalid socket in poll\n", 0), 0u) << text;
        EXPECT_NE(text.find("S[-1 ]\nI[" + std::to_string(p.a) + " ]\nP[-1 ]\n"), std::string::npos)
            << text;
    }
}

}  // namespace
