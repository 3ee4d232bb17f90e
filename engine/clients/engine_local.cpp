/*
 * Checks files through a local socket, with one client for blocking calls and another for calls
 * whose answers arrive later. connect must succeed before either kind of check can make a call. An
 * asynchronous check is entered in the shared request table under its file id, and its completion
 * takes the entry out again and delivers the outcome. Cancelling removes the entry, so a late
 * answer finds nothing to deliver.
 */
#include "clients/engine_local.h"

#include "services/engine_error.h"
#include "services/engine_server.h"

// Resetting the pointers makes a second call harmless and marks the engine as not connected for
// the other methods.
void QivEngine_Local::free_clients() {
    if (sync_ != nullptr) sync_->ops->free(sync_);
    sync_ = nullptr;
    if (async_ != nullptr) async_->ops->free(async_);
    async_ = nullptr;
}

QivEngine_Local::QivEngine_Local(std::string socket_path, unsigned connection_limit,
                                 EngineRequests& requests)
    : socket_path_(std::move(socket_path)),
      connection_limit_(connection_limit),
      requests_(requests) {}

QivEngine_Local::~QivEngine_Local() {
    free_clients();
}

// May be called again: the old clients go first. On an error both clients are null and no context
// is left behind.
void QivEngine_Local::connect() {
    free_clients();
    // The first context is for the synchronous client, the second for the asynchronous one. A
    // non-null entry is still owned by this function.
    RpcContext* contexts[2] = {nullptr, nullptr};
    // Cleans up and returns the error for the caller to throw. Contexts already handed to a client
    // must be null by then, or they would be freed twice.
    auto fail = [this, &contexts](int code = 7) {
        free_clients();
        for (RpcContext* context : contexts)
            if (context != nullptr) rpc_context_free(context, 1);
        return QivEngineError(code, "");
    };
    for (RpcContext*& context : contexts) {
        if (rpc_context_new(&context) != RPC_OK) throw fail();
        if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, connection_limit_,
                                     socket_path_.c_str()) != RPC_OK)
            throw fail();
    }
    // The asynchronous client first: while another one exists, nothing of
    // this engine may touch the registration of "server_local".
    const ServerLocalCompletions completions{
        [this](const char*, uint32_t file_id, uint32_t, uint32_t, const CheckFileReply* reply,
               uint16_t status) { check_done(file_id, reply, status); }};
    const int made = server_local_async_client_create(&completions, &async_);
    // Another asynchronous client holds the registration, which gets code 5 instead of the general
    // 7.
    if (made == RPC_ALREADY) throw fail(5);
    if (made != RPC_OK) throw fail();
    if (server_local_client_create(&sync_) != RPC_OK) throw fail();
    // Once bound, a context belongs to its client and is freed with it.
    if (sync_->ops->bind(sync_, contexts[0]) != RPC_OK) throw fail();
    contexts[0] = nullptr;
    // The second entry is not cleared after binding, because nothing that could call fail comes
    // after it.
    if (async_->ops->bind(async_, contexts[1]) != RPC_OK) throw fail();
}

// Writes to result only on success; every failure leaves it as it was and throws.
void QivEngine_Local::check_file_sync(const std::string& path, CheckOutcome* result,
                                      uint32_t options, uint32_t time_limit) {
    if (sync_ == nullptr) throw QivEngineError(7);
    CheckFileReply reply{};
    uint16_t interrupted = 0;
    const int r =
        sync_->CheckFile(sync_, path.c_str(), 0, options, time_limit, &reply, &interrupted);
    if (r == RPC_NOT_AVAILABLE) throw QivEngineError(15);
    if (r != RPC_OK) throw QivEngineError(7);
    // The call itself can succeed while the check was interrupted, so this flag is tested apart
    // from the return code, and the reply is freed before the throw.
    if (interrupted != 0) {
        check_file_reply_free(&reply);
        throw QivEngineError(8);
    }
    *result = outcome_from_reply(reply);
    check_file_reply_free(&reply);
}

void QivEngine_Local::check_file_async(const std::string& path, int file_id, uint32_t options) {
    // When the table joins this check to a request, no call is made, and the connection is not
    // even looked at.
    if (requests_.join(path, file_id)) return;
    if (async_ == nullptr) throw QivEngineError(7, "");
    int handle = 0;
    const int r = async_->CheckFile(async_, path.c_str(), static_cast<uint32_t>(file_id), options,
                                    0, &handle);
    if (r == RPC_NOT_AVAILABLE) throw QivEngineError(15, "");
    if (r != RPC_OK)
        throw QivEngineError(
            7, "fileid=" + std::to_string(file_id) + " comm_err=" + std::to_string(r));
    // Added only after the call was started, so a failed start leaves no entry. The handle is kept
    // for cancel_request.
    requests_.add(file_id, EngineRequest{kLocalEngineKind, 1, path, handle});
}

void QivEngine_Local::fill_fd_sets(int* highest, fd_set* read_set, fd_set*) {
    if (async_ != nullptr) async_->ops->fdset(async_, highest, read_set);
}

void QivEngine_Local::process_fd_sets(QivPoll* poller) {
    if (async_ == nullptr) return;
    // The callback captures nothing and gets the poller through the cookie. Only the descriptor is
    // taken from each record, and it is watched for input.
    async_->ops->for_each_fd(async_, poller, [](void* cookie, pollfd* record) {
        pollfd watched{record->fd, POLLIN, 0};
        static_cast<QivPoll*>(cookie)->add(&watched);
    });
}

bool QivEngine_Local::cancel_request(int file_id) {
    const EngineRequest* request = requests_.find(file_id);
    // The table is shared, so an entry of another engine kind is left alone and reported as not
    // cancelled.
    if (request == nullptr || request->kind != kLocalEngineKind) return false;
    // The handle is read from the entry before the entry is erased.
    if (async_ != nullptr) async_->ops->interrupt(async_, request->call_handle);
    requests_.erase(file_id);
    return true;
}

int QivEngine_Local::pending_requests() {
    return async_ != nullptr ? async_->ops->dispatch(async_) : 0;
}

void QivEngine_Local::check_done(uint32_t file_id, const CheckFileReply* reply, uint16_t status) {
    EngineRequest request;
    // The id travels unsigned and is turned back here, so -1 sent as 4294967295 finds its entry
    // again. No entry means the request was cancelled or already answered.
    if (!requests_.take(static_cast<int32_t>(file_id), &request)) return;
    if (status != 0 && status != 12) return;  // the serving process was interrupted
    // Status 12 delivers an empty outcome with the last argument true. Status 0 without a reply
    // also gives an empty outcome, but with false.
    const CheckOutcome outcome =
        status == 0 && reply != nullptr ? outcome_from_reply(*reply) : CheckOutcome{};
    requests_.deliver(request, static_cast<int32_t>(file_id), outcome, status == 12);
}
