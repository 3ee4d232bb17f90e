// QivEngine_Local: checks files in the local engine server "server_local"
// over its UNIX socket, synchronously or asynchronously. Its asynchronous
// checks are outstanding in the table of the manager that made it, and
// their replies finish there.
#pragma once

#include <cstdint>
#include <string>

#include "clients/qiv_engine.h"

struct CheckFileReply;
struct ServerLocalClient;
struct ServerLocalAsyncClient;

class QivEngine_Local : public QivEngine {
public:
    QivEngine_Local(std::string socket_path, unsigned connection_limit, EngineRequests& requests);
    ~QivEngine_Local() override;
    QivEngine_Local(const QivEngine_Local&) = delete;
    QivEngine_Local& operator=(const QivEngine_Local&) = delete;

    // Throws QivEngineError 5 while another local engine of the process is
    // connected: the replies of "server_local" have one handler per process.
    void connect() override;
    void check_file_sync(const std::string& path, CheckOutcome* result, uint32_t options,
                         uint32_t time_limit) override;
    void check_file_async(const std::string& path, int file_id, uint32_t options) override;
    void fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) override;
    void process_fd_sets(QivPoll* poller) override;
    bool cancel_request(int file_id) override;
    int pending_requests() override;

private:
    void free_clients();
    // One "CheckFile" reply of the asynchronous client; status 12 when no
    // reply could be read. Finishes the check in the requests table.
    void check_done(uint32_t file_id, const CheckFileReply* reply, uint16_t status);

    std::string socket_path_;
    unsigned connection_limit_;
    EngineRequests& requests_;
    ServerLocalClient* sync_ = nullptr;
    ServerLocalAsyncClient* async_ = nullptr;
};
