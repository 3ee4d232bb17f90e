// QivEngine_Manager: the monitor's single entry to file checking. It drives
// the engine-manager service "manager" it is given (start, bases loading,
// the engine server's socket) and owns the engines that carry the checks and
// the table of their outstanding asynchronous checks; every finished
// asynchronous check reaches its one result handler. The replies of the
// local engine server have one handler per process: while one manager's
// local engine is connected, another's is refused (QivEngineError 5).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "clients/network_config.h"
#include "clients/qiv_engine.h"

struct ManagerClient;

class EngineManagerService;
class QivEngine_Network;

class QivEngine_Manager {
public:
    // The bases information as the engine-manager service answers it.
    struct BasesInfo {
        std::string text;
        uint32_t first_counter = 0;
        uint32_t second_counter = 0;
        uint16_t year = 0;
        uint16_t day = 0;
        uint16_t month = 0;
    };

    // Every form is given the service it drives, which outlives it.
    // Mode 0: the local engine only.
    QivEngine_Manager(const EngineManagerService& service, int mode, unsigned connection_limit,
                      std::string bases_folder);
    // Mode 1: the network engine only (2 is not supported).
    QivEngine_Manager(const EngineManagerService& service, int mode,
                      const ScanDaemonServerList& servers, const ScanDaemonSettings& settings);
    // Mode 3: the local engine, the network engine when it is busy (4 is not
    // supported).
    QivEngine_Manager(const EngineManagerService& service, int mode, unsigned connection_limit,
                      std::string bases_folder, const ScanDaemonServerList& servers,
                      const ScanDaemonSettings& settings);
    ~QivEngine_Manager();
    QivEngine_Manager(const QivEngine_Manager&) = delete;
    QivEngine_Manager& operator=(const QivEngine_Manager&) = delete;

    // The process that made the connections.
    pid_t owner_pid() const { return pid_; }

    void set_backup_path(std::string folder) { backup_folder_ = std::move(folder); }
    void set_vcache(std::string database, uint16_t days, bool flag);
    void set_result_handler(EngineResultHandler handler) { handler_ = std::move(handler); }

    // Connects to the engine-manager service and sends "Init" once.
    void start();
    // Has the service load the bases (the stored folder when none is given)
    // and makes the local engine; answers the service's error text.
    std::string load_bases(const std::string& bases_folder, uint16_t set_type);
    std::string load_bases(uint16_t set_type);
    void create_local_engine();
    BasesInfo bases_info() const;

    void check_file(const std::string& path, int file_id, uint32_t options);
    void check_file_sync(const std::string& path, CheckOutcome* result, uint32_t options,
                         uint32_t time_limit);
    void fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set);
    void process_fd_sets(QivPoll* poller);
    bool cancel_request(int file_id);
    int pending_requests();
    bool is_busy();
    // Whether an asynchronous check under `file_id` still waits for its result.
    bool is_request_outstanding(int file_id) const;
    void check_fork();
    void reconnect();

private:
    QivEngine_Manager(const EngineManagerService& service, int mode);
    // Hands one finished check to the result handler (the engines finish
    // their checks in the requests table, which calls it).
    void deliver(const std::string& path, int file_id, const CheckOutcome& outcome, bool failed);
    bool network_only() const { return mode_ == 1 || mode_ == 2; }
    void drop_manager_client();

    const EngineManagerService& service_;
    ManagerClient* manager_client_ = nullptr;  // of the engine-manager service
    // Before the engines, which finish their checks in it.
    EngineRequests requests_;
    std::unique_ptr<QivEngine> local_;
    std::unique_ptr<QivEngine_Network> network_;
    BasesInfo bases_;
    std::string bases_folder_;
    std::string backup_folder_;
    std::string cache_database_;
    uint16_t cache_days_ = 0;
    bool cache_flag_ = false;
    int mode_ = 0;
    EngineResultHandler handler_;
    pid_t pid_ = 0;
    unsigned connection_limit_ = 0;
    int sync_checks_ = 0;
};
