// The calling side of "server_local": the synchronous and the asynchronous
// "CheckFile" stubs.
#include <cstring>
#include <new>

#include "config/daemon_settings.h"
#include "services/engine_server.h"

namespace {

// Hashed by service_id() and also passed by name for binding, registering and unregistering; these
// uses have to agree, so the name is kept in one place.
constexpr char kService[] = "server_local";
constexpr char kMethod[] = "CheckFile";

// Hashed anew on each call. The same number goes into the sending, the matching of a received
// reply and the search for a reply owner.
uint32_t service_id() {
    return rpc_hash_name(kService);
}
uint32_t method_id() {
    return rpc_hash_name(kMethod);
}

// The order of the fields is the wire format: the path, then request id, options and time limit as
// one run of three 32-bit words. server_local_reply_handler decodes the kept request in this order
// too, so a change here must be made there as well.
void encode_request(const RpcEncoder* encode, RpcBuffer* buffer, const char* path,
                    uint32_t request_id, uint32_t options, uint32_t time_limit) {
    encode->put_string(buffer, path);
    const uint32_t words[3] = {request_id, options, time_limit};
    encode->put32(buffer, words, 3);
}

// Reads two 32-bit words, four strings and a 16-bit word, in that order. The strings become the
// record's, to be released with check_file_reply_free.
void decode_reply(const RpcDecoder* decode, RpcBuffer* buffer, CheckFileReply* reply,
                  uint16_t* interrupted) {
    uint32_t head[2] = {};
    decode->get32(buffer, head, 2);
    reply->event_flag = head[0];
    reply->result_code = head[1];
    // The list follows the order on the wire; swapping two entries would put texts into the wrong
    // fields without any error.
    for (char** text : {&reply->warning, &reply->detected, &reply->suspicious, &reply->cured})
        decode->get_string(buffer, text);
    decode->get16(buffer, interrupted, 1);
}

// Sends one "CheckFile" request on a connection of `client` (`async`: the
// connection flag of rpc_client_get_connection) and waits for its
// acknowledgement, which names the serving process in `*server`; without
// `server` it does not wait (the reply handling reads the acknowledgement).
// When no connection could be had, `*request` is left null and the error is
// returned; otherwise the caller owns `*request` and `*handle` whatever the
// sending answered.
int send_check_file(RpcClient* client, int async, const char* path, uint32_t request_id,
                    uint32_t options, uint32_t time_limit, RpcBuffer** request, RpcHandle** handle,
                    pid_t* server) {
    // The test hook can refuse a path before a buffer or a connection is taken, so the caller
    // finds `*request` null and has nothing to give back.
    const auto seam = QivConfig::daemon_test_hooks().engine_start;
    if (seam != nullptr && !seam(path)) return RPC_SYSTEM;
    RpcBuffer* buffer = rpc_buffer_new();
    if (buffer == nullptr) return RPC_SYSTEM;
    // The connection is taken before the encoding because the encoder is chosen by the handle.
    int r = rpc_client_get_connection(client, handle, async);
    if (r != RPC_OK) {
        rpc_buffer_free(buffer);
        return r;
    }
    encode_request(rpc_encoder(*handle), buffer, path, request_id, options, time_limit);
    *request = buffer;
    if (server == nullptr) return rpc_send(*handle, service_id(), method_id(), buffer);
    return rpc_call(*handle, service_id(), method_id(), buffer, server);
}

// ---- synchronous client --------------------------------------------------------

int sync_bind(ServerLocalClient* self, RpcContext* context) {
    return rpc_client_add(&self->client, kService, context);
}

// The client is a member of `self`, so its connections are freed before the object.
void sync_free(ServerLocalClient* self) {
    rpc_client_free(&self->client);
    rpc_unregister(kService);
    delete self;
}

// One blocking exchange: the request and its acknowledgement, then the reply. Both outputs are
// cleared first, so every error return leaves null strings and an `*interrupted` of 0.
int sync_check_file(ServerLocalClient* self, const char* path, uint32_t request_id,
                    uint32_t options, uint32_t time_limit, CheckFileReply* reply,
                    uint16_t* interrupted) {
    *reply = CheckFileReply{};
    *interrupted = 0;
    RpcBuffer* request = nullptr;
    RpcHandle* handle = nullptr;
    pid_t server = 0;
    int r = send_check_file(&self->client, 0, path, request_id, options, time_limit, &request,
                            &handle, &server);
    // A null request means that no connection was had, so there is none to drop or release.
    if (request == nullptr) return r;
    rpc_buffer_free(request);
    RpcBuffer* answer = nullptr;
    if (r == RPC_OK) {
        uint32_t service = service_id(), method = method_id();
        r = rpc_receive(handle, &service, &method, &answer);
    }
    // A connection whose exchange broke off may still carry part of it, which the next call would
    // read as its own. It is dropped; only a completed exchange releases it for reuse.
    if (r != RPC_OK) {
        rpc_buffer_free(answer);
        rpc_client_drop_connection(&self->client, handle);
        return r;
    }
    decode_reply(rpc_decoder(handle), answer, reply, interrupted);
    rpc_buffer_free(answer);
    rpc_client_release(&self->client, handle);
    return RPC_OK;
}

const ServerLocalClientOps kSyncOps = {sync_bind, sync_free};

// ---- asynchronous client -------------------------------------------------------

// The replies on a bound context reach this client: the context names it.
int async_bind(ServerLocalAsyncClient* self, RpcContext* context) {
    const int r = rpc_client_add(&self->client, kService, context);
    // Set only once the context has been added. server_local_reply_handler casts this pointer back
    // to the client, so nothing else may become the owner of a bound context.
    if (r == RPC_OK) context->owner = self;
    return r;
}

// The registration names `self` as its owner and is therefore removed before the object is
// deleted.
void async_free(ServerLocalAsyncClient* self) {
    rpc_client_free(&self->client);
    rpc_unregister(kService);
    delete self;
}

// This function and the next three pass straight through to the RpcClient, so that the caller's
// own select or poll loop can watch the connections and have replies handled.
int async_dispatch(ServerLocalAsyncClient* self) {
    return rpc_client_dispatch(&self->client);
}

void async_fdset(ServerLocalAsyncClient* self, int* highest, fd_set* set) {
    rpc_client_fdset(&self->client, highest, set);
}

void async_for_each_fd(ServerLocalAsyncClient* self, void* cookie,
                       void (*callback)(void*, pollfd*)) {
    rpc_client_for_each_fd(&self->client, cookie, callback);
}

int async_owns_fd(ServerLocalAsyncClient* self, const pollfd* records, unsigned count) {
    return rpc_client_owns_fd(&self->client, records, count);
}

// The client is not needed: the sequence number async_check_file gave out identifies the request.
void async_interrupt(ServerLocalAsyncClient*, int sequence) {
    rpc_interrupt_worker(sequence);
}

// On success the request is not freed here but stays with the pending entry, because the reply
// handler decodes the call's arguments from it. `*sequence` stays 0 on every error.
int async_check_file(ServerLocalAsyncClient* self, const char* path, uint32_t request_id,
                     uint32_t options, uint32_t time_limit, int* sequence) {
    *sequence = 0;
    RpcBuffer* request = nullptr;
    RpcHandle* handle = nullptr;
    // Not waiting for the acknowledgement: the serving process reads the
    // request while the caller goes on (one more check, other records).
    const int r = send_check_file(&self->client, 1, path, request_id, options, time_limit, &request,
                                  &handle, nullptr);
    if (request == nullptr) return r;
    // Nothing is pending yet, so no reply handling will take care of the request and the
    // connection; both are disposed of here.
    if (r != RPC_OK) {
        rpc_buffer_free(request);
        rpc_client_drop_connection(&self->client, handle);
        return r;
    }
    const int number = rpc_pending_add(request, method_id(), service_id(), handle, -1);
    if (number < 0) {
        // Its acknowledgement and reply would meet the connection's next call.
        rpc_buffer_free(request);
        rpc_client_drop_connection(&self->client, handle);
        return RPC_SYSTEM;
    }
    *sequence = number;
    return RPC_OK;
}

// The path and the three words come from the kept request, not from the reply, so the completion
// function gets the arguments of its call without the client storing them.
void server_local_reply_handler(RpcHandle* handle, uint32_t method, RpcBuffer* request,
                                RpcBuffer* reply) {
    if (method != method_id()) return;
    char* path = nullptr;
    uint32_t words[3] = {};
    const RpcDecoder* decode = rpc_decoder(handle);
    decode->get_string(request, &path);
    decode->get32(request, words, 3);
    CheckFileReply record{};
    uint16_t status = 0;
    // Without a reply the record stays zeroed. A result code of 0 then says nothing about the
    // file, and only the status 12 tells the two cases apart.
    if (reply != nullptr)
        decode_reply(decode, reply, &record, &status);
    else
        status = 12;
    RpcContext* context = rpc_replying_context();
    auto* client =
        context != nullptr ? static_cast<ServerLocalAsyncClient*>(context->owner) : nullptr;
    // The path and the record's strings are freed right after this call, so a completion function
    // that needs them later has to copy them.
    if (client != nullptr && client->done != nullptr)
        client->done(path, words[0], words[1], words[2], &record, status);
    // The connection goes back for reuse only when its reply was read. This comes after the
    // completion function, so a check started from within it cannot count on this connection.
    if (reply != nullptr && client != nullptr) rpc_client_release(&client->client, handle);
    rpc_free(path);
    check_file_reply_free(&record);
}

const ServerLocalAsyncClientOps kAsyncOps = {async_bind,     async_free,        async_dispatch,
                                             async_fdset,    async_for_each_fd, async_owns_fd,
                                             async_interrupt};

}  // namespace

// No reply handler is given, because sync_check_file reads its replies itself.
int server_local_client_create(ServerLocalClient** out) {
    *out = nullptr;
    const int r = rpc_register_reply_handler(kService, nullptr);
    if (r != RPC_OK) return r;
    auto* client = new (std::nothrow) ServerLocalClient{&kSyncOps, sync_check_file, {}};
    if (client == nullptr) return RPC_SYSTEM;
    rpc_client_init(&client->client);
    *out = client;
    return RPC_OK;
}

int server_local_async_client_create(const ServerLocalCompletions* completions,
                                     ServerLocalAsyncClient** out) {
    *out = nullptr;
    // The registration names the process's one asynchronous client.
    if (rpc_find_reply_owner(service_id()) != nullptr) return RPC_ALREADY;
    auto* client = new (std::nothrow)
        ServerLocalAsyncClient{&kAsyncOps, async_check_file, {}, completions->check_file_done};
    if (client == nullptr) return RPC_SYSTEM;
    // The registration takes the client as its owner, so the object has to exist first and is
    // deleted again when registering fails.
    const int r = rpc_register_reply_handler(kService, server_local_reply_handler, client);
    if (r != RPC_OK) {
        delete client;
        return r;
    }
    rpc_client_init(&client->client);
    *out = client;
    return RPC_OK;
}
