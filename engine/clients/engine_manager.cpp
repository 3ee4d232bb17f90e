/*
 * Routes file checks to a local engine first, and to a network engine when there is no local one
 * or it throws QivEngineError 15. start() has to come before load_bases(), which replaces the
 * local engine; the asynchronous calls also need a result handler. Both engines refer to
 * requests_, and a finished check travels from there through deliver() to the handler. Both check
 * functions first compare the process id, so a forked child makes its own service connection
 * before it checks anything.
 */
#include "clients/engine_manager.h"

#include <unistd.h>

#include <new>

#include "clients/engine_local.h"
#include "clients/engine_network.h"
#include "services/engine_error.h"
#include "services/manager_service.h"

namespace {

std::unique_ptr<QivEngine_Network> make_network_engine(const ScanDaemonServerList& servers,
                                                       const ScanDaemonSettings& settings,
                                                       EngineRequests& requests) {
    std::unique_ptr<QivEngine_Network> engine(new (std::nothrow)
                                                  QivEngine_Network(servers, settings, requests));
    if (engine == nullptr) throw QivEngineError(16);
    return engine;
}

// Takes over a string the service call allocated: copies it, frees it with rpc_free() and nulls
// the caller's pointer so that it cannot be used again. A null pointer gives an empty string.
std::string take_text(char** text) {
    std::string out = *text != nullptr ? *text : "";
    rpc_free(*text);
    *text = nullptr;
    return out;
}

}  // namespace

// The public constructors delegate here, so a throw from their bodies still runs the destructor,
// which must cope with an object that has no engines and no manager client.
QivEngine_Manager::QivEngine_Manager(const EngineManagerService& service, int mode)
    : service_(service),
      requests_([this](const std::string& path, int file_id, const CheckOutcome& outcome,
                       bool failed) { deliver(path, file_id, outcome, failed); }),
      mode_(mode),
      pid_(getpid()) {}

QivEngine_Manager::QivEngine_Manager(const EngineManagerService& service, int mode,
                                     unsigned connection_limit, std::string bases_folder)
    : QivEngine_Manager(service, mode) {
    if (mode != 0) throw QivEngineError(17);
    connection_limit_ = connection_limit;
    bases_folder_ = std::move(bases_folder);
}

QivEngine_Manager::QivEngine_Manager(const EngineManagerService& service, int mode,
                                     const ScanDaemonServerList& servers,
                                     const ScanDaemonSettings& settings)
    : QivEngine_Manager(service, mode) {
    if (mode == 2) throw QivEngineError(18);
    // Mode 3 passed to this form, for example, ends here with 17, because that mode needs the
    // local settings too.
    if (mode != 1) throw QivEngineError(17);
    network_ = make_network_engine(servers, settings, requests_);
}

QivEngine_Manager::QivEngine_Manager(const EngineManagerService& service, int mode,
                                     unsigned connection_limit, std::string bases_folder,
                                     const ScanDaemonServerList& servers,
                                     const ScanDaemonSettings& settings)
    : QivEngine_Manager(service, mode) {
    if (mode == 4) throw QivEngineError(18);
    if (mode != 3) throw QivEngineError(17);
    connection_limit_ = connection_limit;
    bases_folder_ = std::move(bases_folder);
    network_ = make_network_engine(servers, settings, requests_);
}

QivEngine_Manager::~QivEngine_Manager() {
    if (network_ != nullptr && getpid() != pid_) network_->drop_inherited();
    drop_manager_client();
    // The engines go before the table is cleared, because they refer to it until they are gone.
    local_.reset();
    network_.reset();
    requests_.clear();
}

// Only stores the values: they reach the service in the "Init" call, so a change made after
// start() has no effect until reconnect() sends it again.
void QivEngine_Manager::set_vcache(std::string database, uint16_t days, bool flag) {
    cache_database_ = std::move(database);
    cache_days_ = days;
    cache_flag_ = flag;
}

void QivEngine_Manager::drop_manager_client() {
    if (manager_client_ != nullptr) manager_client_->ops->free(manager_client_);
    manager_client_ = nullptr;
}

void QivEngine_Manager::start() {
    if (manager_client_ != nullptr) return;
    RpcContext* context = nullptr;
    if (rpc_context_new(&context) != RPC_OK) throw QivEngineError(2, "Cannot create instance");
    const std::string& socket = service_.socket_path();
    if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, socket.c_str()) != RPC_OK) {
        rpc_context_free(context, 1);
        throw QivEngineError(2, "Cannot bind instance to " + socket);
    }
    ManagerClient* client = nullptr;
    if (manager_client_create(&client) != RPC_OK) {
        rpc_context_free(context, 1);
        throw QivEngineError(2, "Cannot create the manager client");
    }
    if (client->ops->bind(client, context) != RPC_OK) {
        rpc_context_free(context, 1);
        client->ops->free(client);
        throw QivEngineError(2, "Cannot create the manager client");
    }
    manager_client_ = client;
    uint16_t status = 0;
    if (manager_client_->Init(manager_client_, backup_folder_.c_str(),
                              cache_database_.empty() ? nullptr : cache_database_.c_str(),
                              cache_days_, cache_flag_ ? 1 : 0, &status) != RPC_OK) {
        // Without this the next start() would find a client, return at once and never send "Init".
        drop_manager_client();
        throw QivEngineError(2, "Cannot init manager client");
    }
}

std::string QivEngine_Manager::load_bases(uint16_t set_type) {
    return load_bases(std::string(), set_type);
}

std::string QivEngine_Manager::load_bases(const std::string& bases_folder, uint16_t set_type) {
    // Tested ahead of the mode, so even a network-only manager has to be started before this call,
    // though it then loads nothing.
    if (manager_client_ == nullptr) throw QivEngineError(2, "Client manager was not inited");
    if (network_only()) return {};
    if (is_busy()) throw QivEngineError(15);
    // From here a failure leaves no local engine: checks go to the network engine if there is one,
    // and otherwise throw error 7 until a later call makes a local engine.
    local_.reset();
    if (!bases_folder.empty()) bases_folder_ = bases_folder;
    ManagerBasesInfo info{};
    uint32_t result = 0;
    char* error = nullptr;
    uint16_t status = 0;
    const int r = manager_client_->LoadBases(manager_client_, bases_folder_.c_str(), set_type,
                                             &info, &result, &error, &status);
    // Both strings are taken before the results are tested, so that the throws below do not leak
    // them.
    const std::string text = take_text(&error);
    std::string info_text = take_text(&info.text);
    if (r != RPC_OK) throw QivEngineError(4, "System error");
    if (result != 0) throw QivEngineError(static_cast<int>(result), text);
    // Filled by position, with day ahead of month as in the struct; both are uint16_t, so a swap
    // would compile unnoticed. A failed load keeps the previous information.
    bases_ = BasesInfo{std::move(info_text),
                       info.first_counter,
                       info.second_counter,
                       info.year,
                       info.day,
                       info.month};
    create_local_engine();
    return text;
}

void QivEngine_Manager::create_local_engine() {
    if (network_only() || local_ != nullptr) return;
    if (manager_client_ == nullptr) throw QivEngineError(7);
    char* path = nullptr;
    char* error = nullptr;
    uint32_t result = 0;
    uint16_t status = 0;
    const int r = manager_client_->GetLocalServer(manager_client_, &path, &result, &error, &status);
    const std::string socket = take_text(&path);
    const std::string text = take_text(&error);
    if (r != RPC_OK) throw QivEngineError(7);
    if (result != 0) throw QivEngineError(static_cast<int>(result), text);
    std::unique_ptr<QivEngine> engine(new (std::nothrow)
                                          QivEngine_Local(socket, connection_limit_, requests_));
    if (engine == nullptr) throw QivEngineError(16);
    // Connected before it is stored: if connect() throws, local_ stays null and a later call can
    // try again.
    engine->connect();
    local_ = std::move(engine);
}

QivEngine_Manager::BasesInfo QivEngine_Manager::bases_info() const {
    if (network_only()) throw QivEngineError(4, "bases were not loaded due to configuration");
    return bases_;
}

void QivEngine_Manager::check_file(const std::string& path, int file_id, uint32_t options) {
    if (!handler_) throw QivEngineError(12);
    check_fork();
    if (local_ == nullptr && network_ == nullptr) throw QivEngineError(7, "No scan engine created");
    if (local_ == nullptr) return network_->check_file_async(path, file_id, options);
    try {
        local_->check_file_async(path, file_id, options);
    } catch (const QivEngineError& error) {
        // Only error 15, a busy engine, moves the check to the network; other errors, or 15
        // without a network engine, go to the caller.
        if (error.code() != 15 || network_ == nullptr) throw;
        network_->check_file_async(path, file_id, options);
    }
}

void QivEngine_Manager::check_file_sync(const std::string& path, CheckOutcome* result,
                                        uint32_t options, uint32_t time_limit) {
    // Has to run before the counter goes up: in a forked child it calls reconnect(), which would
    // take this very check for a running one and throw 15.
    check_fork();
    if (local_ == nullptr && network_ == nullptr) throw QivEngineError(7, "No scan engine created");
    // Counts the check for is_busy() and takes it off again on return or exception, so a
    // load_bases() or reconnect() made meanwhile is refused.
    struct Running {
        int* count;
        explicit Running(int* c) : count(c) { ++*count; }
        ~Running() { --*count; }
    } running(&sync_checks_);
    if (local_ == nullptr) return network_->check_file_sync(path, result, options, time_limit);
    try {
        local_->check_file_sync(path, result, options, time_limit);
    } catch (const QivEngineError& error) {
        if (error.code() != 15 || network_ == nullptr) throw;
        network_->check_file_sync(path, result, options, time_limit);
    }
}

void QivEngine_Manager::fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) {
    if (!handler_) throw QivEngineError(12);
    if (local_ != nullptr) local_->fill_fd_sets(highest, read_set, write_set);
    if (network_ != nullptr) network_->fill_fd_sets(highest, read_set, write_set);
}

void QivEngine_Manager::process_fd_sets(QivPoll* poller) {
    if (!handler_) throw QivEngineError(12);
    if (local_ != nullptr) local_->process_fd_sets(poller);
    if (network_ != nullptr) network_->process_fd_sets(poller);
}

bool QivEngine_Manager::cancel_request(int file_id) {
    if (!handler_) throw QivEngineError(12);
    if (local_ != nullptr && local_->cancel_request(file_id)) return true;
    return network_ != nullptr && network_->cancel_request(file_id);
}

int QivEngine_Manager::pending_requests() {
    int count = 0;
    if (local_ != nullptr) count += local_->pending_requests();
    if (network_ != nullptr) count += network_->pending_requests();
    return count;
}

bool QivEngine_Manager::is_busy() {
    // Called outside the condition so that arrived replies are delivered even while a synchronous
    // check runs; placed after the ||, it would be skipped.
    const int pending = pending_requests();
    return sync_checks_ > 0 || pending != 0;
}

bool QivEngine_Manager::is_request_outstanding(int file_id) const {
    return requests_.contains(file_id);
}

void QivEngine_Manager::check_fork() {
    if (getpid() == pid_) return;
    // The daemon sessions are the parent's: reading or writing them here
    // would mix two processes' exchanges on one connection.
    if (network_ != nullptr) network_->drop_inherited();
    // Must follow drop_inherited(), since is_busy() in reconnect() processes the pool. If it
    // throws, pid_ keeps the old value and the next check tries again.
    reconnect();
    pid_ = getpid();
}

void QivEngine_Manager::reconnect() {
    if (is_busy()) throw QivEngineError(15);
    drop_manager_client();
    // create_local_engine() returns early while an engine exists, so the old one has to go first.
    // The network engine is kept, and no bases are loaded here.
    local_.reset();
    start();
    create_local_engine();
}

void QivEngine_Manager::deliver(const std::string& path, int file_id, const CheckOutcome& outcome,
                                bool failed) {
    // handler_ is read at delivery, so a handler set later also gets the results of checks already
    // outstanding.
    if (handler_) handler_(path, file_id, outcome, failed);
}
