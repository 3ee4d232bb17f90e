/*
 * Runs a non-blocking TCP socket as if it blocked, but with a time-out and a way to cancel. The
 * sending, receiving and connecting calls go through waitReady(), which repeats waitOnce() in
 * one-second slices and asks the session about cancellation between them. A connecting socket goes
 * through create(), then connect(), then send() and receive(); a listening one through create(),
 * bind() and listen(), after which localAddress() tells the chosen port and accept() hands out
 * connected sockets. Descriptor -1 marks a closed socket, and the operations test for it before
 * they use the system.
 */
#include "transport/updater_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/error_text.h"
#include "support/host_name_cache.h"
#include "transport/transfer_session.h"

using namespace VRUPD;

namespace {

// Monotonic time, so a change of the wall clock cannot stretch or cut a wait. 5 s and 250000000 ns
// give 5250.
int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The session is held by reference and must outlive the socket. Its log may be null, which is why
// each trace tests it first.
UpdaterSocket::UpdaterSocket(TransferSession& session) : session_(session), log_(session.log()) {}

UpdaterSocket::~UpdaterSocket() {
    close();
}

bool UpdaterSocket::create() {
    if (descriptor_ != -1) close();
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ == -1) {
        if (log_) log_->print("failed to create socket");
        return false;
    }
    if (!setNonBlocking()) {
        if (log_) log_->print("Can't set socket options.");
        return false;
    }
    return true;
}

void UpdaterSocket::close() {
    if (descriptor_ != -1) {
        ::close(descriptor_);
        // Resetting to -1 makes a second close() or the destructor harmless; the system may
        // already have given the old number to another file.
        descriptor_ = -1;
    }
}

bool UpdaterSocket::setNonBlocking() {
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(descriptor_, F_GETFL, 0);
    if (flags == -1 || fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) == -1) {
        if (log_)
            log_->print("Could not set non-blocking flag, last error '%s'",
                        lastErrorText(errno).c_str());
        return false;
    }
    return true;
}

int UpdaterSocket::waitOnce(Direction direction) {
    const short wanted = direction == kReadable ? POLLIN : POLLOUT;
    // The deadline is fixed once, before the loop, so interruptions do not lengthen the wait: a
    // signal after 400 ms leaves 600 ms for the next poll.
    const int64_t deadline = nowMs() + 1000;
    for (;;) {
        pollfd entry{descriptor_, short(wanted | POLLPRI), 0};
        int64_t left = deadline - nowMs();
        // A negative time-out would make poll wait without end.
        if (left < 0) left = 0;
        int n = ::poll(&entry, 1, int(left));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno != EINTR) return -1;
            // A signal is no failure: the run may have been cancelled by it,
            // else the wait goes on for the rest of its second.
            if (session_.aborted() || nowMs() >= deadline) return 0;
            continue;
        }
        // A hang-up shows as ready, as the next read or write tells what
        // happened.
        if (entry.revents & (wanted | POLLHUP)) return 1;
        // Tested after readiness, so an error that comes together with the wanted event or a
        // hang-up counts as ready, and the following system call reports it.
        if (entry.revents & (POLLERR | POLLNVAL | POLLPRI)) return -1;
        if (log_) log_->print("Select failed, last error %d", errno);
        return -1;
    }
}

// Only slices that end without an event are counted. The loop tests its condition at the end, so
// `waits` of 0 still gives one slice; with 30 a silent peer is given up after about 30 seconds.
UpdateResult UpdaterSocket::waitReady(Direction direction, int waits) {
    int counted = 0;
    do {
        if (session_.aborted()) return UPD_CANCELED;
        int ready = waitOnce(direction);
        if (ready == 1) return UPD_SUCCESS;
        if (ready == -1) return UPD_DOWNLOAD_ERROR;
        ++counted;
    } while (counted < waits);
    if (log_) log_->print("Timeout, waited %d seconds", waits);
    return UPD_NETWORK_TIMEOUT;
}

UpdateResult UpdaterSocket::connect(uint32_t address, uint16_t port, bool throughProxy) {
    const std::string dotted = dottedAddress(address);
    // Chosen up front so that every failure to reach the peer tells the caller whether the proxy
    // or the direct connection was at fault.
    const UpdateResult failed =
        throughProxy ? UPD_PROXY_CONNECT_FAILED : UPD_CONNECTION_NOT_ESTABLISHED;
    if (descriptor_ == -1) {
        if (log_)
            log_->print("Could not connect to %s:%d : wrong input parameter", dotted.c_str(), port);
        return UPD_DOWNLOAD_ERROR;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // The address is already in network order and is stored as it is; only the port needs
    // converting.
    peer.sin_addr.s_addr = address;
    // On a non-blocking socket connect normally returns at once with EINPROGRESS. That is no
    // failure: the attempt goes on and the wait below sees its end.
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
        !isTransientError()) {
        if (log_)
            log_->print("Could not connect to %s:%d, last error %d", dotted.c_str(), port, errno);
        return failed;
    }
    UpdateResult waited = waitReady(kWritable, session_.timeout());
    // Saved at once, because the calls that follow may overwrite errno before the last trace
    // prints it.
    int error = errno;
    if (waited == UPD_SUCCESS || waited == UPD_DOWNLOAD_ERROR) {
        // Writable only says that the attempt ended: ask how.
        int pending = 0;
        socklen_t length = sizeof pending;
        // SO_ERROR holds the outcome of the attempt: 0 when connected, else an error number such
        // as ECONNREFUSED. If the query itself fails, its errno stands in for the outcome.
        if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        if (pending == 0 && waited == UPD_SUCCESS) return UPD_SUCCESS;
        if (pending != 0) {
            if (log_)
                log_->print("Could not connect to %s:%d, last error %d", dotted.c_str(), port,
                            pending);
            return failed;
        }
    }
    if (log_)
        log_->print("Failed to connect to '%s', select result '%s', last error %d", dotted.c_str(),
                    updateResultText(waited).c_str(), error);
    // Wait results that count as network errors are folded into `failed`; others are passed on
    // unchanged, so the caller can tell them from an unreachable peer.
    return isNetworkError(waited) ? failed : waited;
}

UpdateResult UpdaterSocket::send(const void* bytes, size_t length) {
    if (descriptor_ == -1) {
        if (log_) log_->print("Unable to send, socket already closed");
        return UPD_DOWNLOAD_ERROR;
    }
    const char* next = static_cast<const char*>(bytes);
    size_t left = length;
    do {
        // Each pass starts a new time-out, so the limit applies to a stall and not to the whole
        // transfer.
        UpdateResult waited = waitReady(kWritable, session_.timeout());
        if (waited != UPD_SUCCESS) {
            if (log_)
                log_->print("Unable to send data in socket: '%s'",
                            updateResultText(waited).c_str());
            return waited;
        }
        // No SIGPIPE for a peer that has gone: the error is reported instead.
        ssize_t sent = ::send(descriptor_, next, left, MSG_NOSIGNAL);
        // Nothing was taken, so `next` and `left` stay as they are and the same bytes are offered
        // again after another wait.
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent < 0) {
            if (log_)
                log_->print(
                    "Unable to send data in socket, last error = %d, bytes sent %d, bytes to be "
                    "sent %d",
                    errno, int(sent), int(left));
            return UPD_DOWNLOAD_ERROR;
        }
        // The system may take only part of the data. If 600 of 1000 bytes go out, the next pass
        // sends the remaining 400 from offset 600.
        next += sent;
        left -= size_t(sent);
    } while (left > 0);
    return UPD_SUCCESS;
}

int UpdaterSocket::receive(void* buffer, int size, UpdateResult& result) {
    // Set before the argument checks so that their early returns already carry a failure. A return
    // of 0 bytes has to be read together with `result`.
    result = UPD_DOWNLOAD_ERROR;
    if (!buffer || size <= 0) {
        if (log_)
            log_->print(
                "Failed to receive data from socket: incorrect arguments buffer size for message "
                "is 0");
        return 0;
    }
    if (descriptor_ == -1) {
        if (log_) log_->print("Failed to receive data from socket: socket is already closed");
        return 0;
    }
    for (;;) {
        result = waitReady(kReadable, session_.timeout());
        if (result != UPD_SUCCESS) return 0;
        ssize_t got = ::recv(descriptor_, buffer, size_t(size), 0);
        if (got > 0) return int(got);
        // `size` is above 0 here, so 0 bytes can only mean that the peer has ended its sending
        // side.
        if (got == 0) {
            result = UPD_CONNECTION_CLOSED;
            return 0;
        }
        // Ready and yet nothing to read (a signal, or data taken back): wait
        // again.
        if (errno == EAGAIN || errno == EINTR) continue;
        if (log_) log_->print("Failed to receive data from socket, last error = %d", errno);
        result = UPD_DOWNLOAD_ERROR;
        return 0;
    }
}

bool UpdaterSocket::bind(const char* address) {
    if (descriptor_ == -1 || !address) return false;
    in_addr_t value = inet_addr(address);
    if (value == INADDR_NONE) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the system pick a free port; localAddress() reads it back.
    local.sin_port = 0;
    local.sin_addr.s_addr = value;
    return ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool UpdaterSocket::listen() {
    return descriptor_ != -1 && ::listen(descriptor_, 1) == 0;
}

bool UpdaterSocket::localAddress(std::string& address, uint16_t& port) {
    port = 0;
    if (descriptor_ == -1) {
        if (log_) log_->print("Failed to get socket name, socket is not opened");
        return false;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        if (log_) log_->print("Failed to get socket name, last error %d", errno);
        return false;
    }
    port = ntohs(local.sin_port);
    // A socket that has not been bound or connected has port 0, so this call has to come after one
    // of those steps.
    if (port == 0) {
        if (log_) log_->print("Failed to get socket name, port is empty");
        return false;
    }
    std::string text = dottedAddress(local.sin_addr.s_addr);
    if (text.empty()) {
        if (log_) log_->print("Failed to get socket name, address is empty");
        return false;
    }
    // `address` is written only on success; on failure the caller's text stays as it was.
    address = text;
    return true;
}

// Does not wait by itself: without a pending connection it returns null at once with EAGAIN in
// errno. Use waitReady(kReadable) first to wait for one.
std::unique_ptr<UpdaterSocket> UpdaterSocket::accept() {
    if (descriptor_ == -1) return nullptr;
    int accepted = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted == -1) return nullptr;
    auto socket = std::make_unique<UpdaterSocket>(session_);
    // Ownership passes to the new object before anything else can fail, so the early return below
    // closes the descriptor through the destructor.
    socket->descriptor_ = accepted;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is set
    // again here.
    if (!socket->setNonBlocking()) {
        if (log_) log_->print("Can not set socket options");
        return nullptr;
    }
    return socket;
}

// Reads the errno of the latest failed call, so ask before any other call, even a trace, can
// change it.
bool UpdaterSocket::isTransientError() {
    return errno == EINTR || errno == EAGAIN || errno == EINPROGRESS;
}
