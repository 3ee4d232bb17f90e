// Contexts, endpoints, pooled connections, clients and pending requests.
#include "rpc/rpc_context.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "rpc/rpc_internal.h"

namespace {

// One asynchronous call awaiting its reply. The entry owns the request buffer until
// rpc_pending_take hands it on or the entry is discarded; the handle belongs to its connection.
struct Pending {
    RpcBuffer* request;
    uint32_t service;
    uint32_t method;
    RpcHandle* handle;
    time_t sent;
    int sequence;
    pid_t server_pid;   // -1: the acknowledgement is still to be read
    int interrupt_due;  // asked to interrupt before the acknowledgement came
    Pending* next;
};

Pending* g_pending = nullptr;
// Incremented before use, so the first call after a reset gets number 1.
int g_sequence = 0;
RpcContext* g_contexts = nullptr;

time_t now() {
    return rpc_time_source().now();
}

// Frees every entry of the handle together with its request buffer. No reply handler is told.
void discard_pending(RpcHandle* h) {
    for (Pending** link = &g_pending; *link;) {
        Pending* p = *link;
        if (p->handle != h) {
            link = &p->next;
            continue;
        }
        *link = p->next;
        rpc_buffer_free(p->request);
        rpc_free(p);
    }
}

// Takes a connection the caller has already unlinked; the endpoint's count is the caller's
// business too. Pending requests go first because they are found by the handle, which destroy
// ends.
void close_connection(RpcEndpoint* e, RpcConnection* c) {
    discard_pending(c->handle);
    e->ops->destroy(c->handle);
    rpc_free(c);
}

RpcConnection* new_connection(RpcHandle* h, int busy) {
    auto* c = static_cast<RpcConnection*>(rpc_malloc(sizeof(RpcConnection)));
    if (c) *c = RpcConnection{now(), busy, h, nullptr};
    return c;
}

// Creates a handle of the endpoint, connects it when asked (then it is
// taken: busy), and puts it at the head of the endpoint's connections.
int open_connection(RpcEndpoint* e, bool connect, RpcHandle** out) {
    RpcHandle* h = nullptr;
    int r = e->ops->create(&h, e->args);
    if (r == RPC_OK && connect) r = e->ops->connect(h);
    RpcConnection* c = r == RPC_OK ? new_connection(h, connect) : nullptr;
    if (!c) {
        // The handle may exist although connect failed or memory ran out for its record, and
        // nothing else refers to it yet, so it is destroyed here.
        if (h) e->ops->destroy(h);
        return r == RPC_OK ? RPC_SYSTEM : r;
    }
    RpcGuard guard;
    c->next = e->connections;
    e->connections = c;
    ++e->count;
    *out = h;
    return RPC_OK;
}

// Closes connections idle for longer than the limit, but keeps at least one per endpoint, busy
// ones included in that count. Example: of three stale idle connections the first two in the list
// are closed and the third stays. Pipe endpoints are passed over, since their connections are made
// once and cannot be reopened by rpc_context_take_connection.
void reap_idle(RpcContext* ctx) {
    time_t limit = rpc_time_source().idle_limit_seconds;
    time_t t = now();
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        if (e->type != RPC_TRANSPORT_UNIX && e->type != RPC_TRANSPORT_SWAPPED) continue;
        unsigned remaining = 0;
        for (RpcConnection* c = e->connections; c; c = c->next) ++remaining;
        for (RpcConnection** link = &e->connections; *link && remaining > 1;) {
            RpcConnection* c = *link;
            // A connection idle for exactly the limit is still kept.
            if (c->busy || t - c->last_use <= limit) {
                link = &c->next;
                continue;
            }
            *link = c->next;
            close_connection(e, c);
            if (e->count) --e->count;
            --remaining;
        }
    }
}

// The context whose reply a reply handler is running for.
RpcContext* g_replying = nullptr;

// Only looks; the entry stays in the list. New entries go to the head, so the newest one of the
// handle is found, the same one rpc_pending_take would remove.
Pending* pending_of(RpcHandle* h) {
    for (Pending* p = g_pending; p; p = p->next)
        if (p->handle == h) return p;
    return nullptr;
}

// Reads the acknowledgement of a call sent without waiting for it, which
// names the serving process, and passes on an interruption asked for
// meanwhile. False when it cannot be read or is no acknowledgement.
bool take_acknowledgement(RpcHandle* h, Pending* p) {
    unsigned char bytes[kRpcHeaderSize];
    if (rpc_read_exact(h, bytes, sizeof bytes) != RPC_OK) return false;
    const RpcHeader ack = rpc_header_unpack(bytes, h->type == RPC_TRANSPORT_SWAPPED);
    // An acknowledgement has no body and repeats the service and method of the call, so anything
    // else means the stream is not where this call expects it.
    if (ack.kind != 1 || ack.length != 0 || ack.service != p->service || ack.method != p->method)
        return false;
    RpcGuard guard;
    // Once this is no longer negative, later passes of reply_callback go straight to the reply.
    p->server_pid = static_cast<pid_t>(ack.pid);
    // The test for a positive pid matters: kill with 0 or a negative number would signal a whole
    // process group.
    if (p->interrupt_due && p->server_pid > 0) kill(p->server_pid, SIGRTMIN + 4);
    return true;
}

// Polls with a zero timeout. A hangup or error also counts as readable, so a closed connection
// goes on to rpc_receive, where it can fail, instead of being waited for.
bool readable_now(const RpcHandle* h) {
    pollfd record{h->read_fd, POLLIN, 0};
    return ::poll(&record, 1, 0) > 0;
}

// Runs when a busy connection becomes readable: acknowledgement if still due, then the pending
// entry, then the reply, then the service's handler. The connection comes through h, its context
// through data.
void reply_callback(RpcHandle* h, void* data) {
    auto* ctx = static_cast<RpcContext*>(data);
    // The acknowledgement of a call sent without waiting for it comes first;
    // the reply follows, now or at a later pass.
    bool ack_failed = false;
    if (Pending* p = pending_of(h); p != nullptr && p->server_pid < 0) {
        ack_failed = !take_acknowledgement(h, p);
        // Only the acknowledgement has arrived. The entry stays pending, and going on would make
        // the receive wait for the reply.
        if (!ack_failed && !readable_now(h)) return;
    }
    uint32_t method = 0, service = 0;
    RpcBuffer* request = nullptr;
    // The entry leaves the list before the handler runs, so dropping the connection later cannot
    // free the request buffer a second time. Input on a connection with no pending call has no
    // taker, and the connection is dropped.
    if (rpc_pending_take(h, &method, &service, &request) != RPC_OK) {
        rpc_context_drop_connection(h, ctx);
        return;
    }
    RpcBuffer* reply = nullptr;
    uint32_t got_service = service, got_method = method;
    // After a bad acknowledgement nothing more is read from the stream; the call counts as failed.
    int r = ack_failed ? RPC_SYSTEM : rpc_receive(h, &got_service, &got_method, &reply);
    RpcReplyHandler handler = rpc_find_reply_handler(service);
    // Saved and restored so that a handler which itself dispatches replies still finds its own
    // context afterwards.
    RpcContext* const outer = g_replying;
    g_replying = ctx;
    // With a handler, a successful call leaves the connection busy, and releasing it is up to the
    // handler. Without one it is released here.
    if (r == RPC_OK) {
        if (handler)
            handler(h, method, request, reply);
        else
            rpc_context_release_connection(ctx, h);
    } else {
        // A null reply tells the handler that the call failed. It runs before the drop so that h
        // is still valid, and it must leave the drop to this function.
        if (handler) handler(h, method, request, nullptr);
        rpc_context_drop_connection(h, ctx);
    }
    g_replying = outer;
    // Both buffers are freed after the handler returns, so a handler must neither free them nor
    // keep pointers to them.
    rpc_buffer_free(request);
    rpc_buffer_free(reply);
}

}  // namespace

RpcContext* rpc_replying_context() {
    return g_replying;
}

// Forgets all pending calls without running their handlers, and restarts the numbering at 1.
void rpc_pending_reset() {
    RpcGuard guard;
    while (g_pending) {
        Pending* next = g_pending->next;
        rpc_buffer_free(g_pending->request);
        rpc_free(g_pending);
        g_pending = next;
    }
    g_sequence = 0;
}

// ---- contexts -----------------------------------------------------------------

int rpc_context_new(RpcContext** out) {
    auto* ctx = static_cast<RpcContext*>(rpc_malloc(sizeof(RpcContext)));
    if (!ctx) return RPC_SYSTEM;
    // Zeroed memory means no endpoints, not bound, not started and mode RPC_MODE_WORKER.
    std::memset(ctx, 0, sizeof *ctx);
    RpcGuard guard;
    ctx->all_next = g_contexts;
    if (g_contexts) g_contexts->all_prev = ctx;
    g_contexts = ctx;
    *out = ctx;
    return RPC_OK;
}

// Only the process-wide list is mended, and only with unlink set. A context bound to a client must
// be taken off the client's chain by the caller first.
void rpc_context_free(RpcContext* ctx, int unlink) {
    if (!ctx) return;
    RpcGuard guard;
    if (unlink) {
        if (ctx->all_prev)
            ctx->all_prev->all_next = ctx->all_next;
        else if (g_contexts == ctx)
            g_contexts = ctx->all_next;
        if (ctx->all_next) ctx->all_next->all_prev = ctx->all_prev;
    }
    while (RpcEndpoint* e = ctx->endpoints) {
        ctx->endpoints = e->next;
        while (RpcConnection* c = e->connections) {
            // Each connection is unlinked before it is closed, as close_connection frees the
            // record.
            e->connections = c->next;
            close_connection(e, c);
        }
        if (e->ops->free_args) e->ops->free_args(e->args);
        rpc_free(e);
    }
    rpc_watch_set_free(ctx->watch);
    rpc_free(ctx);
}

// Every context of the process but `keep`, freed (a fresh worker's copies).
void rpc_context_free_others(RpcContext* keep) {
    RpcGuard guard;
    RpcContext* ctx = g_contexts;
    g_contexts = keep;
    if (keep) keep->all_prev = keep->all_next = nullptr;
    while (ctx) {
        RpcContext* next = ctx->all_next;
        if (ctx != keep) rpc_context_free(ctx, 0);
        ctx = next;
    }
}

// The new connection is neither connected nor busy, and the endpoint's limit is not checked. A
// handle still in state RPC_STATE_NEW is connected when rpc_context_take_connection picks it.
int rpc_endpoint_add_connection(RpcEndpoint* e, RpcHandle** out) {
    return open_connection(e, false, out);
}

// Gives up the record but not the handle: unlike rpc_context_drop_connection, this neither
// destroys the handle nor discards its pending requests, so the caller must look after both.
void rpc_context_unlink_connection(RpcContext* ctx, RpcHandle* h) {
    RpcGuard guard;
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        for (RpcConnection** link = &e->connections; *link; link = &(*link)->next) {
            RpcConnection* c = *link;
            if (c->handle != h) continue;
            *link = c->next;
            rpc_free(c);
            if (e->count) --e->count;
            return;
        }
    }
}

int rpc_context_connection_count(const RpcContext* ctx) {
    int n = 0;
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next)
        for (RpcConnection* c = e->connections; c; c = c->next) ++n;
    return n;
}

// Builds the endpoint completely before linking it into the context, so a failure at any step
// leaves the context as it was.
int rpc_context_add_endpoint(RpcContext* ctx, int type, unsigned limit, ...) {
    if (type == RPC_TRANSPORT_FD) return RPC_BAD_TYPE;
    RpcGuard guard;
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next)
        if (e->type == type) return RPC_HAS_ENDPOINT;
    const RpcTransportOps* ops = rpc_transport_ops(type);
    if (!ops) return RPC_BAD_TYPE;
    auto* e = static_cast<RpcEndpoint*>(rpc_malloc(sizeof(RpcEndpoint)));
    if (!e) return RPC_SYSTEM;
    *e = RpcEndpoint{type, limit, 0, nullptr, ops, nullptr, nullptr};
    va_list args;
    va_start(args, limit);
    e->args = ops->copy_args ? ops->copy_args(args) : nullptr;
    va_end(args);
    // Missing arguments mean failure, except for pipes, which can do without.
    if (!e->args && type != RPC_TRANSPORT_PIPE) {
        rpc_free(e);
        return RPC_SYSTEM;
    }
    // A transport without accept cannot open connections on demand, so all of them are made now.
    // With limit 3, three idle ones are created; if the third fails, the first two are closed
    // again and the endpoint is freed.
    if (!ops->accept) {
        for (unsigned i = 0; i < limit; ++i) {
            RpcHandle* h = nullptr;
            int r = ops->create(&h, e->args);
            RpcConnection* c = r == RPC_OK ? new_connection(h, 0) : nullptr;
            if (!c) {
                if (h) ops->destroy(h);
                while (RpcConnection* made = e->connections) {
                    e->connections = made->next;
                    close_connection(e, made);
                }
                if (ops->free_args) ops->free_args(e->args);
                rpc_free(e);
                return r == RPC_OK ? RPC_SYSTEM : r;
            }
            c->next = e->connections;
            e->connections = c;
            ++e->count;
        }
    }
    e->next = ctx->endpoints;
    ctx->endpoints = e;
    return RPC_OK;
}

// A context has at most one endpoint per type, so the first match is the only one.
int rpc_context_set_peer_uid(RpcContext* ctx, uid_t uid) {
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        if (e->type == RPC_TRANSPORT_UNIX && e->args) {
            static_cast<RpcSocketArgs*>(e->args)->peer_uid = uid;
            return RPC_OK;
        }
    }
    return RPC_NOT_FOUND;
}

// Prefers an idle pooled connection, connecting it first if it is new. Only when none is left does
// it open another, on the first endpoint whose transport has accept.
int rpc_context_take_connection(RpcContext* ctx, RpcHandle** out) {
    for (;;) {
        RpcEndpoint* opener = nullptr;
        bool restart = false;
        for (RpcEndpoint* e = ctx->endpoints; e && !restart; e = e->next) {
            if (!opener && e->ops->accept) opener = e;
            for (RpcConnection* c = e->connections; c; c = c->next) {
                if (c->busy) continue;
                if (c->handle->state == RPC_STATE_NEW && e->ops->connect(c->handle) != RPC_OK) {
                    // Dropping frees c, so the walk cannot continue from it and starts again from
                    // the first endpoint. The failure itself is not reported.
                    rpc_context_drop_connection(c->handle, ctx);
                    restart = true;
                    break;
                }
                c->busy = 1;
                c->last_use = now();
                *out = c->handle;
                return RPC_OK;
            }
        }
        if (restart) continue;
        // A limit of 0 never stops opening. With limit 2 and two busy connections the answer is
        // RPC_NOT_AVAILABLE.
        if (!opener || (opener->limit && opener->count >= opener->limit)) return RPC_NOT_AVAILABLE;
        return open_connection(opener, true, out);
    }
}

int rpc_context_release_connection(RpcContext* ctx, RpcHandle* h) {
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        if (e->type != h->type) continue;
        for (RpcConnection* c = e->connections; c; c = c->next) {
            if (c->handle == h) {
                c->busy = 0;
                // Idle time for reap_idle is counted from the release, not from the start of the
                // call.
                c->last_use = now();
                return RPC_OK;
            }
        }
    }
    return RPC_NOT_FOUND;
}

int rpc_context_drop_connection(RpcHandle* h, RpcContext* ctx) {
    RpcGuard guard;
    int others = 0;
    for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
        if (e->type != h->type) continue;
        for (RpcConnection** link = &e->connections; *link;) {
            RpcConnection* c = *link;
            if (c->handle != h) {
                // Counts only connections on endpoints of the handle's type.
                ++others;
                link = &c->next;
                continue;
            }
            *link = c->next;
            close_connection(e, c);
            if (e->count) --e->count;
        }
    }
    return others;
}

// ---- clients --------------------------------------------------------------------

void rpc_client_init(RpcClient* client) {
    client->contexts = nullptr;
}

// The next context is read before the free, which ends the memory holding client_next.
void rpc_client_free(RpcClient* client) {
    while (RpcContext* ctx = client->contexts) {
        client->contexts = ctx->client_next;
        rpc_context_free(ctx, 1);
    }
}

// From here on the client owns the context and frees it. The bound flag keeps it out of a second
// chain, as it has a single client_next. The newest context goes to the head and is the first one
// asked for connections.
int rpc_client_add(RpcClient* client, const char* service, RpcContext* ctx) {
    if (!ctx) return RPC_SYSTEM;
    if (ctx->bound) return RPC_ALREADY;
    ctx->service = rpc_hash_name(service);
    ctx->bound = 1;
    ctx->client_next = client->contexts;
    client->contexts = ctx;
    return RPC_OK;
}

int rpc_client_get_connection(RpcClient* client, RpcHandle** out, int no_retry) {
    int failures = 0;
    while (RpcContext* ctx = client->contexts) {
        int r = rpc_context_take_connection(ctx, out);
        if (r == RPC_OK) return RPC_OK;
        // Having every connection busy is no fault of the context, so it is reported at once and
        // never costs the client its context.
        if (no_retry || r == RPC_NOT_AVAILABLE) return r;
        if (++failures > 3) {
            // Taken off the client's chain first, because rpc_context_free does not touch that
            // chain. Its pending requests are discarded with it.
            client->contexts = ctx->client_next;
            rpc_context_free(ctx, 1);
        }
        usleep(10);
    }
    return RPC_NO_CONTEXT;
}

// Offered to every context; those that do not hold the handle answer RPC_NOT_FOUND, which is
// ignored.
void rpc_client_release(RpcClient* client, RpcHandle* h) {
    for (RpcContext* ctx = client->contexts; ctx; ctx = ctx->client_next)
        rpc_context_release_connection(ctx, h);
}

void rpc_client_drop_connection(RpcClient* client, RpcHandle* h) {
    // Find the holder first: dropping destroys the handle.
    for (RpcContext* ctx = client->contexts; ctx; ctx = ctx->client_next) {
        for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
            for (RpcConnection* c = e->connections; c; c = c->next) {
                if (c->handle == h) {
                    rpc_context_drop_connection(h, ctx);
                    return;
                }
            }
        }
    }
}

namespace {
// The next pointer is read after f returns, so f must not unlink or free the connection.
template <typename F>
void for_each_connection(RpcClient* client, F f) {
    for (RpcContext* ctx = client->contexts; ctx; ctx = ctx->client_next)
        for (RpcEndpoint* e = ctx->endpoints; e; e = e->next)
            for (RpcConnection* c = e->connections; c; c = c->next) f(c);
}
}  // namespace

// Adds to the set and only ever raises highest, so the caller must clear the set and give highest
// a starting value.
void rpc_client_fdset(RpcClient* client, int* highest, fd_set* set) {
    for_each_connection(client, [&](RpcConnection* c) {
        int fd = c->handle->read_fd;
        // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
        if (fd < 0 || fd >= FD_SETSIZE) return;
        FD_SET(fd, set);
        if (fd > *highest) *highest = fd;
    });
}

void rpc_client_for_each_fd(RpcClient* client, void* cookie, void (*callback)(void*, pollfd*)) {
    for_each_connection(client, [&](RpcConnection* c) {
        if (c->handle->read_fd < 0) return;
        // The record lives only for the duration of the callback, which must copy it to keep it.
        pollfd record{c->handle->read_fd, POLLIN, 0};
        callback(cookie, &record);
    });
}

// Answers 1 or 0, not a number of matches, and compares descriptors only, without looking at the
// events.
int rpc_client_owns_fd(RpcClient* client, const pollfd* records, unsigned count) {
    int owned = 0;
    for_each_connection(client, [&](RpcConnection* c) {
        for (unsigned i = 0; i < count; ++i)
            if (c->handle->read_fd >= 0 && records[i].fd == c->handle->read_fd) owned = 1;
    });
    return owned;
}

// Makes one pass: closes stale connections, connects new ones, watches the busy ones and lets
// reply_callback handle what has arrived. The watch set is built afresh each time, so it holds no
// handle from an earlier pass.
int rpc_client_dispatch(RpcClient* client) {
    RpcWatchSet* watch = rpc_watch_set_new();
    if (!watch) return rpc_pending_count();
    int registered = 0;
    for (RpcContext* ctx = client->contexts; ctx; ctx = ctx->client_next) {
        reap_idle(ctx);
        for (RpcEndpoint* e = ctx->endpoints; e; e = e->next) {
            for (RpcConnection** link = &e->connections; *link;) {
                RpcConnection* c = *link;
                if (c->handle->state == RPC_STATE_NEW && e->ops->connect(c->handle) != RPC_OK) {
                    *link = c->next;
                    close_connection(e, c);
                    if (e->count) --e->count;
                    continue;
                }
                // Idle connections have no call outstanding and are not watched. The context is
                // passed along as the data of reply_callback.
                if (c->busy &&
                    rpc_watch_add(watch, c->handle, RPC_SET_READ, reply_callback, ctx) == RPC_OK)
                    ++registered;
                link = &c->next;
            }
        }
    }
    int result = 0;
    if (registered) {
        rpc_watch_run(watch, 0);
        result = rpc_pending_count();
    }
    rpc_watch_set_free(watch);
    return result;
}

// ---- pending requests ------------------------------------------------------------

int rpc_pending_add(RpcBuffer* request, uint32_t method, uint32_t service, RpcHandle* h,
                    pid_t server_pid) {
    RpcGuard guard;
    // The number is used up even when the allocation below fails, so numbers can have gaps. In
    // that case the request buffer stays with the caller.
    int sequence = ++g_sequence;
    auto* p = static_cast<Pending*>(rpc_malloc(sizeof(Pending)));
    if (!p) return -1;
    // Encoding left the offset at the end; the reply handler can now read the request from its
    // start.
    rpc_buffer_rewind(request);
    *p = Pending{request, service, method, h, now(), sequence, server_pid, 0, g_pending};
    g_pending = p;
    return sequence;
}

// Ownership of the request buffer passes to the caller. When nothing is found, the three outputs
// are left untouched.
int rpc_pending_take(RpcHandle* h, uint32_t* method, uint32_t* service, RpcBuffer** request) {
    RpcGuard guard;
    for (Pending** link = &g_pending; *link; link = &(*link)->next) {
        Pending* p = *link;
        if (p->handle != h) continue;
        *link = p->next;
        *method = p->method;
        *service = p->service;
        *request = p->request;
        rpc_free(p);
        return RPC_OK;
    }
    return RPC_NOT_FOUND;
}

// Counts the calls of all clients in the process, not of one.
int rpc_pending_count() {
    int n = 0;
    for (Pending* p = g_pending; p; p = p->next) ++n;
    return n;
}

// Works only while the call is pending; once its reply has been taken, the number matches nothing.
void rpc_interrupt_worker(int sequence) {
    for (Pending* p = g_pending; p; p = p->next) {
        if (p->sequence == sequence) {
            if (p->server_pid > 0) kill(p->server_pid, SIGRTMIN + 4);
            // Passed on once the acknowledgement names the serving process.
            if (p->server_pid < 0) p->interrupt_due = 1;
            return;
        }
    }
}
