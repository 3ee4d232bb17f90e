/*
 * Keeps one stream socket to the broker and writes time-stamped events to it as encoded frames.
 * The connect calls store mode and target before they try, so that mwFinish can repeat the attempt
 * at exit from the shared link() state alone. The event functions build a value, sendMessage
 * encodes it, and mwSend writes the frame or gives up the connection. A socket of -1 marks a
 * missing connection, and the senders then return without an error.
 */
#include "program/broker_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "ipc/response.h"
#include "program/program_state.h"
#include "support/url.h"

namespace renewix {

namespace {

constexpr const char* kEventStop = "renewix_stop";
constexpr const char* kEventError = "renewix_error";
constexpr const char* kEventCritical = "renewix_critical";
constexpr const char* kMemberError = "error";
constexpr const char* kMemberTime = "time";
constexpr const char* kMemberPercent = "percent";
constexpr const char* kMemberFullSize = "full_size";
constexpr const char* kMemberLoadSize = "load_size";
constexpr const char* kPathTooLong = "Broker socket path is too long (%zu bytes, at most %zu): %s";

struct LinkState {
    int mode = kLinkNone;
    int socket = -1;
    in_addr_t address = 0;
    uint16_t port = 0;
    std::string path;
    // The process that set up the exit step: a forked child that calls exit
    // must not speak as the updater.
    pid_t owner = 0;
};

// registerExitStep calls this before std::atexit, so the static is built earlier and destroyed
// later than the exit step that reads it.
LinkState& link() {
    static LinkState state;
    return state;
}

void closeLink() {
    LinkState& l = link();
    if (l.socket >= 0) ::close(l.socket);
    l.socket = -1;
}

void atExit() {
    if (link().owner == ::getpid()) mwFinish();
}

// The exit step is registered with the first connection attempt, after the
// message writer has made its process-wide state, so that it runs before
// that state goes.
void registerExitStep() {
    LinkState& l = link();
    if (l.owner != 0) return;
    std::string frame;
    ipc::response_to_protocol(ipc::Response(ipc::Response::RT_EVENT, kEventStop, ""), frame);
    l.owner = ::getpid();
    std::atexit(atExit);
}

int newSocket(int family) {
    registerExitStep();
    closeLink();
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Connects the new socket; on failure the link has no connection.
void connectSocket(int fd, const sockaddr* address, socklen_t size) {
    LinkState& l = link();
    int rc;
    do {
        rc = ::connect(fd, address, size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        l.socket = -1;
        return;
    }
    l.socket = fd;
}

long now() {
    return static_cast<long>(std::time(nullptr));
}

void sendMessage(const char* name, ipc::Value value) {
    if (link().socket < 0) return;
    ipc::Response message(ipc::Response::RT_EVENT, name, "");
    message.values.push_back(std::move(value));
    std::string frame;
    // A message that cannot be encoded is dropped before any byte goes out, so the stream stays in
    // step and the connection is kept.
    try {
        ipc::response_to_protocol(message, frame);
    } catch (const std::exception&) {
        return;
    }
    mwSend(frame);
}

// The first `size` bytes of `text`, less a UTF-8 sequence the cut would
// split.
std::string cutText(const std::string& text, std::size_t size) {
    if (text.size() <= size) return text;
    // Steps back over up to three continuation bytes to the lead byte and compares the length of
    // its sequence with what fits. The bytes 61 E2 82 AC cut at 3 give start 2 and lead E2, which
    // needs 3 bytes where 2 fit, so the result is 61 alone.
    std::size_t end = size;
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 &&
           end - start < 3) {
        --start;
    }
    if (start > 0) {
        const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length > 1 && end - (start - 1) < length) end = start - 1;
    }
    return text.substr(0, end);
}

bool schemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool urlEnd(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '<' ||
           c == '>';
}

}  // namespace

int mwConnectTcp(in_addr_t address, uint16_t port) {
    LinkState& l = link();
    l.mode = kLinkTcp;
    l.address = address;
    l.port = port;
    const int fd = newSocket(AF_INET);
    if (fd < 0) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    connectSocket(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return 0;
}

int mwConnectUnix(const std::string& path) {
    LinkState& l = link();
    l.path = path;
    l.mode = kLinkUnix;
    sockaddr_un peer{};
    // One byte must stay free for the terminating zero, so equality is refused too: with the 108
    // bytes of sun_path on Linux the longest accepted path has 107. The zero itself comes from the
    // value-initialised peer, since copy writes none.
    if (path.size() >= sizeof peer.sun_path) {
        closeLink();
        trace(kPathTooLong, path.size(), sizeof peer.sun_path - 1, path.c_str());
        return 0;
    }
    const int fd = newSocket(AF_UNIX);
    if (fd < 0) return -1;
    peer.sun_family = AF_UNIX;
    path.copy(peer.sun_path, path.size());
    connectSocket(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return 0;
}

// A frame that stops halfway would make the broker read the next one from the wrong place, so
// giving up closes the link. One deadline covers the whole frame, not each piece of it.
void mwSend(const std::string& frame) {
    LinkState& l = link();
    if (l.socket < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kLinkWriteBound;
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_DONTWAIT keeps a full buffer from blocking past the deadline, and MSG_NOSIGNAL turns
        // a closed peer into an error in errno instead of SIGPIPE.
        const ssize_t n =
            ::send(l.socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0) {
                pollfd p{l.socket, POLLOUT, 0};
                // The cast to milliseconds rounds down, so 1 is added: 1.4 ms left become a wait
                // of 2, not 1. A ready result may also mean an error on the socket, which the next
                // send then reports.
                const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
                if (rc > 0 || (rc < 0 && errno == EINTR)) continue;
            }
        }
        // An error, or the broker took nothing within the bound.
        closeLink();
        return;
    }
}

void mwSendEvent(const char* name) {
    sendMessage(name, ipc::Value(now()));
}

void mwSendEventField(const char* name, const std::string& value, const char* member) {
    if (link().socket < 0) return;
    ipc::Value fields{ipc::Value::Struct()};
    fields.insert(ipc::Value(shownText(value)), member);
    fields.insert(ipc::Value(now()), kMemberTime);
    sendMessage(name, std::move(fields));
}

void mwSendProgress(const char* name, int percent, int fullSize, int loadSize) {
    if (link().socket < 0) return;
    ipc::Value fields{ipc::Value::Struct()};
    fields.insert(ipc::Value(percent), kMemberPercent);
    fields.insert(ipc::Value(fullSize), kMemberFullSize);
    fields.insert(ipc::Value(loadSize), kMemberLoadSize);
    fields.insert(ipc::Value(now()), kMemberTime);
    sendMessage(name, std::move(fields));
}

void reportMessage(int level, const std::string& text) {
    if (level != 0 && level != 1) return;
    const int savedErrno = errno;
    if (link().socket >= 0) {
        // URLs are masked before the cut. Cut first, a URL could end inside its password, before
        // the @ that marks it as one.
        mwSendEventField(level == 1 ? kEventError : kEventCritical,
                         cutText(shownText(text), kMaxEventText), kMemberError);
    }
    errno = savedErrno;
}

std::string shownText(const std::string& text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t mark = text.find("://");
    while (mark != std::string::npos) {
        std::size_t start = mark;
        while (start > copied && schemeChar(text[start - 1])) --start;
        std::size_t end = mark + 3;
        while (end < text.size() && !urlEnd(text[end])) ++end;
        out.append(text, copied, start - copied);
        out += VRUPD::shownUrl(STRING(text.substr(start, end - start))).str();
        copied = end;
        mark = text.find("://", end);
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

int linkMode() {
    return link().mode;
}

int linkSocket() {
    return link().socket;
}

void mwFinish() {
    LinkState& l = link();
    // The retry uses the ordinary connect calls; at exit the owner is already set, so the exit
    // step is not registered twice. If the retry fails too, mwSendEvent drops the event. The mode
    // stays set, so a further call would connect and send again.
    if (l.socket < 0) {
        if (l.mode == kLinkTcp) {
            mwConnectTcp(l.address, l.port);
        } else if (l.mode == kLinkUnix) {
            mwConnectUnix(l.path);
        }
    }
    mwSendEvent(kEventStop);
    closeLink();
}

}  // namespace renewix
