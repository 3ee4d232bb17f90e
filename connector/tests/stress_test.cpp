// Callers, events and starts and stops of integration at once, against a
// scripted broker that answers every request at once and sends events
// between the answers. Built to run under ThreadSanitizer (QIV_TSAN): no
// report, no hang, and every answer is the caller's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent_host.h"
#include "fake_broker.h"
#include "mw_proxy.h"
#include "qivtest/temp_dir.h"

namespace {

using agenttest::FakeBroker;
using agenttest::FakeConnection;

// Uses the notifier on the event thread, as the event bridge does.
struct NotifyingHandler : MWProxy::EventHandler {
    MWProxy* proxy = nullptr;
    std::atomic<int>* handled = nullptr;
    void handle_event(const ipc::Response&) override {
        VRSTD::CAutoPtr<VRCONN::Notifier> n = proxy->notifier();
        if (n) n->NotifyRtpState(4, 0);
        ++*handled;
    }
};

TEST(ConnectorStress, CallsEventsAndIntegrationAtOnce) {
    qivtest::TempDir dir("connstress");
    const std::string socket = dir.file("fake.sock");
    qivtest::write_text(dir.file("app.setup"),
                        "[1046]\nDEFAULTCONFIG=" + dir.file("main.conf") + "\n");
    qivtest::write_text(dir.file("main.conf"),
                        "[network]\nMiddlewareAddress=" + socket + "\nMiddlewareTimeout=5\n");
    ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1);

    FakeBroker broker(socket, [](FakeConnection& c, int) {
        int n = 0;
        for (;;) {
            auto m = c.next(60000);
            if (!m) return;
            if (++n % 2 == 0) c.send(FakeConnection::event("monitor_connected"));
            if (!c.send(FakeConnection::answer(m->name, m->values))) return;
        }
    });
    ASSERT_TRUE(broker.ok());

    std::atomic<int> handled{0};
    auto handler = std::make_shared<NotifyingHandler>();
    handler->handled = &handled;
    auto proxy =
        MWProxy::create([&](MWProxy& m) { m.register_handler("monitor_connected", handler); });
    handler->proxy = proxy.get();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, answered{0}, refused{0};
    auto caller = [&](int who, bool singleton) {
        for (int n = 0; n < 200; ++n) {
            ipc::Response r(ipc::Response::RT_REQUEST, "echo", "");
            r.values.push_back(ipc::Value(who * 100000 + n));
            try {
                std::shared_ptr<MWProxy> p = singleton ? MWProxy::get() : proxy;
                const ipc::Response a = p->call(r);
                if (a.values.size() != 1 || a.values[0] != r.values[0]) ++wrong;
                ++answered;
            } catch (const std::runtime_error&) {
                ++refused;  // stopped or reconnecting meanwhile
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(caller, i, false);
    for (int i = 4; i < 7; ++i) threads.emplace_back(caller, i, true);
    // Integration starts and stops: notifiers replaced while handlers use
    // them, the process-wide link stopped while others call through it.
    std::thread integration([&] {
        while (!done) {
            auto* n = new agenttest::RecordingNotifier;
            proxy->set_notifier(n);
            n->Release();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            proxy->set_notifier(nullptr);
            MWProxy::stop();
        }
    });
    for (std::thread& t : threads) t.join();
    done = true;
    integration.join();
    MWProxy::stop();
    proxy->shutdown();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(answered, 800);
    EXPECT_GT(handled, 0);
    ::unsetenv("QIV_APPSETUP_PATH");
}

}  // namespace
