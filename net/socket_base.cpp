/*
 * Wraps the socket system calls so that a failure comes back as IO_ERROR with its text and errno
 * kept in the object. Connecting and listening both drop the descriptor held so far, attach a new
 * one through create and then prepare it step by step. A step that fails closes the new
 * descriptor, so neither leaves a half-prepared socket behind. fail works from errno, so it has to
 * run before close, which could change it.
 */
#include "net/socket_base.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/error.h"
#include "net/inet_address.h"

namespace Net {

int SocketBase::sys_write(const void* data, int length) {
    const int n = static_cast<int>(::send(fd(), data, length, MSG_NOSIGNAL));
    // Not a socket after all (a descriptor handed in by a caller): plain write.
    if (n < 0 && errno == ENOTSOCK) return Fd_IO::sys_write(data, length);
    return n;
}

IoStatus SocketBase::fail_with(const std::string& prefix, int err) {
    // fail takes its code from errno, so the caller's code is put there first.
    errno = err;
    fail(prefix);
    return IO_ERROR;
}

IoStatus SocketBase::create(int family, int type) {
    const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail("Cannot create socket: ");
        return IO_ERROR;
    }
    attach(s);
    return IO_OK;
}

IoStatus SocketBase::stream_connect(int family, const sockaddr* sa, socklen_t len) {
    clear_error();
    close();
    if (create(family, SOCK_STREAM) != IO_OK) return IO_ERROR;
    // Blocking mode is set before connect so that the call waits for the outcome: IO_OK then means
    // connected, not merely started.
    if (set_close_on_exec(true) != IO_OK || set_blocking(true) != IO_OK) {
        close();
        return IO_ERROR;
    }
    if (::connect(fd(), sa, len) != 0) {
        fail("connect(): ");
        close();
        return IO_ERROR;
    }
    return IO_OK;
}

IoStatus SocketBase::stream_listen(int family, const sockaddr* sa, socklen_t len,
                                   const std::string& address_text, int backlog) {
    clear_error();
    close();
    if (create(family, SOCK_STREAM) != IO_OK) return IO_ERROR;
    // blocking() is the mode wanted for this object. A new descriptor starts out blocking, so only
    // a non-blocking object needs the call.
    if (!blocking() && set_blocking(false) != IO_OK) {
        close();
        return IO_ERROR;
    }
    const int one = 1;
    // Must come before bind, which is where the option takes effect; it lets a restarted listener
    // reuse a port that old connections still occupy in TIME_WAIT.
    if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        fail("setsockopt(): ");
        close();
        return IO_ERROR;
    }
    if (bind_address(sa, len, address_text) != IO_OK) {
        close();
        return IO_ERROR;
    }
    if (::listen(fd(), backlog) != 0) {
        fail("Cannot bind to address " + address_text + " : ");
        close();
        return IO_ERROR;
    }
    return IO_OK;
}

IoStatus SocketBase::bind_address(const sockaddr* sa, socklen_t len,
                                  const std::string& address_text) {
    if (::bind(fd(), sa, len) != 0) {
        fail("Cannot bind to address " + address_text + " : ");
        return IO_ERROR;
    }
    return IO_OK;
}

IoStatus SocketBase::inet_name(bool peer, InetAddress& out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd(), reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) {
        fail(peer ? "getpeername(): " : "getsockname(): ");
        return IO_ERROR;
    }
    // Assigned only on success, so a failure leaves the caller's address as it was.
    out = InetAddress(a);
    return IO_OK;
}

IoStatus SocketBase::stream_accept(SocketBase& peer) {
    clear_error();
    if (fd() < 0) {
        set_error_text("accept() cannot accept socket=-1");
        return IO_ERROR;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // The flag is set in the accept itself, so a program started by another thread cannot inherit
    // the descriptor in between.
    const int s = ::accept4(fd(), reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (s < 0) {
        fail("accept():");
        return IO_ERROR;
    }
    peer.attach(s);
    if (peer.set_close_on_exec(true) != IO_OK) return IO_ERROR;
    // The accepted descriptor is blocking; record that on the peer too, so
    // its own operations (AsyncWrite) know it.
    if (peer.set_blocking(blocking()) != IO_OK) return IO_ERROR;
    return IO_OK;
}

IoStatus SocketBase::wait(int mask, int ms) {
    clear_error();
    short events = 0;
    if (mask & 2) events |= POLLRDNORM;
    // The end of a connect shows as writability, so 8 counts as 4 does. Mask 6 passes both tests
    // and asks for both events.
    if (mask & (4 | 8)) events |= POLLWRNORM;
    pollfd p{fd(), events, 0};
    const int r = ::poll(&p, 1, ms < 0 ? -1 : ms);
    if (r == 0) return IO_TIMEOUT;
    if (r > 0) return IO_OK;
    fail("");
    return IO_ERROR;
}

}  // namespace Net
