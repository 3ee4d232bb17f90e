// The broker's listening UNIX-domain socket.
//
// It accepts every waiting connection (close-on-exec, non-blocking), reads
// the peer's process, user and group id from the kernel (SO_PEERCRED; the
// only source of a peer's identity) and classifies the peer: the scanner of
// a task, the updater child, a root peer whose first message decides, or the
// console session of a user (one per user; a second one is closed at once).
// A classified peer is registered with the Manager as a DispatcheredSocket.
//
// When accept fails for want of descriptors (EMFILE, ENFILE, ENOBUFS,
// ENOMEM), the waiting connection stays in the backlog and would wake every
// poll at once: the listening socket leaves the poll for a short back-off
// instead and accepts again afterwards.
#pragma once

#include <chrono>

#include "middleware/manager.h"

namespace mw {

class ListenUnixSocket : public Socket {
public:
    static constexpr std::chrono::milliseconds kBackOff{200};

    // Takes ownership of a listening descriptor (-1: none yet; see adopt).
    ListenUnixSocket(Manager& manager, int descriptor);
    void adopt(int descriptor) { fd = descriptor; }

    int pollEvents() override;
    void onReadable() override;

private:
    // Makes, classifies and registers the socket of an accepted peer. A
    // refused peer's descriptor is closed; on an error the descriptor is
    // closed before the error leaves (onReadable drops it and goes on).
    void admit(int peer);

    Manager& manager_;
    std::chrono::steady_clock::time_point pausedUntil_{};
};

}  // namespace mw
