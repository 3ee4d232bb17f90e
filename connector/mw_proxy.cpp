/*
 * Keeps one connection to the broker over a Unix socket and runs a thread that does its reading,
 * writing and reconnecting. A caller's request goes through a one-place slot guarded by
 * state_mtx_; a byte on a socket pair wakes the thread, which frames and sends it. Answers are
 * matched to requests by order alone, while events go to handlers looked up by name. Once the
 * thread runs, output_, sent_, reader_ and socket_ belong to it and have no lock. Subscriptions
 * therefore come before the start, and shutdown must clear running_ before it wakes the thread.
 */
#include "mw_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "cfg_base.h"
#include "event_bridge.h"

namespace {

const wchar_t* const kTraceModule = L"linux_connector";
// Longest sleep in milliseconds, used both for one poll round and for the pause before a reconnect
// attempt.
constexpr int kPollMs = 1000;
constexpr std::size_t kReadSize = 10000;
// The longest socket path that fits sun_path with its terminator.
constexpr std::size_t kMaxAddress = sizeof(sockaddr_un::sun_path) - 1;
// Sent on every new connection, answer dropped: the broker makes the
// connection root's console on its first request, and only then forwards
// events to it.
const char* const kHelloRequest = "ods-list";

// Resets the descriptor to -1, so closing it a second time does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Guards instance_ only; the state inside a proxy has its own mutexes.
std::mutex MWProxy::GLOB_RSP_MTX_;
std::shared_ptr<MWProxy> MWProxy::instance_;

void set_non_block(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) throw std::runtime_error("Failed to get socket flags");
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw std::runtime_error("Failed to set nonblock mode on socket");
    }
}

// Text for the trace: POLLIN with POLLHUP gives " POLLIN POLLHUP ", and no known flag gives a
// single space.
std::string POLLSTR(int flags) {
    std::string s = " ";
    if (flags & POLLIN) s += "POLLIN ";
    if (flags & POLLOUT) s += "POLLOUT ";
    if (flags & POLLHUP) s += "POLLHUP ";
    if (flags & POLLERR) s += "POLLERR ";
    if (flags & POLLNVAL) s += "POLLNVAL ";
    return s;
}

// Runs both in order of registration. If the first throws, the second does not see the event.
void MWProxy::ComposedHandler::handle_event(const ipc::Response& event) {
    first_->handle_event(event);
    second_->handle_event(event);
}

// Builds an id from the task id, the current second and, for repeats within that second, a
// counter. With task id "T" at second 1000 the calls give "T1000", "T1000_1", "T1000_2", and at
// second 1001 "T1001". Call it on the stored record, for example inside update_ods: on a copy the
// counter is lost and the next call could repeat an id.
std::wstring MWProxy::ODSInfo::generate_new_ev_uuid() {
    const long long now = static_cast<long long>(std::time(nullptr));
    if (now == ev_second) {
        ++ev_seq;
    } else {
        ev_second = now;
        ev_seq = 0;
    }
    event_id = task_id + std::to_wstring(now);
    if (ev_seq > 0) event_id += L"_" + std::to_wstring(ev_seq);
    return event_id;
}

namespace {
thread_local MWProxy* tl_current_proxy = nullptr;
}

// The proxy whose event is being handled on this thread, or null outside execute_event. It takes
// no lock, so a handler can use it even while get() is still creating the instance.
MWProxy* MWProxy::current() {
    return tl_current_proxy;
}

// Creates the instance on first use while holding the lock, so that simultaneous first callers
// share one. If create throws, instance_ stays empty and the next call tries again; a call after
// stop() makes a new proxy.
std::shared_ptr<MWProxy> MWProxy::get() {
    std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
    if (!instance_) instance_ = create(&MWProxy::standard_subscriptions);
    return instance_;
}

void MWProxy::stop() {
    std::shared_ptr<MWProxy> p;
    {
        std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
        // Only the swap is done under the lock. shutdown joins the event thread, and a handler
        // blocked in get() on this mutex would otherwise never let it finish.
        p.swap(instance_);
    }
    if (p) p->shutdown();
}

// Subscribes before starting because handlers_ is read by the event thread without a lock. A
// failure to read the settings or to connect is thrown to the caller.
std::shared_ptr<MWProxy> MWProxy::create(const Subscriber& subscribe) {
    std::shared_ptr<MWProxy> p(new MWProxy());
    p->read_config();
    if (subscribe) subscribe(*p);
    p->start(p);
    return p;
}

void MWProxy::standard_subscriptions(MWProxy& p) {
    p.register_evhandler<FuncEHandler<ev2propchanged>>("signatures_updated");
    p.register_evhandler<FuncEHandler<event_sched_start>>("sched-start");
    // Both monitor connection events share one handler, which therefore has to cope with either.
    p.register_evhandler<FuncEHandler<ev2rtpchanged>>("monitor_connected");
    p.register_evhandler<FuncEHandler<ev2rtpchanged>>("monitor_disconnected");
    p.register_evhandler<FuncEHandler<monitor_scan_done>>("monitor_scan_done");
    p.register_evhandler<FuncEHandler<monitor_error>>("monitor_error");
    p.register_evhandler<FuncEHandler<event_scanner_start>>("scanner_start");
    p.register_evhandler<FuncEHandler<event_scanner_filebegin>>("scanner_scan_file");
    p.register_evhandler<FuncEHandler<scanner_scan_done>>("scanner_scan_done");
    p.register_evhandler<FuncEHandler<event_scanner_progress>>("scanner_progress");
    p.register_evhandler<FuncEHandler<scanner_successfully_completed>>("scanner_completed");
    p.register_evhandler<FuncEHandler<scanner_stopped>>("scanner_stopped");
    p.register_evhandler<FuncEHandler<scanner_scan_error>>("scanner_scan_error");
    p.register_evhandler<FuncEHandler<scanner_error>>("scanner_error");
    p.register_evhandler<FuncEHandler<event_updater_progress>>("renewix_progress");
    p.register_evhandler<FuncEHandler<updater_error>>("renewix_critical");
    p.register_evhandler<FuncEHandler<event_updater_start>>("renewix_start");
    p.register_evhandler<FuncEHandler<event_updater_stop>>("renewix_stop");
}

MWProxy::MWProxy() : slot_(ipc::Response::RT_EVENT, "", "") {}

MWProxy::~MWProxy() {
    shutdown();
    close_fd(socket_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

// Runs at creation and again before every reconnect attempt, so address_ and timeout_s_ are taken
// afresh each time.
void MWProxy::read_config() {
    CfgBase cfg;
    if (cfg.middleware_address().empty()) {
        throw std::runtime_error("Middleware address not found in config");
    }
    address_ = cfg.middleware_address();
    timeout_s_ = cfg.middleware_timeout_seconds();
}

int MWProxy::connect_to(const std::string& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("Failed to open UNIX-socket to " + address);
    try {
        // Refused rather than cut: a cut path could name another socket.
        if (address.size() > kMaxAddress) {
            throw std::runtime_error("Failed to do 'connect' to " + address);
        }
        // Non-blocking before the connect, so a broker whose backlog is full
        // fails the attempt instead of holding the caller.
        set_non_block(fd);
        // Zero-filled, so the path copied below without its terminator is still terminated; the
        // length check above leaves room for it.
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, address.data(), address.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            throw std::runtime_error("Failed to do 'connect' to " + address);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Connects on the caller's thread first, so a broker that cannot be reached fails here and no
// thread is started.
void MWProxy::start(const std::shared_ptr<MWProxy>& self) {
    on_connected(connect_to(address_));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_) != 0) {
        throw std::runtime_error("Failed to create socketpair");
    }
    const int one = 1;
    // The pair carries nothing but wake-up bytes, so the smallest buffers will do; the kernel
    // raises a size of 1 to its own minimum.
    for (int fd : wake_) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
    }
    poll_[1] = {wake_[0], POLLIN, 0};
    // The thread starts with the agent's signals blocked, so none of them
    // is ever delivered on it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    // A new thread inherits the signal mask of its creator, so the mask is set before and restored
    // after, on the failure path too; otherwise the caller would be left with these signals
    // blocked.
    try {
        // The thread keeps its proxy alive until it ends.
        thread_ = std::thread([self] { self->run(); });
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw std::runtime_error("Failed to create separate thread to catch events");
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    thread_id_ = thread_.get_id();
}

// Stops the event thread and fails the waiting call; calling it again is harmless. It has to be
// called explicitly to end a running proxy: the thread holds a shared_ptr to it, so dropping the
// other references does not stop it.
void MWProxy::shutdown() {
    {
        std::lock_guard<std::mutex> lock(state_mtx_);
        // Both flags change under state_mtx_, so a call either sees the connection gone or has
        // already registered and is failed just below.
        running_ = false;
        connected_ = false;
    }
    fail_waiting("Connection to middleware lost");
    notify_my_thread();
    if (!thread_.joinable()) return;
    // A thread cannot join itself. This happens when a handler calls shutdown, or when the thread
    // drops the last reference to the proxy.
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void MWProxy::set_notifier(VRCONN::Notifier* notifier) {
    VRSTD::CAutoPtr<VRCONN::Notifier> fresh(notifier);
    std::lock_guard<std::mutex> lock(notifier_mtx_);
    // The old one is released when `fresh` goes, after the lock.
    std::swap(notifier_, fresh);
}

VRSTD::CAutoPtr<VRCONN::Notifier> MWProxy::notifier() const {
    // The pointer is copied under the lock and used after it, so a slow notifier does not block
    // set_notifier.
    std::lock_guard<std::mutex> lock(notifier_mtx_);
    return notifier_;
}

// Further handlers for a name are nested around the earlier ones: a, b, c become ((a, b), c) and
// run in that order.
void MWProxy::register_handler(const std::string& name, std::shared_ptr<EventHandler> handler) {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        handlers_.emplace(name, std::move(handler));
    } else {
        it->second = std::make_shared<ComposedHandler>(it->second, std::move(handler));
    }
}

ipc::Response MWProxy::call(const ipc::Response& request) {
    return call(request, nullptr);
}

ipc::Response MWProxy::call(const ipc::Response& request,
                            std::function<void(const ipc::Response&)> onAnswer) {
    // The answer is read by the event thread itself, so waiting for it here could only end in a
    // timeout.
    if (std::this_thread::get_id() == thread_id_.load()) {
        throw std::runtime_error("MWProxy::call on the event thread");
    }
    // One deadline covers both waits: with a timeout of 30 seconds, 10 spent waiting for the turn
    // leave 20 for the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
    std::unique_lock<std::mutex> lock(state_mtx_);
    // One caller for the whole exchange.
    if (!turn_cv_.wait_until(lock, deadline, [&] { return !busy_; })) {
        throw std::runtime_error("Timed out waiting for middleware");
    }
    // Ends the turn on every way out, by return or exception. It is declared after lock and so
    // destroyed before it, which means these fields are still changed under state_mtx_.
    struct Turn {
        MWProxy* self;
        ~Turn() {
            self->busy_ = false;
            self->waiting_id_ = 0;
            self->on_answer_ = nullptr;
            self->turn_cv_.notify_one();
        }
    };
    if (!connected_) {
        // The turn passes on: a caller waiting behind this one must not
        // wait out its time for a turn nobody takes.
        turn_cv_.notify_one();
        throw std::runtime_error("Not connected");
    }
    busy_ = true;
    const Turn turn{this};
    // Incremented before use, so ids start above 0 when the counter starts at 0; 0 itself marks an
    // empty slot, no waiter or an unwanted answer.
    const std::uint64_t id = ++next_id_;
    slot_ = request;
    slot_id_ = id;
    waiting_id_ = id;
    on_answer_ = std::move(onAnswer);
    done_ = false;
    failure_.clear();
    // Released before the wake-up so that the event thread can take the slot at once.
    lock.unlock();
    notify_my_thread();
    lock.lock();
    if (!answer_cv_.wait_until(lock, deadline, [&] { return done_; })) {
        // Not sent yet: never send it. Sent: its late answer finds nobody.
        if (slot_id_ == id) slot_id_ = 0;
        throw std::runtime_error("Timed out waiting for middleware");
    }
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return answer_;
}

// Queues a request whose answer is dropped, or does nothing while disconnected. It touches output_
// and sent_ without a lock, so it belongs on the event thread.
void MWProxy::async_call_(const ipc::Response& request) {
    if (connected_) queue_frame(request, 0);
}

// Empties the slot and wakes the waiting caller with why as its error. An answer that has already
// arrived is kept. It locks state_mtx_, so the caller must not hold it.
void MWProxy::fail_waiting(const std::string& why) {
    std::lock_guard<std::mutex> lock(state_mtx_);
    slot_id_ = 0;
    if (waiting_id_ != 0 && !done_) {
        done_ = true;
        failure_ = why;
        answer_cv_.notify_all();
    }
}

void MWProxy::notify_my_thread() {
    VRSTD::Trace(1, kTraceModule, L"%s %i", "void MWProxy::notify_my_thread()", wake_[1]);
    // There is no pair yet when start failed early and the destructor calls shutdown.
    if (wake_[1] < 0) return;
    // Non-blocking: a full pair already holds a wake-up the thread will see.
    const char byte = 'x';
    (void)!::send(wake_[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void MWProxy::drain_wakeups() {
    char buf[64];
    // Reads until the pair is empty, so several wake-ups count as one.
    while (::recv(wake_[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void MWProxy::run() {
    // Set here as well as in start, because a handler may run before start gets to store it, and
    // call relies on it.
    thread_id_ = std::this_thread::get_id();
    while (running_) {
        // An exception ends just this round; the thread has to live on to serve later requests and
        // events.
        try {
            iteration();
        } catch (const std::exception& e) {
            VRSTD::Trace(1, kTraceModule, L"%s failed: %s", "void MWProxy::run()", e.what());
        }
    }
    fail_waiting("Connection to middleware lost");
}

void MWProxy::iteration() {
    if (socket_ < 0) {
        do_reconnect();
        return;
    }
    poll_[0].fd = socket_;
    // POLLOUT is asked for only with output pending. An idle socket is nearly always writable, so
    // poll would otherwise return at once and the loop would spin.
    poll_[0].events = static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT));
    pollfd fds[2] = {poll_[0], poll_[1]};
    const int n = ::poll(fds, 2, kPollMs);
    poll_[0].revents = fds[0].revents;
    poll_[1].revents = fds[1].revents;
    VRSTD::Trace(1, kTraceModule, L"%s poll returned %i", "void MWProxy::run()", n);
    if (n < 0) {
        if (errno != EINTR) do_reconnect();
        return;
    }
    // Nothing happened within the timeout; going back to run also rechecks running_.
    if (n == 0) return;
    const short ev0 = poll_[0].revents;
    const short ev1 = poll_[1].revents;
    VRSTD::Trace(1, kTraceModule, L"%s on %i events %s", "void MWProxy::run()", poll_[0].fd,
                 POLLSTR(ev0).c_str());
    VRSTD::Trace(1, kTraceModule, L"%s on %i events %s", "void MWProxy::run()", poll_[1].fd,
                 POLLSTR(ev1).c_str());
    if (ev1 & POLLIN) request_proceed_begin();
    // The wake-up just drained may have come from shutdown.
    if (!running_) return;
    // Reading goes before the hang-up check, so data the broker sent before closing is still
    // handled; the end of the stream then shows up in incoming_data.
    if (ev0 & POLLIN) {
        incoming_data();
    } else if (ev0 & (POLLERR | POLLHUP | POLLNVAL)) {
        do_reconnect();
        return;
    }
    // A frame queued in this round may have to wait for the next poll, since ev0 holds POLLOUT
    // only if output was pending before.
    if (socket_ >= 0 && (ev0 & POLLOUT)) outgoing_data();
}

void MWProxy::incoming_data() {
    char buf[kReadSize];
    // One read per round is enough: poll reports the socket again while bytes remain.
    const ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream or a read error: the broker is gone or closed us.
    if (n <= 0) {
        do_reconnect();
        return;
    }
    // A frame the reader refuses cannot be skipped: start a new stream.
    if (!reader_.put(buf, static_cast<int>(n))) do_reconnect();
}

void MWProxy::outgoing_data() {
    while (!output_.empty()) {
        const std::string& front = output_.front();
        const ssize_t n = ::send(socket_, front.data() + output_offset_,
                                 front.size() - output_offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The socket is full or the call was interrupted; the frame and its offset stay for the
        // next POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            do_reconnect();
            return;
        }
        output_offset_ += static_cast<std::size_t>(n);
        // A partial send keeps its place: if 120 of 300 bytes went out, the next send starts at
        // offset 120 with 180 left.
        if (output_offset_ < front.size()) return;
        output_.pop_front();
        output_offset_ = 0;
    }
}

void MWProxy::request_proceed_begin() {
    // Drains before looking at the slot. In the other order, a request placed in between would
    // lose its wake-up and stay unsent.
    drain_wakeups();
    ipc::Response request;
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(state_mtx_);
        if (slot_id_ == 0) return;
        request = slot_;
        id = slot_id_;
        // Emptied as it is taken, so a request is sent at most once and a timeout can tell it has
        // already left.
        slot_id_ = 0;
    }
    try {
        queue_frame(request, id);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(state_mtx_);
        // The request could not be framed, so its caller gets the error now instead of waiting out
        // the deadline.
        if (waiting_id_ == id && !done_) {
            done_ = true;
            failure_ = e.what();
            answer_cv_.notify_all();
        }
    }
}

void MWProxy::queue_frame(const ipc::Response& request, std::uint64_t id) {
    std::string frame;
    // Framing comes before both pushes: if it throws, output_ and sent_ still match. Each frame
    // needs its entry in sent_, even with id 0, or later answers would go to the wrong request.
    ipc::response_to_protocol(request, frame);
    output_.push_back(std::move(frame));
    sent_.push_back(id);
}

// Events go to their handlers; an answer takes the front id of sent_. With sent_ holding 0, 1, 2,
// the first answer belongs to the hello and is dropped. If caller 1 has timed out, the second
// still removes id 1 but matches no waiter, and the third reaches caller 2.
void MWProxy::execute(ipc::Response message) {
    try {
        if (message.is_event()) {
            execute_event(message);
        } else if (message.is_answer()) {
            // The broker answers every request in order: the front of the
            // sent list is the request this answers.
            if (sent_.empty()) return;
            const std::uint64_t id = sent_.front();
            sent_.pop_front();
            if (id == 0) return;
            std::function<void(const ipc::Response&)> onAnswer;
            {
                std::lock_guard<std::mutex> lock(state_mtx_);
                // Copied under the lock and run without it. The hook may thus still run after its
                // call has timed out, so whatever it refers to must outlive that call.
                if (waiting_id_ == id && !done_) onAnswer = on_answer_;
            }
            // Before the caller wakes and before the next message.
            if (onAnswer) {
                try {
                    onAnswer(message);
                } catch (const std::exception& e) {
                    VRSTD::Trace(1, kTraceModule, L"%s failed: %s", "answer hook", e.what());
                } catch (...) {
                    VRSTD::Trace(1, kTraceModule, L"%s failed", "answer hook");
                }
            }
            std::lock_guard<std::mutex> lock(state_mtx_);
            // Checked again because the caller may have given up while the hook ran.
            if (waiting_id_ == id && !done_) {
                answer_ = std::move(message);
                done_ = true;
                answer_cv_.notify_all();
            }
        }
    } catch (const std::exception& e) {
        VRSTD::Trace(1, kTraceModule, L"%s failed: %s", "MWProxy::execute", e.what());
    }
}

void MWProxy::execute_event(const ipc::Response& event) {
    auto it = handlers_.find(event.name);
    if (it == handlers_.end()) return;
    // Restores the previous value even when a handler throws, so current() never points to this
    // proxy after the event.
    struct Current {
        explicit Current(MWProxy* p) : saved(tl_current_proxy) { tl_current_proxy = p; }
        ~Current() { tl_current_proxy = saved; }
        MWProxy* saved;
    } current(this);
    it->second->handle_event(event);
}

void MWProxy::on_connected(int fd) {
    socket_ = fd;
    poll_[0] = {fd, POLLIN, 0};
    ipc::Response hello(ipc::Response::RT_REQUEST, kHelloRequest, "");
    // The hello is the first frame on the new stream, ahead of any caller's request, and its id 0
    // has the answer dropped.
    queue_frame(hello, 0);
    std::lock_guard<std::mutex> lock(state_mtx_);
    // Checked under the mutex shutdown uses, so a reconnect that finishes during a shutdown cannot
    // open the proxy to calls again.
    if (running_) connected_ = true;
}

// Clears everything tied to the old stream. connected_ goes first, so no new call slips in after
// the waiting one has failed. A half-read or half-sent frame and the ids in sent_ mean nothing on
// a new connection and would upset the matching of answers.
void MWProxy::drop_connection() {
    {
        std::lock_guard<std::mutex> lock(state_mtx_);
        connected_ = false;
    }
    fail_waiting("Connection to middleware lost");
    reader_ = ipc::Helper(this);
    output_.clear();
    output_offset_ = 0;
    sent_.clear();
    close_fd(socket_);
}

// Returns with a new connection or, once running_ is cleared, with none. A failed attempt just
// leads to the next round.
void MWProxy::do_reconnect() {
    drop_connection();
    // Every attempt, the first too, waits a second (less when stop wakes
    // us): a broker that takes the connection and closes it at once (root's
    // console held elsewhere) is not asked again and again without pause.
    while (running_) {
        pollfd p{wake_[0], POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) drain_wakeups();
        if (!running_) return;
        try {
            read_config();
            on_connected(connect_to(address_));
            return;
        } catch (const std::exception&) {
        }
    }
}

// Replaces the whole record for this run, including its event id counter; merge_ods keeps that.
void MWProxy::add_ccid(int odsId, const ODSInfo& info) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    ods_map_[odsId] = info;
}

// Returns a copy, so changes to it do not reach the map; use update_ods for those. An unknown id
// throws.
MWProxy::ODSInfo MWProxy::get_ods(int odsId) const {
    std::lock_guard<std::mutex> lock(map_mtx_);
    auto it = ods_map_.find(odsId);
    if (it == ods_map_.end())
        throw std::runtime_error("can't find such id " + std::to_string(odsId));
    return it->second;
}

void MWProxy::del_ccid(int odsId) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    ods_map_.erase(odsId);
}

void MWProxy::sched_names_put(int scheduleId, const ODSInfo& info) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    sched_map_[scheduleId] = info;
}

MWProxy::ODSInfo MWProxy::sched_names_get(int scheduleId) const {
    std::lock_guard<std::mutex> lock(map_mtx_);
    auto it = sched_map_.find(scheduleId);
    if (it == sched_map_.end()) throw std::runtime_error("can't find such id in scheduled map");
    return it->second;
}

// Sets the task id alone; the other fields of the update record stay as they were.
void MWProxy::upd_info_set_ccid(const std::wstring& taskId) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    upd_info_.task_id = taskId;
}

MWProxy::ODSInfo MWProxy::upd_info() const {
    std::lock_guard<std::mutex> lock(map_mtx_);
    return upd_info_;
}

// Changes the stored record in one step under map_mtx_ and returns a copy of the result. The
// callback must not call the proxy's other record methods, since they lock the same mutex.
MWProxy::ODSInfo MWProxy::update_ods(int odsId, const std::function<void(ODSInfo&)>& change) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    auto it = ods_map_.find(odsId);
    if (it == ods_map_.end())
        throw std::runtime_error("can't find such id " + std::to_string(odsId));
    change(it->second);
    return it->second;
}

void MWProxy::merge_ods(int odsId, const ODSInfo& info) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    auto it = ods_map_.find(odsId);
    if (it == ods_map_.end()) {
        ods_map_[odsId] = info;
        return;
    }
    // Just these three fields are taken over, so what events have already recorded for the run,
    // such as ev_second and ev_seq, is kept.
    it->second.display_name = info.display_name;
    it->second.task_id = info.task_id;
    it->second.full_scan = info.full_scan;
}

// The same locking rule as for update_ods holds for this callback.
MWProxy::ODSInfo MWProxy::update_upd_info(const std::function<void(ODSInfo&)>& change) {
    std::lock_guard<std::mutex> lock(map_mtx_);
    change(upd_info_);
    return upd_info_;
}
