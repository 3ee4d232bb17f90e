// The engine-manager service "manager": a forked worker of the monitor that
// owns the engine wrapper, loads the bases on request and starts the engine
// server once they are loaded. Methods "Init", "LoadBases",
// "GetLocalServer" and "Finit"; one request at a time (mode 0).
#pragma once

#include <cstdint>
#include <string>

#include "rpc/rpc_context.h"

// ---- monitor side -------------------------------------------------------------------
// The service as the process that starts it holds it: the monitor's daemon
// makes one and keeps it across the monitor's restarts; the engine managers
// reach the service through its socket. The worker inherits the object.
class EngineManagerService {
public:
    EngineManagerService() = default;
    // Stops the service when it was started.
    ~EngineManagerService() { stop(); }
    EngineManagerService(const EngineManagerService&) = delete;
    EngineManagerService& operator=(const EngineManagerService&) = delete;

    // Starts the service once; throws QivEngineError 3 on failure.
    void start();
    // Stops the service (and with it the engine server), removes its socket.
    void stop();
    // The socket the calling contexts use; empty while not started.
    const std::string& socket_path() const { return socket_path_; }

private:
    std::string socket_path_;
    RpcContext* context_ = nullptr;  // while the worker runs
};

// The bases information as "LoadBases" answers it.
struct ManagerBasesInfo {
    char* text;  // rpc_malloc allocation, null for ""
    uint32_t first_counter;
    uint32_t second_counter;
    uint16_t year;
    uint16_t day;
    uint16_t month;
};

struct ManagerClient;
struct ManagerClientOps {
    int (*bind)(ManagerClient* self, RpcContext* context);
    // Frees the bound contexts, unregisters "manager" and the object.
    void (*free)(ManagerClient* self);
};
// The calling-side interface. Each stub zeroes its outputs and answers 0 or
// a library code; returned strings are rpc_malloc allocations.
struct ManagerClient {
    const ManagerClientOps* ops;
    int (*Init)(ManagerClient* self, const char* backup_folder, const char* cache_db,
                uint16_t cache_days, uint16_t cache_mail, uint16_t* status);
    int (*Finit)(ManagerClient* self, uint16_t* status);
    int (*LoadBases)(ManagerClient* self, const char* bases_folder, uint16_t set_type,
                     ManagerBasesInfo* info, uint32_t* result, char** error_text, uint16_t* status);
    int (*GetLocalServer)(ManagerClient* self, char** socket_path, uint32_t* result,
                          char** error_text, uint16_t* status);
    RpcClient client;
};
int manager_client_create(ManagerClient** out);
