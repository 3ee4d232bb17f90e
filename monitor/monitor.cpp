/*
 * Runs the file-check daemon around one event loop: start sets up the kernel device, the scan
 * engine and the actions server, then stays in the loop until a stop. Device requests enter the
 * Queue base, which calls back here to decide whether a file needs a check, to start or cancel it
 * and to send the answer. Results of the engine and the actions server return to the queue through
 * the on_..._done methods. A failure caught in these callbacks is logged, sent to the broker and
 * turned into a restart request, which the next timer tick carries out by shutting the loop down.
 */
#include "monitor/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "actions/result_code.h"
#include "config/daemon_settings.h"
#include "files/mask.h"
#include "files/private_socket.h"
#include "ipc/exception.h"
#include "monitor/device_record.h"
#include "net/clock.h"
#include "net/middle_command.h"
#include "rpc/rpc_context.h"
#include "services/engine_error.h"

namespace {

namespace text {
constexpr char kKernelCacheLimit[] = "The maximal allowed size for kernel_cache_size is 1000000";
constexpr char kCannotLoadBases[] = "Cannot load antivirus bases:";
constexpr char kInternalError[] = "Internal error #";
constexpr char kFileScanError[] = "File scan error: ";
constexpr char kFileCancelError[] = "File cancel scan error: ";
constexpr char kSignCheckError[] = "File signature checking error";
constexpr char kActionError[] = "Making action error";
constexpr char kReloadError[] = "Bases reloading error: ";
constexpr char kPackingError[] = "Middleware data packing error";
constexpr char kCannotCreateTemp[] = "Cannot create temp file: ";
constexpr char kCannotStartActions[] = "Cannot start actions server";
constexpr char kCannotCreateInstance[] = "Cannot create instance";
constexpr char kCannotBindInstance[] = "Cannot bind instance";
constexpr char kCannotCreateClient[] = "Cannot create client";
constexpr char kCannotAddInstance[] = "Cannot add new instance";
constexpr char kReloading[] = "Reloading qivmonitor";
constexpr char kDeviceTimeout[] = "I/O operation timeout, reloading qivmonitor";
}  // namespace text

namespace event {
constexpr char kStart[] = "monitor_start";
constexpr char kWork[] = "monitor_wrk";
constexpr char kStop[] = "monitor_stop";
constexpr char kError[] = "monitor_error";
constexpr char kScanDone[] = "monitor_scan_done";
}  // namespace event

constexpr std::uint32_t kDebug = 9;
// Check ids are 16 bits wide: they run from 0 to 65535 and then begin again.
constexpr int kCheckIds = 65536;

int pid() {
    return static_cast<int>(::getpid());
}

CheckResult result_of(const CheckOutcome& outcome) {
    CheckResult r;
    r.first = static_cast<int>(outcome.event_flag);
    r.code = static_cast<int>(outcome.result_code);
    r.warnings = outcome.warning;
    r.viruses = outcome.detected;
    r.suspicious = outcome.suspicious;
    r.cured = outcome.cured;
    return r;
}

ipc::Value string_array(const std::vector<std::string>& names) {
    // The array type is given explicitly, so a list without names still goes out as an array.
    ipc::Value array{ipc::TypeTrait<ipc::Value::Array>()};
    for (const std::string& n : names) array.insert(ipc::Value(n));
    return array;
}

// A path matches a folder entry as a pattern over the whole path, or when
// it lies in the entry's folder on whole path components.
bool matches_folder(const std::string& path, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // A blank entry is passed over and so matches no path.
        if (entry.empty()) continue;
        if (matchMask(path, entry) || path_in_folder(path, entry)) return true;
    }
    return false;
}

// The result codes that have an action entry.
struct ResultCodeInfo {
    qivresult::ResultCode code;
    VRPARAM::Action MonitorConfig::*action;
};
using qivresult::ResultCode;
// A failed cure shares the entry of an infection, so both lead to the same action. For a code that
// is not listed result_code_info gives null, and action_configured then reports that no action is
// set.
constexpr ResultCodeInfo kResultCodes[] = {
    {ResultCode::kInfected, &MonitorConfig::oninfected},
    {ResultCode::kCured, &MonitorConfig::oncured},
    {ResultCode::kCureFailed, &MonitorConfig::oninfected},
    {ResultCode::kWarning, &MonitorConfig::onwarning},
    {ResultCode::kSuspicious, &MonitorConfig::onsuspicion},
    {ResultCode::kProtected, &MonitorConfig::onprotected},
    {ResultCode::kCorrupted, &MonitorConfig::oncorrupted},
    {ResultCode::kError, &MonitorConfig::onerror},
};

const ResultCodeInfo* result_code_info(int code) {
    for (const ResultCodeInfo& info : kResultCodes)
        if (qivresult::to_int(info.code) == code) return &info;
    return nullptr;
}

}  // namespace

void result_name(int code, std::string& text) {
    text = qivresult::result_name(code);
}

std::string join_names_text(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        // The blank goes in front of a name once there is text before it: {"a", "b"} gives "a b",
        // and no names give an empty text.
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

namespace {

// The four signals are added to the mask or taken out of it, and others keep their state. One
// raised while blocked stays pending and is delivered after unblocking.
void change_control_signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigprocmask(how, &set, nullptr);
}

}  // namespace

void block_control_signals() {
    change_control_signals(SIG_BLOCK);
}

void unblock_control_signals() {
    change_control_signals(SIG_UNBLOCK);
}

std::int32_t engine_scan_mask(const MonitorConfig& config) {
    std::int32_t mask = 0;
    if (config.archives) mask |= 0x40;
    if (config.packed) mask |= 0x80;
    if (config.selfextarchives) mask |= 0x100;
    if (config.mailbases) mask |= 0x200;
    if (config.mailplain) mask |= 0x400;
    if (config.cure) mask |= 0x4;
    if (config.heuristic) mask |= 0x800;
    // The fixed part shares no bit with the option bits above, so adding it is the same as or-ing
    // it in. With archives and cure set the mask is 0x40 | 0x4 = 0x44, and the result 0x1046.
    return mask + 0x1002;
}

ActionRecord make_action_record(const CheckResult& result, const FileIdentity& file) {
    ActionRecord record;
    record.first = static_cast<std::uint32_t>(result.first);
    record.code = static_cast<std::uint32_t>(result.code);
    record.warnings = join_names_text(result.warnings);
    record.viruses = join_names_text(result.viruses);
    record.suspicious = join_names_text(result.suspicious);
    record.cured = join_names_text(result.cured);
    // Without a known identity dev and ino keep the record's own defaults, so numbers that were
    // not read from the file are not passed off as its own.
    if (file.known) {
        record.dev = static_cast<std::uint64_t>(file.device);
        record.ino = static_cast<std::uint64_t>(file.inode);
    }
    return record;
}

// ---- Construction and destruction ---------------------------------------------

Monitor::Monitor(SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
                 SmartPtr<EngineServiceHolder> engine_service, ModuleHolder module)
    : Queue(log, static_cast<int>(config->checkfileslimit), config->filecachesize,
            config->hashtype),
      loop_(std::make_shared<Net::Manager>()),
      config_(std::move(config)),
      log_(std::move(log)) {
    // The parameter has been moved into config_ by now, so the member is read from here on. The
    // Queue base could still use the parameter, because bases are built before members. Too large
    // a cache size throws before the module and the engine service are taken over.
    if (config_->kernelcachesize > kMaxKernelCacheSize) throw Error(5, text::kKernelCacheLimit);
    init();
    module_ = std::move(module);
    engine_service_ = std::move(engine_service);
    // Worked out once; the warm-up and the later checks pass this stored mask to the engine.
    config_->scan_mask = engine_scan_mask(*config_);
}

// Brings the members to their state before start: no engine, server or client, ids counting from
// 0, and the hooks and the timer made but not yet registered. Without a middleware address no
// broker is made, and the methods that send events then return at once.
void Monitor::init() {
    engine_.reset();
    actions_client_ = nullptr;
    actions_server_.reset();
    bases_reload_pending_ = false;
    next_check_id_ = 0;
    poll_hooks_ = std::make_shared<PollCallback<Monitor>>();
    timer_ = std::make_shared<Event<Monitor>>();
    if (!config_->middlewareaddress.empty())
        broker_ = std::make_shared<MiddleCommand>(std::weak_ptr<Net::IPoller>(loop_),
                                                  config_->middlewareaddress, log_);
    stop_requested_ = false;
}

Monitor::~Monitor() {
    // The workers go while the loop still exists, because the device worker withdraws its
    // descriptor from the loop when it is destroyed. The loop itself is released last.
    release_workers();
    config_ = nullptr;
    engine_service_ = nullptr;
    module_ = nullptr;
    timer_.reset();
    broker_.reset();
    loop_.reset();
}

void Monitor::release_workers() {
    end_warm_up();
    // The session outlives this monitor: its records wait for the next one.
    if (module_) module_->set_request_handlers(nullptr, nullptr);
    // The workers hold plain pointers to the client, the engine and the module adapter, so they
    // are released before the things they point to.
    actions_worker_.reset();
    engine_worker_.reset();
    device_worker_.reset();
    module_adapter_.reset();
    poll_hooks_.reset();
    if (actions_server_) {
        actions_server_->stop();
        actions_server_.reset();
    }
    if (actions_client_) {
        actions_client_->ops->free(actions_client_);
        actions_client_ = nullptr;
    }
    engine_.reset();
}

bool Monitor::debug_on() const {
    return log_->get_level() > 8;
}

// ---- Start, configure, stop ----------------------------------------------------

void Monitor::start() {
    configure();
    started(bases_info_);
    send_event(event::kStart);
    // Stays here until the loop ends, which on_timer brings about after a stop. The queue is
    // flushed after that, when the loop delivers no further results.
    loop_->run(false);
    flush();
}

void Monitor::configure() {
    try {
        daemonise();
        // Both handlers are in place before the device is opened, so the first record read already
        // finds its receiver. The last number of a file request is not passed on.
        module_->set_request_handlers(
            [this](uint32_t uid, uint32_t pid, uint16_t queue_id, const char* path, uint8_t op,
                   uint32_t) { on_file_request(uid, pid, queue_id, path, op); },
            [this](uint16_t id, const char* path) { on_sign_request(id, path); });
        module_->open_device();
        // The flag lives in the holder, not in the monitor: a later monitor given the same holder
        // finds the service running and does not start it a second time.
        if (!engine_service_->started) {
            engine_service_->service.start();
            engine_service_->started = true;
        }
        engine_ =
            std::make_unique<QivEngine_Manager>(engine_service_->service, 0, 0, config_->basespath);
        engine_->set_result_handler(
            [this](const std::string& path, int id, const CheckOutcome& outcome, bool failed) {
                on_check_done(path, id, result_of(outcome), failed);
            });
        engine_->set_backup_path(config_->backuppath);
        if (config_->vcache) {
            if (debug_on()) log_->write_level(true, 9, "PROCESS pid = %d Configure Vcache", pid());
            engine_->set_vcache(config_->vcachedbfile, 14, false);
        }
        engine_->start();
        // A setting of 1 selects 1 and any other value 0; do_bases_reload makes the same choice.
        engine_->load_bases(config_->useavbasesset == 1 ? 1 : 0);
        bases_info_ = engine_->bases_info();
    } catch (const QivEngineError& e) {
        // Holds for an engine error from any step of the block. Code 4 becomes an Error with code
        // 1; the others get code 0 and keep their number in the text, so code 7 reads "Internal
        // error #7 : " and the engine's text.
        if (e.code() == 4) throw Error(1, text::kCannotLoadBases + e.text());
        throw Error(0, text::kInternalError + std::to_string(e.code()) + " : " + e.text());
    }
    start_actions_server();
    std::weak_ptr<Net::IPoller> poller = loop_;
    actions_worker_ = std::make_shared<FdWorker<actions_client_async>>(actions_client_, poller);
    engine_worker_ = std::make_shared<FdWorker<QivEngine_Manager>>(engine_.get(), poller);
    module_adapter_ = std::make_unique<Monitor_Module_Adapter<Monitor_Module>>(
        module_, [this](qivdev::PollResult result) {
            if (result == qivdev::PollResult::kTimedOut) device_timed_out();
        });
    device_worker_ = std::make_shared<FdWorker<Monitor_Module_Adapter<Monitor_Module>>>(
        module_adapter_.get(), poller);
    std::shared_ptr<Net::Events> events = loop_->events().lock();
    // Registered after the three workers were made, since before_poll and after_poll use them
    // without a null test. The monitor's address travels as a number and PollCallback casts it
    // back, so the monitor must stay where it is while the loop runs.
    events->AddCallback(poll_hooks_, reinterpret_cast<Net::Events::Arg>(this));
    if (debug_on()) log_->write_level(true, 9, "PROCESS pid = %d Register event 5 sec", pid());
    events->AddEvent(timer_, kTimerSeconds, reinterpret_cast<Net::Events::Arg>(this));
    warm_up_engine();
}

// Joins the actions server and its client through a Unix socket with a temporary name: the server
// is started on the name first, then a client context is bound to the same name. A failing step
// throws, and what was stored in members by then is left to release_workers.
void Monitor::start_actions_server() {
    char name[4096] = {};
    if (!make_temp_socket_name(name, sizeof name)) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        throw Error(0, std::string(text::kCannotCreateTemp) + name + " : " + std::strerror(err));
    }
    actions_server_ = std::make_unique<Actions_Server>();
    if (!actions_server_->start(*config_, *log_, name)) throw Error(0, text::kCannotStartActions);
    RpcContext* context = nullptr;
    if (rpc_context_new(&context) != RPC_OK) throw Error(0, text::kCannotCreateInstance);
    if (rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, name) != RPC_OK) {
        rpc_context_free(context, 1);
        throw Error(0, text::kCannotBindInstance);
    }
    // The replies carry 16-bit numbers; any value but 0 counts as true.
    ActionsReplyFunctions replies;
    replies.action_done = [this](const std::string& path, const ActionRecord& record,
                                 std::uint16_t status) {
        on_action_done(path, record, status != 0);
    };
    replies.sign_done = [this](const std::string& path, std::uint16_t is_signed,
                               std::uint16_t flag) {
        on_sign_done(path, is_signed != 0, flag != 0);
    };
    if (actions_client_create(replies, &actions_client_) != RPC_OK || !actions_client_) {
        rpc_context_free(context, 1);
        throw Error(0, text::kCannotCreateClient);
    }
    // Until this call succeeds the context belongs to this method, which is why the failure
    // branches free it. After success it is left with the client and must not be freed here.
    if (actions_client_->ops->add(actions_client_, context) != RPC_OK) {
        rpc_context_free(context, 1);
        throw Error(0, text::kCannotAddInstance);
    }
}

void Monitor::started(const QivEngine_Manager::BasesInfo&) {}

// Just sets a flag. The loop goes on working until on_timer sees the flag at its next tick, so a
// stop can take up to kTimerSeconds to begin.
void Monitor::stop() {
    stop_requested_ = true;
}

// Takes the same way as restart, but with its own message and at level 0 instead of 3.
void Monitor::device_timed_out() {
    log_->write_level(true, 0, "%s", text::kDeviceTimeout);
    config_->restart = true;
    stop();
}

void Monitor::restart() {
    log_->write_level(true, 3, "%s", text::kReloading);
    // This method starts nothing anew: it leaves the mark in the shared config, where it can be
    // read after this monitor is gone, and asks for a stop.
    config_->restart = true;
    stop();
}

// ---- Broker events -------------------------------------------------------------

void Monitor::send_event(const std::string& name, std::vector<ipc::Value> values) {
    // Events are dropped without a broker, so callers need not ask for one first.
    if (!broker_) return;
    ipc::Response message(ipc::Response::RT_EVENT, name, "");
    message.values = std::move(values);
    broker_->send(message);
}

void Monitor::send_error(const std::string& text) {
    if (!broker_) return;
    std::vector<ipc::Value> values;
    values.emplace_back(text);
    send_event(event::kError, std::move(values));
}

// The common end for callbacks whose queue call threw. It returns to its caller, and the loop runs
// on until the next timer tick acts on the stop.
void Monitor::fail(std::uint32_t level, const std::string& text) {
    // The text is an argument and not the format, since it may hold percent signs.
    log_->write_level(true, level, "%s", text.c_str());
    send_error(text);
    restart();
}

// ---- The queue's operations ----------------------------------------------------

bool Monitor::check_needed(const std::string& path, int, const struct stat* st) {
    // The order of the tests decides: the scan cache's own file and missing or empty files are out
    // at once, then the path must lie in an included folder if such a list is set, and an excluded
    // folder wins over an included one. The masks for file names come last.
    const MonitorConfig& c = *config_;
    if (c.vcache && path == c.vcachedbfile) return false;
    if (st == nullptr || st->st_size == 0) return false;
    bool has_include = false;
    // An empty list sets no limit, but a list holding nothing except blank entries does: {""}
    // leaves has_include false and refuses the path.
    for (const std::string& entry : c.includedirs) has_include |= !entry.empty();
    if (!c.includedirs.empty()) {
        if (!has_include || !matches_folder(path, c.includedirs)) return false;
    }
    if (matches_folder(path, c.excludedirs)) return false;
    if (c.excludemask.empty()) return true;
    // These masks see the last path component alone: for /home/a/x.log they are tried on x.log.
    // The folder lists above are matched with the whole path.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const std::string& mask : c.excludemask) {
        if (!mask.empty() && matchMask(name, mask)) return false;
    }
    return true;
}

bool Monitor::action_configured(int code) const {
    const ResultCodeInfo* info = result_code_info(code);
    // An action counts as set when the first part of its config entry is not empty.
    return info && !((*config_).*(info->action)).first.empty();
}

bool Monitor::action_needed(const CheckResult& result) {
    return action_configured(result.code);
}

std::uint16_t Monitor::take_check_id() {
    // An id the engine still holds would deliver two results under one id:
    // skip it (after a wrap, a long check may still run).
    std::uint16_t check_id = 0;
    // The counter moves on with each try: if 65535 is still held, 0 is tried next and the counter
    // then stands at 1. One full round is the limit, so the search ends even when all ids are
    // held; the last one tried is then returned.
    for (int tries = 0; tries < kCheckIds; ++tries) {
        check_id = static_cast<std::uint16_t>(next_check_id_);
        next_check_id_ = (next_check_id_ + 1) % kCheckIds;
        if (!engine_ || !engine_->is_request_outstanding(check_id)) break;
    }
    return check_id;
}

// Has the engine check one small file and waits for the answer for at most kWarmUpMs. If the file
// cannot be written or the engine refuses the check, the file is removed and the start goes on
// without a warm-up.
void Monitor::warm_up_engine() {
    const std::string path = qivio::make_private_socket_path(
        QivConfig::daemon_settings().temp_folder, "mon" + std::to_string(pid()) + "-", "warm-up");
    if (path.empty()) return;
    // The file must be new: with O_EXCL an existing file or link of that name makes the call fail.
    // Mode 0600 gives access to the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    static constexpr char kText[] = "qivmonitor\n";
    const bool written =
        fd >= 0 && ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    if (fd >= 0) ::close(fd);
    if (!written) {
        qivio::remove_private_socket(path);
        return;
    }
    try {
        // The id last in turn: the checks' ids still count from the next one.
        const int id = (next_check_id_ + kCheckIds - 1) % kCheckIds;
        // With the counter at 0 the id is (0 + 65536 - 1) % 65536 = 65535, and the first real
        // check still gets 0.
        engine_->check_file(path, id, static_cast<std::uint32_t>(config_->scan_mask));
        // A set path means that the answer is still due. on_check_done clears it through
        // end_warm_up, and that is what ends the waiting loop below.
        warm_up_path_ = path;
    } catch (const QivEngineError&) {
        qivio::remove_private_socket(path);  // the first real check reports it
        return;
    }
    // Its answer is awaited here, before the start is announced: the loop
    // does not run yet, the device's requests wait meanwhile.
    struct Collect : QivPoll {
        std::vector<pollfd> fds;
        void add(pollfd* record) override { fds.push_back(*record); }
    };
    // The steady clock does not jump when the system time is changed, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWarmUpMs);
    while (!warm_up_path_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        // When time is up the path stays set and the file stays in place. A late answer is still
        // recognised in on_check_done, and if none comes release_workers removes the file.
        if (left <= 0) break;
        // Gathered anew in each round, because the engine's descriptors may change after its
        // replies are read.
        Collect watched;
        engine_->process_fd_sets(&watched);
        if (watched.fds.empty()) break;
        const int r = ::poll(watched.fds.data(), watched.fds.size(), static_cast<int>(left));
        // A signal is no reason to give up: the next round waits for the time that is left.
        if (r < 0 && errno != EINTR) break;
        if (r > 0) engine_->pending_requests();
    }
}

void Monitor::end_warm_up() {
    // The empty path makes a second call do nothing, so release_workers can call this whether or
    // not the answer came.
    if (warm_up_path_.empty()) return;
    qivio::remove_private_socket(warm_up_path_);
    warm_up_path_.clear();
}

void Monitor::start_check(const std::string& path, std::uint16_t& check_id,
                          std::time_t& start_time) {
    // Time and id are handed back before the engine is asked, so the caller has both even if the
    // check cannot be started. Such a failure is not thrown on: it is logged, sent to the broker
    // and ends in a restart.
    start_time = Net::clock().now();
    check_id = take_check_id();
    try {
        // Thrown into the catch below, so a missing engine is handled like a refused check.
        if (!engine_) throw QivEngineError(7, "No scan engine created");
        engine_->check_file(path, check_id, static_cast<std::uint32_t>(config_->scan_mask));
    } catch (const QivEngineError& e) {
        log_->write_level(true, 0, "File scan error: %s", e.text().c_str());
        send_error(text::kFileScanError + e.text());
        restart();
    }
}

void Monitor::cancel_check(const std::string&, std::uint16_t check_id) {
    try {
        // Without an engine there is no check to cancel, and the call does nothing.
        if (engine_) engine_->cancel_request(check_id);
    } catch (const QivEngineError& e) {
        log_->write_level(true, 0, "File cancel scan error: %s", e.text().c_str());
        send_error(text::kFileCancelError + e.text());
        restart();
    }
}

void Monitor::start_sign_check(const std::string& path) {
    // The call id is not kept: the reply names the path, and on_sign_done finds the request by it.
    int call_id = 0;
    if (!actions_client_ || actions_client_->check_sign(actions_client_, path, &call_id) != 0)
        throw Error(0, text::kSignCheckError);
}

void Monitor::send_sign_answer(std::uint16_t id, int answer) {
    module_->session().send_sign_answer(id, answer);
}

void Monitor::send_file_answer(const FileRequest& request, int verdict) {
    // The module knows the request by its queue id, so that goes back and not the path. An answer
    // sent during after_poll joins the batch opened there.
    module_->session().send_file_answer(request.queue_id, verdict);
}

void Monitor::start_action(const std::string& path, const CheckResult& result) {
    FileEntry* entry = find_file(path);
    // The queue may hold no entry for the path; a blank identity then takes the place of the
    // file's.
    const ActionRecord record = make_action_record(result, entry ? entry->file : FileIdentity{});
    int call_id = 0;
    if (!actions_client_ ||
        actions_client_->make_action(actions_client_, path, record, &call_id) != 0)
        throw Error(0, text::kActionError);
}

void Monitor::report_result(const std::string& path, const FileRequest& request,
                            const CheckResult& result) {
    // A result with code 0 is not worth an event, and without a broker there is nobody to pack it
    // for.
    if (result.code == 0 || !broker_) return;
    try {
        ipc::Value info{ipc::TypeTrait<ipc::Value::Struct>()};
        info.insert(ipc::Value(static_cast<long>(Net::clock().now())), "t");
        // The unsigned number is sent as a signed one: a uid of 4294967295 arrives as -1.
        info.insert(ipc::Value(static_cast<int>(request.uid)), "uid");
        info.insert(ipc::Value(static_cast<int>(request.pid)), "pid");
        info.insert(ipc::Value(path), "file");
        info.insert(ipc::Value(result.code), "res");
        info.insert(string_array(result.viruses), "virus_lst");
        info.insert(string_array(result.suspicious), "susp_lst");
        info.insert(string_array(result.warnings), "warn_lst");
        info.insert(string_array(result.cured), "cured_lst");
        std::vector<ipc::Value> values;
        values.push_back(std::move(info));
        send_event(event::kScanDone, std::move(values));
    } catch (const ipc::Exception&) {
        log_->write_level(true, 1, "%s", text::kPackingError);
    }
}

// ---- Requests and replies ------------------------------------------------------

void Monitor::on_file_request(std::uint32_t uid, std::uint32_t pid, std::uint16_t queue_id,
                              const std::string& path, int op) {
    FileRequest request;
    request.uid = uid;
    request.pid = pid;
    request.queue_id = queue_id;
    request.op = static_cast<std::uint8_t>(op);
    // This runs inside the module's read of the device. A queue error ends here as a restart
    // request instead of passing up through that read.
    try {
        add_file_request(request, path);
    } catch (const MonitorError& e) {
        fail(0, e.what());
    }
}

void Monitor::on_sign_request(std::uint16_t id, const std::string& path) {
    try {
        add_sign_request(id, path);
    } catch (const MonitorError& e) {
        fail(0, e.what());
    }
}

void Monitor::on_sign_done(const std::string& path, bool is_signed, bool) {
    try {
        // The queue takes the answer as 1 for signed and 0 for not signed; the reply's other flag
        // is not used.
        sign_done(path, is_signed ? 1 : 0);
    } catch (const MonitorError& e) {
        fail(1, e.what());
    }
}

void Monitor::on_action_done(const std::string& path, const ActionRecord&, bool) {
    try {
        // Neither the record nor the failure mark is looked at: a failed action is closed in the
        // queue like one that worked.
        action_done(path);
    } catch (const MonitorError& e) {
        fail(1, e.what());
    }
}

void Monitor::on_check_done(const std::string& path, int, const CheckResult& result, bool bypass) {
    // The warm-up file was handed to the engine directly and not through the queue, so its answer
    // is taken out before check_done could look for it.
    if (!warm_up_path_.empty() && path == warm_up_path_) return end_warm_up();
    try {
        check_done(path, result, bypass);
    } catch (const MonitorError& e) {
        fail(1, e.what());
    }
}

void Monitor::bases_reloaded() {}

// ---- Loop hooks, timer, reload -------------------------------------------------

void Monitor::before_poll() {
    actions_worker_->before_poll();
    engine_worker_->before_poll();
    device_worker_->before_poll();
}

void Monitor::after_poll() {
    // The answers of this iteration's results go out together.
    qivdev::DeviceSession& session = module_->session();
    session.begin_batch();
    try {
        // Replies are read first, so checks that have just ended no longer count when
        // do_bases_reload asks whether any is running. schedule comes last: if the reload lifted
        // the pause, waiting files can start in this same iteration.
        actions_worker_->after_poll();
        engine_worker_->after_poll();
        if (bases_reload_pending_) do_bases_reload();
        schedule();
    } catch (...) {
        // The batch is closed on an exception too, because the session outlives this monitor and
        // would otherwise be left with an open one.
        session.end_batch();
        throw;
    }
    session.end_batch();
}

bool Monitor::on_timer(int timer_id) {
    if (log_->get_level() > 9)
        log_->write_level(true, 10, "PROCESS pid = %d Event called id=%d", pid(), timer_id);
    // As long as no stop is asked for, each tick reports the monitor as working and true keeps the
    // timer armed.
    if (!stop_requested_) {
        send_event(event::kWork);
        return true;
    }
    if (debug_on())
        log_->write_level(true, 9,
                          "PROCESS pid = %d shutdown command recieved, schedule monitor_stop "
                          "command",
                          pid());
    // Sent before the loop is told to shut down, because the broker works through that loop.
    send_event(event::kStop);
    stop_requested_ = false;
    // The device is withdrawn first: its descriptor may have left the loop's
    // list in this very iteration (after a read) and would then not hear of
    // the shutdown, and be armed again before the next poll.
    if (device_worker_) device_worker_->on_shutdown();
    loop_->shutdown();
    // False disarms the timer, so the stop is carried out once.
    return false;
}

// Asks for a reload without doing it. The pause holds back new checks while the running ones
// finish; after_poll then calls do_bases_reload, which lifts the pause.
void Monitor::reload_bases() {
    bases_reload_pending_ = true;
    set_paused(true);
}

void Monitor::do_bases_reload() {
    int checking = 0;
    int waiting = 0;
    count(checking, waiting);
    // With two checks running the request stays pending, and each later iteration asks again until
    // the number is 0. Waiting files do not hold the reload up.
    if (checking > 0) return;
    try {
        engine_->load_bases(config_->useavbasesset == 1 ? 1 : 0);
        bases_info_ = engine_->bases_info();
    } catch (const QivEngineError& e) {
        // Code 15 leaves the reload pending and the queue paused, so the next iteration tries
        // again. Other codes leave as an Error, through the catch in after_poll.
        if (e.code() == 15) return;
        throw Error(0, text::kReloadError + e.text());
    }
    bases_reload_pending_ = false;
    // No result of the old bases stands: every file is checked again, also
    // those the module would allow from its own cache.
    cache().clear();
    module_->send_cache_size();
    // Comes after both caches were dealt with, so waiting files are not answered from results of
    // the old bases.
    set_paused(false);
    bases_reloaded();
}
