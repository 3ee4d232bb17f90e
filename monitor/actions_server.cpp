// The actions process and its server object.
#include "monitor/actions_server.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "actions/result_code.h"
#include "config/daemon_settings.h"
#include "datatree/sign5.h"
#include "files/monitor_device.h"
#include "files/private_socket.h"
#include "rpc/rpc_worker.h"

namespace {

// In the actions process: the server object it serves for, the owner of the
// context it serves.
Actions_Server* serving_server() {
    // start() puts the server in the context's owner before the worker process begins, so the
    // worker finds it here; the result is null when no context is being served.
    RpcContext* context = rpc_serving_context();
    return context != nullptr ? static_cast<Actions_Server*>(context->owner) : nullptr;
}

// Only SIGRTMIN + 3 asks for a stop. SIGRTMIN + 4 is caught as well because its default action
// would end the process.
void actions_signal(int sig) {
    rpc_suspend_alloc();
    if (sig == SIGRTMIN + 3) rpc_set_stop();
    rpc_resume_alloc();
}

// Runs at the exit of the actions process, as actions_process_init arranged, and frees the server
// there. The owner is cleared first so that serving_server() gives null from then on, and the
// freed context is forgotten before the delete because the destructor looks at context_.
void actions_process_exit() {
    RpcContext* context = rpc_serving_context();
    Actions_Server* server = serving_server();
    if (server == nullptr) return;
    context->owner = nullptr;
    rpc_context_free(server->context(), 0);
    server->forget_context();
    delete server;
}

void actions_process_init(RpcContext*) {
    struct sigaction action {};
    action.sa_handler = actions_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN + 4, &action, nullptr);
    sigaction(SIGRTMIN + 3, &action, nullptr);
    // The request goes out once, on a descriptor that is closed again at once. If the device
    // cannot be opened, the process serves all the same.
    const int fd = ::open(QivConfig::daemon_settings().device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::ioctl(fd, qivio::kExemptProcessRequest, fd);
        ::close(fd);
    }
    if (Actions_Server* server = serving_server()) server->use_own_logger();
    std::atexit(actions_process_exit);
}

int send_words(RpcHandle* handle, uint32_t method, const uint16_t* words, uint32_t count) {
    RpcBuffer* reply = rpc_buffer_new();
    if (!reply) return RPC_SYSTEM;
    rpc_encoder(handle)->put16(reply, words, count);
    const int status = rpc_send(handle, rpc_hash_name(kActionsService), method, reply);
    rpc_buffer_free(reply);
    return status;
}

int actions_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request) {
    const RpcDecoder* dec = rpc_decoder(handle);
    if (method == rpc_hash_name(kMakeActionMethod)) {
        ActionRecord record;
        std::string path;
        decode_action_request(dec, request, &path, &record);
        uint16_t result = kActionInternal;
        if (Actions_Server* server = serving_server()) result = server->perform(path, record);
        return send_words(handle, method, &result, 1);
    }
    if (method == rpc_hash_name(kCheckSignMethod)) {
        const std::string path = decode_text(dec, request);
        // The second word is 0 in each answer given here; the client puts kActionNoReply there
        // when no reply came.
        const uint16_t words[2] = {check_sign(path), 0};
        return send_words(handle, method, words, 2);
    }
    return RPC_UNKNOWN_METHOD;
}

std::string temp_folder() {
    return QivConfig::daemon_settings().temp_folder;
}

}  // namespace

// ---- Actions_Object_impl ------------------------------------------------------

Actions_Object_impl::Actions_Object_impl(const MonitorConfig& config, QivLog& logger)
    : QivActions_Object(config.backuppath), config_(config), logger_(logger) {}

// Kinds other than these three are passed over without a log line.
void Actions_Object_impl::report(const Report& record) {
    switch (record.kind) {
        case Report::kMoved:
            logger_.write_level(true, QivLog::I, "file %s was moved to %s", record.file.c_str(),
                                record.destination.c_str());
            break;
        case Report::kExecuted:
            logger_.write_level(true, QivLog::I, "the folowing code '%s' was executed",
                                record.command.c_str());
            break;
        case Report::kRemoved:
            logger_.write_level(true, QivLog::I, "file %s was removed", record.file.c_str());
            break;
        default:
            break;
    }
}

// ---- Actions_Server -----------------------------------------------------------

Actions_Server::Actions_Server() = default;

// A started context is not freed here; ending it is the work of stop().
Actions_Server::~Actions_Server() {
    // A context whose process never started has nothing to stop.
    if (context_ && !context_->started) rpc_context_free(context_, 1);
}

// Keeps pointers to config and logger, so both must outlive the server. Returns false at the first
// step that fails; a context made by then stays in context_ for stop() or the destructor.
bool Actions_Server::start(const MonitorConfig& config, QivLog& logger,
                           const std::string& socket_path) {
    socket_path_ = socket_path;
    logger_ = &logger;
    config_ = &config;
    actions_ = std::make_unique<Actions_Object_impl>(config, logger);
    if (rpc_context_new(&context_) != RPC_OK) {
        context_ = nullptr;
        return false;
    }
    if (rpc_context_add_endpoint(context_, RPC_TRANSPORT_UNIX, 0, socket_path.c_str()) != RPC_OK)
        return false;
    context_->owner = this;
    // Only root may call; a monitor run by another user (tests) serves itself.
    rpc_context_set_peer_uid(context_, geteuid());
    if (context_->started) return false;
    if (rpc_register_service(kActionsService, actions_dispatch) != RPC_OK) return false;
    // Set before the process is started, so that after a failed start stop() still unregisters the
    // service and removes the socket.
    registered_ = true;
    // One worker process serves every connection, one request at a time.
    return rpc_context_start(context_, kActionsService, RPC_MODE_WORKER, actions_process_init) ==
           RPC_OK;
}

void Actions_Server::use_own_logger() {
    if (!logger_ || !config_) return;
    // The inherited logger's descriptors are closed under it by the library.
    if (logger_->syslog_open()) ::closelog();
    // Takes over the settings and the level of the inherited logger. The actions object was built
    // with that logger, so it is built again once logger_ points to the new one.
    own_logger_ = new QivLog(logger_->identity(), logger_->destination(), logger_->date_format(),
                             logger_->time_format(), logger_->facility());
    own_logger_->set_level(logger_->get_level());
    logger_ = own_logger_.get();
    actions_ = std::make_unique<Actions_Object_impl>(*config_, *logger_);
}

// Clearing registered_ first makes a second call do nothing. context_ is set to null after the
// stop so that the destructor and process_id() do not look at it again.
void Actions_Server::stop() {
    if (!registered_) return;
    registered_ = false;
    if (context_) {
        rpc_context_stop(context_);
        context_ = nullptr;
    }
    rpc_unregister(kActionsService);
    qivio::remove_private_socket(socket_path_);
}

pid_t Actions_Server::process_id() const {
    return context_ && context_->started ? context_->group : 0;
}

// Picks the configured action, the names and the flag that belong to record.code, then leaves the
// work to run_action. Exceptions become results: QivActions::Error gives kActionFailed, others are
// logged and end at kActionInternal.
std::uint16_t Actions_Server::perform(const std::string& path, const ActionRecord& record) {
    try {
        logger_->reopen = true;
        struct stat st {};
        // lstat looks at the link itself, so a link to nothing still counts as present. Any
        // failure gives kActionFileGone, not just a missing file.
        if (::lstat(path.c_str(), &st) != 0) {
            logger_->write_level(true, QivLog::E, "Cannot perform action on file=%s : %s",
                                 path.c_str(), std::strerror(errno));
            return kActionFileGone;
        }
        const VRPARAM::Action* setting = nullptr;
        const std::string* names = nullptr;
        static const std::string none;
        int flags = 0;
        using qivresult::ResultCode;
        using qivresult::to_int;
        switch (static_cast<int>(record.code)) {
            case to_int(ResultCode::kInfected):
            case to_int(ResultCode::kCureFailed):
                setting = &config_->oninfected, names = &record.viruses, flags = 0x4;
                break;
            case to_int(ResultCode::kCured):
                setting = &config_->oncured, names = &record.cured, flags = 0x10;
                break;
            case to_int(ResultCode::kWarning):
                setting = &config_->onwarning, names = &record.warnings, flags = 0x40;
                break;
            case to_int(ResultCode::kSuspicious):
                setting = &config_->onsuspicion, names = &record.suspicious, flags = 0x80;
                break;
            case to_int(ResultCode::kProtected):
                setting = &config_->onprotected, names = &none, flags = 0x100;
                break;
            case to_int(ResultCode::kCorrupted):
                setting = &config_->oncorrupted, names = &none, flags = 0x200;
                break;
            case to_int(ResultCode::kError):
                setting = &config_->onerror, names = &none, flags = 0x800;
                break;
            default:
                // A code outside the list has no setting to run and counts as done.
                return kActionDone;
        }
        QivActions::FileId checked{};
        // dev and ino both 0 are taken as no identity; run_action then gets a null pointer and
        // skips the comparison.
        const bool known = record.dev != 0 || record.ino != 0;
        if (known) {
            checked.dev = static_cast<dev_t>(record.dev);
            checked.ino = static_cast<ino_t>(record.ino);
        }
        // For kInfected with viruses "X" the entry is {path, "X", 0x4}, run with the oninfected
        // setting.
        std::vector<ActionEntry> entries{ActionEntry{path, *names, flags}};
        try {
            return run_action(path, entries, *setting, known ? &checked : nullptr);
        } catch (const QivActions::Error& e) {
            logger_->write_level(true, QivLog::E, "Making action error: %d :%s",
                                 static_cast<int>(e.kind), e.detail.c_str());
            return kActionFailed;
        }
    } catch (const std::exception& e) {
        logger_->write_level(true, QivLog::E, "Making action error: %s", e.what());
    } catch (...) {
        logger_->write_level(true, QivLog::E, "Making action error: unknown failure");
    }
    return kActionInternal;
}

std::uint16_t Actions_Server::run_action(const std::string& path,
                                         const std::vector<ActionEntry>& entries,
                                         const VRPARAM::Action& setting,
                                         const QivActions::FileId* checked) {
    const std::string& word = setting.first;
    const std::string& argument = setting.second;
    if (word.empty()) return kActionDone;
    // Files at or below the backup folder are left as they are. The test for an empty folder comes
    // first because path_is_below would hold for every absolute path then.
    if (!config_->backuppath.empty() && path_is_below(path, config_->backuppath))
        return kActionDone;
    if (checked) {
        struct stat st {};
        // Looks at the file again, as the path may have come to name another one since the check.
        // A failed lstat, a different device or inode, or a link refuses the action; move and
        // remove get the same identity.
        if (::lstat(path.c_str(), &st) != 0 || st.st_dev != checked->dev ||
            st.st_ino != checked->ino || S_ISLNK(st.st_mode)) {
            logger_->write_level(true, QivLog::E,
                                 "Cannot perform action on file=%s : it is not the file checked",
                                 path.c_str());
            return kActionRefused;
        }
    }
    // The words are compared without regard to case; MovePath differs from Move only in the true
    // passed to move().
    if (strcasecmp(word.c_str(), "Move") == 0 || strcasecmp(word.c_str(), "MovePath") == 0) {
        actions_->move(path, argument, strcasecmp(word.c_str(), "MovePath") == 0, checked);
    } else if (strcasecmp(word.c_str(), "Remove") == 0) {
        actions_->remove(path, checked);
    } else if (strcasecmp(word.c_str(), "Exec") == 0) {
        actions_->perform(argument, path, entries);
    } else {
        logger_->write_level(true, QivLog::E, "Error: invalid action %s", word.c_str());
        return kActionInvalid;
    }
    return kActionDone;
}

// ---- Free functions -----------------------------------------------------------

bool path_is_below(const std::string& path, const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The root needs its own test: in "/usr" the character after the base is "u", not a slash.
    if (base == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, base.size(), base) != 0) return false;
    // For the folder "/var/q", the path "/var/quarantine" has the right beginning but a "u" at
    // index 6, so it is not below; "/var/q/x" is, and so is the folder itself.
    return path.size() == base.size() || path[base.size()] == '/';
}

bool make_temp_socket_name(char* buffer, std::size_t size) {
    const std::string path = qivio::make_private_socket_path(
        temp_folder(), "mon" + std::to_string(getpid()) + "-", "actions");
    if (path.empty()) return false;
    // One byte is kept for the NUL: a buffer of 20 takes a path of 19. A longer path is removed
    // again, since the caller never learns its name, and errno is set after the removal, which
    // could change it.
    if (path.size() + 1 > size) {
        qivio::remove_private_socket(path);
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

std::string decode_text(const RpcDecoder* dec, RpcBuffer* body) {
    char* text = nullptr;
    dec->get_string(body, &text);
    // A text that was not delivered comes out empty. The copy is made before the library's buffer
    // is freed.
    std::string out = text ? text : "";
    rpc_free(text);
    return out;
}

void decode_action_request(const RpcDecoder* dec, RpcBuffer* body, std::string* path,
                           ActionRecord* record) {
    *path = decode_text(dec, body);
    dec->get32(body, &record->first, 1);
    dec->get32(body, &record->code, 1);
    for (std::string* text :
         {&record->warnings, &record->viruses, &record->suspicious, &record->cured})
        *text = decode_text(dec, body);
    uint64_t identity[2] = {0, 0};
    // When the pair cannot be read, dev and ino keep what the record held before.
    if (dec->get64(body, identity, 2)) {
        record->dev = identity[0];
        record->ino = identity[1];
    }
}

std::uint16_t check_sign(const std::string& path) {
    // Only 0 from the check counts as signed; every other result gives 0.
    return sign_check_file_hr(path.c_str()) == 0 ? 1 : 0;
}
