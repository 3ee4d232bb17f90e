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

// Process state; the serving processes inherit it from the manager.
volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_terminate = 0;
volatile std::sig_atomic_t g_cache_operation = 0;
NewQivAvEngine* g_engine = nullptr;
VCache::Vcache* g_cache = nullptr;
RpcContext* g_context = nullptr;
std::string g_socket_path;
bool g_stop_hook = false;
// The cache database path, kept where the crash handler can reach it.
char g_cache_db[4096];
// This serving process's core folder ("<core folder>/<pid>"), made at its
// first check; empty: a crash leaves no core dump.
char g_core_folder[4200];
pid_t g_core_pid = 0;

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

// The stop hook of the started service.
void server_local_service_stop() {
    rpc_context_stop(g_context);
    rpc_unregister(kService);
}

int server_local_service_start(RpcContext* context, int mode, RpcInitFunction init) {
    if (context->started) return RPC_ALREADY;
    int r = rpc_register_service(kService, server_local_dispatch);
    if (r != RPC_OK) return r;
    g_stop_hook = true;
    return rpc_context_start(context, kService, mode, init);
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
bool cache_says_clean(const char* path, uint32_t options, bool* found, bool* present) {
    *found = *present = false;
    g_cache_operation = 1;
    sigset_t old;
    block_cache_signals(&old);
    bool clean = false;
    try {
        if (g_cache == nullptr) {
            const BasesInfo& info = g_engine->bases_info();
            VCache::BasesDate date{static_cast<uint8_t>(info.day), static_cast<uint8_t>(info.month),
                                   info.year};
            g_cache = new VCache::Vcache(g_engine->cache_path(), options, date,
                                         static_cast<int16_t>(g_engine->cache_days()));
        }
        *present = g_cache->lookup(path, *found, g_engine->cache_mail());
        clean = *present && !g_cache->check_needed();
    } catch (const VCache::Error&) {
        *found = *present = false;
    } catch (const QivAVerror&) {
        *found = *present = false;
    }
    restore_signals(&old);
    return clean;
}

void update_cache(CacheAction action) {
    if (action == CacheAction::kKeep) return;
    sigset_t old;
    block_cache_signals(&old);
    try {
        if (action == CacheAction::kRecordClean)
            g_cache->update();
        else
            g_cache->remove();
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

int start_engine_server(const std::string& socket_path, NewQivAvEngine* engine) {
    g_context = nullptr;
    g_socket_path = socket_path;
    g_engine = engine;
    RpcContext* context = nullptr;
    if (rpc_context_new(&context) != RPC_OK) return 6;
    if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, socket_path.c_str()) != RPC_OK ||
        rpc_context_set_peer_uid(context, geteuid()) != RPC_OK) {
        rpc_context_free(context, 1);
        return 6;
    }
    g_interrupted = 0;
    g_terminate = 0;
    g_context = context;
    if (server_local_service_start(context, RPC_MODE_FORKING, engine_server_init) != RPC_OK) {
        rpc_context_free(context, 1);
        rpc_unregister(kService);
        g_context = nullptr;
        g_stop_hook = false;
        return 6;
    }
    return 0;
}

void stop_engine_server() {
    if (!g_stop_hook || g_context == nullptr) return;
    server_local_service_stop();
    qivservices::remove_engine_socket_file(g_socket_path);
    g_context = nullptr;
    g_stop_hook = false;
}

// ---- serving processes -------------------------------------------------------------

bool engine_server_interrupted() {
    return g_interrupted != 0 || g_terminate != 0;
}

bool engine_server_terminating() {
    return g_terminate != 0;
}

void engine_signal_handler(int signal_number) {
    rpc_suspend_alloc();
    if (signal_number == SIGRTMIN + 3) {
        signal(SIGRTMIN + 3, SIG_IGN);
        g_terminate = 1;
        rpc_set_stop();
    } else if (signal_number == SIGRTMIN + 4 || signal_number == SIGALRM) {
        g_interrupted = 1;
    }
    rpc_resume_alloc();
}

// SIGSEGV, installed with SA_RESETHAND: drops a cache database the crash may
// have damaged, and dies again in the core folder (without one, quietly).
void engine_crash_handler(int) {
    if (g_cache_operation && g_cache_db[0] != '\0') unlink(g_cache_db);
    if (g_core_pid != getpid() || g_core_folder[0] == '\0' || chdir(g_core_folder) != 0) _exit(0);
    raise(SIGSEGV);
}

namespace {

// Makes this process's core folder when the settings name a usable one.
void prepare_core_folder() {
    g_core_folder[0] = '\0';
    g_core_pid = getpid();
    const std::string core = QivConfig::daemon_settings().core_folder;
    struct stat st;
    if (core.empty() || stat(core.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(core.c_str(), R_OK | W_OK) != 0)
        return;
    const int n = snprintf(g_core_folder, sizeof g_core_folder, "%s/%d", core.c_str(),
                           static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof g_core_folder ||
        (mkdir(g_core_folder, 0755) != 0 && errno != EEXIST))
        g_core_folder[0] = '\0';
}

}  // namespace

void engine_server_at_exit() {
    // A process that ends without crashing leaves no empty core folder.
    if (g_core_pid == getpid() && g_core_folder[0] != '\0') rmdir(g_core_folder);
    g_core_folder[0] = '\0';
    if (g_context != nullptr) {
        rpc_context_free(g_context, 1);
        g_context = nullptr;
    }
    delete g_cache;
    g_cache = nullptr;
}

void engine_server_init(RpcContext*) {
    for (int signal_number : {SIGRTMIN + 4, SIGRTMIN + 3})
        set_handler(signal_number, engine_signal_handler);
    set_handler(SIGSEGV, engine_crash_handler, nullptr, SA_RESETHAND);
    g_cache = nullptr;
    g_cache_db[0] = '\0';
    if (g_engine != nullptr) {
        snprintf(g_cache_db, sizeof g_cache_db, "%s", g_engine->cache_path().c_str());
        g_engine->cancel_request = &g_interrupted;
        g_engine->stop_request = &g_terminate;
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

namespace {

// The cache's word on a file: `clean` when it is known clean; `found`: the
// file has an entry; `present`: a record was there.
struct CacheVerdict {
    bool clean = false;
    bool found = false;
    bool present = false;
};

CacheVerdict cache_verdict(const char* path, uint32_t options) {
    CacheVerdict verdict;
    if (!g_engine->cache_path().empty())
        verdict.clean = cache_says_clean(path, options, &verdict.found, &verdict.present);
    g_cache_operation = 0;
    return verdict;
}

// What the scan found: its result bits and names, or an engine error.
struct ScanOutcome {
    CheckResult result;
    uint32_t bits = 0;
    bool engine_error = false;
};

ScanOutcome scan(const char* path, uint32_t options) {
    ScanOutcome out;
    try {
        if (const auto seam = QivConfig::daemon_test_hooks().engine_check) seam(path, options);
        out.bits = g_engine->check_file(path, options, &out.result);
        if (out.bits == 0) {
            if (g_engine->corrupted_seen)
                out.bits = RESULT_CORRUPTED;
            else if (g_engine->protected_seen)
                out.bits = RESULT_PROTECTED;
            else if (g_engine->error_seen)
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

}  // namespace

void vcache_check_file(const char* path, uint32_t, uint32_t request_options, uint32_t time_limit,
                       CheckFileReply* reply, uint16_t* interrupted) {
    g_interrupted = 0;
    reply->result_code = 0;
    *interrupted = 0;
    if (g_core_pid != getpid()) prepare_core_folder();
    const uint32_t options = engine_server_options(request_options);
    if (g_interrupted) {
        *interrupted = 1;
        return;
    }
    NewQivAvEngine::ReplyWords words;
    g_engine->reply = &words;
    g_engine->checked_path = path;
    g_engine->check_options = options;
    g_engine->protected_seen = g_engine->corrupted_seen = g_engine->error_seen = false;

    CacheVerdict cached;
    ScanOutcome scanned;
    {
        const TimeLimit limit(time_limit);
        cached = cache_verdict(path, options);
        if (!cached.clean) scanned = scan(path, options);
    }
    const bool was_interrupted = g_interrupted != 0;
    if (g_cache != nullptr && cached.found)
        update_cache(
            cache_action(scanned.bits, scanned.engine_error, was_interrupted, cached.present));
    g_cache_operation = 0;
    g_engine->reply = nullptr;
    if (g_terminate) {
        engine_server_at_exit();
        rpc_worker_exit();
    }
    make_reply(scanned, words, was_interrupted, reply, interrupted);
    if (was_interrupted) g_interrupted = 0;
}

int server_local_dispatch(RpcHandle* handle, uint32_t method, RpcBuffer* request) {
    if (method != rpc_hash_name(kMethod)) return RPC_UNKNOWN_METHOD;
    const RpcDecoder* decode = rpc_decoder(handle);
    const RpcEncoder* encode = rpc_encoder(handle);
    char* path = nullptr;
    uint32_t words[3] = {};
    decode->get_string(request, &path);
    decode->get32(request, words, 3);
    CheckFileReply reply{};
    uint16_t interrupted = 0;
    vcache_check_file(path ? path : "", words[0], words[1], words[2], &reply, &interrupted);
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
