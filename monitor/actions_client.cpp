// The monitor's client of the actions process.
#include "monitor/actions_client.h"

#include "rpc/rpc_context.h"

namespace {

// One client: the handle the monitor holds, the library's client and the
// done functions.
struct ClientState : actions_client_async {
    RpcClient client{};
    ActionsReplyFunctions replies;
};

// Valid because actions_client_create makes its handles as ClientState objects; the cast itself
// checks nothing.
ClientState* state_of(actions_client_async* self) {
    return static_cast<ClientState*>(self);
}

// Finds the client through the owner that op_add put on the context, then decodes the sent request
// again to get back the path and record, so the client keeps no list of its own calls. The request
// is rewound first so that decoding starts at its beginning. With a null state no done function is
// called.
void reply_handler(RpcHandle* handle, uint32_t method, RpcBuffer* request, RpcBuffer* reply) {
    RpcContext* context = rpc_replying_context();
    ClientState* state = context != nullptr ? static_cast<ClientState*>(context->owner) : nullptr;
    const RpcDecoder* dec = rpc_decoder(handle);
    if (request) rpc_buffer_rewind(request);
    if (method == rpc_hash_name(kMakeActionMethod)) {
        ActionRecord record;
        std::string path;
        decode_action_request(dec, request, &path, &record);
        // A missing reply and one that cannot be decoded both reach the done function as
        // kActionNoReply.
        uint16_t result = kActionNoReply;
        if (reply && !dec->get16(reply, &result, 1)) result = kActionNoReply;
        if (state && state->replies.action_done) state->replies.action_done(path, record, result);
    } else if (method == rpc_hash_name(kCheckSignMethod)) {
        const std::string path = decode_text(dec, request);
        uint16_t words[2] = {0, kActionNoReply};
        if (reply && !dec->get16(reply, words, 2)) words[0] = 0, words[1] = kActionNoReply;
        if (state && state->replies.sign_done) state->replies.sign_done(path, words[0], words[1]);
    } else {
        return;
    }
    // Without a reply the library has dropped the connection already.
    if (state && reply) rpc_client_drop_connection(&state->client, handle);
}

int op_add(actions_client_async* self, RpcContext* context) {
    ClientState* state = state_of(self);
    const int status = rpc_client_add(&state->client, kActionsService, context);
    // The owner is set only when the library has taken the context; from then on reply_handler can
    // tell whose client a reply belongs to.
    if (status == RPC_OK) context->owner = state;
    return status;
}
// The library's client is freed while the state it lives in still exists; self must not be used
// afterwards.
void op_free(actions_client_async* self) {
    ClientState* state = state_of(self);
    rpc_client_free(&state->client);
    rpc_unregister(kActionsService);
    delete state;
}
int op_dispatch(actions_client_async* self) {
    return rpc_client_dispatch(&state_of(self)->client);
}
void op_fdset(actions_client_async* self, int* highest, fd_set* set) {
    rpc_client_fdset(&state_of(self)->client, highest, set);
}
void op_for_each_fd(actions_client_async* self, void* cookie, void (*callback)(void*, pollfd*)) {
    rpc_client_for_each_fd(&state_of(self)->client, cookie, callback);
}
int op_owns_fd(actions_client_async* self, const pollfd* records, unsigned count) {
    return rpc_client_owns_fd(&state_of(self)->client, records, count);
}
void op_interrupt(actions_client_async*, int call_id) {
    rpc_interrupt_worker(call_id);
}

const ActionsClientOps kOps{op_add,         op_free,    op_dispatch, op_fdset,
                            op_for_each_fd, op_owns_fd, op_interrupt};

// Sends the request and records it as pending; the call id or a status.
int send_call(ClientState* state, const char* method, RpcBuffer* body, RpcHandle* handle,
              int* call_id) {
    const uint32_t service = rpc_hash_name(kActionsService);
    const uint32_t method_id = rpc_hash_name(method);
    pid_t server = 0;
    int status = rpc_call(handle, service, method_id, body, &server);
    // Both failure paths drop the connection. A request whose call failed is freed here; one that
    // was sent goes into the pending entry, as reply_handler needs its contents again.
    if (status != RPC_OK) {
        rpc_buffer_free(body);
        rpc_client_drop_connection(&state->client, handle);
        return status;
    }
    const int id = rpc_pending_add(body, method_id, service, handle, server);
    if (id == -1) {
        rpc_client_drop_connection(&state->client, handle);
        return RPC_SYSTEM;
    }
    if (call_id) *call_id = id;
    return RPC_OK;
}

// A new request body and a connection to send it on: 0 or the status.
int open_call(ClientState* state, RpcBuffer** body, RpcHandle** handle) {
    *body = rpc_buffer_new();
    // On failure no body is left to free, so the callers return the status at once and touch
    // neither pointer.
    if (!*body) return RPC_SYSTEM;
    const int status = rpc_client_get_connection(&state->client, handle, 0);
    if (status != RPC_OK) rpc_buffer_free(*body);
    return status;
}

int call_make_action(actions_client_async* self, const std::string& path,
                     const ActionRecord& record, int* call_id) {
    ClientState* state = state_of(self);
    RpcBuffer* body = nullptr;
    RpcHandle* handle = nullptr;
    if (const int status = open_call(state, &body, &handle)) return status;
    const RpcEncoder* enc = rpc_encoder(handle);
    // The order of these writes is the format: path, first, code, the four texts, then dev and
    // ino. decode_action_request reads the same order in the actions process and again in
    // reply_handler, so a change here must be made there too. c_str() ends a text at its first
    // NUL.
    enc->put_string(body, path.c_str());
    enc->put32(body, &record.first, 1);
    enc->put32(body, &record.code, 1);
    for (const std::string* text :
         {&record.warnings, &record.viruses, &record.suspicious, &record.cured})
        enc->put_string(body, text->c_str());
    const uint64_t identity[2] = {record.dev, record.ino};
    enc->put64(body, identity, 2);
    return send_call(state, kMakeActionMethod, body, handle, call_id);
}

int call_check_sign(actions_client_async* self, const std::string& path, int* call_id) {
    ClientState* state = state_of(self);
    RpcBuffer* body = nullptr;
    RpcHandle* handle = nullptr;
    if (const int status = open_call(state, &body, &handle)) return status;
    rpc_encoder(handle)->put_string(body, path.c_str());
    return send_call(state, kCheckSignMethod, body, handle, call_id);
}

}  // namespace

int actions_client_create(const ActionsReplyFunctions& replies, actions_client_async** handle) {
    *handle = nullptr;
    // Done before the state is allocated, so a refused registration leaves a null handle and
    // nothing to free. A state made after it belongs to the caller until ops->free.
    const int status = rpc_register_reply_handler(kActionsService, reply_handler);
    if (status != RPC_OK) return status;
    auto* state = new ClientState;
    state->ops = &kOps;
    state->make_action = call_make_action;
    state->check_sign = call_check_sign;
    rpc_client_init(&state->client);
    state->replies = replies;
    *handle = state;
    return RPC_OK;
}
