// The engine-manager service: its start and stop in the monitor, its methods
// in the worker and the calling-side stubs.
#include "services/manager_service.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "rpc/rpc_worker.h"
#include "services/engine_error.h"
#include "services/engine_server.h"
#include "services/engine_socket.h"
#include "wrapper/new_av_engine.h"

namespace {

constexpr char kService[] = "manager";

// The worker's own state: built when the worker starts, the owner of the
// context it serves.
struct ManagerWorker {
    ManagerWorker() = default;
    // The server is stopped here and not left to the member's own destructor, which runs only
    // after this body: by then the engine its processes work with would already be deleted.
    ~ManagerWorker() {
        server.stop();
        delete engine;
    }
    // The worker owns `engine` through a plain pointer, so a copy would delete it a second time.
    ManagerWorker(const ManagerWorker&) = delete;
    ManagerWorker& operator=(const ManagerWorker&) = delete;

    pid_t pid = 0;
    std::string socket_path;  // the service's own, removed by "Finit"
    // Owned; null until the first "Init".
    NewQivAvEngine* engine = nullptr;
    std::string backup_folder;
    std::string bases_folder;
    // Set by a successful "LoadBases" and cleared at the start of the next one; "GetLocalServer"
    // refuses while it is false.
    bool bases_loaded = false;
    EngineServer server;
};

// The worker, for the exit hook, which takes no argument (the engine-server
// processes inherit the hook and this copy: the process id tells them
// apart). The service handler finds the worker as the owner of the served
// context instead.
ManagerWorker* g_worker = nullptr;

uint32_t id(const char* name) {
    return rpc_hash_name(name);
}

// In the worker: its state; null in any other process.
ManagerWorker* worker() {
    RpcContext* context = rpc_serving_context();
    // The service is compared before the owner is cast, because the owner's type depends on the
    // service: a "server_local" context has an EngineServer there.
    if (context == nullptr || context->service != id(kService)) return nullptr;
    auto* w = static_cast<ManagerWorker*>(context->owner);
    // A forked process inherits the pointer along with the rest of the memory, but not the process
    // id stored in it.
    return w != nullptr && w->pid == getpid() ? w : nullptr;
}

int manager_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request);
void manager_worker_init(RpcContext* context);

// Allocated with rpc_malloc because the result is released with rpc_free. Null stands for an empty
// text and for a failed allocation alike; "abc" takes 4 bytes with its terminator.
char* copy_string(const std::string& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<char*>(rpc_malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---- implementations ---------------------------------------------------------------

void manager_init(ManagerWorker& w, const char* backup, const char* cache_db, uint16_t days,
                  uint16_t mail) {
    w.backup_folder = backup ? backup : "";
    delete w.engine;
    // Cleared before the new engine is built: if its constructor throws, the destructor must not
    // find the deleted one.
    w.engine = nullptr;
    w.engine = new NewQivAvEngine(cache_db ? cache_db : "", days, mail != 0, w.backup_folder);
}

void manager_load_bases(ManagerWorker& w, const char* folder, uint16_t set_type,
                        ManagerBasesInfo* info, uint32_t* result, std::string* error) {
    // The serving processes were forked with the old bases and would go on using them. The server
    // is ended here, and the next "GetLocalServer" starts one that inherits the new set.
    w.server.stop();
    // Cleared before the attempt, so a failed load also ends the use of bases that were loaded
    // earlier.
    w.bases_loaded = false;
    w.bases_folder = folder ? folder : "";
    // Only 1 and 2 are passed on: 2 stays 2, while 3 becomes 0.
    const int type = set_type == 1 || set_type == 2 ? set_type : 0;
    *info = ManagerBasesInfo{};
    try {
        // Caught below, so a "LoadBases" before "Init" is answered like a failed load, with result
        // 4 and the exception's text.
        if (w.engine == nullptr) throw QivAVerror(QIVAV_NOT_READY);
        w.engine->load_bases(w.bases_folder, nullptr, nullptr, type);
        const BasesInfo& bases = w.engine->bases_info();
        info->text = copy_string(bases.text);
        info->first_counter = bases.names;
        info->second_counter = bases.records;
        info->year = bases.year;
        info->day = bases.day;
        info->month = bases.month;
        w.bases_loaded = true;
        *result = 0;
    } catch (const QivAVerror& e) {
        // Freed before the reset, which would lose the pointer.
        rpc_free(info->text);
        *info = ManagerBasesInfo{};
        *result = 4;
        *error = e.what();
    }
}

// Starts the engine server on first demand. The outcome is told by `*result`: 0 with a path, 4
// without bases, 3 without a socket path, or the code the start answered.
void manager_get_local_server(ManagerWorker& w, std::string* path, uint32_t* result,
                              std::string* error) {
    if (!w.bases_loaded) {
        *result = 4;
        *error = "bases are not loaded";
        return;
    }
    // Later calls share the running server and get the path of the first one.
    if (w.server.running()) {
        *result = 0;
        *path = w.server.socket_path();
        return;
    }
    std::string made, file_error;
    if (!qivservices::create_engine_socket_file(&made, &file_error)) {
        *result = 3;
        *error = "Cannot generate a file for localserver: " + file_error;
        return;
    }
    // Comes after the bases are loaded, since the serving processes get the engine as it stands
    // when they are forked.
    const int r = w.server.start(made, w.engine);
    // A server that did not start will not remove the socket folder, so it is removed here. A
    // start that answers 6 gives result 6; after a good start the removal is the server's task in
    // stop().
    if (r != 0) {
        qivservices::remove_engine_socket_file(made);
        *result = static_cast<uint32_t>(r);
        *error = "local server starting error";
        return;
    }
    *result = 0;
    *path = made;
}

[[noreturn]] void manager_finit(ManagerWorker* w) {
    // Cleared before the worker is deleted, so that manager_at_exit finds null and does not tear
    // it down again.
    g_worker = nullptr;
    // The context goes while its owner `w` still exists.
    rpc_context_free(rpc_serving_context(), 1);
    // The path is a member of the worker and so has to be used before the delete below.
    qivservices::remove_engine_socket_file(w->socket_path);
    rpc_unregister(kService);
    delete w;
    rpc_worker_exit();
}

// ---- request and reply fields ---------------------------------------------------

int send_reply(RpcHandle* handle, uint32_t method, RpcBuffer* reply) {
    // Takes over `reply`, which is freed whether or not the sending worked; callers must not touch
    // it afterwards.
    const int r = rpc_send(handle, id(kService), method, reply);
    rpc_buffer_free(reply);
    return r;
}

}  // namespace

// ---- monitor side ---------------------------------------------------------------------

void EngineManagerService::start() {
    // A non-empty path marks a started service, so a second start does nothing. stop() and a
    // failed start clear the path, which makes a new start possible.
    if (!socket_path_.empty()) return;
    std::string path, error;
    if (!qivservices::create_engine_socket_file(&path, &error)) throw QivEngineError(3, error);
    // Stored before the worker starts, because the worker reads the path from its inherited copy
    // of this object.
    socket_path_ = path;
    RpcContext* context = nullptr;
    // Undoes the steps common to all failures and always throws, so the code after a call of it
    // runs only when the step succeeded.
    auto fail = [&] {
        if (context) rpc_context_free(context, 1);
        qivservices::remove_engine_socket_file(socket_path_);
        socket_path_.clear();
        throw QivEngineError(3, "");
    };
    // When rpc_init fails, the second call is skipped and `context` is still null, which is why
    // the cleanup tests it.
    if (rpc_init() != RPC_OK || rpc_context_new(&context) != RPC_OK) fail();
    // The endpoint and the permitted peer user id are both in place before the context starts to
    // serve.
    if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, path.c_str()) != RPC_OK ||
        rpc_context_set_peer_uid(context, geteuid()) != RPC_OK)
        fail();
    // The worker finds this object as the owner of its context.
    context->owner = this;
    if (rpc_register_service(kService, manager_dispatch) != RPC_OK) fail();
    // The registration is undone here and not in the shared cleanup, which also serves the
    // failures that come before it.
    if (rpc_context_start(context, kService, RPC_MODE_WORKER, manager_worker_init) != RPC_OK) {
        rpc_unregister(kService);
        fail();
    }
    // Kept only after a complete start, so stop() finds null after a failed one.
    context_ = context;
}

void EngineManagerService::stop() {
    if (context_ != nullptr) {
        rpc_context_stop(context_);
        context_ = nullptr;
        rpc_unregister(kService);
    }
    // The socket is removed on this side as well: manager_at_exit ends the engine server but
    // leaves the service's own socket in place, and only "Finit" removes it in the worker.
    qivservices::remove_engine_socket_file(socket_path_);
    socket_path_.clear();
}

// ---- manager worker ---------------------------------------------------------------------

namespace {

// Serves both signals, but only SIGRTMIN+3 asks for the stop. Catching SIGRTMIN+4 still matters,
// because the default action of a real-time signal ends the process.
void manager_stop_signal(int signal_number) {
    rpc_suspend_alloc();
    if (signal_number == SIGRTMIN + 3) rpc_set_stop();
    rpc_resume_alloc();
}

// The worker's end: the engine server's processes go with it.
void manager_at_exit() {
    ManagerWorker* w = g_worker;
    // The process id keeps an exiting engine-server process from stopping the server it belongs
    // to. Without a running server there are no other processes to end, and the memory goes with
    // the process.
    if (w == nullptr || w->pid != getpid() || !w->server.running()) return;
    g_worker = nullptr;
    w->server.stop();
    // The server has been stopped by now, and the context is freed before its owner, in the same
    // order as in manager_finit.
    rpc_context_free(rpc_serving_context(), 1);
    delete w;
}

void manager_worker_init(RpcContext* context) {
    // The zeroed flags leave out SA_RESTART, so a signal can break off a blocking system call
    // instead of having it resumed.
    struct sigaction action {};
    action.sa_handler = manager_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN + 4, &action, nullptr);
    sigaction(SIGRTMIN + 3, &action, nullptr);
    auto* w = new ManagerWorker;
    w->pid = getpid();
    // The owner is the inherited copy of the starter's service object.
    if (const auto* service = static_cast<const EngineManagerService*>(context->owner))
        w->socket_path = service->socket_path();
    // From here on worker() casts the owner to a ManagerWorker. The change has to wait until the
    // socket path has been read through the old owner, which is of another type.
    context->owner = w;
    g_worker = w;
    atexit(manager_at_exit);
}

// Each branch decodes the fields in the order its stub wrote them and, apart from "Finit", encodes
// a reply in the order the stub reads them. A failed operation is still a normal reply, with
// `result` and `error` telling what happened; the returned code is about the exchange.
int manager_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request) {
    const RpcDecoder* decode = rpc_decoder(handle);
    const RpcEncoder* encode = rpc_encoder(handle);
    const uint16_t status = 0;
    ManagerWorker* w = worker();
    if (w == nullptr) return RPC_SYSTEM;
    if (method == id("Init")) {
        char* backup = nullptr;
        char* cache_db = nullptr;
        uint16_t words[2] = {};
        decode->get_string(request, &backup);
        decode->get_string(request, &cache_db);
        decode->get16(request, words, 2);
        // The words are days and mail as stub_init packs them: {30, 1} gives 30 days and mail
        // switched on, since any value but 0 counts as on.
        manager_init(*w, backup, cache_db, words[0], words[1]);
        rpc_free(backup);
        rpc_free(cache_db);
        RpcBuffer* reply = rpc_buffer_new();
        if (reply == nullptr) return RPC_SYSTEM;
        encode->put16(reply, &status, 1);
        return send_reply(handle, method, reply);
    }
    // Does not come back, so no reply is built for this method.
    if (method == id("Finit")) manager_finit(w);
    if (method == id("LoadBases")) {
        char* folder = nullptr;
        uint16_t set_type = 0;
        decode->get_string(request, &folder);
        decode->get16(request, &set_type, 1);
        ManagerBasesInfo info{};
        uint32_t result = 0;
        std::string error;
        manager_load_bases(*w, folder, set_type, &info, &result, &error);
        rpc_free(folder);
        RpcBuffer* reply = rpc_buffer_new();
        if (reply == nullptr) {
            // The text was allocated for the reply, so this early way out has to free it too.
            rpc_free(info.text);
            return RPC_SYSTEM;
        }
        encode->put_string(reply, info.text);
        const uint32_t counters[2] = {info.first_counter, info.second_counter};
        encode->put32(reply, counters, 2);
        // The day stands before the month: day 5 of month 3 in year Y goes out as {Y, 5, 3}, and
        // stub_load_bases takes it apart in that order.
        const uint16_t date[3] = {info.year, info.day, info.month};
        encode->put16(reply, date, 3);
        encode->put32(reply, &result, 1);
        encode->put_string(reply, error.c_str());
        encode->put16(reply, &status, 1);
        rpc_free(info.text);
        return send_reply(handle, method, reply);
    }
    if (method == id("GetLocalServer")) {
        std::string path, error;
        uint32_t result = 0;
        manager_get_local_server(*w, &path, &result, &error);
        RpcBuffer* reply = rpc_buffer_new();
        if (reply == nullptr) return RPC_SYSTEM;
        encode->put_string(reply, path.c_str());
        encode->put32(reply, &result, 1);
        encode->put_string(reply, error.c_str());
        encode->put16(reply, &status, 1);
        return send_reply(handle, method, reply);
    }
    // Reached when the method number is the hash of none of the four names.
    return RPC_UNKNOWN_METHOD;
}

}  // namespace

// ---- calling side -------------------------------------------------------------------------

namespace {

int client_bind(ManagerClient* self, RpcContext* context) {
    return rpc_client_add(&self->client, kService, context);
}

void client_free(ManagerClient* self) {
    rpc_client_free(&self->client);
    rpc_unregister(kService);
    delete self;
}

// One call: the request from `write`, the reply (null for "Finit") into `read`.
template <typename Write, typename Read>
int call(ManagerClient* self, const char* method, Write write, Read read) {
    // `read` runs only after a complete exchange, so on an error the outputs keep what the stub
    // put there beforehand.
    RpcBuffer* request = rpc_buffer_new();
    if (request == nullptr) return RPC_SYSTEM;
    RpcHandle* handle = nullptr;
    int r = rpc_client_get_connection(&self->client, &handle, 0);
    if (r != RPC_OK) {
        rpc_buffer_free(request);
        return r;
    }
    write(rpc_encoder(handle), request);
    pid_t server = 0;
    r = rpc_call(handle, id(kService), id(method), request, &server);
    // The request is not needed once rpc_call has returned, whatever its result, so this one call
    // covers both outcomes.
    rpc_buffer_free(request);
    RpcBuffer* reply = nullptr;
    if (r == RPC_OK) {
        uint32_t service = id(kService), method_id = id(method);
        r = rpc_receive(handle, &service, &method_id, &reply);
    }
    // Only a connection with nothing left unread may serve the next call, so a failed exchange
    // drops it instead of releasing it.
    if (r != RPC_OK) {
        rpc_buffer_free(reply);
        rpc_client_drop_connection(&self->client, handle);
        return r;
    }
    read(rpc_decoder(handle), reply);
    rpc_buffer_free(reply);
    rpc_client_release(&self->client, handle);
    return RPC_OK;
}

int stub_init(ManagerClient* self, const char* backup, const char* cache_db, uint16_t days,
              uint16_t mail, uint16_t* status) {
    *status = 0;
    return call(
        self, "Init",
        [&](const RpcEncoder* e, RpcBuffer* b) {
            e->put_string(b, backup);
            e->put_string(b, cache_db);
            const uint16_t words[2] = {days, mail};
            e->put16(b, words, 2);
        },
        [&](const RpcDecoder* d, RpcBuffer* b) { d->get16(b, status, 1); });
}

int stub_finit(ManagerClient* self, uint16_t* status) {
    *status = 0;
    return call(
        self, "Finit", [](const RpcEncoder*, RpcBuffer*) {},
        [&](const RpcDecoder* d, RpcBuffer* b) { d->get16(b, status, 1); });
}

// All outputs are cleared first, so an error return leaves nulls and zeros. RPC_OK only says that
// a reply came; whether the bases were loaded is in `*result`. The decoded strings are the
// caller's to release with rpc_free.
int stub_load_bases(ManagerClient* self, const char* folder, uint16_t set_type,
                    ManagerBasesInfo* info, uint32_t* result, char** error, uint16_t* status) {
    *info = ManagerBasesInfo{};
    *result = 0;
    *error = nullptr;
    *status = 0;
    return call(
        self, "LoadBases",
        [&](const RpcEncoder* e, RpcBuffer* b) {
            e->put_string(b, folder);
            e->put16(b, &set_type, 1);
        },
        [&](const RpcDecoder* d, RpcBuffer* b) {
            // The reads repeat the order in which the "LoadBases" branch of manager_dispatch
            // writes; a field added on one side shifts all later ones.
            d->get_string(b, &info->text);
            uint32_t counters[2] = {};
            d->get32(b, counters, 2);
            info->first_counter = counters[0];
            info->second_counter = counters[1];
            uint16_t date[3] = {};
            d->get16(b, date, 3);
            info->year = date[0];
            info->day = date[1];
            info->month = date[2];
            d->get32(b, result, 1);
            d->get_string(b, error);
            d->get16(b, status, 1);
        });
}

// A refusal also returns RPC_OK, for instance with result 4 while no bases are loaded, so the
// caller must look at `*result` before using `*path`.
int stub_get_local_server(ManagerClient* self, char** path, uint32_t* result, char** error,
                          uint16_t* status) {
    *path = nullptr;
    *result = 0;
    *error = nullptr;
    *status = 0;
    return call(
        self, "GetLocalServer", [](const RpcEncoder*, RpcBuffer*) {},
        [&](const RpcDecoder* d, RpcBuffer* b) {
            d->get_string(b, path);
            d->get32(b, result, 1);
            d->get_string(b, error);
            d->get16(b, status, 1);
        });
}

const ManagerClientOps kClientOps = {client_bind, client_free};

}  // namespace

int manager_client_create(ManagerClient** out) {
    *out = nullptr;
    // Registered without a handler, because call() receives each reply itself.
    const int r = rpc_register_reply_handler(kService, nullptr);
    if (r != RPC_OK) return r;
    // The values are matched by position, so their order must follow the fields of ManagerClient;
    // two stubs of equal type could be swapped unnoticed.
    auto* client = new (std::nothrow) ManagerClient{
        &kClientOps, stub_init, stub_finit, stub_load_bases, stub_get_local_server, {}};
    if (client == nullptr) return RPC_SYSTEM;
    rpc_client_init(&client->client);
    *out = client;
    return RPC_OK;
}
