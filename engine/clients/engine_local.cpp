#include "clients/engine_local.h"

#include "clients/engine_manager.h"
#include "services/engine_error.h"
#include "services/engine_server.h"

namespace {

// One local engine per process: the engine server's reply handler is the
// process's.
int g_instances = 0;

constexpr ServerLocalCompletions kCompletions{local_check_done};

}  // namespace

void QivEngine_Local::free_clients() {
    if (sync_ != nullptr) sync_->ops->free(sync_);
    sync_ = nullptr;
    if (async_ != nullptr) async_->ops->free(async_);
    async_ = nullptr;
}

QivEngine_Local::QivEngine_Local(std::string socket_path, unsigned connection_limit)
    : socket_path_(std::move(socket_path)), connection_limit_(connection_limit) {
    if (g_instances > 0) throw QivEngineError(5);
    ++g_instances;
}

QivEngine_Local::~QivEngine_Local() {
    free_clients();
    --g_instances;
}

void QivEngine_Local::connect() {
    free_clients();
    RpcContext* contexts[2] = {nullptr, nullptr};
    auto fail = [this, &contexts]() {
        free_clients();
        for (RpcContext* context : contexts)
            if (context != nullptr) rpc_context_free(context, 0);
        return QivEngineError(7, "");
    };
    for (RpcContext*& context : contexts) {
        if (rpc_context_new(&context) != RPC_OK) throw fail();
        if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, connection_limit_,
                                     socket_path_.c_str()) != RPC_OK)
            throw fail();
    }
    if (server_local_client_create(&sync_) != RPC_OK) throw fail();
    if (server_local_async_client_create(&kCompletions, &async_) != RPC_OK) throw fail();
    // Once bound, a context belongs to its client and is freed with it.
    if (sync_->ops->bind(sync_, contexts[0]) != RPC_OK) throw fail();
    contexts[0] = nullptr;
    if (async_->ops->bind(async_, contexts[1]) != RPC_OK) throw fail();
}

void QivEngine_Local::check_file_sync(const std::string& path, CheckOutcome* result,
                                      uint32_t options, uint32_t time_limit) {
    if (sync_ == nullptr) throw QivEngineError(7);
    CheckFileReply reply{};
    uint16_t interrupted = 0;
    const int r =
        sync_->CheckFile(sync_, path.c_str(), 0, options, time_limit, &reply, &interrupted);
    if (r == RPC_NOT_AVAILABLE) throw QivEngineError(15);
    if (r != RPC_OK) throw QivEngineError(7);
    if (interrupted != 0) {
        check_file_reply_free(&reply);
        throw QivEngineError(8);
    }
    *result = outcome_from_reply(reply);
    check_file_reply_free(&reply);
}

void QivEngine_Local::check_file_async(const std::string& path, int file_id, uint32_t options) {
    if (join_outstanding(path, file_id)) return;
    if (async_ == nullptr) throw QivEngineError(7, "");
    int handle = 0;
    const int r = async_->CheckFile(async_, path.c_str(), static_cast<uint32_t>(file_id), options,
                                    0, &handle);
    if (r == RPC_NOT_AVAILABLE) throw QivEngineError(15, "");
    if (r != RPC_OK)
        throw QivEngineError(
            7, "fileid=" + std::to_string(file_id) + " comm_err=" + std::to_string(r));
    engine_requests()[file_id] = EngineRequest{kLocalEngineKind, 1, path, handle};
}

void QivEngine_Local::fill_fd_sets(int* highest, fd_set* read_set, fd_set*) {
    if (async_ != nullptr) async_->ops->fdset(async_, highest, read_set);
}

void QivEngine_Local::process_fd_sets(QivPoll* poller) {
    if (async_ == nullptr) return;
    async_->ops->for_each_fd(async_, poller, [](void* cookie, pollfd* record) {
        pollfd watched{record->fd, POLLIN, 0};
        static_cast<QivPoll*>(cookie)->add(&watched);
    });
}

bool QivEngine_Local::cancel_request(int file_id) {
    auto& table = engine_requests();
    const auto found = table.find(file_id);
    if (found == table.end() || found->second.kind != kLocalEngineKind) return false;
    if (async_ != nullptr) async_->ops->interrupt(async_, found->second.call_handle);
    table.erase(found);
    return true;
}

int QivEngine_Local::pending_requests() {
    return async_ != nullptr ? async_->ops->dispatch(async_) : 0;
}

void local_check_done(const char*, uint32_t file_id, uint32_t, uint32_t,
                      const CheckFileReply* reply, uint16_t status) {
    EngineRequest request;
    if (!take_request(static_cast<int32_t>(file_id), &request)) return;
    if (status != 0 && status != 12) return;  // the serving process was interrupted
    const CheckOutcome outcome =
        status == 0 && reply != nullptr ? outcome_from_reply(*reply) : CheckOutcome{};
    QivEngine_Manager::deliver_to_waiting(request, static_cast<int32_t>(file_id), outcome,
                                          status == 12);
}
