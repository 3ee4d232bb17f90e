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
// replies reach a completion function (one asynchronous client per process).
#pragma once

#include <sys/select.h>

#include <cstdint>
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
// Starts the engine server on `socket_path` with `engine`: 0, or 6.
int start_engine_server(const std::string& socket_path, NewQivAvEngine* engine);
// Stops a running engine server, removes its socket and its folder.
void stop_engine_server();

// ---- in the engine-server processes ----------------------------------------------
int server_local_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request);
void vcache_check_file(const char* path, uint32_t request_id, uint32_t options, uint32_t time_limit,
                       CheckFileReply* reply, uint16_t* interrupted);
void engine_server_init(RpcContext* context);
void engine_server_at_exit();
void engine_signal_handler(int signal_number);
void engine_crash_handler(int signal_number);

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
using CheckFileCompletion = void (*)(const char* path, uint32_t request_id, uint32_t options,
                                     uint32_t time_limit, const CheckFileReply* reply,
                                     uint16_t status);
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
// 0, 8 when another reply handler holds "server_local", or 14.
int server_local_async_client_create(const ServerLocalCompletions* completions,
                                     ServerLocalAsyncClient** out);
// The reply handler of "server_local".
void server_local_reply_handler(RpcHandle* handle, uint32_t method, RpcBuffer* request,
                                RpcBuffer* reply);
