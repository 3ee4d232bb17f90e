// The serving side of "server_local".
#include "services/engine_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "actions/result_code.h"
#include "config/daemon_settings.h"
#include "files/monitor_device.h"
#include "rpc/rpc_worker.h"
#include "services/engine_socket.h"
#include "vcache/vcache.h"
#include "wrapper/new_av_engine.h"

namespace {

constexpr char kService[] = "server_local";
constexpr char kMethod[] = "CheckFile";

// One serving process of the engine server: built by the engine server's
// worker when it starts (engine_server_init), inherited by the listener and
// the connection processes it forks, each of which then changes its own copy.
struct ServingProcess {
    NewQivAvEngine* engine = nullptr;  // the starter's, with the loaded bases
    RpcContext* context = nullptr;     // the served context, until it is freed at the end
    VCache::Vcache* cache = nullptr;
    // Set by the signal handlers, read by the check and the engine wrapper.
    volatile std::sig_atomic_t interrupted = 0;
    volatile std::sig_atomic_t terminate = 0;
    volatile std::sig_atomic_t cache_operation = 0;
    // The cache database path, kept where the crash handler can reach it.
    char cache_db[4096] = {};
    // This process's core folder ("<core folder>/<pid>"), made at its first
    // check; empty: a crash leaves no core dump.
    char core_folder[4200] = {};
    pid_t core_pid = 0;
    // The process that registered the exit hook again after its first use of
    // the cache (see cache_says_clean).
    pid_t cache_hook_pid = 0;
};

// The serving process, for what cannot be handed an object: the signal
// handlers and the exit hook. The service handler finds it as the owner of
// the served context instead.
ServingProcess* g_process = nullptr;

void engine_server_at_exit();

void block_cache_signals(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 3);
    sigaddset(&set, SIGRTMIN + 4);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, old);
}

void restore_signals(const sigset_t* old) {
    sigprocmask(SIG_SETMASK, old, nullptr);
}

void set_handler(int signal_number, void (*handler)(int), struct sigaction* old = nullptr,
                 int flags = 0) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, old);
}

char* copy_string(const std::string& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<char*>(rpc_malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// What the scan found, or the interruption, into the reply.
void fill_reply(const CheckResult& result, uint32_t bits, CheckFileReply* reply) {
    if (reply->result_code != NewQivAvEngine::kBackupFailed)
        reply->result_code = check_result_code(bits);
    reply->detected = copy_string(join_names(result.infected));
    reply->cured = copy_string(join_names(result.cured));
    reply->warning = copy_string(join_names(result.warning));
    reply->suspicious = copy_string(join_names(result.suspicious));
}

// Consults the cache; true when the file is known clean. `found`: the file
// has an entry; `present`: a record was there.
bool cache_says_clean(ServingProcess& p, const char* path, uint32_t options, bool* found,
                      bool* present) {
    *found = *present = false;
    p.cache_operation = 1;
    sigset_t old;
    block_cache_signals(&old);
    bool clean = false;
    try {
        if (p.cache == nullptr) {
            const BasesInfo& info = p.engine->bases_info();
            VCache::BasesDate date{static_cast<uint8_t>(info.day), static_cast<uint8_t>(info.month),
                                   info.year};
            p.cache = new VCache::Vcache(p.engine->cache_path(), options, date,
                                         static_cast<int16_t>(p.engine->cache_days()));
        }
        *present = p.cache->lookup(path, *found, p.engine->cache_mail());
        clean = *present && !p.cache->check_needed();
    } catch (const VCache::Error&) {
        *found = *present = false;
    } catch (const QivAVerror&) {
        *found = *present = false;
    }
    // The cache's file layer keeps process state that is first made while the
    // cache opens its database, and the exit tears such state down before the
    // hooks registered earlier run. Registered again now, the exit hook
    // closes the cache while that state is still there.
    if (p.cache != nullptr && p.cache_hook_pid != getpid()) {
        p.cache_hook_pid = getpid();
        atexit(engine_server_at_exit);
    }
    restore_signals(&old);
    return clean;
}

void update_cache(VCache::Vcache& cache, CacheAction action) {
    if (action == CacheAction::kKeep) return;
    sigset_t old;
    block_cache_signals(&old);
    try {
        if (action == CacheAction::kRecordClean)
            cache.update();
        else
            cache.remove();
    } catch (const VCache::Error&) {
    }
    restore_signals(&old);
}

}  // namespace

void check_file_reply_free(CheckFileReply* reply) {
    for (char** text : {&reply->warning, &reply->detected, &reply->suspicious, &reply->cured}) {
        rpc_free(*text);
        *text = nullptr;
    }
}

uint32_t check_result_code(uint32_t bits) {
    using qivresult::ResultCode;
    ResultCode code = ResultCode::kClean;
    if (bits == 0)
        code = ResultCode::kClean;
    else if ((bits & RESULT_NOT_PROCESSED) && (bits & RESULT_CURE_FAILED))
        code = ResultCode::kIoError;
    else if (bits & RESULT_CURE_FAILED)
        code = ResultCode::kCureFailed;
    else if (bits & RESULT_CURED)
        code = ResultCode::kCured;
    else if (bits & (RESULT_INFECTED | RESULT_CURED_PARTLY))
        code = ResultCode::kInfected;
    else if (bits & RESULT_WARNING)
        code = ResultCode::kWarning;
    else if (bits & RESULT_SUSPICIOUS)
        code = ResultCode::kSuspicious;
    else if (bits & RESULT_CORRUPTED)
        code = ResultCode::kCorrupted;
    else if (bits & RESULT_PROTECTED)
        code = ResultCode::kProtected;
    else if (bits & RESULT_DELETED)
        code = ResultCode::kDeleted;
    else if (bits & RESULT_ERROR)
        code = ResultCode::kError;
    return static_cast<uint32_t>(qivresult::to_int(code));
}

CacheAction cache_action(uint32_t bits, bool engine_error, bool interrupted, bool present) {
    if (interrupted) return CacheAction::kRemove;
    // An engine error leaves the cache as it is.
    if (engine_error) return CacheAction::kKeep;
    // Only a check that processed the file completely vouches for it: a
    // result of only "not processed" answers 0 but is no clean check.
    if (bits == 0) return CacheAction::kRecordClean;
    return present ? CacheAction::kRemove : CacheAction::kKeep;
}

uint32_t engine_server_options(uint32_t request_options) {
    uint32_t options = request_options & 0x1FF6u;
    if (options & CHECK_CURE) options = (options | CHECK_ASK) & ~CHECK_STOP_AT_FIRST;
    return options;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ' ';
        text += names[i];
    }
    return text;
}

// ---- manager process ---------------------------------------------------------------

namespace {

int server_local_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request);
void engine_server_init(RpcContext* context);

}  // namespace

int EngineServer::start(const std::string& socket_path, NewQivAvEngine* engine) {
    stop();
    socket_path_ = socket_path;
    engine_ = engine;
    RpcContext* context = nullptr;
    if (rpc_context_new(&context) != RPC_OK) return 6;
    if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, socket_path.c_str()) != RPC_OK ||
        rpc_context_set_peer_uid(context, geteuid()) != RPC_OK) {
        rpc_context_free(context, 1);
        return 6;
    }
    // The serving processes find this object as the context's owner.
    context->owner = this;
    if (rpc_register_service(kService, server_local_dispatch) != RPC_OK) {
        rpc_context_free(context, 1);
        return 6;
    }
    if (rpc_context_start(context, kService, RPC_MODE_FORKING, engine_server_init) != RPC_OK) {
        rpc_context_free(context, 1);
        rpc_unregister(kService);
        return 6;
    }
    context_ = context;
    return 0;
}

void EngineServer::stop() {
    if (context_ == nullptr) return;
    rpc_context_stop(context_);
    rpc_unregister(kService);
    qivservices::remove_engine_socket_file(socket_path_);
    context_ = nullptr;
}

// ---- serving processes -------------------------------------------------------------

bool engine_server_interrupted() {
    return g_process != nullptr && (g_process->interrupted != 0 || g_process->terminate != 0);
}

bool engine_server_terminating() {
    return g_process != nullptr && g_process->terminate != 0;
}

namespace {

void engine_signal_handler(int signal_number) {
    rpc_suspend_alloc();
    if (signal_number == SIGRTMIN + 3) {
        signal(SIGRTMIN + 3, SIG_IGN);
        g_process->terminate = 1;
        rpc_set_stop();
    } else if (signal_number == SIGRTMIN + 4 || signal_number == SIGALRM) {
        g_process->interrupted = 1;
    }
    rpc_resume_alloc();
}

// SIGSEGV, installed with SA_RESETHAND: drops a cache database the crash may
// have damaged, and dies again in the core folder (without one, quietly).
void engine_crash_handler(int) {
    ServingProcess& p = *g_process;
    if (p.cache_operation && p.cache_db[0] != '\0') unlink(p.cache_db);
    if (p.core_pid != getpid() || p.core_folder[0] == '\0' || chdir(p.core_folder) != 0) _exit(0);
    raise(SIGSEGV);
}

// Makes this process's core folder when the settings name a usable one.
void prepare_core_folder(ServingProcess& p) {
    p.core_folder[0] = '\0';
    p.core_pid = getpid();
    const std::string core = QivConfig::daemon_settings().core_folder;
    struct stat st;
    if (core.empty() || stat(core.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(core.c_str(), R_OK | W_OK) != 0)
        return;
    const int n = snprintf(p.core_folder, sizeof p.core_folder, "%s/%d", core.c_str(),
                           static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof p.core_folder ||
        (mkdir(p.core_folder, 0755) != 0 && errno != EEXIST))
        p.core_folder[0] = '\0';
}

// The exit hook of every serving process.
void engine_server_at_exit() {
    ServingProcess* p = g_process;
    if (p == nullptr) return;
    // A process that ends without crashing leaves no empty core folder.
    if (p->core_pid == getpid() && p->core_folder[0] != '\0') rmdir(p->core_folder);
    p->core_folder[0] = '\0';
    if (p->context != nullptr) {
        rpc_context_free(p->context, 1);
        p->context = nullptr;
    }
    delete p->cache;
    p->cache = nullptr;
}

// In the engine server's worker, before it reports its start.
void engine_server_init(RpcContext* context) {
    auto* p = new ServingProcess;
    // The owner is the inherited copy of the starter's engine server.
    const auto* server = static_cast<const EngineServer*>(context->owner);
    p->engine = server != nullptr ? server->engine() : nullptr;
    p->context = context;
    context->owner = p;
    g_process = p;
    for (int signal_number : {SIGRTMIN + 4, SIGRTMIN + 3})
        set_handler(signal_number, engine_signal_handler);
    set_handler(SIGSEGV, engine_crash_handler, nullptr, SA_RESETHAND);
    if (p->engine != nullptr) {
        snprintf(p->cache_db, sizeof p->cache_db, "%s", p->engine->cache_path().c_str());
        p->engine->cancel_request = &p->interrupted;
        p->engine->stop_request = &p->terminate;
    }
    // Tells the monitor's device about this process; a refusal or a missing
    // device changes nothing here.
    const int fd = open(QivConfig::daemon_settings().device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, qivio::kExemptProcessRequest);
        close(fd);
    }
    atexit(engine_server_at_exit);
}

}  // namespace

namespace {

// The cache's word on a file: `clean` when it is known clean; `found`: the
// file has an entry; `present`: a record was there.
struct CacheVerdict {
    bool clean = false;
    bool found = false;
    bool present = false;
};

CacheVerdict cache_verdict(ServingProcess& p, const char* path, uint32_t options) {
    CacheVerdict verdict;
    if (!p.engine->cache_path().empty())
        verdict.clean = cache_says_clean(p, path, options, &verdict.found, &verdict.present);
    p.cache_operation = 0;
    return verdict;
}

// What the scan found: its result bits and names, or an engine error.
struct ScanOutcome {
    CheckResult result;
    uint32_t bits = 0;
    bool engine_error = false;
};

ScanOutcome scan(NewQivAvEngine& engine, const char* path, uint32_t options) {
    ScanOutcome out;
    try {
        if (const auto seam = QivConfig::daemon_test_hooks().engine_check) seam(path, options);
        out.bits = engine.check_file(path, options, &out.result);
        if (out.bits == 0) {
            if (engine.corrupted_seen)
                out.bits = RESULT_CORRUPTED;
            else if (engine.protected_seen)
                out.bits = RESULT_PROTECTED;
            else if (engine.error_seen)
                out.bits = RESULT_ERROR;
        }
    } catch (const QivAVerror&) {
        out.engine_error = true;
    }
    return out;
}

// The time limit of one check (0: none): SIGALRM interrupts it once the
// seconds have passed; the end of the scope takes the limit back.
class TimeLimit {
public:
    explicit TimeLimit(uint32_t seconds) : seconds_(seconds) {
        if (seconds_ == 0) return;
        set_handler(SIGALRM, engine_signal_handler, &old_);
        alarm(seconds_);
    }
    ~TimeLimit() {
        if (seconds_ == 0) return;
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

private:
    uint32_t seconds_;
    struct sigaction old_ {};
};

// The reply of a finished check.
void make_reply(const ScanOutcome& scanned, const NewQivAvEngine::ReplyWords& words,
                bool was_interrupted, CheckFileReply* reply, uint16_t* interrupted) {
    reply->event_flag = words.archive;
    if (words.status == NewQivAvEngine::kBackupFailed) reply->result_code = words.status;
    if (was_interrupted) {
        // A stopped scan may also end in an engine error: it is still an
        // interruption.
        reply->result_code = qivresult::to_int(qivresult::ResultCode::kClean);
        *interrupted = 1;
        return;
    }
    if (scanned.engine_error) {
        if (reply->result_code == 0)
            reply->result_code = qivresult::to_int(qivresult::ResultCode::kError);
        if (reply->result_code == NewQivAvEngine::kBackupFailed)
            fill_reply(scanned.result, scanned.bits, reply);
        return;
    }
    fill_reply(scanned.result, scanned.bits, reply);
}

void vcache_check_file(ServingProcess& p, const char* path, uint32_t request_options,
                       uint32_t time_limit, CheckFileReply* reply, uint16_t* interrupted) {
    p.interrupted = 0;
    reply->result_code = 0;
    *interrupted = 0;
    if (p.core_pid != getpid()) prepare_core_folder(p);
    const uint32_t options = engine_server_options(request_options);
    if (p.interrupted) {
        *interrupted = 1;
        return;
    }
    NewQivAvEngine& engine = *p.engine;
    NewQivAvEngine::ReplyWords words;
    engine.reply = &words;
    engine.checked_path = path;
    engine.check_options = options;
    engine.protected_seen = engine.corrupted_seen = engine.error_seen = false;

    CacheVerdict cached;
    ScanOutcome scanned;
    {
        const TimeLimit limit(time_limit);
        cached = cache_verdict(p, path, options);
        if (!cached.clean) scanned = scan(engine, path, options);
    }
    const bool was_interrupted = p.interrupted != 0;
    if (p.cache != nullptr && cached.found)
        update_cache(*p.cache, cache_action(scanned.bits, scanned.engine_error, was_interrupted,
                                            cached.present));
    p.cache_operation = 0;
    engine.reply = nullptr;
    if (p.terminate) {
        engine_server_at_exit();
        rpc_worker_exit();
    }
    make_reply(scanned, words, was_interrupted, reply, interrupted);
    if (was_interrupted) p.interrupted = 0;
}

// The service handler: the serving process is the owner of the served context.
int server_local_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request) {
    if (method != rpc_hash_name(kMethod)) return RPC_UNKNOWN_METHOD;
    RpcContext* context = rpc_serving_context();
    auto* p = context != nullptr ? static_cast<ServingProcess*>(context->owner) : nullptr;
    if (p == nullptr || p->engine == nullptr) return RPC_SYSTEM;
    const RpcDecoder* decode = rpc_decoder(handle);
    const RpcEncoder* encode = rpc_encoder(handle);
    char* path = nullptr;
    uint32_t words[3] = {};
    decode->get_string(request, &path);
    decode->get32(request, words, 3);
    CheckFileReply reply{};
    uint16_t interrupted = 0;
    vcache_check_file(*p, path ? path : "", words[1], words[2], &reply, &interrupted);
    rpc_free(path);
    RpcBuffer* out = rpc_buffer_new();
    if (out == nullptr) {
        check_file_reply_free(&reply);
        return RPC_SYSTEM;
    }
    const uint32_t head[2] = {reply.event_flag, reply.result_code};
    encode->put32(out, head, 2);
    for (const char* text : {reply.warning, reply.detected, reply.suspicious, reply.cured})
        encode->put_string(out, text ? text : "");
    encode->put16(out, &interrupted, 1);
    check_file_reply_free(&reply);
    const int r = rpc_send(handle, rpc_hash_name(kService), method, out);
    rpc_buffer_free(out);
    return r;
}

}  // namespace
