// Net::SocketBase: what the three socket classes share: creating, binding,
// listening on, accepting and connecting stream descriptors, and waiting for
// readiness of one descriptor without the loop.
//
// Every operation ends with a Net::IoStatus and leaves a failure's text and
// errno in the object. Sockets are created close-on-exec. Writes on a socket
// whose peer is gone fail with EPIPE instead of raising SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <string>

#include "net/fd_io.h"

namespace Net {

class InetAddress;

class SocketBase : public Fd_IO {
public:
    using Fd_IO::Fd_IO;

    // Polls the descriptor once: mask 2 waits for reading, 4 (or 8) for
    // writing, 6 for both; `ms` negative waits indefinitely. IO_TIMEOUT when
    // nothing happened; IO_OK when the descriptor is ready, in error or hung
    // up; IO_ERROR (the system's text alone) when poll fails.
    virtual IoStatus wait(int mask, int ms);

protected:
    int sys_write(const void* data, int length) override;

    IoStatus create(int family, int type);
    IoStatus stream_connect(int family, const sockaddr* sa, socklen_t len);
    IoStatus stream_listen(int family, const sockaddr* sa, socklen_t len,
                           const std::string& address_text, int backlog);
    IoStatus stream_accept(SocketBase& peer);
    // bind(2) to the address, whose text goes into the failure's message. Keeps
    // an earlier error code on success.
    IoStatus bind_address(const sockaddr* sa, socklen_t len, const std::string& address_text);
    // The IPv4 address the socket is bound to (peer false) or connected to
    // (peer true).
    IoStatus inet_name(bool peer, InetAddress& out);
    // Fails as the system would for an address that cannot be built.
    IoStatus fail_with(const std::string& prefix, int err);
};

}  // namespace Net
