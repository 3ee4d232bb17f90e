// The monitor's client of the actions process.
#include "monitor/actions_client.h"

#include "rpc/rpc_context.h"

namespace {

struct ClientState {
    RpcClient client{};
    ActionsReplyFunctions replies;
    ActionsClientOps ops{};
    actions_client_async handle{};
};

ClientState* g_state = nullptr;

void reply_handler(RpcHandle* handle, uint32_t method, RpcBuffer* request, RpcBuffer* reply) {
    const RpcDecoder* dec = rpc_decoder(handle);
    if (request) rpc_buffer_rewind(request);
    if (method == rpc_hash_name(kMakeActionMethod)) {
        ActionRecord record;
        std::string path;
        decode_action_request(dec, request, &path, &record);
        uint16_t result = kActionNoReply;
        if (reply && !dec->get16(reply, &result, 1)) result = kActionNoReply;
        if (g_state && g_state->replies.action_done)
            g_state->replies.action_done(path, record, result);
    } else if (method == rpc_hash_name(kCheckSignMethod)) {
        const std::string path = decode_text(dec, request);
        uint16_t words[2] = {0, kActionNoReply};
        if (reply && !dec->get16(reply, words, 2)) words[0] = 0, words[1] = kActionNoReply;
        if (g_state && g_state->replies.sign_done)
            g_state->replies.sign_done(path, words[0], words[1]);
    } else {
        return;
    }
    // Without a reply the library has dropped the connection already.
    if (g_state && reply) rpc_client_drop_connection(&g_state->client, handle);
}

int op_add(RpcContext* context) {
    return rpc_client_add(&g_state->client, kActionsService, context);
}
void op_free() {
    rpc_client_free(&g_state->client);
    rpc_unregister(kActionsService);
}
int op_dispatch() {
    return rpc_client_dispatch(&g_state->client);
}
void op_fdset(int* highest, fd_set* set) {
    rpc_client_fdset(&g_state->client, highest, set);
}
void op_for_each_fd(void* cookie, void (*callback)(void*, pollfd*)) {
    rpc_client_for_each_fd(&g_state->client, cookie, callback);
}
int op_owns_fd(const pollfd* records, unsigned count) {
    return rpc_client_owns_fd(&g_state->client, records, count);
}
void op_interrupt(int call_id) {
    rpc_interrupt_worker(call_id);
}

// Sends the request and records it as pending; the call id or a status.
int send_call(const char* method, RpcBuffer* body, RpcHandle* handle, int* call_id) {
    const uint32_t service = rpc_hash_name(kActionsService);
    const uint32_t method_id = rpc_hash_name(method);
    pid_t server = 0;
    int status = rpc_call(handle, service, method_id, body, &server);
    if (status != RPC_OK) {
        rpc_buffer_free(body);
        rpc_client_drop_connection(&g_state->client, handle);
        return status;
    }
    const int id = rpc_pending_add(body, method_id, service, handle, server);
    if (id == -1) {
        rpc_client_drop_connection(&g_state->client, handle);
        return RPC_SYSTEM;
    }
    if (call_id) *call_id = id;
    return RPC_OK;
}

// A new request body and a connection to send it on: 0 or the status.
int open_call(RpcBuffer** body, RpcHandle** handle) {
    *body = rpc_buffer_new();
    if (!*body) return RPC_SYSTEM;
    const int status = rpc_client_get_connection(&g_state->client, handle, 0);
    if (status != RPC_OK) rpc_buffer_free(*body);
    return status;
}

int call_make_action(const std::string& path, const ActionRecord& record, int* call_id) {
    RpcBuffer* body = nullptr;
    RpcHandle* handle = nullptr;
    if (const int status = open_call(&body, &handle)) return status;
    const RpcEncoder* enc = rpc_encoder(handle);
    enc->put_string(body, path.c_str());
    enc->put32(body, &record.first, 1);
    enc->put32(body, &record.code, 1);
    for (const std::string* text :
         {&record.warnings, &record.viruses, &record.suspicious, &record.cured})
        enc->put_string(body, text->c_str());
    const uint64_t identity[2] = {record.dev, record.ino};
    enc->put64(body, identity, 2);
    return send_call(kMakeActionMethod, body, handle, call_id);
}

int call_check_sign(const std::string& path, int* call_id) {
    RpcBuffer* body = nullptr;
    RpcHandle* handle = nullptr;
    if (const int status = open_call(&body, &handle)) return status;
    rpc_encoder(handle)->put_string(body, path.c_str());
    return send_call(kCheckSignMethod, body, handle, call_id);
}

}  // namespace

int actions_client_create(const ActionsReplyFunctions& replies, actions_client_async** handle) {
    *handle = nullptr;
    const int status = rpc_register_reply_handler(kActionsService, reply_handler);
    if (status != RPC_OK) return status;
    if (!g_state) g_state = new ClientState;
    rpc_client_init(&g_state->client);
    g_state->replies = replies;
    g_state->ops = ActionsClientOps{op_add,         op_free,    op_dispatch, op_fdset,
                                    op_for_each_fd, op_owns_fd, op_interrupt};
    g_state->handle = actions_client_async{&g_state->ops, call_make_action, call_check_sign};
    *handle = &g_state->handle;
    return RPC_OK;
}
