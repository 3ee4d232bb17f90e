// Built-in transports (0 descriptors, 1 pipe pairs, 2 UNIX stream sockets)
// and the poll wait mechanism they share.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rpc/rpc_internal.h"

namespace {

// ---- poll sets ------------------------------------------------------------
struct PollSet {
    // Fixes the direction for the whole set: which descriptor of a handle is taken and whether
    // POLLIN or POLLOUT is asked for.
    int kind;
    uint32_t count;
    uint32_t capacity;
    // Null until the first add; count entries are in use out of capacity.
    pollfd* fds;
};

void* set_new(int kind) {
    auto* s = static_cast<PollSet*>(rpc_malloc(sizeof(PollSet)));
    if (s) *s = PollSet{kind, 0, 0, nullptr};
    return s;
}

void set_free(void* p) {
    auto* s = static_cast<PollSet*>(p);
    if (!s) return;
    rpc_free(s->fds);
    rpc_free(s);
}

void set_clear(void* p) {
    // Only the count is reset. The array is kept, so filling the set again needs no allocation
    // until it outgrows its old size.
    if (p) static_cast<PollSet*>(p)->count = 0;
}

int handle_fd(const PollSet* s, const RpcHandle* h) {
    return s->kind == RPC_SET_READ ? h->read_fd : h->write_fd;
}

// Appends without looking for duplicates. The array grows from 0 to 8, then 16, 32 and so on.
int set_add(void* p, const RpcHandle* h) {
    auto* s = static_cast<PollSet*>(p);
    int fd = handle_fd(s, h);
    // poll ignores negative descriptors, so an unconnected or closed handle would be waited on
    // without ever becoming ready.
    if (fd < 0) return RPC_SYSTEM;
    if (s->count == s->capacity) {
        uint32_t capacity = s->capacity ? s->capacity * 2 : 8;
        void* grown = rpc_realloc(s->fds, capacity * sizeof(pollfd));
        if (!grown) return RPC_SYSTEM;
        // Replaced only after success; when growing fails the set still owns its old array and
        // entries.
        s->fds = static_cast<pollfd*>(grown);
        s->capacity = capacity;
    }
    s->fds[s->count++] =
        pollfd{fd, static_cast<short>(s->kind == RPC_SET_READ ? POLLIN : POLLOUT), 0};
    return RPC_OK;
}

// Reads the revents left by the last rpc_wait, so it must run after the wait and before the set is
// cleared.
int set_test(void* p, const RpcHandle* h) {
    auto* s = static_cast<PollSet*>(p);
    int fd = handle_fd(s, h);
    for (uint32_t i = 0; i < s->count; ++i) {
        // Hang-up and error count as ready although they were not asked for: a read set whose
        // descriptor reports only POLLHUP still returns 1, and the owner learns of the end by
        // reading.
        if (s->fds[i].fd == fd && (s->fds[i].revents & (s->fds[i].events | POLLHUP | POLLERR)))
            return 1;
    }
    return 0;
}

int set_empty(void* p) {
    return static_cast<PollSet*>(p)->count == 0;
}

// The address of this table is its identity: rpc_register_transport compares it to see that the
// built-in transports share one mechanism.
const RpcPollOps kPollOps = {rpc_wait, set_new, set_free, set_clear, set_add, set_test, set_empty};

// ---- descriptors (type 0) ---------------------------------------------------
ssize_t fd_read(RpcHandle* h, void* buffer, size_t size) {
    for (;;) {
        // Checked on every turn, so a signal that sets the stop flag and interrupts the read ends
        // the loop instead of restarting it.
        if (rpc_stopped()) return -1;
        ssize_t n = ::read(h->read_fd, buffer, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    }
}

// A write to a pipe whose reader has gone fails with EPIPE instead of
// raising SIGPIPE, which would end the caller.
ssize_t write_pipe(int fd, const void* data, size_t size) {
    sigset_t pipe_signal, old_mask, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Asked before the write, so that a SIGPIPE already waiting for the caller is not mistaken for
    // the one this write may raise.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigprocmask(SIG_BLOCK, &pipe_signal, &old_mask);
    ssize_t n = ::write(fd, data, size);
    const int error = errno;
    // The failed write left a blocked SIGPIPE pending. It is taken off here, since restoring the
    // mask would otherwise deliver it.
    if (n < 0 && error == EPIPE && !was_pending) {
        // A zero timeout makes this a poll: it takes the signal if present and returns at once if
        // not. Only an interruption repeats it.
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // The signal calls may have changed errno, and fd_write decides by it whether to retry.
    errno = error;
    return n;
}

ssize_t fd_write(RpcHandle* h, const void* data, size_t size) {
    for (;;) {
        if (rpc_stopped()) return -1;
        // MSG_NOSIGNAL suppresses SIGPIPE for sockets without touching the signal mask. Pipes and
        // files answer ENOTSOCK and take the write_pipe route.
        ssize_t n = ::send(h->write_fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write_pipe(h->write_fd, data, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    }
}

int set_fd_blocking(int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return RPC_SYSTEM;
    // Only O_NONBLOCK changes; the other status flags are written back as they were read.
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) < 0 ? RPC_SYSTEM : RPC_OK;
}

int fd_set_blocking(RpcHandle* h, int blocking) {
    if (set_fd_blocking(h->read_fd, blocking) != RPC_OK) return RPC_SYSTEM;
    // A socket uses one descriptor for both directions, while a pipe pair has two that must each
    // be set.
    if (h->write_fd != h->read_fd) return set_fd_blocking(h->write_fd, blocking);
    return RPC_OK;
}

void* fd_copy_args(va_list) {
    return rpc_malloc(2);
}
void plain_free_args(void* args) {
    rpc_free(args);
}
// The descriptor transport only moves bytes. Creating, connecting, listening and closing report
// RPC_UNSUPPORTED, and its accept entry is null.
int fd_create(RpcHandle**, void*) {
    return RPC_UNSUPPORTED;
}
int fd_op(RpcHandle*) {
    return RPC_UNSUPPORTED;
}
// Destroying a descriptor handle neither closes nor frees anything; both remain with whoever made
// the handle.
void fd_destroy(RpcHandle*) {}

RpcHandle* new_handle(int type, void* data) {
    auto* h = static_cast<RpcHandle*>(rpc_malloc(sizeof(RpcHandle)));
    if (h) *h = RpcHandle{type, RPC_STATE_NEW, -1, -1, data};
    return h;
}

// Setting the variable to -1 makes a second close do nothing, where closing the old number again
// could hit an unrelated file that has since received it.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// ---- pipe pairs (type 1) ----------------------------------------------------
// data: int[4] = A read, A write, B read, B write. The calling side reads A
// and writes B; the serving side reads B and writes A.
void* pipe_copy_args(va_list) {
    return nullptr;
}
void pipe_free_args(void*) {}

// Opens both pipes but gives the handle no role yet. On success the handle owns the array and its
// four descriptors; each failure path closes what was opened.
int pipe_create(RpcHandle** out, void*) {
    int* ends = static_cast<int*>(rpc_malloc(4 * sizeof(int)));
    if (!ends) return RPC_SYSTEM;
    if (pipe2(ends, O_CLOEXEC) != 0) {
        rpc_free(ends);
        return RPC_SYSTEM;
    }
    if (pipe2(ends + 2, O_CLOEXEC) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        rpc_free(ends);
        return RPC_SYSTEM;
    }
    RpcHandle* h = new_handle(RPC_TRANSPORT_PIPE, ends);
    if (!h) {
        for (int i = 0; i < 4; ++i) ::close(ends[i]);
        rpc_free(ends);
        return RPC_SYSTEM;
    }
    *out = h;
    return RPC_OK;
}

// With ends {5, 6, 7, 8} the caller reads 5, writes 8 and closes 6 and 7; pipe_listen reads 7,
// writes 6 and closes 8 and 5. A handle can take only one role, so the other side needs its own
// copy of the ends, as after a fork, before this runs.
int pipe_connect(RpcHandle* h) {
    if (h->state != RPC_STATE_NEW) return RPC_NOT_AVAILABLE;
    int* e = static_cast<int*>(h->data);
    h->state = RPC_STATE_CONNECTED;
    h->read_fd = e[0];
    h->write_fd = e[3];
    // While this process still held the write end of the pipe it reads, it would never see end of
    // file when the peer goes.
    close_fd(e[1]);
    close_fd(e[2]);
    return RPC_OK;
}

int pipe_listen(RpcHandle* h) {
    if (h->state != RPC_STATE_NEW) return RPC_NOT_AVAILABLE;
    int* e = static_cast<int*>(h->data);
    h->state = RPC_STATE_LISTENING;
    h->read_fd = e[2];
    h->write_fd = e[1];
    close_fd(e[3]);
    close_fd(e[0]);
    return RPC_OK;
}

// The handle's descriptors are copies of array entries, so closing the array closes them too. The
// array stays until pipe_destroy, and closing twice does no harm.
int pipe_close(RpcHandle* h) {
    int* e = static_cast<int*>(h->data);
    for (int i = 0; i < 4; ++i) close_fd(e[i]);
    h->read_fd = h->write_fd = -1;
    return RPC_OK;
}

void pipe_destroy(RpcHandle* h) {
    if (!h) return;
    pipe_close(h);
    rpc_free(h->data);
    rpc_free(h);
}

// ---- UNIX stream sockets (type 2) ---------------------------------------------
struct SocketData {
    int fd;
    // Set only once bind and listen have both succeeded; unix_close uses it to decide whether the
    // path is its own to remove.
    int listening;
    char* path;
    pid_t accept_pid;  // the process that first accepted on a listener
    uid_t peer_uid;    // the only user whose connections are accepted
};

char* copy_text(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(rpc_malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Takes one argument, the socket path, and copies it. The accepted peer user starts out as this
// process's effective user. The result goes back through unix_free_args.
void* unix_copy_args(va_list ap) {
    const char* path = va_arg(ap, const char*);
    if (!path) return nullptr;
    auto* a = static_cast<RpcSocketArgs*>(rpc_malloc(sizeof(RpcSocketArgs)));
    if (!a) return nullptr;
    a->path = copy_text(path);
    a->peer_uid = geteuid();
    if (!a->path) {
        rpc_free(a);
        return nullptr;
    }
    return a;
}

void unix_free_args(void* p) {
    auto* a = static_cast<RpcSocketArgs*>(p);
    if (!a) return;
    rpc_free(a->path);
    rpc_free(a);
}

// Copies the path and takes over fd only on success. On null the caller still owns the descriptor
// and must close it.
RpcHandle* new_socket_handle(int fd, const char* path, uid_t peer_uid, int state) {
    auto* d = static_cast<SocketData*>(rpc_malloc(sizeof(SocketData)));
    if (!d) return nullptr;
    *d = SocketData{fd, 0, copy_text(path), 0, peer_uid};
    RpcHandle* h = d->path ? new_handle(RPC_TRANSPORT_UNIX, d) : nullptr;
    if (!h) {
        rpc_free(d->path);
        rpc_free(d);
        return nullptr;
    }
    h->state = state;
    return h;
}

int unix_create(RpcHandle** out, void* args) {
    auto* a = static_cast<RpcSocketArgs*>(args);
    if (!a || !a->path) return RPC_SYSTEM;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RPC_SYSTEM;
    RpcHandle* h = new_socket_handle(fd, a->path, a->peer_uid, RPC_STATE_NEW);
    if (!h) {
        ::close(fd);
        return RPC_SYSTEM;
    }
    *out = h;
    return RPC_OK;
}

bool make_address(const char* path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The terminating zero must fit as well: with Linux's 108-byte sun_path the longest path is
    // 107 characters. A longer one is refused, not cut, since a cut path would name another
    // socket.
    if (n >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path, n);
    return true;
}

int unix_connect(RpcHandle* h) {
    if (h->state != RPC_STATE_NEW) return RPC_NOT_AVAILABLE;
    auto* d = static_cast<SocketData*>(h->data);
    sockaddr_un address;
    if (!make_address(d->path, &address)) return RPC_SYSTEM;
    int r;
    do {
        r = ::connect(d->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return RPC_SYSTEM;
    h->state = RPC_STATE_CONNECTED;
    h->read_fd = h->write_fd = d->fd;
    return RPC_OK;
}

int unix_listen(RpcHandle* h) {
    if (h->state != RPC_STATE_NEW) return RPC_NOT_AVAILABLE;
    auto* d = static_cast<SocketData*>(h->data);
    sockaddr_un address;
    if (!make_address(d->path, &address)) return RPC_SYSTEM;
    int on = 1;
    setsockopt(d->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Only the owner may connect; peers are checked again at accept.
    mode_t old_mask = umask(0177);
    int r = ::bind(d->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The mask belongs to the whole process, so it is narrowed for the bind alone. Under 0177 the
    // socket file gets mode 0600.
    umask(old_mask);
    if (r != 0 || ::listen(d->fd, 127) != 0) return RPC_SYSTEM;
    d->listening = 1;
    h->state = RPC_STATE_LISTENING;
    h->read_fd = h->write_fd = d->fd;
    return RPC_OK;
}

// RPC_OK does not by itself mean a connection: a peer running as another user is closed and *out
// stays null, so callers must check both.
int unix_accept(RpcHandle* listener, RpcHandle** out) {
    *out = nullptr;
    if (listener->state != RPC_STATE_LISTENING) return RPC_NOT_LISTENING;
    auto* d = static_cast<SocketData*>(listener->data);
    int fd;
    do {
        fd = accept4(d->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !rpc_stopped());
    if (fd < 0) return RPC_SYSTEM;
    // Kept from the first accept on, so that a forked process closing its inherited copy of the
    // listener does not remove the path under the one that serves it.
    if (d->accept_pid == 0) d->accept_pid = getpid();
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials for the connecting process; nothing the peer sends
    // enters into them.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != d->peer_uid) {
        ::close(fd);
        return RPC_OK;
    }
    RpcHandle* h = new_socket_handle(fd, d->path, d->peer_uid, RPC_STATE_ACCEPTED);
    if (!h) {
        ::close(fd);
        return RPC_SYSTEM;
    }
    h->read_fd = h->write_fd = fd;
    *out = h;
    return RPC_OK;
}

int unix_close(RpcHandle* h) {
    auto* d = static_cast<SocketData*>(h->data);
    close_fd(d->fd);
    // Must come before listening is cleared. Accepted and calling handles never set listening, so
    // closing them leaves the path alone.
    if (d->listening && d->accept_pid != 0 && d->accept_pid == getpid()) unlink(d->path);
    d->listening = 0;
    h->read_fd = h->write_fd = -1;
    return RPC_OK;
}

void unix_destroy(RpcHandle* h) {
    if (!h) return;
    auto* d = static_cast<SocketData*>(h->data);
    // After an earlier unix_close the descriptor is -1 and only the memory is left to release.
    if (d->fd >= 0) unix_close(h);
    rpc_free(d->path);
    rpc_free(d);
    rpc_free(h);
}

}  // namespace

const RpcTransportOps kRpcFdTransport = {fd_copy_args, plain_free_args, fd_create,       fd_op,
                                         fd_op,        nullptr,         fd_op,           fd_destroy,
                                         fd_read,      fd_write,        fd_set_blocking, &kPollOps};
// The null entries for read, write, blocking and poll are filled by rpc_register_transport from
// the transport before it. The null accept stays null, as a pipe pair has just one peer.
const RpcTransportOps kRpcPipeTransport = {
    pipe_copy_args, pipe_free_args, pipe_create, pipe_connect, pipe_listen, nullptr,
    pipe_close,     pipe_destroy,   nullptr,     nullptr,      nullptr,     nullptr};
const RpcTransportOps kRpcUnixTransport = {
    unix_copy_args, unix_free_args, unix_create, unix_connect, unix_listen, unix_accept,
    unix_close,     unix_destroy,   nullptr,     nullptr,      nullptr,     nullptr};

const RpcPollOps* rpc_poll_ops() {
    return &kPollOps;
}

// Waits on either set or on both; a null set counts as empty. Returns the number of ready entries,
// 0 on timeout, and -1 on error or stop. The revents end up in the sets, where set_test looks for
// them.
int rpc_wait(void* read_set, void* write_set, int timeout_ms) {
    auto* r = static_cast<PollSet*>(read_set);
    auto* w = static_cast<PollSet*>(write_set);
    if (rpc_stopped()) return -1;
    uint32_t nr = r ? r->count : 0, nw = w ? w->count : 0;
    pollfd* fds;
    pollfd* joined = nullptr;
    if (nw == 0) {
        fds = nr ? r->fds : nullptr;
    } else if (nr == 0) {
        fds = w->fds;
    } else {
        // poll takes a single array. With 2 read and 3 write entries, the write entries sit at
        // indexes 2 to 4. One set alone is passed directly, without copying.
        joined = static_cast<pollfd*>(rpc_malloc((nr + nw) * sizeof(pollfd)));
        if (!joined) return -1;
        std::memcpy(joined, r->fds, nr * sizeof(pollfd));
        std::memcpy(joined + nr, w->fds, nw * sizeof(pollfd));
        fds = joined;
    }
    int n;
    for (;;) {
        n = ::poll(fds, nr + nw, timeout_ms);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        if (rpc_stopped()) break;
    }
    if (joined) {
        // poll wrote its results into the joined copy; without copying them back set_test would
        // see nothing ready.
        std::memcpy(r->fds, joined, nr * sizeof(pollfd));
        std::memcpy(w->fds, joined + nr, nw * sizeof(pollfd));
        rpc_free(joined);
    }
    return n < 0 ? -1 : n;
}
