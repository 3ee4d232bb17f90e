// Net::LocalSocket: a UNIX-domain stream socket that the reactor can watch.
//
// connect is a blocking connect (the socket stays blocking afterwards); for a
// connect from inside the loop use Net::Connector. A path longer than the
// address can hold (108 bytes) is refused with ENAMETOOLONG rather than cut,
// since a cut path may name another socket.
#pragma once

#include <sys/un.h>

#include <string>

#include "net/socket_base.h"

namespace Net {

class LocalSocket : public SocketBase {
public:
    LocalSocket() = default;
    LocalSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd,
                bool blocking)
        : SocketBase(std::move(handler), read_timeout, write_timeout, fd, blocking) {}

    // Accepts one connection into `peer` (a fresh object): close-on-exec,
    // non-blocking unless this listener is blocking.
    virtual IoStatus accept(const std::shared_ptr<LocalSocket>& peer);
    // Creates, binds and listens; an existing socket file is not removed.
    virtual IoStatus listen(const std::string& path, int backlog);
    virtual IoStatus local_address(sockaddr_un& out);
    IoStatus wait(int mask, int ms) override { return SocketBase::wait(mask, ms); }
    virtual IoStatus connect(const std::string& path);

    // Fills the address for `path`; false with errno ENAMETOOLONG when the
    // path does not fit.
    static bool make_address(const std::string& path, sockaddr_un& out);
};

}  // namespace Net
