// "CheckFile" round trips to a real engine server: the engine-manager worker
// started as the monitor starts it, the demo bases loaded, and one
// synchronous call per iteration on a kept connection.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "services/engine_server.h"
#include "services/manager_service.h"
#include "wrapper/av_engine.h"

namespace {

// Strips every trailing newline and carriage return, so a file holding "abc\r\n" gives "abc". A
// file that cannot be opened gives an empty string, with no error raised here.
std::string trusted_key() {
    std::ifstream in(std::string(QIV_DEMO_DIR) + "/trusted.key");
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

// The manager with loaded bases and a synchronous client of its engine server.
struct Engine {
    EngineManagerService service;
    ManagerClient* manager = nullptr;
    ServerLocalClient* local = nullptr;
    bool ready = false;

    // An early return still leaves a fully constructed object, so the destructor runs and releases
    // whatever was created. The key is set before the service starts, and the bases are loaded
    // before the engine server's socket path is asked for.
    Engine() {
        QivAvEngine::set_trusted_key(trusted_key());
        service.start();
        RpcContext* ctx = nullptr;
        if (manager_client_create(&manager) != RPC_OK || rpc_context_new(&ctx) != RPC_OK) return;
        rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0, service.socket_path().c_str());
        manager->ops->bind(manager, ctx);
        uint16_t status = 0;
        uint32_t result = 1;
        char* error = nullptr;
        ManagerBasesInfo info{};
        manager->Init(manager, nullptr, nullptr, 0, 0, &status);
        const std::string bases = std::string(QIV_DEMO_DIR) + "/bases";
        manager->LoadBases(manager, bases.c_str(), 0, &info, &result, &error, &status);
        rpc_free(info.text);
        rpc_free(error);
        char* path = nullptr;
        manager->GetLocalServer(manager, &path, &result, &error, &status);
        rpc_free(error);
        // The chain stops at the first failure, and only a completed bind sets ready. The second
        // context carries the engine server's path, where the first carried the manager's.
        if (result == 0 && path != nullptr && server_local_client_create(&local) == RPC_OK &&
            rpc_context_new(&ctx) == RPC_OK &&
            rpc_context_add_endpoint(ctx, RPC_TRANSPORT_UNIX, 0, path) == RPC_OK &&
            local->ops->bind(local, ctx) == RPC_OK)
            ready = true;
        rpc_free(path);
    }
    // Either client may still be null after an early return or a failed step. Both are freed while
    // the service is still running, and it is stopped last.
    ~Engine() {
        if (local) local->ops->free(local);
        if (manager) manager->ops->free(manager);
        service.stop();
    }
};

// Starting the service, loading the bases and binding happen before the loop, so they stay out of
// the measured time. The expected code is 0 for the clean file and 1 for the EICAR file; checking
// it keeps a wrong verdict from being timed as a good call.
void check_round_trip(benchmark::State& state, const char* name, uint32_t expected) {
    Engine engine;
    if (!engine.ready) {
        state.SkipWithError("the engine server did not start");
        return;
    }
    const std::string path = std::string(QIV_DEMO_DIR) + "/files/" + name;
    for (auto _ : state) {
        CheckFileReply reply{};
        uint16_t interrupted = 0;
        const int rc =
            engine.local->CheckFile(engine.local, path.c_str(), 0, 0, 0, &reply, &interrupted);
        if (rc != RPC_OK || reply.result_code != expected) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break. The break jumps past the release at the bottom, so the reply is freed here as
            // well.
            state.SkipWithError("unexpected answer");
            check_file_reply_free(&reply);
            break;
        }
        check_file_reply_free(&reply);
    }
}

void BM_CheckFileClean(benchmark::State& state) {
    check_round_trip(state, "clean.txt", 0);
}
void BM_CheckFileEicar(benchmark::State& state) {
    check_round_trip(state, "eicar.com", 1);
}
BENCHMARK(BM_CheckFileClean);
BENCHMARK(BM_CheckFileEicar);

}  // namespace
