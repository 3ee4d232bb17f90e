// QivEngine_Local: checks files in the local engine server "server_local"
// over its UNIX socket, synchronously or asynchronously. One per process.
#pragma once

#include <cstdint>
#include <string>

#include "clients/qiv_engine.h"

struct CheckFileReply;
struct ServerLocalClient;
struct ServerLocalAsyncClient;

class QivEngine_Local : public QivEngine {
public:
    // Throws QivEngineError 5 while another local engine exists.
    QivEngine_Local(std::string socket_path, unsigned connection_limit);
    ~QivEngine_Local() override;
    QivEngine_Local(const QivEngine_Local&) = delete;
    QivEngine_Local& operator=(const QivEngine_Local&) = delete;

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

    std::string socket_path_;
    unsigned connection_limit_;
    ServerLocalClient* sync_ = nullptr;
    ServerLocalAsyncClient* async_ = nullptr;
};

// Called once per "CheckFile" reply of the asynchronous client; status 12
// when no reply could be read. Hands the outcome to the current manager's
// result handler once per waiting caller.
void local_check_done(const char* path, uint32_t file_id, uint32_t options, uint32_t time_limit,
                      const CheckFileReply* reply, uint16_t status);
