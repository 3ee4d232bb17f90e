// Starting, serving and stopping service worker processes.
#include "rpc/rpc_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/proc_stat.h"
#include "rpc/rpc_internal.h"

namespace {

// Pipe of the start in progress: the worker writes a status word to [1], then, if that was RPC_OK,
// its process group id, and the starter reads both from [0]. An end that is closed holds -1.
int g_handshake[2] = {-1, -1};
volatile sig_atomic_t g_stop_timeout = 0;
RpcContext* g_serving = nullptr;  // in a worker process

void on_stop_alarm(int) {
    g_stop_timeout = 1;
}

// Sets the descriptor to -1 after closing it, so closing the same end again does nothing; finish
// in rpc_context_start relies on this.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Sends the word in host byte order, which is enough because both ends are forks of one program.
// Partial writes are continued and EINTR or EAGAIN is retried; any other failure gives false.
bool write_word(uint32_t word) {
    const char* p = reinterpret_cast<const char*>(&word);
    size_t done = 0;
    while (done < sizeof word) {
        ssize_t n = write(g_handshake[1], p + done, sizeof word - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// End of file counts as failure: read returns 0 once every write end is closed, and that is how
// the starter notices a worker that ended without reporting.
bool read_word(int fd, uint32_t* word) {
    char* p = reinterpret_cast<char*>(word);
    size_t done = 0;
    while (done < sizeof *word) {
        ssize_t n = read(fd, p + done, sizeof *word - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The status written here becomes the result of rpc_context_start in the starter.
[[noreturn]] void fail_worker(uint32_t status) {
    write_word(status);
    rpc_worker_exit();
}

// A service in the calling process has nothing to end; a worker ends.
void no_more_connections(RpcContext* ctx) {
    if (ctx->mode != RPC_MODE_IN_PROCESS) rpc_worker_exit();
}

void accepted_callback(RpcHandle* h, void* data);

// Runs when a watched handle of the context is readable. With an accept operation the handle is a
// listener and the new connection gets its own watch; without one the handle carries requests
// itself. Watches are one-shot, so the handle has to be registered again at the end, even after a
// refused peer.
void connection_callback(RpcHandle* h, void* data) {
    auto* ctx = static_cast<RpcContext*>(data);
    const RpcTransportOps* ops = rpc_transport_ops(h->type);
    if (ops && ops->accept) {
        RpcHandle* accepted = nullptr;
        if (ops->accept(h, &accepted) != RPC_OK) {
            rpc_context_drop_connection(h, ctx);
            if (rpc_context_connection_count(ctx) == 0) no_more_connections(ctx);
            return;
        }
        // A refused peer leaves nothing to serve.
        if (accepted &&
            rpc_watch_add(ctx->watch, accepted, RPC_SET_READ, accepted_callback, ctx) != RPC_OK) {
            // The accepted handle was not made a connection of the context here, so it is
            // destroyed directly instead of being dropped from it.
            rpc_handle_destroy(accepted);
            no_more_connections(ctx);
        }
    } else if (rpc_serve_connection(h, ctx->service, 0, 0) != RPC_OK) {
        rpc_context_drop_connection(h, ctx);
        if (rpc_context_connection_count(ctx) == 0) no_more_connections(ctx);
        return;
    }
    if (rpc_watch_add(ctx->watch, h, RPC_SET_READ, connection_callback, ctx) != RPC_OK)
        no_more_connections(ctx);
}

// Serves one request and registers the handle again. When either fails only this connection ends;
// the listener keeps its own watch.
void accepted_callback(RpcHandle* h, void* data) {
    auto* ctx = static_cast<RpcContext*>(data);
    if (rpc_serve_connection(h, ctx->service, 0, 0) == RPC_OK &&
        rpc_watch_add(ctx->watch, h, RPC_SET_READ, accepted_callback, ctx) == RPC_OK)
        return;
    rpc_handle_destroy(h);
}

// Listener process: accepts and forks one connection process per connection.
[[noreturn]] void accept_loop(RpcHandle* listener, uint32_t service) {
    const RpcPollOps* poll = rpc_poll_for(listener->type);
    const RpcTransportOps* ops = rpc_transport_ops(listener->type);
    void* set = poll && ops ? poll->new_set(RPC_SET_READ) : nullptr;
    if (!set) rpc_worker_exit();
    for (;;) {
        // The set is emptied and refilled before each wait, so that a wait does not start from the
        // result of the previous one.
        poll->clear_set(set);
        poll->add(set, listener);
        if (rpc_stopped() || poll->wait(set, nullptr, -1) <= 0) rpc_worker_exit();
        if (!ops->accept) {
            if (rpc_serve_connection(listener, service, 0, 0) != RPC_OK) {
                rpc_handle_destroy(listener);
                rpc_worker_exit();
            }
            continue;
        }
        RpcHandle* accepted = nullptr;
        if (ops->accept(listener, &accepted) != RPC_OK) rpc_worker_exit();
        // RPC_OK with a null handle means that the peer was refused; the listener goes on with the
        // next one.
        if (!accepted) continue;
        // The parent does not wait for these children: with SIGCHLD ignored, as run_worker sets
        // it, the kernel reaps them. A failed fork takes the parent's path, so the connection is
        // closed and the loop goes on.
        if (fork() == 0) {
            poll->free_set(set);
            rpc_handle_destroy(listener);
            rpc_serve_connection(accepted, service, 1, 1);
            rpc_handle_destroy(accepted);
            rpc_worker_exit();
        }
        // Closes only the parent's copy. Without this the peer would not see the connection close
        // when the connection process ends.
        rpc_handle_destroy(accepted);
    }
}

// The first activity on a listener forks its listener process. Nothing is accepted here, so the
// waiting connection is still there for the child's accept_loop, which never returns.
void listener_callback(RpcHandle* h, void* data) {
    auto* ctx = static_cast<RpcContext*>(data);
    pid_t pid = fork();
    if (pid == 0) {
        // Unlinked rather than dropped, because accept_loop goes on using the handle.
        rpc_context_unlink_connection(ctx, h);
        accept_loop(h, ctx->service);
    }
    if (pid < 0) {
        // Try again at the next pass.
        if (rpc_watch_add(ctx->watch, h, RPC_SET_READ, listener_callback, ctx) != RPC_OK)
            rpc_worker_exit();
        return;
    }
    // The listener now belongs to the child. After the last one is handed over the worker itself
    // ends, while the listener processes live on in its process group; rpc_context_stop therefore
    // has to look for more than its own child.
    rpc_context_drop_connection(h, ctx);
    if (rpc_context_connection_count(ctx) == 0) rpc_worker_exit();
}

// Makes every connection of every endpoint listen (creating the listener of
// a socket endpoint); mode 1 registers each with the listener callback.
int listen_all(RpcContext* ctx) {
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        // An endpoint that already has connections keeps them; only an empty one gets a listener
        // made here.
        if (!e->connections) {
            RpcHandle* h = nullptr;
            int r = rpc_endpoint_add_connection(e, &h);
            if (r != RPC_OK) return r;
        }
        for (RpcConnection* c = e->connections; c; c = c->next) {
            int r = e->ops->listen(c->handle);
            if (r != RPC_OK) return r;
            if (ctx->mode == RPC_MODE_FORKING && rpc_watch_add(ctx->watch, c->handle, RPC_SET_READ,
                                                               listener_callback, ctx) != RPC_OK)
                return RPC_SYSTEM;
        }
    }
    return RPC_OK;
}

// Used by the mode 0 worker before it reports, and in mode 2 by the first rpc_serve_step.
int register_connections(RpcContext* ctx) {
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next)
        for (RpcConnection* c = e->connections; c; c = c->next)
            if (rpc_watch_add(ctx->watch, c->handle, RPC_SET_READ, connection_callback, ctx) !=
                RPC_OK)
                return RPC_SYSTEM;
    return RPC_OK;
}

// The worker keeps the descriptors of its own connections only; the standard
// three point at /dev/null so that stray output cannot reach a peer.
void close_foreign_descriptors(RpcContext* ctx) {
    rpc_signal_guard(0);
    rpc_context_free_others(ctx);
    std::vector<int> keep;
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        for (RpcConnection* c = e->connections; c; c = c->next) {
            if (c->handle->read_fd >= 0) keep.push_back(c->handle->read_fd);
            if (c->handle->write_fd >= 0) keep.push_back(c->handle->write_fd);
        }
    }
    // A handle may use one descriptor for both directions, so duplicates are removed. The ranges
    // below and the binary search need the sorted order.
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    // Closes the gaps between the kept descriptors. With 5 and 9 kept, the calls close 0 to 4, 6
    // to 8, and 10 upwards.
    unsigned first = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > first) close_range(first, fd - 1, 0);
        first = fd + 1;
    }
    close_range(first, ~0u, 0);
    for (int fd = 0; fd < 3; ++fd) {
        if (std::binary_search(keep.begin(), keep.end(), fd)) continue;
        // open returns the lowest free number, so after the closing above it normally yields fd
        // itself; dup2 covers the case where it does not.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    rpc_signal_guard(1);
}

[[noreturn]] void run_worker(RpcContext* ctx, RpcInitFunction init) {
    g_serving = ctx;
    // Only the guard's two signals stay blocked, whatever the starter blocked.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGRTMIN + 3);
    sigaddset(&mask, SIGRTMIN + 4);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // An ignored SIGCHLD lets the kernel reap the processes forked later, which inherit the
    // setting. This comes before init, so handlers that init installs stay in force.
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGINT, SIGQUIT})
        signal(sig, SIG_IGN);
    // With the worker's copy of the read end gone, a write fails once the starter has ended.
    // SIGPIPE is already ignored here, inherited from rpc_context_start, so that failure arrives
    // as an error and not as a signal.
    close_fd(g_handshake[0]);
    // Comes before anything is forked, so that listener and connection processes inherit the group
    // and one kill reaches them all.
    if (setpgid(0, 0) != 0) fail_worker(RPC_SYSTEM);
    ctx->watch = rpc_watch_set_new();
    if (!ctx->watch) fail_worker(RPC_SYSTEM);
    // Ends without writing a word; the starter then reads end of file and answers RPC_SYSTEM.
    if (listen_all(ctx) != RPC_OK) rpc_worker_exit();
    if (init) init(ctx);
    // In mode 1 listen_all has already registered the listeners with their own callback.
    if (ctx->mode == RPC_MODE_WORKER && register_connections(ctx) != RPC_OK)
        fail_worker(RPC_SYSTEM);
    // Reported only after listening and init, so a client may connect as soon as rpc_context_start
    // returns RPC_OK.
    if (!write_word(RPC_OK) || !write_word(static_cast<uint32_t>(getpgrp()))) rpc_worker_exit();
    close_fd(g_handshake[1]);
    // Has to follow the handshake, since it closes every descriptor that is not a connection's,
    // the pipe included.
    close_foreign_descriptors(ctx);
    rpc_signal_guard_reset();
    while (!rpc_stopped() && ctx->watch->active) {
        if (rpc_watch_run(ctx->watch, -1) < 0) break;
    }
    rpc_worker_exit();
}

// Live (not zombie) processes of the group, from /proc; the worker's
// listener and connection processes are not the starter's children, so
// waitpid cannot see them.
int live_members(pid_t group) {
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    int live = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        qivio::ProcStat stat;
        // A process that ends between readdir and this read is simply not counted.
        if (qivio::read_proc_stat(static_cast<pid_t>(atol(entry->d_name)), &stat) &&
            stat.fields[5] == group && stat.state != 'Z' && stat.state != 'X')
            ++live;
    }
    closedir(dir);
    return live;
}

// The monotonic clock keeps a change of the system time from stretching or cutting the stop limit.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Waits until no process of the group is left: at most `limit` seconds
// without one of them ending, then SIGKILL to the group.
void wait_group_gone(pid_t group, unsigned limit) {
    int live = live_members(group);
    double since = monotonic_seconds();
    bool killed = false;
    while (live > 0) {
        // Each ending process restarts the limit. With a limit of 10 and three processes, one
        // ending after 8 seconds moves the SIGKILL to second 18. After the SIGKILL the limit runs
        // once more without restarts, then the wait gives up.
        if (monotonic_seconds() - since >= limit) {
            if (killed) return;
            kill(-group, SIGKILL);
            killed = true;
            since = monotonic_seconds();
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        int now_live = live_members(group);
        if (now_live < live && !killed) since = monotonic_seconds();
        live = now_live;
    }
}

}  // namespace

int rpc_context_start(RpcContext* ctx, const char* service, int mode, RpcInitFunction init) {
    rpc_signal_guard(0);
    ctx->started = 1;
    ctx->mode = mode;
    ctx->service = rpc_hash_name(service);
    // Listening and init happen in the caller; the watch set is left to the first rpc_serve_step.
    if (mode == RPC_MODE_IN_PROCESS) {
        int r = listen_all(ctx);
        if (r == RPC_OK && init) init(ctx);
        rpc_signal_guard(1);
        return r;
    }
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    // Every return after the SIGPIPE change goes through here, so the pipe ends, the caller's
    // SIGPIPE action and the signal guard are put back on success and failure alike.
    auto finish = [&](int result) {
        close_fd(g_handshake[0]);
        close_fd(g_handshake[1]);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        rpc_signal_guard(1);
        return result;
    };
    if (pipe2(g_handshake, O_CLOEXEC) != 0) return finish(RPC_SYSTEM);
    pid_t pid = fork();
    if (pid < 0) return finish(RPC_SYSTEM);
    if (pid == 0) run_worker(ctx, init);
    // Must come before the first read: while the starter holds a write end itself, a worker that
    // died would never show as end of file.
    close_fd(g_handshake[1]);
    uint32_t status = RPC_SYSTEM, group = 0;
    if (!read_word(g_handshake[0], &status)) status = RPC_SYSTEM;
    if (status == RPC_OK && !read_word(g_handshake[0], &group)) status = RPC_SYSTEM;
    if (status != RPC_OK) {
        // The worker has ended or is ending: do not leave it a zombie.
        waitpid(pid, nullptr, 0);
        return finish(static_cast<int>(status));
    }
    ctx->group = static_cast<pid_t>(group);
    return finish(RPC_OK);
}

void rpc_context_stop(RpcContext* ctx) {
    if (!ctx) return;
    rpc_signal_guard(0);
    // A group of 0 must not reach kill, because it would signal the caller's own process group.
    if (ctx->mode != RPC_MODE_IN_PROCESS && ctx->group > 0) {
        const pid_t group = ctx->group;
        // At least one second, because alarm(0) sets no alarm and the wait below could then last
        // for ever.
        const unsigned limit = std::max(1u, rpc_time_source().stop_limit_seconds);
        kill(-group, SIGRTMIN + 3);
        struct sigaction default_child {
        }, old_child{}, alarm_action{}, old_alarm{};
        // While the default action is in place, no SIGCHLD handler of the caller can run and reap
        // the worker first.
        default_child.sa_handler = SIG_DFL;
        alarm_action.sa_handler = on_stop_alarm;  // no SA_RESTART: the wait must return
        sigaction(SIGCHLD, &default_child, &old_child);
        sigaction(SIGALRM, &alarm_action, &old_alarm);
        // Reaps the caller's children in the group until waitpid fails with something other than
        // EINTR, normally because none is left. The alarm is set anew each round; only its own
        // interruption leads to SIGKILL, while other signals just repeat the wait.
        for (;;) {
            alarm(limit);
            pid_t reaped = waitpid(-group, nullptr, 0);
            int error = errno;
            alarm(0);
            if (reaped > 0) continue;
            if (error != EINTR) break;
            if (g_stop_timeout) {
                kill(-group, SIGKILL);
                g_stop_timeout = 0;
            }
        }
        wait_group_gone(group, limit);
        g_stop_timeout = 0;
        sigaction(SIGCHLD, &old_child, nullptr);
        sigaction(SIGALRM, &old_alarm, nullptr);
    }
    rpc_context_free(ctx, 1);
    rpc_signal_guard(1);
}

int rpc_serve_step(RpcContext* ctx) {
    if (!ctx || ctx->mode != RPC_MODE_IN_PROCESS) return -1;
    if (!ctx->watch) {
        ctx->watch = rpc_watch_set_new();
        if (!ctx->watch) return -1;
        // On failure the set is freed and the pointer cleared, so that the next call starts over
        // instead of running a half-filled set.
        if (register_connections(ctx) != RPC_OK) {
            rpc_watch_set_free(ctx->watch);
            ctx->watch = nullptr;
            return -1;
        }
    }
    return rpc_watch_run(ctx->watch, 0);
}

int rpc_serve_connection(RpcHandle* h, uint32_t service, int wait, int repeat) {
    const RpcPollOps* poll = rpc_poll_for(h->type);
    void* set = nullptr;
    if (wait) {
        set = poll ? poll->new_set(RPC_SET_READ) : nullptr;
        if (!set) return RPC_SYSTEM;
        poll->add(set, h);
    }
    int result = RPC_OK;
    while (!rpc_stopped()) {
        if (wait && poll->wait(set, nullptr, -1) <= 0) {
            result = RPC_SYSTEM;
            break;
        }
        uint32_t got_service = service, method = 0;
        RpcBuffer* request = nullptr;
        result = rpc_receive_request(h, &got_service, &method, &request);
        if (result != RPC_OK) break;
        RpcServiceHandler handler = rpc_find_service(service);
        result = handler ? handler(h, method, request) : RPC_UNKNOWN_METHOD;
        // The request is freed here whatever the handler answered, so a handler must neither free
        // it nor keep a pointer to it.
        rpc_buffer_free(request);
        // A request nobody answers would leave its caller waiting for ever:
        // the caller sees the connection close instead.
        if (result != RPC_OK) {
            // Whatever code the handler returned, the caller of this function sees
            // RPC_UNKNOWN_METHOD.
            result = RPC_UNKNOWN_METHOD;
            break;
        }
        if (!repeat) break;
        if (wait) {
            poll->clear_set(set);
            poll->add(set, h);
        }
    }
    if (set) poll->free_set(set);
    return result;
}

void rpc_worker_exit() {
    rpc_signal_guard_reset();
    timespec pause{0, 100};
    nanosleep(&pause, nullptr);
    // From here on neither signal can interrupt the exit hooks that exit runs.
    signal(SIGRTMIN + 3, SIG_IGN);
    signal(SIGRTMIN + 4, SIG_IGN);
    exit(0);
}

RpcContext* rpc_serving_context() {
    return g_serving;
}
