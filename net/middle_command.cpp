/*
 * Delivers events as protocol text to a middleware on a UNIX socket, either through the poll loop
 * or in one blocking exchange. send connects on demand and parks frames in waiting_, which
 * on_connect flushes behind the monitor_connect frame. After that, sent releases outbox_ one
 * buffer at a time, with handed_ counting the buffers given to the connection and not yet reported
 * as sent. lost resets this state so that the next send connects again. send_middleware_event_sync
 * touches none of the queues and works on a socket of its own.
 */
#include "net/middle_command.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

int pid() {
    return static_cast<int>(::getpid());
}

std::string frame_of(const ipc::Response& event) {
    std::string out;
    ipc::response_to_protocol(event, out);
    return out;
}

// Built on the first call and then reused, as the frame is the same for every connection.
const std::string& connect_frame() {
    static const std::string frame =
        frame_of(ipc::Response(ipc::Response::RT_EVENT, "monitor_connect", ""));
    return frame;
}

// Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Values below 1 are
// raised to 1, because a zero timeval would switch the socket time-out off.
timeval to_timeval(long ms) {
    if (ms < 1) ms = 1;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

// Building a shared_ptr from an expired poller throws std::bad_weak_ptr, so the poller must be
// alive here.
MiddleCommand::MiddleCommand(std::weak_ptr<Net::IPoller> poller, std::string address,
                             SmartPtr<QivLog> logger)
    : poller_(std::shared_ptr<Net::IPoller>(poller)),
      address_(std::move(address)),
      logger_(std::move(logger)) {}

MiddleCommand::MiddleCommand(std::string address, SmartPtr<QivLog> logger)
    : address_(std::move(address)), logger_(std::move(logger)) {}

// Drops the oldest frames until the incoming one fits. With a limit of 100, two queued frames of
// 45 and an incoming 30, one frame is dropped and 45 bytes remain. A frame larger than the limit
// empties the queue, and the caller still adds it. The caller also adds its size to bytes.
void MiddleCommand::make_room(std::deque<std::shared_ptr<Net::MemBuff>>& q, std::size_t& bytes,
                              std::size_t incoming) {
    int dropped = 0;
    while (!q.empty() && bytes + incoming > kQueueLimit) {
        bytes -= static_cast<std::size_t>(q.front()->size());
        q.pop_front();
        ++dropped;
    }
    if (dropped > 0)
        logger_->write_level(true, 9,
                             "PROCESS pid = %d Truncate the middleware command buffer (%d "
                             "commands dropped)",
                             pid(), dropped);
}

void MiddleCommand::send(const ipc::Response& event) {
    const std::string frame = frame_of(event);
    if (address().empty()) {
        logger_->write_level(true, 11, "PROCESS pid = %d no middleware configured, cannot connect",
                             pid());
        return;
    }
    auto buf = std::make_shared<Net::MemBuff>(frame);
    if (connection_) {
        logger_->write_level(true, 11, "PROCESS pid = %d Send the following command: %s", pid(),
                             frame.c_str());
        // Only an idle connection takes the frame directly; otherwise it would overtake frames
        // still waiting in outbox_.
        if (handed_ == 0 && outbox_.empty()) {
            write_now(std::move(buf));
        } else {
            make_room(outbox_, outbox_bytes_, frame.size());
            outbox_bytes_ += frame.size();
            outbox_.push_back(std::move(buf));
        }
        return;
    }
    if (!waiting_.empty()) {
        make_room(waiting_, waiting_bytes_, frame.size());
        logger_->write_level(true, 11, "PROCESS pid = %d Add command into the queue: %s", pid(),
                             frame.c_str());
    }
    waiting_bytes_ += frame.size();
    waiting_.push_back(std::move(buf));
    // A connect is already under way, and its on_connect will send this frame with the others.
    if (connector_) return;

    logger_->write_level(true, 10, "PROCESS pid = %d Schedule connect to %s", pid(),
                         address().c_str());
    auto socket = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, false);
    auto connector = std::make_shared<ConnectorType>(poller_);
    // Stored before connect is called, because on_connect_error may run inside that call and reset
    // it. Stored afterwards, it would stay set and hold back later attempts.
    connector_ = connector;
    sockaddr_un addr{};
    if (!Net::LocalSocket::make_address(address(), addr)) {
        socket->set_error("connect(): ", ENAMETOOLONG);
        on_connect_error(socket);
        return;
    }
    // Usually ends inside this call with on_connect or on_connect_error.
    connector->connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                       std::make_shared<ConnectRelay>(weak_from_this()));
}

void MiddleCommand::on_connect(std::shared_ptr<Net::LocalSocket> socket) {
    logger_->write_level(true, 9, "PROCESS pid = %d Connection to %s done", pid(),
                         address().c_str());
    auto proto = std::make_shared<AsyncProto<MiddleCommand>>(logger_, weak_from_this());
    connection_ = std::make_shared<Connection>(poller_, proto, std::move(socket));
    // Goes first, ahead of anything that waited. If frames were waiting, handed_ reaches 2, and
    // outbox_ is not touched until both buffers are reported.
    write_now(std::make_shared<Net::MemBuff>(connect_frame()));
    if (!waiting_.empty()) {
        // Everything that waited goes out as one buffer behind "monitor_connect".
        auto all = std::make_shared<Net::MemBuff>();
        for (const auto& f : waiting_) all->append(f);
        waiting_.clear();
        waiting_bytes_ = 0;
        write_now(std::move(all));
    }
}

void MiddleCommand::on_connect_error(std::shared_ptr<Net::LocalSocket> socket) {
    logger_->write_level(true, 1, "Cannot connect to: %s :%s", address().c_str(),
                         socket->error_text().c_str());
    // Lets the next send try again. waiting_ is kept, so the older frames go out with that attempt
    // if it succeeds.
    connector_.reset();
}

void MiddleCommand::write_now(std::shared_ptr<Net::MemBuff> buf) {
    // Counted before the call, so that a report arriving from inside async_write already finds
    // this buffer included.
    ++handed_;
    connection_->async_write(std::move(buf));
}

void MiddleCommand::sent(const std::weak_ptr<Connection>& fd) {
    // A report from a connection other than the current one must not lower the count.
    if (!connection_ || fd.lock() != connection_) return;
    if (handed_ > 0) --handed_;
    // The next frame leaves only when nothing is in flight, which keeps the order and leaves the
    // rest in outbox_, where make_room can still drop them.
    if (handed_ == 0 && !outbox_.empty()) {
        auto next = std::move(outbox_.front());
        outbox_.pop_front();
        outbox_bytes_ -= static_cast<std::size_t>(next->size());
        write_now(std::move(next));
    }
}

void MiddleCommand::lost(const std::weak_ptr<Connection>& fd) {
    // A late report of a connection already replaced changes nothing.
    if (!connection_ || fd.lock() != connection_) return;
    connection_.reset();
    // The connector stays set while connected, so it has to be cleared here or send would wait for
    // a connect that is not running.
    connector_.reset();
    outbox_.clear();
    outbox_bytes_ = 0;
    handed_ = 0;
}

bool MiddleCommand::sync_connect(Net::LocalSocket& socket) {
    sockaddr_un addr{};
    if (!Net::LocalSocket::make_address(address(), addr)) {
        socket.set_error("connect(): ", ENAMETOOLONG);
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socket.set_error("Cannot create socket: ", errno);
        return false;
    }
    // Attached before the remaining steps, so their failures are reported with the descriptor
    // already in the socket's hands.
    socket.attach(fd);
    // A broker whose backlog is full would keep a plain connect waiting for
    // ever; the send time-out bounds the wait (EAGAIN when it expires).
    const timeval tv = to_timeval(sync_timeout_ms_);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        socket.set_error("setsockopt(): ", errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        socket.set_error("connect(): ", errno);
        return false;
    }
    return true;
}

bool MiddleCommand::sync_write(Net::LocalSocket& socket, const std::string& text) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole text. Each pass sets the send time-out to what is left, so a
    // peer that takes a few bytes at a time cannot stretch the total.
    const auto deadline = Clock::now() + std::chrono::milliseconds(sync_timeout_ms_);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            socket.set_error("write(): ", ETIMEDOUT);
            return false;
        }
        const timeval tv = to_timeval(left);
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int count = 0;
        const Net::IoStatus st =
            socket.write(text.data() + done, static_cast<int>(text.size() - done), count);
        if (st != Net::IO_OK) return false;
        // Success without progress would repeat the same write until the deadline, so it is
        // reported as EIO.
        if (count <= 0) {
            socket.set_error("write(): ", EIO);
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void MiddleCommand::send_middleware_event_sync(const ipc::Response& event) {
    const std::string frame = frame_of(event);
    if (address().empty()) {
        logger_->write_level(true, 11, "PROCESS pid = %d no middleware configured, cannot connect",
                             pid());
        return;
    }
    // Both frames travel as one text, so the event follows monitor_connect on the same connection.
    const std::string text = connect_frame() + frame;
    Net::LocalSocket socket;
    logger_->write_level(true, 11, "PROCESS pid = %d Connect to %s", pid(), address().c_str());
    if (!sync_connect(socket)) {
        logger_->write_level(true, 1, "Cannot connect to: %s :%s", address().c_str(),
                             socket.error_text().c_str());
        return;
    }
    logger_->write_level(true, 11, "PROCESS pid = %d Send the following command: %s", pid(),
                         text.c_str());
    if (!sync_write(socket, text)) {
        logger_->write_level(true, 1, "Cannot write to: %s :%s", address().c_str(),
                             socket.error_text().c_str());
    }
}
