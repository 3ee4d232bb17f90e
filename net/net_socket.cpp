#include "net/net_socket.h"

#include <sys/socket.h>

namespace Net {

IoStatus NetSocket::accept(const std::shared_ptr<NetSocket>& peer) {
    return stream_accept(*peer);
}

IoStatus NetSocket::listen(const InetAddress& addr, int backlog) {
    return stream_listen(AF_INET, addr.sockaddr_ptr(), addr.length(), addr.text(), backlog);
}

IoStatus NetSocket::connect(const InetAddress& addr) {
    return stream_connect(AF_INET, addr.sockaddr_ptr(), addr.length());
}

IoStatus NetSocket::local_address(InetAddress& out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail("getsockname(): ");
        return IO_ERROR;
    }
    out = InetAddress(a);
    return IO_OK;
}

IoStatus NetSocket::peer_address(InetAddress& out) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail("getpeername(): ");
        return IO_ERROR;
    }
    out = InetAddress(a);
    return IO_OK;
}

}  // namespace Net
