// Calling side of the service-call library: contexts with one endpoint per
// transport type and a pool of connections each, clients that bind contexts
// to service names, and asynchronous calls collected by a host loop.
// The serving side ("rpc_worker.h") describes where a service listens with
// the same contexts and endpoints. Single-threaded, like "rpc/rpc.h".
#ifndef QIV_RPC_RPC_CONTEXT_H
#define QIV_RPC_RPC_CONTEXT_H

#include <poll.h>
#include <sys/select.h>

#include "rpc/rpc.h"

struct RpcConnection {
    time_t last_use;
    int busy;
    RpcHandle* handle;
    RpcConnection* next;
};

struct RpcEndpoint {
    int type;
    unsigned limit;  // 0: no limit
    unsigned count;
    void* args;  // from the transport's copy_args
    const RpcTransportOps* ops;
    RpcConnection* connections;
    RpcEndpoint* next;
};

// Start modes (see "rpc_worker.h").
enum : int { RPC_MODE_WORKER = 0, RPC_MODE_FORKING = 1, RPC_MODE_IN_PROCESS = 2 };

struct RpcContext {
    int mode;
    pid_t group;  // the worker's process group, in the starting process
    uint32_t service;
    int started;
    int bound;
    RpcEndpoint* endpoints;
    RpcWatchSet* watch;  // of an in-process service
    RpcContext* all_prev;
    RpcContext* all_next;
    RpcContext* client_next;
    void* owner;  // the serving object its starter names; the library never reads it
};

struct RpcClient {
    RpcContext* contexts;
};

// 0 or 14; the new context is in the process-wide list.
int rpc_context_new(RpcContext** context);
// Closes every connection (discarding their pending requests) and frees the
// context; `unlink` first removes it from the process-wide list. Null ignored.
void rpc_context_free(RpcContext* context, int unlink);
// Adds the endpoint of `type`; the variadic arguments go to the transport
// (type 2: the socket path, const char*). 0; 5 type 0 or unknown; 9 the
// context has one already; 14; or the failure creating a pipe pair.
int rpc_context_add_endpoint(RpcContext* context, int type, unsigned limit, ...);
// Which user's connections the serving side of the type 2 endpoint accepts
// (default: the server's own effective uid). 0, or 2 without such an endpoint.
int rpc_context_set_peer_uid(RpcContext* context, uid_t uid);
// A free connection, marked busy: 0; 3 none can be had; or the create or
// connect failure.
int rpc_context_take_connection(RpcContext* context, RpcHandle** handle);
// 0; 2 when the context does not hold the handle.
int rpc_context_release_connection(RpcContext* context, RpcHandle* handle);
// Removes, closes and destroys the handle (and its pending request); answers
// the number of other connections seen.
int rpc_context_drop_connection(RpcHandle* handle, RpcContext* context);

void rpc_client_init(RpcClient* client);
// Frees every bound context.
void rpc_client_free(RpcClient* client);
// 0; 8 when the context is bound already; 14.
int rpc_client_add(RpcClient* client, const char* service, RpcContext* context);
// A connection of the first context: 0; 1 no context left; 3; or the
// connect failure (with `no_retry`). A context that fails more than three
// times in a row is freed and the next one tried.
int rpc_client_get_connection(RpcClient* client, RpcHandle** handle, int no_retry);
void rpc_client_release(RpcClient* client, RpcHandle* handle);
void rpc_client_drop_connection(RpcClient* client, RpcHandle* handle);
// For a host loop: the read descriptors of every connection. rpc_client_fdset
// skips descriptors that do not fit an fd_set; the other two have no limit.
void rpc_client_fdset(RpcClient* client, int* highest, fd_set* set);
void rpc_client_for_each_fd(RpcClient* client, void* cookie, void (*callback)(void*, pollfd*));
// While a reply handler runs: the context the reply came on (its `owner`
// names the client object); null otherwise.
RpcContext* rpc_replying_context();
int rpc_client_owns_fd(RpcClient* client, const pollfd* records, unsigned count);
// Collects the replies that have arrived, without waiting, and hands each
// to the service's reply handler. Answers the requests still pending in the
// process, or 0 when no connection was busy.
int rpc_client_dispatch(RpcClient* client);

// Records an asynchronous call (takes the request buffer): its sequence
// number (1 after rpc_init), or -1 when memory is short. A server pid of -1:
// the call was sent without waiting for its acknowledgement (rpc_send); the
// reply handling reads it first, and an interruption asked for before it
// came is passed on then.
int rpc_pending_add(RpcBuffer* request, uint32_t method, uint32_t service, RpcHandle* handle,
                    pid_t server_pid);
// Takes the handle's pending request: 0, or 2 when there is none.
int rpc_pending_take(RpcHandle* handle, uint32_t* method, uint32_t* service, RpcBuffer** request);
int rpc_pending_count();
// Sends SIGRTMIN+4 to the process serving the pending request; an unknown
// number does nothing.
void rpc_interrupt_worker(int sequence);

#endif
