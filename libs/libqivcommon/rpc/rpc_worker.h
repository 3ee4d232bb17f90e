// Serving side of the service-call library: a service is a context with
// endpoints, a service handler registered under its name and a start mode.
//
//   mode 0  one forked worker serves every connection, one request at a time;
//   mode 1  a forked worker hands each listener to a listener process, which
//           forks one connection process per accepted connection;
//   mode 2  the calling process serves from its own loop (rpc_serve_step).
//
// The forked worker leads its own process group, starts with a clean signal
// mask, keeps only the descriptors of its connections, and reports over a
// pipe once it listens. rpc_context_stop sends SIGRTMIN+3 to the group and
// kills it with SIGKILL when it does not end within the stop limit of
// rpc_time_source(). Services install their SIGRTMIN+3 handler (calling
// rpc_set_stop) in their init function. Single-threaded.
#ifndef QIV_RPC_RPC_WORKER_H
#define QIV_RPC_RPC_WORKER_H

#include "rpc/rpc_context.h"

// Runs in the worker (mode 2: in the caller) after the listeners exist and
// before the start is reported.
using RpcInitFunction = void (*)(RpcContext* context);

// Starts the service. 0 once it serves (the forked worker listens); the
// worker's own failure status; 14 on a pipe, fork or handshake failure (a
// worker that died early). Mode 2 answers the failure to listen, if any. In
// the worker this call never returns.
int rpc_context_start(RpcContext* context, const char* service, int mode, RpcInitFunction init);
// Ends the service, waits for its whole process group and frees the context.
void rpc_context_stop(RpcContext* context);
// One non-blocking pass of a mode 2 service; the pass's wait result.
int rpc_serve_step(RpcContext* context);
// Serves requests on one connection: receives, acknowledges and runs the
// service handler. `wait`: wait for each request; `repeat`: until failure or
// stop. 0, or the failure that ended it; RPC_UNKNOWN_METHOD when the
// handler (or a missing one) did not know the request.
int rpc_serve_connection(RpcHandle* handle, uint32_t service, int wait, int repeat);
// Ends the current worker process with status 0 (exit hooks run).
[[noreturn]] void rpc_worker_exit();
// In a worker process: the context it serves (its `owner` names the serving
// object); null in any other process.
RpcContext* rpc_serving_context();

#endif
