// The broker link against a scripted broker: what the real broker cannot be
// made to do (answers merged or split over writes, silence, answers to
// dropped requests, bad frames, a half-closed connection, unknown events).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "fake_broker.h"
#include "mw_proxy.h"
#include "qivtest/temp_dir.h"

namespace {

using agenttest::FakeBroker;
using agenttest::FakeConnection;
using Clock = std::chrono::steady_clock;

ipc::Response request(const std::string& name, int tag) {
    ipc::Response r(ipc::Response::RT_REQUEST, name, "");
    r.values.push_back(ipc::Value(tag));
    return r;
}

// Records the events a proxy receives, in order.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    bool wait_for(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (get().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

class Recording : public MWProxy::EventHandler {
public:
    Recording(Recorder& r, std::string tag) : r_(r), tag_(std::move(tag)) {}
    void handle_event(const ipc::Response& e) override { r_.add(tag_ + e.name); }

private:
    Recorder& r_;
    std::string tag_;
};

class ProxyFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1);
        configure(socket(), "2");
    }
    void TearDown() override { ::unsetenv("QIV_APPSETUP_PATH"); }
    std::string socket() const { return dir.file("fake.sock"); }
    void configure(const std::string& address, const std::string& timeout) {
        qivtest::write_text(dir.file("app.setup"),
                            "[1046]\nDEFAULTCONFIG=" + dir.file("main.conf") + "\n");
        qivtest::write_text(dir.file("main.conf"), "[network]\nMiddlewareAddress=" + address +
                                                       "\nMiddlewareTimeout=" + timeout + "\n");
    }
    std::shared_ptr<MWProxy> proxy(const MWProxy::Subscriber& s = {}) { return MWProxy::create(s); }
    // Reads the proxy's first request on a connection (sent unasked).
    static void skip_hello(FakeConnection& c) {
        auto hello = c.next();
        ASSERT_TRUE(hello);
        ASSERT_EQ(hello->name, "ods-list");
    }
    qivtest::TempDir dir{"connfake"};
};

// Answers and events however the broker's writes cut them.
TEST_F(ProxyFakeTest, FramesMergedOrSplitOverWrites) {
    Recorder seen;
    FakeBroker broker(socket(), [](FakeConnection& c, int) {
        skip_hello(c);
        c.send(FakeConnection::answer("ods-list"));
        // Two frames in one write.
        auto a = c.next();
        if (!a) return;
        c.send_raw(FakeConnection::frame(FakeConnection::event("ev", {ipc::Value(1)})) +
                   FakeConnection::frame(FakeConnection::answer("a", {a->values.at(0)})));
        // A byte per write.
        auto b = c.next();
        if (!b) return;
        const std::string bytes =
            FakeConnection::frame(FakeConnection::answer("b", {b->values.at(0)}));
        for (char ch : bytes) {
            c.send_raw(std::string(1, ch));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        c.hold();
    });
    ASSERT_TRUE(broker.ok());
    auto p =
        proxy([&](MWProxy& m) { m.register_handler("ev", std::make_shared<Recording>(seen, "")); });
    const ipc::Response a = p->call(request("a", 11));
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.values.at(0), ipc::Value(11));
    ASSERT_TRUE(seen.wait_for(1));
    const ipc::Response b = p->call(request("b", 22));
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.values.at(0), ipc::Value(22));
    p->shutdown();
}

// A silent broker: the call ends after MiddlewareTimeout; the late answer
// to it never releases the next caller, who gets its own.
TEST_F(ProxyFakeTest, SilenceTimesOutAndLateAnswersAreDropped) {
    FakeBroker broker(socket(), [](FakeConnection& c, int) {
        skip_hello(c);
        // The answer to the unasked request comes only now, after both.
        auto first = c.next();
        if (!first) return;
        auto second = c.next(5000);
        if (!second) return;
        c.send(FakeConnection::answer("ods-list", {ipc::Value(-1)}));
        c.send(FakeConnection::answer(first->name, {first->values.at(0)}));
        c.send(FakeConnection::answer(second->name, {second->values.at(0)}));
        c.hold();
    });
    ASSERT_TRUE(broker.ok());
    auto p = proxy();
    const auto t0 = Clock::now();
    try {
        p->call(request("first", 1));
        FAIL() << "answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for middleware");
    }
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    const ipc::Response second = p->call(request("second", 2));
    EXPECT_EQ(second.name, "second");
    EXPECT_EQ(second.values.at(0), ipc::Value(2));
    p->shutdown();
}

// A bad header, or an end of stream while the other side stays open
// (half-close): the proxy drops that connection, fails the waiting call at
// once and connects anew, without spinning.
TEST_F(ProxyFakeTest, BadFramesAndHalfCloseReconnect) {
    struct Case {
        const char* what;
        std::function<void(FakeConnection&)> fault;
    };
    const Case cases[] = {
        {"bad header", [](FakeConnection& c) { c.send_raw("garbage!!!<ipc/>"); }},
        {"half-close", [](FakeConnection& c) { ::shutdown(c.fd(), SHUT_WR); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeBroker broker(socket(), [&](FakeConnection& c, int number) {
            if (number == 1) {
                skip_hello(c);
                if (!c.next()) return;
                k.fault(c);
                c.hold();
                return;
            }
            for (;;) {
                auto m = c.next();
                if (!m) return;
                c.send(FakeConnection::answer(m->name, m->values));
            }
        });
        ASSERT_TRUE(broker.ok());
        // A long time-out: the call must end because the connection broke.
        configure(socket(), "60");
        auto p = proxy();
        const auto t0 = Clock::now();
        try {
            p->call(request("doomed", 1));
            FAIL() << "answered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Connection to middleware lost");
        }
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0);
        // A second later the proxy is back, without spinning meanwhile.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        for (int i = 0; i < 6000 && !p->connected(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::getrusage(RUSAGE_SELF, &after);
        auto cpu = [](const rusage& r) {
            return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
                   (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        EXPECT_TRUE(p->connected());
        EXPECT_LT(cpu(after) - cpu(before), 0.3);
        EXPECT_TRUE(broker.wait_connections(2));
        EXPECT_EQ(broker.connections(), 2);
        const ipc::Response again = p->call(request("again", 3));
        EXPECT_EQ(again.values.at(0), ipc::Value(3));
        p->shutdown();
    }
}

// Events: unknown names are ignored, handlers of one name run in the order
// they were registered, a handler may not wait for a call on its own
// thread.
TEST_F(ProxyFakeTest, EventDispatch) {
    Recorder seen;
    std::string from_handler;
    FakeBroker broker(socket(), [](FakeConnection& c, int) {
        skip_hello(c);
        c.send(FakeConnection::event("nobody_listens"));
        c.send(FakeConnection::event("ev"));
        c.send(FakeConnection::event("calls"));
        c.hold();
    });
    ASSERT_TRUE(broker.ok());
    std::shared_ptr<MWProxy> p;
    struct Caller : MWProxy::EventHandler {
        std::shared_ptr<MWProxy>* proxy;
        std::string* out;
        Recorder* seen;
        void handle_event(const ipc::Response&) override {
            try {
                (*proxy)->call(request("x", 1));
                *out = "answered";
            } catch (const std::runtime_error& e) {
                *out = e.what();
            }
            seen->add("caller");
        }
    };
    auto caller = std::make_shared<Caller>();
    caller->proxy = &p;
    caller->out = &from_handler;
    caller->seen = &seen;
    p = proxy([&](MWProxy& m) {
        m.register_handler("ev", std::make_shared<Recording>(seen, "first "));
        m.register_handler("ev", std::make_shared<Recording>(seen, "second "));
        m.register_handler("calls", caller);
    });
    ASSERT_TRUE(seen.wait_for(3));
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"first ev", "second ev", "caller"}));
    EXPECT_EQ(from_handler, "MWProxy::call on the event thread");
    p->shutdown();
}

// The answer to the proxy's own unasked request, arriving while a caller
// waits, is not taken for the caller's.
TEST_F(ProxyFakeTest, AnswerToUnaskedRequestDuringACall) {
    FakeBroker broker(socket(), [](FakeConnection& c, int) {
        auto hello = c.next();
        if (!hello) return;
        auto call = c.next();
        if (!call) return;
        c.send(FakeConnection::answer("ods-list", {ipc::Value(-1)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.send(FakeConnection::answer(call->name, {call->values.at(0)}));
        c.hold();
    });
    ASSERT_TRUE(broker.ok());
    auto p = proxy();
    const ipc::Response a = p->call(request("mine", 5));
    EXPECT_EQ(a.name, "mine");
    EXPECT_EQ(a.values.at(0), ipc::Value(5));
    p->shutdown();
}

// A socket path over 107 bytes is refused, not cut; 107 bytes work.
TEST_F(ProxyFakeTest, AddressLength) {
    std::string folder = dir.path();
    const std::string leaf = "/s";
    // Pad with a folder so that folder + leaf is exactly 107 bytes.
    const std::size_t pad = 107 - folder.size() - leaf.size() - 1;
    folder += "/" + std::string(pad, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string exact = folder + leaf;
    ASSERT_EQ(exact.size(), 107u);
    FakeBroker broker(exact, [](FakeConnection& c, int) { c.hold(); });
    ASSERT_TRUE(broker.ok());
    configure(exact, "2");
    auto p = proxy();
    EXPECT_TRUE(p->connected());
    p->shutdown();
    // One more byte names another socket whose first 107 bytes are the same.
    configure(exact + "x", "2");
    try {
        proxy();
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "Failed to do 'connect' to " + exact + "x");
    }
    EXPECT_TRUE(broker.wait_connections(1));
    EXPECT_EQ(broker.connections(), 1);
}

// Stopping ends a waiting call, and a reconnection loop, within a second.
TEST_F(ProxyFakeTest, StopEndsWaitsAtOnce) {
    auto broker = std::make_unique<FakeBroker>(socket(), [](FakeConnection& c, int) { c.hold(); });
    ASSERT_TRUE(broker->ok());
    configure(socket(), "30");
    auto p = proxy();
    std::string outcome;
    std::thread waiter([&] {
        try {
            p->call(request("never", 1));
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    p->shutdown();
    waiter.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    EXPECT_EQ(outcome, "Connection to middleware lost");
    EXPECT_THROW(p->call(request("after", 1)), std::runtime_error);

    // In the reconnection loop (broker gone).
    auto q = proxy();
    broker.reset();
    ::unlink(socket().c_str());
    for (int i = 0; i < 300 && q->connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(q->connected());
    try {
        q->call(request("down", 1));
        FAIL() << "answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not connected");
    }
    t0 = Clock::now();
    q->shutdown();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
}

}  // namespace

namespace {

// A request that cannot be framed fails its own call with the reason; the
// link goes on serving the next.
TEST_F(ProxyFakeTest, UnframableRequestFailsOnlyItsCall) {
    // Built first: slow in a sanitizer build on a loaded machine, it must not
    // keep the connection idle until the scripted broker gives up.
    ipc::Value deep(1);
    for (int i = 0; i < 1000; ++i) {
        ipc::Value outer{ipc::TypeTrait<ipc::Value::Array>()};
        outer.insert(deep);
        deep = outer;
    }
    FakeBroker broker(socket(), [](FakeConnection& c, int) {
        for (;;) {
            auto m = c.next();
            if (!m) return;
            c.send(FakeConnection::answer(m->name, m->values));
        }
    });
    ASSERT_TRUE(broker.ok());
    auto p = proxy();
    ipc::Response bad(ipc::Response::RT_REQUEST, "deep", "");
    bad.values.push_back(deep);
    const auto t0 = Clock::now();
    EXPECT_THROW(p->call(bad), std::exception);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.9);
    EXPECT_EQ(p->call(request("next", 9)).values.at(0), ipc::Value(9));
    p->shutdown();
}

}  // namespace
