/*
 * Logs monitor events and passes file, check and action events on to the Monitor base, and turns
 * control signals into stops and bases reloads. A signal travels in two steps: the daemon's
 * handler records it and writes a byte to a pipe, then the loop drains the pipe and act_on_signals
 * works through the record. A reload is a stop with the restart flag set in the shared
 * configuration, which the daemon reads once the pass is over. Signals stay blocked from start
 * until started has reported success, watched the pipe and raised the started flag, in that order.
 */
#include "monitor/monitor_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions/result_code.h"
#include "files/escape_name.h"
#include "monitor/device_record.h"
#include "monitor/monitor_daemon.h"
#include "net/null_fd.h"

namespace {

namespace text {
constexpr const char* kStarted =
    "Qivmonitor is started pid=%d, %d records loaded, the latest update %02d-%02d-%04d, "
    "\t\t\tusing %s bases set";
constexpr const char* kReloading = "Reloading qivmonitor";
constexpr const char* kTimeout = "I/O operation timeout, reloading qivmonitor";
constexpr const char* kReloadingBases = "Reloading of antivirus databases has been started";
constexpr const char* kBasesReloaded = "Antiviral bases were reloaded";
constexpr const char* kScanStarted = "AV scanning of file=%s has been started";
constexpr const char* kScanCanceled = "AV scanning of file=%s has been canceled";
constexpr const char* kActionStarted = "Making action for file=%s has been started";
constexpr const char* kFileRequest = "New file request: uid=%d pid=%d queue_id=%d file=%s op=%s";
constexpr const char* kSignRequest = "New check sign request: queue_id=%d file=%s";
constexpr const char* kSignDone = "Check sign has been finished, file=%s is %s";
constexpr const char* kActionCanceled = "Action for file=%s has been canceled";
constexpr const char* kActionDone = "Action has been done for file=%s";
constexpr const char* kEngineDied = "Antivirus engine died when checking %s";
constexpr const char* kIoError = "File %s I/O error";
// A reader that splits on tabs gets three fields: the ids with the file name, the operation and
// the verdict.
constexpr const char* kReportLine = "pid=%d uid=%d %s\t%s\t%s";
}  // namespace text

constexpr int kFatalStatus = 30;

}  // namespace

// Holds a plain pointer to the console, which owns it through signal_watch_. The pipe belongs to
// the daemon and serves the monitors of later passes too.
class Monitor_console::SignalPipe : public Net::NullHandler {
public:
    SignalPipe(Monitor_console* console, int wake_fd) : console_(console), wake_fd_(wake_fd) {}
    void handle_read(std::weak_ptr<Net::Fd>) override {
        char buffer[64];
        // Several signals can leave several bytes, so the pipe is read until it is empty; it is
        // non-blocking, which ends the loop. Draining comes before taking the record: a signal
        // that arrives in between leaves a fresh byte and wakes the loop again. The other way
        // round its byte could be swallowed while its record waited.
        while (::read(wake_fd_, buffer, sizeof buffer) > 0) {
        }
        console_->act_on_signals();
    }

    std::shared_ptr<Net::NullFd> fd;

private:
    Monitor_console* console_;
    int wake_fd_;
};

Monitor_console::Monitor_console(MonitorDaemon& daemon, SmartPtr<MonitorConfig> config,
                                 SmartPtr<QivLog> log, SmartPtr<EngineServiceHolder> engine_service,
                                 ModuleHolder module)
    : Monitor(std::move(config), std::move(log), std::move(engine_service), std::move(module)),
      daemon_(daemon) {}

Monitor_console::~Monitor_console() {
    // Sent without a check because only the first report counts. After started has sent 0, or
    // fatal its own status, this call changes nothing.
    daemon_.notify_parent(kFatalStatus);
}

void Monitor_console::start() {
    // A signal that arrives during start-up stays pending and is delivered when started unblocks
    // it, so it acts on this monitor.
    block_control_signals();
    Monitor::start();
}

void Monitor_console::stop() {
    if (!daemon_.is_started()) return;
    Monitor::stop();
    // With the flag down the handler drops what it gets. The block that follows keeps later
    // signals pending for the next monitor.
    daemon_.mark_stopped();
    block_control_signals();
}

// Unlike stop, leaves the signals unblocked, so one that comes between two monitors is delivered
// and dropped instead of waiting for the next. Callers check is_started first.
void Monitor_console::stop_from_signal() {
    Monitor::stop();
    daemon_.mark_stopped();
}

void Monitor_console::reload_bases() {
    // Repeated requests are not queued: while one reload is pending, further ones give neither a
    // log line nor a second reload.
    if (bases_reload_pending()) return;
    logger()->write_level(true, 3, "%s", text::kReloadingBases);
    Monitor::reload_bases();
}

void Monitor_console::act_on_signals() {
    int signals[MonitorDaemon::kMaxRecorded];
    const int n = daemon_.take_signals(signals);
    for (int i = 0; i < n; ++i) {
        // An earlier signal of the same batch may have stopped the monitor. With SIGHUP and then
        // SIGUSR1 recorded, the stop is made and no bases reload is begun on the stopped monitor.
        if (!daemon_.is_started()) return;
        switch (signals[i]) {
            case SIGHUP:
                logger()->write_level(true, 3, "%s", text::kReloading);
                config()->restart = true;
                stop_from_signal();
                break;
            case SIGALRM:
                device_timed_out();
                break;
            case SIGTERM:
                // prepare_pass sets the flag to true for each pass, so without this line the stop
                // would lead into another pass.
                config()->restart = false;
                stop_from_signal();
                break;
            case SIGUSR1:
                reload_bases();
                break;
            default:
                break;
        }
    }
}

void Monitor_console::device_timed_out() {
    if (!daemon_.is_started()) return;
    logger()->write_level(true, 0, "%s", text::kTimeout);
    config()->restart = true;
    stop_from_signal();
}

void Monitor_console::watch_signal_pipe() {
    // No pipe exists until the daemon has installed its handlers; the monitor then runs without
    // watching for control signals.
    if (daemon_.wake_fd() < 0) return;
    signal_watch_ = std::make_shared<SignalPipe>(this, daemon_.wake_fd());
    // The handler must exist before the descriptor object that refers to it, so the descriptor is
    // stored into it afterwards.
    signal_watch_->fd = Net::NullFd::create(signal_watch_, daemon_.wake_fd());
    loop()->add(signal_watch_->fd);
}

void Monitor_console::started(const QivEngine_Manager::BasesInfo& info) {
    const char* set_name = config()->useavbasesset == 1 ? "extended" : "standard";
    // The date is written month first, then day, then year.
    logger()->write_level(true, 3, text::kStarted, static_cast<int>(::getpid()),
                          static_cast<int>(info.first_counter), info.month, info.day, info.year,
                          set_name);
    // The order matters. The report frees the waiting process; the pipe is watched before any
    // signal can write to it; the flag goes up before the signals are unblocked, because a pending
    // one is delivered at once and would be dropped with the flag still down.
    daemon_.notify_parent(0);
    watch_signal_pipe();
    daemon_.mark_started();
    unblock_control_signals();
}

void Monitor_console::daemonise() {
    daemon_.daemonise(*logger());
}

// The blank after the name is always added, so a code without a list, such as 0, gives a text that
// ends in a blank.
std::string Monitor_console::verdict_text(const CheckResult& result) {
    std::string out;
    result_name(result.code, out);
    out += ' ';
    using qivresult::ResultCode;
    using qivresult::to_int;
    switch (result.code) {
        case to_int(ResultCode::kInfected):
        // A failed cure still names the viruses that were found.
        case to_int(ResultCode::kCureFailed):
            out += join_names_text(result.viruses);
            break;
        case to_int(ResultCode::kSuspicious):
            out += join_names_text(result.suspicious);
            break;
        case to_int(ResultCode::kWarning):
            out += join_names_text(result.warnings);
            break;
        case to_int(ResultCode::kCured):
            out += join_names_text(result.cured);
            break;
        default:
            break;
    }
    return out;
}

void Monitor_console::start_check(const std::string& path, std::uint16_t& check_id,
                                  std::time_t& start_time) {
    logger()->write_level(true, 9, text::kScanStarted, path.c_str());
    Monitor::start_check(path, check_id, start_time);
}

void Monitor_console::cancel_check(const std::string& path, std::uint16_t check_id) {
    logger()->write_level(true, 9, text::kScanCanceled, path.c_str());
    Monitor::cancel_check(path, check_id);
}

void Monitor_console::start_action(const std::string& path, const CheckResult& result) {
    logger()->write_level(true, 9, text::kActionStarted, path.c_str());
    Monitor::start_action(path, result);
}

void Monitor_console::report_result(const std::string& path, const FileRequest& request,
                                    const CheckResult& result) {
    // The base runs for every result; the test below only decides whether a line is logged.
    Monitor::report_result(path, request, result);
    if (!config()->showok && result.code == 0) return;
    // Any user names files: a newline or tab in a name must not forge a
    // report line or split its fields.
    const std::string name = escape_name(path);
    const std::string verdict = verdict_text(result);
    // Here pid comes before uid, the reverse of the line for a new file request.
    logger()->write_level(true, 4, text::kReportLine, static_cast<int>(request.pid),
                          static_cast<int>(request.uid), name.c_str(),
                          qivdev::operation_name(request.op), verdict.c_str());
}

void Monitor_console::on_file_request(std::uint32_t uid, std::uint32_t pid, std::uint16_t queue_id,
                                      const std::string& path, int op) {
    logger()->write_level(true, 9, text::kFileRequest, static_cast<int>(uid), static_cast<int>(pid),
                          static_cast<int>(queue_id), path.c_str(),
                          qivdev::operation_name(static_cast<std::uint8_t>(op)));
    Monitor::on_file_request(uid, pid, queue_id, path, op);
}

void Monitor_console::on_sign_request(std::uint16_t id, const std::string& path) {
    logger()->write_level(true, 9, text::kSignRequest, static_cast<int>(id), path.c_str());
    Monitor::on_sign_request(id, path);
}

void Monitor_console::on_sign_done(const std::string& path, bool is_signed, bool second_flag) {
    logger()->write_level(true, 9, text::kSignDone, path.c_str(),
                          is_signed ? "signed" : "not signed");
    Monitor::on_sign_done(path, is_signed, second_flag);
}

void Monitor_console::on_action_done(const std::string& path, const ActionRecord& record,
                                     bool cancelled) {
    logger()->write_level(true, 9, cancelled ? text::kActionCanceled : text::kActionDone,
                          path.c_str());
    Monitor::on_action_done(path, record, cancelled);
}

void Monitor_console::on_check_done(const std::string& path, int check_id,
                                    const CheckResult& result, bool bypass) {
    // The caller's result is constant, so the code is changed in a copy, and the base sees only
    // the adjusted one.
    CheckResult adjusted = result;
    using qivresult::ResultCode;
    // Bypass takes precedence: whatever code came with the result is replaced by kError, and only
    // the engine line is logged, even for an I/O error.
    if (bypass) {
        adjusted.code = qivresult::to_int(ResultCode::kError);
        logger()->write_level(true, 3, text::kEngineDied, path.c_str());
    } else if (adjusted.code == qivresult::to_int(ResultCode::kIoError)) {
        logger()->write_level(true, 3, text::kIoError, path.c_str());
        adjusted.code = qivresult::to_int(ResultCode::kCureFailed);
    }
    Monitor::on_check_done(path, check_id, adjusted, bypass);
}

void Monitor_console::bases_reloaded() {
    logger()->write_level(true, 3, "%s", text::kBasesReloaded);
}
