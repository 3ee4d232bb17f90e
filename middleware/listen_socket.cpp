#include "middleware/listen_socket.h"

#include <unistd.h>

#include <cerrno>

#include "middleware/texts.h"

namespace mw {

ListenUnixSocket::ListenUnixSocket(Manager& manager, int descriptor) : manager_(manager) {
    fd = descriptor;
}

void ListenUnixSocket::onReadable() {
    for (;;) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) return;  // nothing more waiting (or the peer left already)
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(peer);
            continue;
        }
        manager_.add(new StopPeer(manager_, peer, cred));
    }
}

StopPeer::StopPeer(Manager& manager, int descriptor, const ucred& peer)
    : manager_(manager), peer_(peer) {
    fd = descriptor;
}

void StopPeer::onReadable() {
    if (done_ || stopping_) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) done_ = true;
        return;
    }
    if (n == 0) {
        done_ = true;
        return;
    }
    try {
        if (!reader_.put(buf, static_cast<int>(n))) return;
        ipc::Response first;
        reader_.get(first);
        if (peer_.uid == 0 && first.is_request() && first.name == text::kRootStop) {
            stopping_ = true;
            manager_.stop();
            return;
        }
    } catch (const std::exception&) {
        // A malformed frame ends the connection like any other first message.
    }
    done_ = true;
}

void StopPeer::onHangUp() {
    if (!stopping_) done_ = true;
}

}  // namespace mw
