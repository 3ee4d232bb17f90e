// The engine server "server_local": one method, "CheckFile", served in mode 1
// (a forked process per connection) by the processes forked from the
// engine-manager worker, which inherit its engine wrapper with the loaded
// bases. Each check consults the file status cache, scans under an optional
// time limit and answers a result code and the names the engine reported.
// SIGRTMIN+4 and the time limit interrupt a check, SIGRTMIN+3 ends the
// process, SIGSEGV leaves a core dump below the core folder of the daemon settings
// (config/daemon_settings.h, whose check hook the serving process runs before
// each scan).
//
// The calling side: a synchronous client and an asynchronous client whose
// replies reach its completion function (one asynchronous client per
// process: the replies of "server_local" have one handler).
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/rpc_context.h"

class NewQivAvEngine;

// The "CheckFile" reply; the strings are rpc_malloc allocations (null for "").
struct CheckFileReply {
    uint32_t event_flag;
    uint32_t result_code;
    char* warning;
    char* detected;
    char* suspicious;
    char* cured;
};
// Frees the four strings and nulls them.
void check_file_reply_free(CheckFileReply* reply);

// The reply's result code for the wrapper's result bits.
uint32_t check_result_code(uint32_t bits);
// What a finished check does to the file's cache record: `bits` are the
// result bits, `present` whether the lookup found a record.
enum class CacheAction { kKeep, kRecordClean, kRemove };
CacheAction cache_action(uint32_t bits, bool engine_error, bool interrupted, bool present);
// The wrapper options a request's options give.
uint32_t engine_server_options(uint32_t request_options);
// The names with one blank between them.
std::string join_names(const std::vector<std::string>& names);

// ---- in the engine-manager process ------------------------------------------------
// The engine server as the engine-manager worker holds it. Its serving
// processes inherit the object (the context's owner) with the engine.
class EngineServer {
public:
    EngineServer() = default;
    ~EngineServer() { stop(); }
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // Starts the engine server on `socket_path` with `engine`: 0, or 6.
    int start(const std::string& socket_path, NewQivAvEngine* engine);
    // Stops a running engine server, removes its socket and its folder.
    void stop();
    bool running() const { return context_ != nullptr; }
    const std::string& socket_path() const { return socket_path_; }
    NewQivAvEngine* engine() const { return engine_; }

private:
    std::string socket_path_;
    NewQivAvEngine* engine_ = nullptr;
    RpcContext* context_ = nullptr;  // while it runs
};

// ---- in the engine-server processes ----------------------------------------------
// Whether the running check was asked to stop (interruption, termination).
bool engine_server_interrupted();
bool engine_server_terminating();

// ---- calling side -------------------------------------------------------------------
struct ServerLocalClient;
struct ServerLocalClientOps {
    int (*bind)(ServerLocalClient* self, RpcContext* context);
    // Frees the bound contexts, unregisters "server_local" and the object.
    void (*free)(ServerLocalClient* self);
};
struct ServerLocalClient {
    const ServerLocalClientOps* ops;
    int (*CheckFile)(ServerLocalClient* self, const char* path, uint32_t request_id,
                     uint32_t options, uint32_t time_limit, CheckFileReply* reply,
                     uint16_t* interrupted);
    RpcClient client;
};
int server_local_client_create(ServerLocalClient** out);

// Called once per reply; status 12 when none could be read. The strings
// belong to the caller of the completion function.
using CheckFileCompletion =
    std::function<void(const char* path, uint32_t request_id, uint32_t options, uint32_t time_limit,
                       const CheckFileReply* reply, uint16_t status)>;
struct ServerLocalCompletions {
    CheckFileCompletion check_file_done;
};
struct ServerLocalAsyncClient;
struct ServerLocalAsyncClientOps {
    int (*bind)(ServerLocalAsyncClient* self, RpcContext* context);
    void (*free)(ServerLocalAsyncClient* self);
    int (*dispatch)(ServerLocalAsyncClient* self);
    void (*fdset)(ServerLocalAsyncClient* self, int* highest, fd_set* set);
    void (*for_each_fd)(ServerLocalAsyncClient* self, void* cookie,
                        void (*callback)(void*, pollfd*));
    int (*owns_fd)(ServerLocalAsyncClient* self, const pollfd* records, unsigned count);
    void (*interrupt)(ServerLocalAsyncClient* self, int sequence);
};
struct ServerLocalAsyncClient {
    const ServerLocalAsyncClientOps* ops;
    int (*CheckFile)(ServerLocalAsyncClient* self, const char* path, uint32_t request_id,
                     uint32_t options, uint32_t time_limit, int* sequence);
    RpcClient client;
    CheckFileCompletion done;
};
// 0, 8 while another asynchronous client of the process exists, or 14.
// The reply handler finds the client through the context the reply came on.
int server_local_async_client_create(const ServerLocalCompletions* completions,
                                     ServerLocalAsyncClient** out);
