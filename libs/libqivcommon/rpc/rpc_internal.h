// Library-internal state shared by the rpc area's files.
#ifndef QIV_RPC_RPC_INTERNAL_H
#define QIV_RPC_RPC_INTERNAL_H

#include "rpc/rpc.h"
#include "rpc/rpc_context.h"

extern const RpcEncoder kRpcEncoder;
extern const RpcDecoder kRpcDecoder;
extern const RpcEncoder kRpcSwappedEncoder;
extern const RpcDecoder kRpcSwappedDecoder;

// Holds the signal guard for a scope.
struct RpcGuard {
    RpcGuard() { rpc_signal_guard(0); }
    ~RpcGuard() { rpc_signal_guard(1); }
    RpcGuard(const RpcGuard&) = delete;
    RpcGuard& operator=(const RpcGuard&) = delete;
};

// Built-in operation tables.
extern const RpcTransportOps kRpcFdTransport;
extern const RpcTransportOps kRpcPipeTransport;
extern const RpcTransportOps kRpcUnixTransport;

// A registered transport.
struct RpcTransportEntry {
    int type;
    RpcTransportOps ops;
    const RpcEncoder* encoder;
    const RpcDecoder* decoder;
    RpcTransportEntry* next;
};
RpcTransportEntry* rpc_find_transport(int type);

// The wait mechanism that watches handles of `type`.
const RpcPollOps* rpc_poll_for(int type);

// Lifts every signal guard the process holds (a fresh worker).
void rpc_signal_guard_reset();

// Drops every pending request (rpc_init); defined with the contexts.
void rpc_pending_reset();

// Service side helpers (defined with the contexts).
// A new listening-side connection of the endpoint, counted and stamped.
int rpc_endpoint_add_connection(RpcEndpoint* endpoint, RpcHandle** handle);
// Removes the handle from the context without closing it.
void rpc_context_unlink_connection(RpcContext* context, RpcHandle* handle);
// Frees every context of the process but `keep` (a fresh worker's copies).
void rpc_context_free_others(RpcContext* keep);
// The number of connections the context holds.
int rpc_context_connection_count(const RpcContext* context);

#endif
