// The broker's listening UNIX-domain socket and, for now, its peers.
//
// ListenUnixSocket accepts every waiting connection (close-on-exec,
// non-blocking), reads the peer's process, user and group id from the kernel
// (SO_PEERCRED) and registers a peer socket for it with its Manager.
//
// StopPeer is the peer of this stage of the broker: it reads framed messages
// and acts on the first one only. A request "root-stop-middleware" from a peer
// whose user id is 0 stops the Manager (the connection stays open until the
// process ends, which is the stop client's sign that the broker is gone);
// every other first message, a hang-up, an error or a malformed frame closes
// the connection.
#pragma once

#include <sys/socket.h>

#include "ipc/helper.h"
#include "middleware/manager.h"

namespace mw {

class ListenUnixSocket : public Socket {
public:
    // Takes ownership of a listening descriptor (-1: none yet; see adopt).
    ListenUnixSocket(Manager& manager, int descriptor);
    void adopt(int descriptor) { fd = descriptor; }

    int pollEvents() override { return POLLIN; }
    void onReadable() override;

private:
    Manager& manager_;
};

class StopPeer : public Socket {
public:
    StopPeer(Manager& manager, int descriptor, const ucred& peer);

    int pollEvents() override { return done_ ? -1 : (stopping_ ? 0 : POLLIN); }
    void onReadable() override;
    void onHangUp() override;
    void onError() override { done_ = true; }

private:
    Manager& manager_;
    ucred peer_;
    ipc::NAHelper reader_;
    bool done_ = false;
    bool stopping_ = false;
};

}  // namespace mw
