/*
 * Forwards each call to a SocketBase helper, adding only the IPv4 family and the raw form of the
 * address; the status and any error text come from that helper.
 */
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
    return inet_name(false, out);
}

IoStatus NetSocket::peer_address(InetAddress& out) {
    return inet_name(true, out);
}

}  // namespace Net
