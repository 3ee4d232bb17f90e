// Net::NetSocket: a TCP-over-IPv4 stream socket that the reactor can watch.
// connect is a blocking connect; the socket stays blocking afterwards.
#pragma once

#include "net/inet_address.h"
#include "net/socket_base.h"

namespace Net {

class NetSocket : public SocketBase {
public:
    NetSocket() = default;
    NetSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd,
              bool blocking)
        : SocketBase(std::move(handler), read_timeout, write_timeout, fd, blocking) {}

    // Accepts one connection into `peer` (a fresh object): close-on-exec,
    // non-blocking unless this listener is blocking.
    virtual IoStatus accept(const std::shared_ptr<NetSocket>& peer);
    // SO_REUSEADDR, bind, listen. Port 0 picks a free port (see local_address).
    virtual IoStatus listen(const InetAddress& addr, int backlog);
    virtual IoStatus local_address(InetAddress& out);
    virtual IoStatus peer_address(InetAddress& out);
    IoStatus wait(int mask, int ms) override { return SocketBase::wait(mask, ms); }
    virtual IoStatus connect(const InetAddress& addr);
};

}  // namespace Net
