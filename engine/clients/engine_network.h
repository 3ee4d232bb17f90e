// QivEngine_Network: checks files on outside scan daemons through a
// ScanDaemonPool. The engine manager makes it in modes 1 and 3; its
// asynchronous checks are outstanding in the manager's table and finish
// there. One thread.
#pragma once

#include <memory>
#include <string>

#include "clients/network_config.h"
#include "clients/qiv_engine.h"
#include "clients/scan_daemon_pool.h"

class QivEngine_Network : public QivEngine {
public:
    // Throws QivEngineError 13 for an empty server list.
    QivEngine_Network(const ScanDaemonServerList& servers, const ScanDaemonSettings& settings,
                      EngineRequests& requests);
    ~QivEngine_Network() override;
    QivEngine_Network(const QivEngine_Network&) = delete;
    QivEngine_Network& operator=(const QivEngine_Network&) = delete;

    void connect() override;
    // The time limit is not used: each wait is bounded by the exchange time-outs.
    void check_file_sync(const std::string& path, CheckOutcome* result, uint32_t options,
                         uint32_t time_limit) override;
    void check_file_async(const std::string& path, int file_id, uint32_t options) override;
    void fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) override;
    void process_fd_sets(QivPoll* poller) override;
    bool cancel_request(int file_id) override;
    int pending_requests() override;

    // In a forked child: forgets the parent's sessions and its outstanding
    // network checks.
    void drop_inherited();

    ScanDaemonPool& pool() { return *pool_; }

private:
    // The pool's result callback: finishes the check in the requests table,
    // a failed one with the failed flag; a cancelled one reaches nobody.
    void check_done(int file_id, const CheckOutcome& outcome, ScanDaemonEnd end);

    EngineRequests& requests_;
    std::unique_ptr<ScanDaemonPool> pool_;
};
