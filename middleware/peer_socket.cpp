#include "middleware/peer_socket.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "middleware/my_dispatcher.h"
#include "middleware/test_seams.h"
#include "middleware/texts.h"

namespace mw {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool eventAllowedFrom(const std::string& name, int peerClass) {
    const struct {
        std::string_view prefix;
        int peer;
    } owners[] = {{"scanner_", PeerScanner}, {"monitor_", PeerMonitor}, {"renewix_", PeerUpdater}};
    for (const auto& o : owners) {
        if (starts_with(name, o.prefix)) return peerClass == o.peer;
    }
    return true;
}

BlocksSocket::BlocksSocket(int descriptor, const ucred& peer)
    : peerPid(peer.pid), peerUid(static_cast<int>(peer.uid)), peerGid(static_cast<int>(peer.gid)) {
    fd = descriptor;
}

bool BlocksSocket::outputFull() const {
    return output.size() >= static_cast<std::size_t>(MyDispatcher::instance().cfg.PeerOutputLimit);
}

bool BlocksSocket::isSender() const {
    return peerClass == PeerMonitor || peerClass == PeerScanner;
}

bool BlocksSocket::senderHolds() const {
    return isSender() && MyDispatcher::instance().consoleNearBound();
}

void BlocksSocket::handleHeld() {
    while (!held_.empty() && !writeFailed && !senderHolds() && (hungUp_ || !outputFull())) {
        ipc::Response message = std::move(held_.front());
        held_.pop_front();
        handle(message);
    }
}

bool BlocksSocket::stalled() {
    if (!outputFull()) {
        fullSince_.reset();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!fullSince_) fullSince_ = now;
    return now - *fullSince_ >= std::chrono::seconds(seams::output_grace_seconds());
}

int BlocksSocket::pollEvents() {
    if (writeFailed) return -1;
    if (hungUp_) {
        // A sender that has gone: its last events are handled as the consoles
        // take them, then the connection goes.
        handleHeld();
        if (held_.empty()) writeFailed = true;
        return writeFailed ? -1 : 0;
    }
    if (peerClass == PeerConsole) {
        // Several queued messages at once, in queue order, so that a console
        // that reads keeps up with a flood of events.
        const std::size_t batch = std::min<std::size_t>(
            kConsoleBatch, static_cast<std::size_t>(MyDispatcher::instance().cfg.PeerOutputLimit));
        while (output.size() < batch) {
            OutputQueue::Buffer next = MyDispatcher::instance().takeQueuedFrame(peerUid);
            if (!next) break;
            output.push(std::move(next));
        }
    }
    if (stalled()) {
        // The peer does not read what it asked for: it is let go.
        writeFailed = true;
        return -1;
    }
    // Events wait in the sender's socket while a console that reads is behind
    // (and those already read, parsed, while it is near its bound).
    handleHeld();
    const bool wait = (isSender() && MyDispatcher::instance().consoleBehind()) || !held_.empty();
    if (output.empty()) return wait ? 0 : POLLIN;
    if (wait) return POLLOUT;
    // Nothing more is read while the output is full or messages wait; a
    // hang-up is still reported.
    return (outputFull() || !held_.empty()) ? POLLOUT : (POLLIN | POLLOUT);
}

bool BlocksSocket::readOnce() {
    if (writeFailed) return false;
    const ssize_t n = ::read(fd, buffer_, sizeof buffer_);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) writeFailed = true;
        return false;
    }
    if (n == 0 || !reader_.put(buffer_, static_cast<int>(n))) {
        writeFailed = true;
        return false;
    }
    return true;
}

void BlocksSocket::onReadable() {
    readOnce();
}

void BlocksSocket::onHangUp() {
    // The peer may have written its last messages right before it closed:
    // they are handled before the connection goes, without their answers,
    // which nobody can read any more.
    // (A socket already marked for closing stays marked.)
    const bool marked = writeFailed;
    hungUp_ = true;
    output.clear();
    handleHeld();
    while (readOnce()) {
    }
    // Nothing is read from it any more; the events a sender's consoles cannot
    // take yet wait, and pollEvents lets the connection go once they are
    // handled.
    writeFailed = marked || held_.empty();
}

void BlocksSocket::onWritable() {
    WriteSocket::onWritable();
    if (!writeFailed) {
        // Room again: the messages that waited for it are handled.
        handleHeld();
        return;
    }
    writeFailed = false;
    onHangUp();
}

void BlocksSocket::execute(ipc::Response message) {
    if (writeFailed) return;
    message.credits.pid = peerPid;
    message.credits.uid = peerUid;
    message.credits.gid = peerGid;
    if (!held_.empty() || senderHolds() || (!hungUp_ && outputFull())) {
        held_.push_back(std::move(message));
        return;
    }
    handle(message);
}

void BlocksSocket::handle(ipc::Response& message) {
    if (writeFailed) return;
    MyDispatcher& d = MyDispatcher::instance();
    if (peerClass != PeerRootUndecided) {
        dispatchMessage(d, message);
        return;
    }
    if (message.name == "monitor_connect") {
        d.attachMonitor(this);
        peerClass = PeerMonitor;
    } else if (message.name == "renewix_stop") {
        d.reloadBasesInfo();
        writeFailed = true;
    } else if (starts_with(message.name, "renewix_")) {
        writeFailed = true;
    } else if (d.attachGuiClient(peerUid, this)) {
        peerClass = PeerConsole;
        dispatchMessage(d, message);
    } else if (message.name == text::kRootStop && peerUid == 0) {
        Manager::instance().stop();
    } else {
        writeFailed = true;
    }
}

void BlocksSocket::dispatchMessage(MyDispatcher& d, ipc::Response& message) {
    if (message.is_event()) {
        if (eventAllowedFrom(message.name, peerClass)) d.execute_event(message);
    } else if (message.is_request()) {
        std::string answer;
        d.execute_request(message, answer);
        if (!hungUp_) output.push(std::move(answer));
    }
}

DispatcheredSocket::~DispatcheredSocket() {
    MyDispatcher::instance().onSocketClosed(this, peerPid, peerUid, peerGid);
}

}  // namespace mw
