// Service calls against a mode 0 worker: one synchronous call over a UNIX
// socket and over a pipe pair, and 100 asynchronous calls collected by
// rpc_client_dispatch.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/rpc_worker.h"

namespace {

// The benchmarks start an echo worker and time round trips of one 32-bit word to it. kServiceId
// and kEcho are shared by the service callback and the callers, and the Service constructor fills
// them, so a Service has to exist before a call is made. Synchronous calls wait for their own
// reply, while asynchronous ones are queued as pending and their replies reach count_reply, which
// works through g_client and g_replies.
const char kService[] = "bench.svc";
// Computed once the benchmark runs (not during static initialisation).
uint32_t kServiceId = 0;
uint32_t kEcho = 0;

// Echoes one 32-bit word.
int echo_service(RpcHandle* h, uint32_t method, RpcBuffer* request) {
    uint32_t word = 0;
    rpc_decoder(h)->get32(request, &word, 1);
    RpcBuffer* reply = rpc_buffer_new();
    rpc_encoder(h)->put32(reply, &word, 1);
    int r = rpc_send(h, kServiceId, method, reply);
    rpc_buffer_free(reply);
    return r;
}

// A started mode 0 service in a private folder.
struct Service {
    std::string dir;
    std::string path;
    RpcContext* context = nullptr;

    // The handler is registered before the context starts, so the worker has it when it begins to
    // serve.
    explicit Service(int type) {
        rpc_init();
        kServiceId = rpc_hash_name(kService);
        kEcho = rpc_hash_name("echo");
        // The benchmark library may run a benchmark function several times in one process, so a
        // registration left by an earlier Service is dropped first.
        rpc_unregister(kService);
        rpc_register_service(kService, echo_service);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/qiv-rpc-bench-XXXXXX";
        dir = mkdtemp(folder);
        path = dir + "/svc";
        rpc_context_new(&context);
        rpc_context_add_endpoint(context, type, 1, path.c_str());
        rpc_context_start(context, kService, RPC_MODE_WORKER, nullptr);
    }
    // The worker stops before its endpoint is removed, and the endpoint goes before the folder
    // because rmdir only removes an empty one.
    ~Service() {
        rpc_context_stop(context);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// True only if the call and the receive both succeed and the same word comes back.
bool sync_call(RpcHandle* h, uint32_t word) {
    RpcBuffer* request = rpc_buffer_new();
    rpc_encoder(h)->put32(request, &word, 1);
    pid_t server = 0;
    int r = rpc_call(h, kServiceId, kEcho, request, &server);
    rpc_buffer_free(request);
    uint32_t service = kServiceId, method = kEcho, back = 0;
    RpcBuffer* reply = nullptr;
    if (r == RPC_OK) r = rpc_receive(h, &service, &method, &reply);
    rpc_decoder(h)->get32(reply, &back, 1);
    rpc_buffer_free(reply);
    return r == RPC_OK && back == word;
}

void run_sync(benchmark::State& state, int type) {
    Service service(type);
    // The pipe pair's calling side lives in the starter's copy of the
    // context; a socket needs a context of its own.
    RpcContext* client = service.context;
    if (type == RPC_TRANSPORT_UNIX) {
        rpc_context_new(&client);
        rpc_context_add_endpoint(client, type, 1, service.path.c_str());
    }
    RpcHandle* h = nullptr;
    if (rpc_context_take_connection(client, &h) != RPC_OK) {
        state.SkipWithError("no connection");
        return;
    }
    uint32_t word = 0;
    for (auto _ : state) {
        // The word is raised before each call, so the first one sent is 1. It differs from the 0
        // that sync_call starts its result with, and a reply left over from the previous call
        // would not match either.
        if (!sync_call(h, ++word)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    // Only the socket run made a context of its own; the service's context is left to the Service
    // destructor.
    if (client != service.context) rpc_context_free(client, 1);
}

void BM_SyncCallUnixSocket(benchmark::State& state) {
    run_sync(state, RPC_TRANSPORT_UNIX);
}
void BM_SyncCallPipePair(benchmark::State& state) {
    run_sync(state, RPC_TRANSPORT_PIPE);
}

// The reply handler gets no argument for the caller's own data, so it finds the client through
// this global, which must be set before replies are dispatched.
RpcClient* g_client = nullptr;
int g_replies = 0;

// A null reply is not counted, but its connection is released all the same.
void count_reply(RpcHandle* h, uint32_t, RpcBuffer*, RpcBuffer* reply) {
    if (reply) ++g_replies;
    rpc_client_release(g_client, h);
}

void BM_AsyncCalls100(benchmark::State& state) {
    Service service(RPC_TRANSPORT_UNIX);
    rpc_register_reply_handler(kService, count_reply);
    RpcClient client;
    rpc_client_init(&client);
    g_client = &client;
    RpcContext* context = nullptr;
    rpc_context_new(&context);
    rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, service.path.c_str());
    rpc_client_add(&client, kService, context);
    std::vector<pollfd> fds;
    for (auto _ : state) {
        g_replies = 0;
        for (uint32_t i = 0; i < 100; ++i) {
            RpcHandle* h = nullptr;
            RpcBuffer* request = rpc_buffer_new();
            pid_t server = 0;
            if (rpc_client_get_connection(&client, &h, 0) != RPC_OK) {
                state.SkipWithError("no connection");
                return;
            }
            rpc_encoder(h)->put32(request, &i, 1);
            if (rpc_call(h, kServiceId, kEcho, request, &server) != RPC_OK) {
                state.SkipWithError("call failed");
                return;
            }
            rpc_pending_add(request, kEcho, kServiceId, h, server);
        }
        // The callback only appends, so the list is emptied before each poll. One dispatch need
        // not collect all replies, hence the loop until nothing is pending.
        while (rpc_pending_count() > 0) {
            fds.clear();
            rpc_client_for_each_fd(&client, &fds, [](void* cookie, pollfd* record) {
                static_cast<std::vector<pollfd>*>(cookie)->push_back(*record);
            });
            poll(fds.data(), fds.size(), -1);
            rpc_client_dispatch(&client);
        }
        // Fewer than 100 means that some pending calls ended without a reply.
        if (g_replies != 100) {
            state.SkipWithError("replies missing");
            break;
        }
    }
    // Counted per call and not per batch, so the rate compares with single calls.
    state.SetItemsProcessed(state.iterations() * 100);
    rpc_client_free(&client);
}

BENCHMARK(BM_SyncCallUnixSocket);
BENCHMARK(BM_SyncCallPipePair);
BENCHMARK(BM_AsyncCalls100);

}  // namespace
