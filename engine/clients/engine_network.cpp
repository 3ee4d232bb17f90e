/*
 * Runs checks on a ScanDaemonPool and reports the asynchronous ones through the shared requests
 * table: a check is entered there, handed to the pool, and removed by check_done() when the pool's
 * callback tells how it ended. Synchronous checks bypass the table.
 */
#include "clients/engine_network.h"

#include "services/engine_error.h"

QivEngine_Network::QivEngine_Network(const ScanDaemonServerList& servers,
                                     const ScanDaemonSettings& settings, EngineRequests& requests)
    : requests_(requests), pool_(std::make_unique<ScanDaemonPool>(servers, settings)) {
    pool_->set_result_callback([this](const std::string&, int file_id, const CheckOutcome& outcome,
                                      ScanDaemonEnd end) { check_done(file_id, outcome, end); });
}

QivEngine_Network::~QivEngine_Network() {
    pool_.reset();
}

void QivEngine_Network::drop_inherited() {
    pool_->drop_inherited();
    requests_.erase_kind(kNetworkEngineKind);
}

void QivEngine_Network::connect() {
    pool_->refresh();
}

void QivEngine_Network::check_file_sync(const std::string& path, CheckOutcome* result,
                                        uint32_t options, uint32_t) {
    pool_->check_sync(path, result, options);
}

void QivEngine_Network::check_file_async(const std::string& path, int file_id, uint32_t options) {
    // Joins whatever check holds the id, a local one included, since join() compares the path and
    // not the kind.
    if (requests_.join(path, file_id)) return;
    // Entered before the pool gets the check, so that check_done() finds it even if it ends at
    // once. The catch below removes it, or later callers would join a check that never started.
    requests_.add(file_id, EngineRequest{kNetworkEngineKind, 1, path, 0});
    try {
        pool_->check_async(path, file_id, options);
    } catch (...) {
        requests_.erase(file_id);
        throw;
    }
}

void QivEngine_Network::fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) {
    pool_->fill_fd_sets(highest, read_set, write_set);
}

void QivEngine_Network::process_fd_sets(QivPoll* poller) {
    pool_->register_fds(poller);
}

bool QivEngine_Network::cancel_request(int file_id) {
    return pool_->cancel(file_id);
}

int QivEngine_Network::pending_requests() {
    return pool_->process();
}

void QivEngine_Network::check_done(int file_id, const CheckOutcome& outcome, ScanDaemonEnd end) {
    EngineRequest request;
    // take() comes first so that a cancelled check leaves the table too.
    if (!requests_.take(file_id, &request) || end == ScanDaemonEnd::kCancelled) return;
    requests_.deliver(request, file_id, outcome, end == ScanDaemonEnd::kFailed);
}
