// MiddleCommand: the monitor daemon's client of the broker. It delivers the
// monitor's events over the broker's UNIX socket from inside the reactor
// without blocking it: it connects on demand, announces every new
// connection with "monitor_connect", keeps events in a queue while no
// connection exists and never reads from the socket (the broker does not
// answer events). send_middleware_event_sync connects, writes
// "monitor_connect" and one event and returns, for use when no loop runs.
//
// Memory is bounded: events waiting for a connection, and events waiting
// behind a write the broker does not take, are each kept to kQueueLimit
// bytes; beyond that the oldest are dropped (and counted in the log).
//
// The client is handed the broker's socket path (the monitor's
// "MiddlewareAddress"); an empty path makes it drop every event.
//
// Ownership: instances that use send are owned by a shared reference. The
// connector and the connection's protocol object hold the client weakly, so
// a client that is dropped closes its connection. Single-threaded, in the
// loop's thread.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "ipc/response.h"
#include "log/qivlog.h"
#include "net/async_fd.h"
#include "net/connector.h"
#include "net/local_socket.h"
#include "smartptr.h"

class MiddleCommand : public std::enable_shared_from_this<MiddleCommand> {
public:
    static constexpr std::size_t kQueueLimit = 5242880;
    // Bound of the synchronous connect and write.
    static constexpr int kSyncTimeoutMs = 10000;

    using Connection = Net::AsyncFd<Net::LocalSocket, 2, 0, false>;

    // The protocol object of the connected descriptor.
    template <class Owner>
    class AsyncProto : public Net::AsyncFdProto<Connection> {
    public:
        AsyncProto(SmartPtr<QivLog> logger, std::weak_ptr<Owner> owner)
            : logger_(std::move(logger)), owner_(std::move(owner)) {}

        void on_read(std::weak_ptr<Connection>, std::shared_ptr<Net::MemBuff>) override {}
        void on_sent(std::weak_ptr<Connection> fd, std::shared_ptr<Net::MemBuff> buf) override;
        void on_write_error(std::weak_ptr<Connection> fd) override { failed(fd); }
        void on_read_error(std::weak_ptr<Connection> fd) override;
        void on_eof(std::weak_ptr<Connection> fd) override { failed(fd); }
        void on_read_timeout(std::weak_ptr<Connection> fd) override;
        void on_write_timeout(std::weak_ptr<Connection> fd) override { failed(fd); }
        bool has_work(std::weak_ptr<Connection> fd) override;
        void on_shutdown(std::weak_ptr<Connection>) override {}

    private:
        void failed(const std::weak_ptr<Connection>& fd);

        SmartPtr<QivLog> logger_;
        std::weak_ptr<Owner> owner_;
    };

    // Passes the connector's outcome on to the client while it lives.
    class ConnectRelay {
    public:
        explicit ConnectRelay(std::weak_ptr<MiddleCommand> owner) : owner_(std::move(owner)) {}
        void on_connect(std::shared_ptr<Net::LocalSocket> s) {
            if (auto o = owner_.lock()) o->on_connect(std::move(s));
        }
        void on_connect_error(std::shared_ptr<Net::LocalSocket> s) {
            if (auto o = owner_.lock()) o->on_connect_error(std::move(s));
        }

    private:
        std::weak_ptr<MiddleCommand> owner_;
    };
    using ConnectorType = Net::Connector<Net::LocalSocket, ConnectRelay>;

    // A client on the loop for the broker listening on `address`; an expired
    // loop throws std::bad_weak_ptr.
    MiddleCommand(std::weak_ptr<Net::IPoller> poller, std::string address, SmartPtr<QivLog> logger);
    // A client without a loop, for send_middleware_event_sync only.
    MiddleCommand(std::string address, SmartPtr<QivLog> logger);
    MiddleCommand(const MiddleCommand&) = delete;
    MiddleCommand& operator=(const MiddleCommand&) = delete;

    // Delivers an event: written at once when connected, else queued and a
    // connect started unless one runs. Never blocks; failures are logged.
    void send(const ipc::Response& event);

    // The connector's outcome.
    void on_connect(std::shared_ptr<Net::LocalSocket> socket);
    void on_connect_error(std::shared_ptr<Net::LocalSocket> socket);

    // Connects, writes "monitor_connect" and the event, closes. Blocks for at
    // most about twice the sync time-out; failures are logged, never thrown.
    void send_middleware_event_sync(const ipc::Response& event);
    void set_sync_timeout_ms(int ms) { sync_timeout_ms_ = ms; }

    bool connected() const { return connection_ != nullptr; }
    bool connecting() const { return connector_ && !connection_; }
    // Bytes of events held by the client itself (not yet given to the socket).
    std::size_t held_bytes() const { return waiting_bytes_ + outbox_bytes_; }
    bool has_waiting() const { return !waiting_.empty() || !outbox_.empty(); }

private:
    template <class Owner>
    friend class AsyncProto;

    const std::string& address() const { return address_; }
    // Drops the oldest frames of `q` until `incoming` more bytes fit.
    void make_room(std::deque<std::shared_ptr<Net::MemBuff>>& q, std::size_t& bytes,
                   std::size_t incoming);
    void write_now(std::shared_ptr<Net::MemBuff> buf);
    void sent(const std::weak_ptr<Connection>& fd);
    void lost(const std::weak_ptr<Connection>& fd);
    bool sync_connect(Net::LocalSocket& socket);
    bool sync_write(Net::LocalSocket& socket, const std::string& text);

    std::shared_ptr<Net::IPoller> poller_;
    std::string address_;
    SmartPtr<QivLog> logger_;
    std::shared_ptr<ConnectorType> connector_;
    std::shared_ptr<Connection> connection_;
    // Frames waiting for a connection, in sending order.
    std::deque<std::shared_ptr<Net::MemBuff>> waiting_;
    std::size_t waiting_bytes_ = 0;
    // Frames waiting behind the buffers given to the connection.
    std::deque<std::shared_ptr<Net::MemBuff>> outbox_;
    std::size_t outbox_bytes_ = 0;
    int handed_ = 0;  // buffers given to the connection and not yet reported
    int sync_timeout_ms_ = kSyncTimeoutMs;
};

template <class Owner>
void MiddleCommand::AsyncProto<Owner>::on_sent(std::weak_ptr<Connection> fd,
                                               std::shared_ptr<Net::MemBuff> buf) {
    // The newline ends the copy in the log; the buffer is not sent again.
    buf->append("\n");
    if (logger_->get_level() > 2) {
        const std::string prefix = "PROCESS pid = " + std::to_string(::getpid()) +
                                   " Command has been sent to middleware : ";
        logger_->write_data(11, prefix.c_str(), buf->data(), static_cast<std::size_t>(buf->size()));
    }
    if (auto owner = owner_.lock()) owner->sent(fd);
}

template <class Owner>
void MiddleCommand::AsyncProto<Owner>::on_read_error(std::weak_ptr<Connection> fd) {
    auto c = fd.lock();
    logger_->write_level(true, 9, "PROCESS pid = %d Middleware read error: %s", ::getpid(),
                         c ? c->socket()->error_text().c_str() : "");
}

template <class Owner>
void MiddleCommand::AsyncProto<Owner>::on_read_timeout(std::weak_ptr<Connection>) {
    logger_->write_level(true, 9, "PROCESS pid = %d Middleware read timeout", ::getpid());
}

template <class Owner>
bool MiddleCommand::AsyncProto<Owner>::has_work(std::weak_ptr<Connection>) {
    auto owner = owner_.lock();
    const bool busy = owner && owner->has_waiting();
    logger_->write_level(true, 10, "PROCESS pid = %d MiddleCommand busy=%d", ::getpid(),
                         busy ? 1 : 0);
    return busy;
}

template <class Owner>
void MiddleCommand::AsyncProto<Owner>::failed(const std::weak_ptr<Connection>& fd) {
    auto c = fd.lock();
    logger_->write_level(true, 1, "Middleware error : %s",
                         c ? c->socket()->error_text().c_str() : "");
    if (auto owner = owner_.lock()) owner->lost(fd);
}
