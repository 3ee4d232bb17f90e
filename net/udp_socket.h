// Net::UdpSocket: a UDP-over-IPv4 socket. The inherited read, write and
// AsyncWrite work on datagrams: writes go to the target address set by
// AsyncWriteTo (or to the connected peer while the target is empty).
#pragma once

#include "net/inet_address.h"
#include "net/socket_base.h"

namespace Net {

class UdpSocket : public SocketBase {
public:
    UdpSocket() = default;
    UdpSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, bool blocking)
        : SocketBase(std::move(handler), read_timeout, write_timeout, -1, blocking) {}

    // Creates the datagram socket (close-on-exec, non-blocking unless blocking()).
    virtual IoStatus open();
    // Binds (port 0 picks a free port). Keeps an earlier error code on success.
    virtual IoStatus bind(const InetAddress& addr);
    IoStatus wait(int mask, int ms) override { return SocketBase::wait(mask, ms); }
    // Reads one datagram (at most `most` bytes) into the buffer and stores its
    // sender in `sender`, unless `sender` is marked empty (no address asked).
    virtual IoStatus read_from(const std::shared_ptr<MemBuff>& buf, int most, InetAddress& sender);
    // Sends the buffer to `target`; later writes go to the same target.
    virtual IoStatus AsyncWriteTo(const std::shared_ptr<MemBuff>& buf, const InetAddress& target,
                                  bool& done);
    // The bound address (useful after binding port 0).
    virtual IoStatus local_address(InetAddress& out);

protected:
    int sys_read(void* data, int length) override;
    int sys_write(const void* data, int length) override;

private:
    InetAddress target_;
    InetAddress* sender_ = nullptr;
};

}  // namespace Net
