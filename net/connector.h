// Net::Connector: a non-blocking connect driven by the reactor.
//
// connect() starts the connect; when it cannot finish at once, the socket is
// registered with POLL_CONNECT and the connector stands in as its handler
// until the loop reports the end (or the socket's write time-out). The owner
// hears exactly once: on_connect(socket) or on_connect_error(socket), whose
// error_text says why. A connector never retries; a new attempt takes a new
// connector and a new socket.
//
// The owner class provides
//   void on_connect(std::shared_ptr<Socket>);
//   void on_connect_error(std::shared_ptr<Socket>);
// and may drop its last reference to the connector from either; the
// connector uses nothing of itself after calling the owner. The connector
// holds its owner only while the connect is under way, so an owner that
// keeps its connector afterwards makes no reference cycle. Connectors are
// owned by shared references. Single-threaded, in the loop's thread.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "net/error.h"
#include "net/fd_io.h"
#include "net/poller.h"

namespace Net {

template <class Socket, class Owner>
class IConnector : public IHandler, public std::enable_shared_from_this<IConnector<Socket, Owner>> {
public:
    explicit IConnector(std::weak_ptr<IPoller> poller) : poller_(std::move(poller)) {}
    IConnector(const IConnector&) = delete;
    IConnector& operator=(const IConnector&) = delete;

    // Starts connecting `socket` to the address; the outcome reaches `owner`
    // before connect returns or later from the loop.
    void connect(std::shared_ptr<Socket> socket, const sockaddr* addr, socklen_t len,
                 std::shared_ptr<Owner> owner) {
        socket_ = socket;
        bool in_progress = false;
        if (!connect_step(*socket, addr, len, in_progress)) {
            owner->on_connect_error(socket);
            return;
        }
        if (!in_progress) {
            owner->on_connect(socket);
            return;
        }
        owner_ = owner;
        saved_handler_ = socket->handler();
        socket->set_handler(this->shared_from_this());
        if (auto p = poller_.lock()) {
            p->remove(socket);
            p->set_mask(socket, POLL_CONNECT);
        } else {
            // No loop to finish the connect in: give up on it.
            socket->set_handler(saved_handler_);
            owner_.reset();
            socket->set_error("connect():", ECANCELED);
            socket->close();
            owner->on_connect_error(socket);
        }
    }

    // An unfinished connect keeps a shutting-down loop running until it ends.
    bool is_busy(std::weak_ptr<Fd>) override { return true; }
    void handle_shutdown(std::weak_ptr<Fd>) override {}
    void handle_read(std::weak_ptr<Fd>) override { throw Error(text::kConnectorPollIn, 0); }

    void handle_write(std::weak_ptr<Fd>) override {
        std::shared_ptr<Socket> sock = socket_.lock();
        if (!sock) return;
        // Keeps this connector alive even if the owner drops it meanwhile.
        std::shared_ptr<IHandler> keep = sock->handler();
        sock->set_handler(std::move(saved_handler_));
        std::shared_ptr<Owner> owner = std::move(owner_);
        if (!owner) return;
        if (pending_error(*sock) || !connected(*sock)) {
            owner->on_connect_error(sock);
        } else {
            owner->on_connect(sock);
        }
    }

    void handle_read_timeout(std::weak_ptr<Fd>) override { timed_out(); }
    void handle_write_timeout(std::weak_ptr<Fd>) override { timed_out(); }

private:
    bool connect_step(Socket& s, const sockaddr* addr, socklen_t len, bool& in_progress) {
        s.clear_error();
        s.close();
        const int family = addr ? addr->sa_family : AF_UNIX;
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            s.set_error("Cannot create socket: ", errno);
            s.close();
            return false;
        }
        s.attach(fd);
        if (s.set_close_on_exec(true) != IO_OK) {
            s.close();
            return false;
        }
        if (!s.blocking() && s.set_blocking(false) != IO_OK) {
            s.close();
            return false;
        }
        if (::connect(s.fd(), addr, len) == 0) return true;
        const int err = errno;
        if ((err == EINPROGRESS || err == EAGAIN) && !s.blocking()) {
            connect_errno_ = err;
            if (pending_error(s)) {
                s.close();
                return false;
            }
            in_progress = true;
            return true;
        }
        s.set_error("connect():", err);
        s.close();
        return false;
    }

    // Reads the socket's pending error; true (with the error text set) when
    // there is one.
    static bool pending_error(Socket& s) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0 || err == ENOTCONN) return false;
        s.set_error("connect():", err);
        return true;
    }

    // A UNIX connect refused for a full backlog (EAGAIN) never started, yet
    // the socket reports writable with no pending error: without this check
    // the owner would be told it is connected.
    bool connected(Socket& s) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
        s.set_error("connect():", errno == ENOTCONN && connect_errno_ ? connect_errno_ : errno);
        return false;
    }

    void timed_out() {
        std::shared_ptr<Socket> sock = socket_.lock();
        if (!sock) return;
        std::shared_ptr<IHandler> keep = sock->handler();
        sock->set_handler(std::move(saved_handler_));
        std::shared_ptr<Owner> owner = std::move(owner_);
        if (!owner) return;
        owner->on_connect_error(sock);
    }

    std::weak_ptr<IPoller> poller_;
    std::shared_ptr<IHandler> saved_handler_;
    std::weak_ptr<Socket> socket_;
    std::shared_ptr<Owner> owner_;
    int connect_errno_ = 0;
};

template <class Socket, class Owner>
class Connector : public IConnector<Socket, Owner> {
public:
    explicit Connector(std::weak_ptr<IPoller> poller)
        : IConnector<Socket, Owner>(std::move(poller)) {}
};

}  // namespace Net
