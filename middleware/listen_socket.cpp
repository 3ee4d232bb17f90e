/*
 * Accepts waiting peers, identifies them by their kernel credentials and passes the admitted ones
 * to the Manager, which owns them from then on.
 */
#include "middleware/listen_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "middleware/my_dispatcher.h"
#include "middleware/peer_socket.h"

namespace mw {

ListenUnixSocket::ListenUnixSocket(Manager& manager, int descriptor) : manager_(manager) {
    fd = descriptor;
}

int ListenUnixSocket::pollEvents() {
    if (fd < 0) return -1;
    // 0 keeps the socket registered but unwatched for this round; a negative value would make the
    // Manager remove it.
    if (std::chrono::steady_clock::now() < pausedUntil_) return 0;
    return POLLIN;
}

void ListenUnixSocket::onReadable() {
    for (;;) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer >= 0) {
            try {
                admit(peer);
            } catch (const std::exception&) {
                // Only this peer is lost (its socket, once made, closed the
                // descriptor); the listening socket stays.
            }
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pausedUntil_ = std::chrono::steady_clock::now() + kBackOff;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // nothing more waiting, or paused
    }
}

void ListenUnixSocket::admit(int peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        ::close(peer);
        return;
    }
    std::unique_ptr<DispatcheredSocket> s;
    // Guards the construction alone: once `s` exists, its destructor closes the descriptor, and a
    // second close could hit a reused number.
    try {
        s = std::make_unique<DispatcheredSocket>(peer, cred);
    } catch (...) {
        ::close(peer);
        throw;
    }
    MyDispatcher& d = MyDispatcher::instance();
    // Process ids are tried before the user id, because a scanner or the updater child running as
    // root would otherwise count as an undecided root peer.
    const int scanner = d.attachScanner(s->peerPid, s.get());
    if (scanner == 0) {
        s->peerClass = PeerScanner;
    } else if (scanner != -1) {
        return;  // the task refuses its scanner; the destructor closes
    } else if (d.attachUpdaterChild(s->peerPid, s.get())) {
        s->peerClass = PeerUpdater;
    } else if (s->peerUid == 0) {
        s->peerClass = PeerRootUndecided;
    } else if (d.attachGuiClient(s->peerUid, s.get())) {
        s->peerClass = PeerConsole;
    } else {
        return;  // one console per user
    }
    // Reached by classified peers alone; on the early returns above, `s` still owns the socket and
    // deletes it.
    manager_.add(s.release());
}

}  // namespace mw
