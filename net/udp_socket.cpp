/*
 * Gives the socket base class its datagram calls and carries addresses past signatures that have
 * no room for them. A sender travels through a pointer that read_from lends to sys_read for one
 * read. A target is kept as a copy and used again by later writes.
 */
#include "net/udp_socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace Net {

IoStatus UdpSocket::open() {
    clear_error();
    close();
    if (create(AF_INET, SOCK_DGRAM) != IO_OK) return IO_ERROR;
    // A new socket starts out blocking, so only the other mode has to be set.
    if (set_close_on_exec(true) != IO_OK || (!blocking() && set_blocking(false) != IO_OK)) {
        close();
        return IO_ERROR;
    }
    return IO_OK;
}

IoStatus UdpSocket::bind(const InetAddress& addr) {
    return bind_address(addr.sockaddr_ptr(), addr.length(), addr.text());
}

IoStatus UdpSocket::local_address(InetAddress& out) {
    return inet_name(false, out);
}

int UdpSocket::sys_read(void* data, int length) {
    if (sender_ == nullptr || sender_->empty) {
        return static_cast<int>(::recvfrom(fd(), data, length, 0, nullptr, nullptr));
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int n = static_cast<int>(
        ::recvfrom(fd(), data, length, 0, reinterpret_cast<sockaddr*>(&from), &len));
    if (n >= 0) *sender_ = InetAddress(from);
    return n;
}

int UdpSocket::sys_write(const void* data, int length) {
    return static_cast<int>(
        ::sendto(fd(), data, length, MSG_NOSIGNAL, target_.sockaddr_ptr(), target_.length()));
}

IoStatus UdpSocket::read_from(const std::shared_ptr<MemBuff>& buf, int most, InetAddress& sender) {
    sender_ = &sender;
    const IoStatus st = read(buf, most);
    // The pointer leads to the caller's object, so a later plain read must not find it here.
    sender_ = nullptr;
    return st;
}

IoStatus UdpSocket::AsyncWriteTo(const std::shared_ptr<MemBuff>& buf, const InetAddress& target,
                                 bool& done) {
    target_ = target;
    return AsyncWrite(buf, done);
}

}  // namespace Net
