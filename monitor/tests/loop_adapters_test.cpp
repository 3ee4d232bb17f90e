// The loop adapters on a real Net::Manager loop with real socket pairs.
#include "monitor/loop_adapters.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/clock.h"
#include "net/error.h"
#include "qivtest/temp_dir.h"
#include "rpc/rpc_context.h"

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void put(const char* text) const { ASSERT_GT(::write(fd[1], text, strlen(text)), 0); }
    // Whether unread bytes wait at fd[0] (without reading them).
    bool pending() const {
        char c;
        return ::recv(fd[0], &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
};

// Stands in for the engine manager: offers its sockets with the given
// events and records when it is asked to read.
struct FakeManager {
    std::vector<pollfd> offered;
    std::function<void()> on_pending;
    int passes = 0;
    void process_fd_sets(QivPoll* poll) {
        for (pollfd p : offered) poll->add(&p);
    }
    void pending_requests() {
        ++passes;
        if (on_pending) on_pending();
    }
};

// Stands in for the kernel-module session.
struct FakeModule : VRSmartObject {
    int descriptor = -1;
    int reads = 0;
    int ready_reads = 0;  // reads told the descriptor is readable
    std::function<void()> after_read;
    int device_descriptor() const { return descriptor; }
    int process_input(bool ready = false) {
        ready_reads += ready ? 1 : 0;
        char c;
        if (::read(descriptor, &c, 1) == 1) ++reads;
        if (after_read) after_read();
        return reads;
    }
};

// Stands in for the monitor: its iteration hooks drive the workers.
struct FakeMonitor {
    std::function<void()> before, after;
    int timer_calls = 0;
    int keep_for = 0;
    void before_poll() {
        if (before) before();
    }
    void after_poll() {
        if (after) after();
    }
    bool on_timer(int) { return ++timer_calls < keep_for; }
};

void hook(const std::shared_ptr<Net::Manager>& loop, FakeMonitor& monitor) {
    loop->events().lock()->AddCallback(std::make_shared<PollCallback<FakeMonitor>>(),
                                       reinterpret_cast<Net::Events::Arg>(&monitor));
}

// The daemon's loop in small: the device's worker beside the engine
// manager's, which offers one socket for reading; the monitor's hooks drive
// both (start() installs them).
struct DeviceBesideService {
    std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
    SmartPtr<FakeModule> module{new FakeModule};
    Monitor_Module_Adapter<FakeModule> adapter{module};
    std::shared_ptr<FdWorker<Monitor_Module_Adapter<FakeModule>>> device_worker =
        std::make_shared<FdWorker<Monitor_Module_Adapter<FakeModule>>>(&adapter, loop);
    FakeManager manager;
    std::shared_ptr<FdWorker<FakeManager>> service_worker =
        std::make_shared<FdWorker<FakeManager>>(&manager, loop);
    FakeMonitor monitor;

    DeviceBesideService(int device_fd, int service_fd) {
        module->descriptor = device_fd;
        manager.offered = {{service_fd, POLLIN, 0}};
    }
    void start() {
        monitor.before = [this] {
            device_worker->before_poll();
            service_worker->before_poll();
        };
        monitor.after = [this] { service_worker->after_poll(); };
        hook(loop, monitor);
    }
};

TEST(LoopAdapters, PollEventsGiveLoopMasks) {
    struct Case {
        short events;
        int mask;  // 0: refused by the loop
    };
    const Case cases[] = {{POLLIN, Net::POLL_READ},
                          {POLLRDNORM, Net::POLL_READ},
                          {POLLOUT, Net::POLL_WRITE},
                          {POLLWRNORM, Net::POLL_WRITE},
                          {POLLIN | POLLOUT, Net::POLL_READ_WRITE},
                          {POLLPRI, 0}};
    auto loop = std::make_shared<Net::Manager>();
    SocketPair pair;
    FakeManager manager;
    auto worker = std::make_shared<FdWorker<FakeManager>>(&manager, loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        EXPECT_EQ(c.mask, loop_mask_of(c.events));
        const std::size_t before = worker->watched_count();
        pollfd record{pair.fd[0], c.events, 0};
        if (c.mask == 0) {
            EXPECT_THROW(worker->watch(record), Net::Error);
            EXPECT_EQ(before, worker->watched_count());
        } else {
            worker->watch(record);
            EXPECT_EQ(before + 1, worker->watched_count());
        }
    }
}

TEST(LoopAdapters, AClientWithoutSocketsOffersNothing) {
    ASSERT_EQ(RPC_OK, rpc_init());
    qivtest::TempDir dir("adapters");
    actions_client_async* client = nullptr;
    ASSERT_EQ(RPC_OK, actions_client_create({}, &client));
    RpcContext* context = nullptr;
    ASSERT_EQ(RPC_OK, rpc_context_new(&context));
    ASSERT_EQ(RPC_OK, rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0,
                                               dir.file("none.sock").c_str()));
    ASSERT_EQ(RPC_OK, client->ops->add(client, context));
    auto loop = std::make_shared<Net::Manager>();
    auto worker = std::make_shared<FdWorker<actions_client_async>>(client, loop);
    worker->before_poll();
    EXPECT_EQ(0u, worker->watched_count());
    worker->after_poll();
    EXPECT_FALSE(worker->ready());
    client->ops->free(client);
}

// Both sockets are ready in one iteration: the manager reads once, after the
// dispatch, and the adapters left the bytes for it.
TEST(LoopAdapters, TwoReadySocketsMakeOnePassAfterDispatch) {
    auto loop = std::make_shared<Net::Manager>();
    SocketPair a, b;
    a.put("x");
    b.put("y");
    FakeManager manager;
    manager.offered = {{a.fd[0], POLLIN, 0}, {b.fd[0], POLLIN, 0}};
    auto worker = std::make_shared<FdWorker<FakeManager>>(&manager, loop);
    bool ready_at_pass = false, unread_at_pass = false;
    std::size_t watched_at_pass = 99;
    manager.on_pending = [&] {
        ready_at_pass = worker->ready();
        unread_at_pass = a.pending() && b.pending();
        watched_at_pass = worker->watched_count();
    };
    FakeMonitor monitor;
    monitor.before = [&] { worker->before_poll(); };
    monitor.after = [&] { worker->after_poll(); };
    hook(loop, monitor);
    loop->run(true);
    EXPECT_EQ(1, manager.passes);
    EXPECT_TRUE(ready_at_pass);
    EXPECT_TRUE(unread_at_pass);
    EXPECT_EQ(0u, watched_at_pass);
}

// Keeps the loop running during its shutdown until released.
struct Busy : Net::NullHandler {
    bool busy = true;
    bool is_busy(std::weak_ptr<Net::Fd>) override { return busy; }
};

TEST(LoopAdapters, ShutdownDisarmsTheDeviceButNotTheServiceSockets) {
    SocketPair device, service, idle;
    device.put("1");
    DeviceBesideService d(device.fd[0], service.fd[0]);
    auto& loop = d.loop;
    auto& module = d.module;
    auto& device_worker = d.device_worker;

    // The first device record makes the engine's socket readable; its pass
    // begins the shutdown while the device is armed and idle.
    module->after_read = [&] { service.put("s"); };
    auto busy = std::make_shared<Busy>();
    auto busy_fd = Net::NullFd::create(busy, idle.fd[0]);
    loop->set_mask(busy_fd, Net::POLL_READ);

    int passes_after_shutdown = 0;
    d.manager.on_pending = [&] {
        if (!device_worker->shut_down()) {
            // A device record arrives just as the loop starts winding down.
            device.put("2");
            loop->shutdown();
        } else if (++passes_after_shutdown == 3) {
            busy->busy = false;
        }
    };
    d.start();
    loop->run();

    EXPECT_TRUE(device_worker->shut_down());
    EXPECT_EQ(1, module->reads);
    // The loop found the device readable: the read was told so (no wait).
    EXPECT_EQ(1, module->ready_reads);
    EXPECT_TRUE(device.pending());
    EXPECT_EQ(3, passes_after_shutdown);
}

// The device is watched through an epoll instance of the worker's own: a
// record that arrives while the loop waits wakes it at once, and a record
// left after a read is read at the next pass.
TEST(LoopAdapters, ADeviceRecordWakesTheWaitingLoop) {
    SocketPair device, guard;
    // The guard's socket ends a loop that missed the record.
    DeviceBesideService d(device.fd[0], guard.fd[0]);
    auto& loop = d.loop;
    auto& module = d.module;
    d.manager.on_pending = [&] { loop->stop(); };
    device.put("12");  // two records: the first pass reads one
    std::thread late;  // the record that comes while the loop waits
    module->after_read = [&] {
        if (module->reads == 2) {
            late = std::thread([&device] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                device.put("3");
            });
        } else if (module->reads == 3) {
            loop->stop();
        }
    };
    d.start();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) guard.put("g");
    });
    const auto start = std::chrono::steady_clock::now();
    loop->run();
    done = true;
    watchdog.join();
    EXPECT_EQ(3, module->reads);
    EXPECT_EQ(0, d.manager.passes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    if (late.joinable()) late.join();
}

// Time that passes only when the loop waits for it.
class ManualClock : public Net::Clock {
public:
    std::time_t now() override { return now_; }
    int poll_wait_ms(int) override { return 0; }
    void poll_timed_out(int seconds) override { now_ += seconds; }

private:
    std::time_t now_ = 1000000;
};

TEST(LoopAdapters, TheTimerStaysArmedWhileTheMonitorWantsIt) {
    auto previous = Net::set_clock(std::make_shared<ManualClock>());
    {
        auto loop = std::make_shared<Net::Manager>();
        FakeMonitor monitor;
        monitor.keep_for = 3;
        auto events = loop->events().lock();
        events->AddEvent(std::make_shared<Event<FakeMonitor>>(), 5,
                         reinterpret_cast<Net::Events::Arg>(&monitor));
        for (int i = 0; i < 20 && events->NextTimeout() != -1; ++i) loop->run(true);
        EXPECT_EQ(3, monitor.timer_calls);
        EXPECT_EQ(-1, events->NextTimeout());
    }
    Net::set_clock(previous);
}

}  // namespace
