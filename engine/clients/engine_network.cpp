#include "clients/engine_network.h"

#include "clients/engine_manager.h"
#include "services/engine_error.h"

namespace {

int g_instances = 0;

}  // namespace

QivEngine_Network::QivEngine_Network(const ScanDaemonServerList& servers,
                                     const ScanDaemonSettings& settings) {
    if (g_instances > 0) throw QivEngineError(9);
    pool_ = std::make_unique<ScanDaemonPool>(servers, settings);
    pool_->set_result_callback(network_check_done);
    ++g_instances;
}

QivEngine_Network::~QivEngine_Network() {
    pool_.reset();
    --g_instances;
}

void QivEngine_Network::drop_inherited() {
    pool_->drop_inherited();
    auto& table = engine_requests();
    for (auto entry = table.begin(); entry != table.end();)
        entry = entry->second.kind == kNetworkEngineKind ? table.erase(entry) : std::next(entry);
}

void QivEngine_Network::connect() {
    pool_->refresh();
}

void QivEngine_Network::check_file_sync(const std::string& path, CheckOutcome* result,
                                        uint32_t options, uint32_t) {
    pool_->check_sync(path, result, options);
}

void QivEngine_Network::check_file_async(const std::string& path, int file_id, uint32_t options) {
    if (join_outstanding(path, file_id)) return;
    auto& table = engine_requests();
    table[file_id] = EngineRequest{kNetworkEngineKind, 1, path, 0};
    try {
        pool_->check_async(path, file_id, options);
    } catch (...) {
        table.erase(file_id);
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

void network_check_done(const std::string&, int file_id, const CheckOutcome& outcome,
                        ScanDaemonEnd end) {
    EngineRequest request;
    if (!take_request(file_id, &request) || end == ScanDaemonEnd::kCancelled) return;
    QivEngine_Manager::deliver_to_waiting(request, file_id, outcome, end == ScanDaemonEnd::kFailed);
}
