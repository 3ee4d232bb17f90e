#include "middleware/peer_socket.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "middleware/my_dispatcher.h"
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

int BlocksSocket::pollEvents() {
    if (writeFailed) return -1;
    if (peerClass == PeerConsole) {
        // Several queued messages at once, in queue order, so that a console
        // that reads keeps up with a flood of events.
        std::string next;
        while (output.size() < kConsoleBatch) {
            next.clear();
            MyDispatcher::instance().takeQueuedMessage(peerUid, next);
            if (next.empty()) break;
            output += next;
        }
    }
    return output.empty() ? POLLIN : (POLLIN | POLLOUT);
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
    // they are handled before the connection goes.
    while (readOnce()) {
    }
    writeFailed = true;
}

void BlocksSocket::onWritable() {
    WriteSocket::onWritable();
    if (!writeFailed) return;
    writeFailed = false;
    onHangUp();
}

void BlocksSocket::execute(ipc::Response message) {
    if (writeFailed) return;
    message.credits.pid = peerPid;
    message.credits.uid = peerUid;
    message.credits.gid = peerGid;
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
        queue(answer);
    }
}

DispatcheredSocket::~DispatcheredSocket() {
    MyDispatcher::instance().onSocketClosed(this, peerPid, peerUid, peerGid);
}

}  // namespace mw
