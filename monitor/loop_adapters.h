// Loop adapters of the monitor: let its one Net::Manager loop watch
// descriptors it does not own (the service-call sockets of the actions
// client and of the engine manager, and the kernel module's device), and
// connect the monitor to the loop's timer and iteration hooks.
//
// The service-call workers never read their sockets: readiness only sets a
// flag, and after the iteration (after dispatch) the library reads once,
// however many of its sockets were ready. Their descriptors are registered
// afresh every iteration, so sockets opened or closed by the library are
// picked up or dropped at the next one. The device worker reads the device
// records waiting when its descriptor is readable and re-arms it every iteration
// until the loop's graceful shutdown begins.
//
// The monitor calls before_poll() and after_poll() of each worker from its
// own iteration hooks (PollCallback<Monitor>). Everything runs in the loop's
// thread. Workers must be owned by a std::shared_ptr.
#ifndef QIV_MONITOR_LOOP_ADAPTERS_H
#define QIV_MONITOR_LOOP_ADAPTERS_H

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "monitor/actions_client.h"
#include "net/events.h"
#include "net/manager.h"
#include "net/null_fd.h"
#include "net/poller.h"
#include "net/qiv_poll.h"
#include "smartptr.h"

// What a service-call client is given to have one descriptor watched for
// the rest of the current iteration.
class FdCallback {
public:
    virtual ~FdCallback() = default;
    virtual void watch(const pollfd& record) = 0;
};

// The loop mask for a poll record's requested events: POLL_READ for POLLIN
// or POLLRDNORM, POLL_WRITE for POLLOUT or POLLWRNORM; 0 for neither (the
// loop refuses that mask).
inline int loop_mask_of(short events) {
    int mask = 0;
    if (events & (POLLIN | POLLRDNORM)) mask |= Net::POLL_READ;
    if (events & (POLLOUT | POLLWRNORM)) mask |= Net::POLL_WRITE;
    return mask;
}

// The registration interface in the shape the engine manager expects.
class PollMgr : public QivPoll {
public:
    explicit PollMgr(FdCallback* target = nullptr) : target(target) {}
    void add(pollfd* record) override { target->watch(*record); }
    FdCallback* target;
};

// The part both service-call workers share: borrowed descriptors watched
// for one iteration, and a flag that any of them was ready.
class ServiceFdWorker : public Net::NullHandler,
                        public FdCallback,
                        public std::enable_shared_from_this<ServiceFdWorker> {
public:
    explicit ServiceFdWorker(std::weak_ptr<Net::IPoller> poller) : poller_(std::move(poller)) {}

    void handle_shutdown(std::weak_ptr<Net::Fd> fd) override { on_shutdown(number(fd)); }
    void handle_read(std::weak_ptr<Net::Fd> fd) override { on_read(number(fd)); }
    void handle_write(std::weak_ptr<Net::Fd> fd) override { on_write(number(fd)); }

    virtual void on_shutdown(int) {}
    virtual void on_read(int) { ready_ = true; }
    virtual void on_write(int) { ready_ = true; }

    // Registers the descriptor for this iteration. Throws Net::Error for a
    // record that asks for neither reading nor writing, or a bad number.
    void watch(const pollfd& record) override {
        auto fd = Net::NullFd::create(shared_from_this(), record.fd);
        std::shared_ptr<Net::IPoller> poller = poller_.lock();
        if (!poller) return;
        poller->set_mask(fd, loop_mask_of(record.events));
        watched_.push_back(std::move(fd));
    }

    bool ready() const { return ready_; }
    std::size_t watched_count() const { return watched_.size(); }

protected:
    void begin_iteration() { ready_ = false; }
    // Withdraws this iteration's descriptors; whether any was ready.
    bool end_iteration() {
        std::shared_ptr<Net::IPoller> poller = poller_.lock();
        for (auto& fd : watched_)
            if (poller) poller->remove(fd);
        watched_.clear();
        return ready_;
    }
    static int number(const std::weak_ptr<Net::Fd>& fd) {
        std::shared_ptr<Net::Fd> held = fd.lock();
        return held ? held->fd() : -1;
    }

private:
    std::vector<std::shared_ptr<Net::NullFd>> watched_;
    std::weak_ptr<Net::IPoller> poller_;
    bool ready_ = false;
};

// The engine manager's worker (T offers its descriptors through
// process_fd_sets(QivPoll*) and reads them in pending_requests()).
template <class T>
class FdWorker : public ServiceFdWorker {
public:
    FdWorker(T* manager, std::weak_ptr<Net::IPoller> poller)
        : ServiceFdWorker(std::move(poller)), manager_(manager), poll_mgr_(this) {}

    void before_poll() {
        begin_iteration();
        manager_->process_fd_sets(&poll_mgr_);
    }
    void after_poll() {
        if (end_iteration()) manager_->pending_requests();
    }

private:
    T* manager_;
    PollMgr poll_mgr_;
};

// The actions client's worker.
template <>
class FdWorker<actions_client_async> : public ServiceFdWorker {
public:
    FdWorker(actions_client_async* client, std::weak_ptr<Net::IPoller> poller)
        : ServiceFdWorker(std::move(poller)), client_(client) {}

    void before_poll() {
        begin_iteration();
        client_->ops->for_each_fd(
            client_, static_cast<FdCallback*>(this),
            [](void* cookie, pollfd* p) { static_cast<FdCallback*>(cookie)->watch(*p); });
    }
    void after_poll() {
        if (end_iteration()) client_->ops->dispatch(client_);
    }

private:
    actions_client_async* client_;
};

// The kernel-module session as the device worker holds it, with the
// receiver of what each read reports (the monitor that installed it).
template <class M>
struct Monitor_Module_Adapter {
    using Result = decltype(std::declval<M&>().process_input());
    Monitor_Module_Adapter(SmartPtr<M> module, std::function<void(Result)> on_result = nullptr)
        : module(std::move(module)), on_result(std::move(on_result)) {}
    SmartPtr<M> module;
    std::function<void(Result)> on_result;
};

// The device's worker: reads the device records waiting whenever the
// device is readable; stops re-arming it once the loop's graceful shutdown
// began.
//
// The loop does not poll the device itself but an epoll instance that holds
// it. A poll of the device may cost a round trip to the process serving it
// (the stand-in's device is a FUSE file), and the loop polls every
// descriptor it watches at each iteration and again when any of them wakes
// it, so each reply of the engine cost such a round trip. The epoll
// instance asks the device when it is added, after the device signalled a
// change, and once after each read (to see that nothing is left); the
// iterations woken by the engine's sockets do not reach it. Where no epoll
// instance can be had (or the descriptor cannot be in one), the device is
// watched directly.
template <class M>
class FdWorker<Monitor_Module_Adapter<M>>
    : public Net::NullHandler,
      public std::enable_shared_from_this<FdWorker<Monitor_Module_Adapter<M>>> {
public:
    FdWorker(Monitor_Module_Adapter<M>* adapter, std::weak_ptr<Net::IPoller> poller)
        : adapter_(adapter), poller_(std::move(poller)) {}
    ~FdWorker() override {
        std::shared_ptr<Net::IPoller> poller = poller_.lock();
        if (poller && device_fd_) poller->remove(device_fd_);
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
    }
    FdWorker(const FdWorker&) = delete;
    FdWorker& operator=(const FdWorker&) = delete;

    void handle_shutdown(std::weak_ptr<Net::Fd>) override { on_shutdown(); }
    void handle_read(std::weak_ptr<Net::Fd>) override { on_read(); }

    // The device is withdrawn at once: no device request is taken once the
    // loop winds down.
    void on_shutdown() {
        shut_down_ = true;
        std::shared_ptr<Net::IPoller> poller = poller_.lock();
        if (poller && device_fd_) poller->remove(device_fd_);
    }
    // A failing read (MonitorError) leaves the loop; what a read reports
    // goes to the adapter's receiver. The loop found the device readable:
    // the read needs no wait of its own.
    void on_read() {
        auto result = adapter_->module->process_input(true);
        if (adapter_->on_result) adapter_->on_result(result);
    }

    void before_poll() {
        if (shut_down_) return;
        std::shared_ptr<Net::IPoller> poller = poller_.lock();
        if (!poller) return;
        const int watched = watched_descriptor();
        if (device_fd_ && device_fd_->fd() != watched) {
            poller->remove(device_fd_);
            device_fd_.reset();
        }
        if (!device_fd_) device_fd_ = Net::NullFd::create(this->shared_from_this(), watched);
        poller->set_mask(device_fd_, Net::POLL_READ);
    }

    bool shut_down() const { return shut_down_; }

private:
    // The descriptor the loop polls for the device: the epoll instance that
    // holds the module's current device descriptor, or that descriptor.
    int watched_descriptor() {
        const int device = adapter_->module->device_descriptor();
        if (device < 0) return device;
        if (device == epoll_device_) return epoll_fd_;
        if (device == direct_device_) return device;
        direct_device_ = device;
        if (epoll_fd_ < 0) epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) return device;
        if (epoll_device_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, epoll_device_, nullptr);
        epoll_device_ = -1;
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = device;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, device, &watch) != 0) return device;
        epoll_device_ = device;
        direct_device_ = -1;
        return epoll_fd_;
    }

    Monitor_Module_Adapter<M>* adapter_;
    std::weak_ptr<Net::IPoller> poller_;
    bool shut_down_ = false;
    std::shared_ptr<Net::NullFd> device_fd_;
    int epoll_fd_ = -1;
    int epoll_device_ = -1;   // the device descriptor the epoll instance holds
    int direct_device_ = -1;  // one it refused, watched directly
};

// The monitor's 5-second timer: `arg` is the monitor; true keeps it armed.
template <class Monitor>
class Event : public Net::Events::Callback {
public:
    bool handle_event(int event_id, Net::Events::Arg arg) override {
        return reinterpret_cast<Monitor*>(arg)->on_timer(event_id);
    }
};

// The monitor's iteration hooks: `arg` is the monitor.
template <class Monitor>
class PollCallback : public Net::Events::Callback1 {
public:
    bool before_poll(int, Net::Events::Arg arg) override {
        reinterpret_cast<Monitor*>(arg)->before_poll();
        return true;
    }
    bool after_poll(int, Net::Events::Arg arg) override {
        reinterpret_cast<Monitor*>(arg)->after_poll();
        return true;
    }
};

#endif
