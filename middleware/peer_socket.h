// The broker's connections to its peers.
//
// A BlocksSocket reads framed messages (one read of at most kReadSize bytes
// per readable report; a hang-up or error report reads what is left up to the
// end of the stream first), stamps the peer's credentials, which the kernel
// reported at accept time, into every message, and hands it on by the peer's
// class:
//   0 scanner of an on-demand task, 1 console session of a user, 2 the
//   monitor, 3 the updater child, 4 a root peer not yet classified (its first
//   message decides).
// Events named "scanner_...", "monitor_..." and "renewix_..." are taken only
// from a peer of the matching class (scanner, monitor, updater); from any
// other peer they are dropped, so that nobody can speak for them.
//
// What a peer leaves unread is bounded (PeerOutputLimit of the
// configuration): while its output holds that many bytes, the socket reads
// nothing more from it, and messages that came in the same read wait,
// parsed, until the output is below the bound again; so the output exceeds
// the bound by one answer at most. A peer whose output stays at or above the
// bound for the grace time (30 seconds) is disconnected.
// A monitor or scanner is not read from while a console that reads is behind
// (MyDispatcher::consoleBehind): its events wait in its socket, in order; and
// while the console is near its bound (MyDispatcher::consoleNearBound) those
// that came in the same read wait too, parsed, so that many senders read at
// once cannot push the console's queue past its bound. After a hang-up
// nothing can reach the peer: its last requests are still carried out, but
// their answers are dropped as they come; the last events of a sender wait
// the same way before the connection goes.
//
// writeFailed is also the closing mark: a failed read or write, the end of
// the stream, a hang-up or error report, a frame the reader refuses and a
// refused first message of a root peer set it; a marked socket ignores
// further messages and asks the Manager to remove it. The destructor of a
// DispatcheredSocket tells MyDispatcher that the connection is gone.
//
// Single thread, inside Manager::run.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <optional>

#include "ipc/helper.h"
#include "middleware/manager.h"

namespace mw {

class MyDispatcher;

enum PeerClass {
    PeerScanner = 0,
    PeerConsole = 1,
    PeerMonitor = 2,
    PeerUpdater = 3,
    PeerRootUndecided = 4
};

class BlocksSocket : public WriteSocket, public ipc::HelperAction {
public:
    // Small, so that what one turn of the loop reads from many senders at once
    // stays near what one write to a console takes (some 670 events): with
    // 10,000 bytes, 50 monitors brought up to 1,300 events a turn, and root's
    // console had half its queue bound waiting for half the run.
    static constexpr int kReadSize = 4096;
    // A console's output takes queued messages up to this many bytes at once.
    static constexpr std::size_t kConsoleBatch = 256 * 1024;

    BlocksSocket(int descriptor, const ucred& peer);

    int pollEvents() override;
    void onReadable() override;
    void onHangUp() override;
    // A write that fails (the peer has closed) first handles what the peer
    // wrote before it closed, as a hang-up does; a write that leaves the
    // output below its bound handles the messages that waited for room.
    void onWritable() override;
    // So does an error report: a peer that closed with data of the broker
    // unread leaves a reset connection, reported along with what it wrote.
    void onError() override { onHangUp(); }
    void execute(ipc::Response message) override;

    int peerClass = PeerRootUndecided;
    int peerPid = 0;
    int peerUid = 0;
    int peerGid = 0;

private:
    // One read; false when nothing more can come now (would block, end of
    // stream, failure or a refused frame; the last three mark the socket).
    bool readOnce();
    void handle(ipc::Response& message);
    void dispatchMessage(MyDispatcher& dispatcher, ipc::Response& message);
    bool outputFull() const;
    bool isSender() const;  // a monitor or scanner
    // A sender while a console that reads is near its bound.
    bool senderHolds() const;
    // Handles held messages while the output is below its bound and, for a
    // sender, no console that reads is near its bound.
    void handleHeld();
    // Notes how long the output has been at or above its bound; true when
    // that has lasted the grace time.
    bool stalled();

    ipc::Helper reader_{this};
    std::deque<ipc::Response> held_;
    std::optional<std::chrono::steady_clock::time_point> fullSince_;
    bool hungUp_ = false;
    char buffer_[kReadSize];
};

class DispatcheredSocket : public BlocksSocket {
public:
    using BlocksSocket::BlocksSocket;
    ~DispatcheredSocket() override;
};

// Whether an event of that name may come from a peer of that class.
bool eventAllowedFrom(const std::string& name, int peerClass);

}  // namespace mw
