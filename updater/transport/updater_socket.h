// UpdaterSocket: the one TCP endpoint of the update transports (the HTTP
// facility's connection, FTP's control, data and listening sockets). The
// descriptor is non-blocking and closed on exec; every wait is a series of
// one-second waits, each preceded by the session's cancel question, so a
// cancelled run is noticed within about a second and a silent peer is given
// up after the session's network time-out. Failures come back as update
// result codes and are explained in trace lines of the session's log; the
// socket never throws. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/log.h"
#include "engine/update_result.h"

namespace VRUPD {
class TransferSession;
}

class UpdaterSocket {
public:
    enum Direction { kReadable, kWritable };

    // Descriptor -1; traces go to the session's log.
    explicit UpdaterSocket(VRUPD::TransferSession& session);
    ~UpdaterSocket();
    UpdaterSocket(const UpdaterSocket&) = delete;
    UpdaterSocket& operator=(const UpdaterSocket&) = delete;

    // Closes an open descriptor and makes a new non-blocking IPv4 stream
    // socket.
    bool create();
    void close();
    bool setNonBlocking();
    // Connects to `address` (network order) and `port` (host order) within
    // the session's time-out: 0, 19 when cancelled, else 38 (41 through a
    // proxy) for a connection that cannot be made, 28 without a socket.
    VRUPD::UpdateResult connect(uint32_t address, uint16_t port, bool throughProxy);
    // Sends all `length` bytes; 0, 19, 28 or 30.
    VRUPD::UpdateResult send(const void* bytes, size_t length);
    // What one read gives (at most `size` bytes), with 0 in `result`; 0 bytes
    // with 29 when the peer closed the connection, 19, 28 or 30 otherwise.
    int receive(void* buffer, int size, VRUPD::UpdateResult& result);
    // Waits until the descriptor is ready in `direction`: 0; 19 when the
    // run is cancelled (asked before every one-second wait); 28 when the wait
    // fails; 30 after `waits` one-second waits (at least one).
    VRUPD::UpdateResult waitReady(Direction direction, int waits);
    // One wait of at most a second: 1 ready, 0 nothing happened, -1 failed
    // or an exceptional condition. A wait interrupted by a signal waits on
    // for the rest of the second unless the run is cancelled.
    int waitOnce(Direction direction);
    // Binds to a dotted address and a port the system chooses.
    bool bind(const char* address);
    bool listen();
    // Local dotted address and port (host order).
    bool localAddress(std::string& address, uint16_t& port);
    // One waiting connection of a listening socket, or null (errno as accept
    // left it: see isTransientError).
    std::unique_ptr<UpdaterSocket> accept();
    // errno is EINTR, EAGAIN or EINPROGRESS.
    static bool isTransientError();

    int descriptor() const { return descriptor_; }

private:
    VRUPD::TransferSession& session_;
    int descriptor_ = -1;
    VRUPD::Log* log_;
};
