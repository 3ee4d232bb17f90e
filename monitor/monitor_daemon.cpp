/*
 * Runs the monitor process as a loop of passes: each reads the configuration, opens the log,
 * builds a monitor and runs it until it stops, after which the restart flag decides on another.
 * The kernel-module session and the engine service outlive a pass, the monitor does not. An
 * exception ends the loop through fatal, which sets the exit status and tells the starting
 * process. For signals, the handler and the monitor's loop share one static record, and
 * take_signals empties it with the signals blocked so that both never change it at once.
 */
#include "monitor/monitor_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/app_setup.h"
#include "config/config_error.h"
#include "ipc/response.h"
#include "monitor/monitor_console.h"
#include "monitor/monitor_startup.h"
#include "net/error.h"
#include "net/middle_command.h"
#include "services/engine_error.h"

namespace {

using namespace monitor_text;

namespace text {
constexpr const char* kCannotPipe = "Cannot pipe()";
constexpr const char* kCannotFork = "Cannot fork()";
constexpr const char* kCannotSetsid = "Cannot setsid()";
constexpr const char* kDaemonStarted = "Qivmonitor daemon is started with pid=%d";
constexpr const char* kDaemonFailed = "Qivmonitor daemon pid=%d has not started, status %d";
constexpr const char* kDaemonSilent = "Qivmonitor daemon has ended without reporting its start";
}  // namespace text

// What the control-signal handler writes. A signal handler reaches no
// object, so the one daemon of the process keeps its record here; the
// handler runs with all four control signals blocked and never interrupts
// itself.
struct SignalRecord {
    volatile sig_atomic_t started = 0;  // set while the pass's monitor takes signals
    // Filled from index 0 in arrival order; entries from count onwards are leftovers and must not
    // be read.
    volatile sig_atomic_t signals[MonitorDaemon::kMaxRecorded];
    volatile sig_atomic_t count = 0;
    volatile sig_atomic_t wake_write = -1;
};
SignalRecord record;

void control_signal_handler(int signal_number) {
    if (!record.started) return;
    // The write below may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int n = record.count;
    // When 32 signals are waiting, a further one is not recorded, but the byte is still written so
    // that the loop comes to empty the record.
    if (n < MonitorDaemon::kMaxRecorded) {
        record.signals[n] = signal_number;
        record.count = n + 1;
    }
    const int fd = record.wake_write;
    if (fd >= 0) {
        const char byte = 0;
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;  // a full pipe already wakes the loop
    }
    errno = saved;
}

// Both the handler's mask and take_signals use this set, so they block the same four signals.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGALRM, SIGTERM, SIGUSR1}) sigaddset(&set, s);
    return set;
}

void ignore(int signal_number) {
    ::signal(signal_number, SIG_IGN);
}

}  // namespace

MonitorDaemon::MonitorDaemon(std::string config_path)
    : config_path_(std::move(config_path)), engine_service_(new EngineServiceHolder()) {
    config_ = new MonitorConfig(config_path_);
    config_->restart = true;
}

MonitorDaemon::~MonitorDaemon() {
    // The handler must forget the descriptor before it is closed, or a late signal would write to
    // a closed or reused number. The comparison leaves the record alone if it holds another pipe.
    if (record.wake_write == wake_pipe_[1]) record.wake_write = -1;
    for (int fd : {wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0) ::close(fd);
}

// ---- the passes ------------------------------------------------------------------

void MonitorDaemon::prepare_pass() {
    const std::string setup_path = QivConfig::appsetup_path();
    std::string main_config;
    try {
        // Loaded even when a configuration path was given, so an installation setup that cannot be
        // read ends the pass in either case.
        QivConfig::AppSetup setup(0, setup_path, false);
        setup.load();
        main_config = setup.default_config;
    } catch (const QivConfig::ConfigError&) {
        throw MonitorError(5, kCannotLoadSetup + setup_path);
    }
    // Happens at most on the first pass; later passes keep the path even if the setup's default
    // has changed.
    if (config_path_.empty()) config_path_ = main_config;

    load_monitor_config(config_path_, config_);
    // A stop leads to another pass unless the flag is cleared, as SIGTERM does.
    config_->restart = true;
    config_->config_file_path = config_path_;
    use_trusted_key_file(config_path_);

    const MonitorConfig& c = *config_;
    log_ = new QivLog(kProgramName, c.reportfilename, c.dateformat, c.timeformat, LOG_DAEMON);
    log_->set_level(static_cast<std::uint32_t>(c.reportlevel));
    // With append off, each pass, reloads included, removes the earlier report. The syslog
    // destination is no file path and is left out.
    if (c.reportfilename != QivLog::kSyslogDestination && !c.append)
        ::unlink(c.reportfilename.c_str());

    log_->write_level(true, 3, "%s", banner_line().c_str());
    log_->write_level(true, 3, "%s", kRightsLine1);
    log_->write_level(true, 3, "%s", kRightsLine2);
    log_->write_level(true, 3, kConfigFile, config_path_.c_str());
    if (c.cure && c.backuppath.empty()) log_->write_level(true, 3, "%s", kNoBackupPath);
}

SmartPtr<Monitor> MonitorDaemon::make_monitor() {
    return SmartPtr<Monitor>(new Monitor_console(*this, config_, log_, engine_service_, module_));
}

void MonitorDaemon::run_pass() {
    prepare_pass();
    if (!module_) {
        SmartPtr<Monitor_Module> module(new Monitor_Module(config_));
        module->start();
        // Stored only after start has succeeded: a failed start leaves module_ empty, and
        // exit_sequence then has nothing to stop.
        module_ = module;
    }
    monitor_ = make_monitor();
    monitor_->start();
    // Released before the next pass replaces the log and the configuration.
    monitor_ = nullptr;
}

void MonitorDaemon::fatal(const Failure& failure) {
    // Once the process is a daemon its standard error is "/dev/null". Without a monitor the text
    // is printed in any case.
    if (!(monitor_ && is_daemonised())) std::fprintf(stderr, "%s\n", failure.text.c_str());
    if (log_) log_->write_level(true, 0, failure.log_format, failure.text.c_str());
    // An error before the first logger exists, such as a bad configuration file, sends no event.
    if (config_ && log_) {
        ipc::Response event(ipc::Response::RT_EVENT, kEvError, "");
        event.values.emplace_back(failure.event_text);
        MiddleCommand(config_->middlewareaddress, log_).send_middleware_event_sync(event);
    }
    exit_code_ = failure.exit_code;
    // A daemon that has not started yet tells the waiting starting process.
    if (monitor_) notify_parent(failure.exit_code);
}

void MonitorDaemon::run_passes() {
    for (bool again = true; again;) {
        try {
            run_pass();
            again = pass_ended(config_->restart);
            continue;
        } catch (const Net::Error& e) {
            fatal({e.text(), kLibnetLine, kSystemError + e.text(), kExitFatal, -1});
        } catch (const MonitorError& e) {
            // This clause must stand before the one for std::exception, from which MonitorError
            // derives; otherwise the code would be lost and failed bases would end with the
            // general status.
            fatal({e.what(), "%s", e.what(), e.code() == 1 ? kExitBasesNotLoaded : kExitFatal,
                   e.code()});
        } catch (const std::exception& e) {
            fatal({e.what(), kStdLine, kSystemError + std::string(e.what()), kExitFatal, -1});
        } catch (const QivEngineError& e) {
            std::string text = "Internal error #";
            // Code 5 with the text "x" becomes "Internal error #5 : x".
            append_text(append_text(append_decimal(text, e.code()), " : "), e.text());
            fatal({text, "%s", kSystemError + text, kExitFatal, -1});
        } catch (const QivConfig::ConfigError& e) {
            std::string text = config_error_detail(e.code, e.section, e.parameter, e.text);
            if (text.empty()) text = e.text;
            fatal({text, kConfigErrorLine, kSystemError + text, kExitFatal, -1});
        } catch (...) {
            fatal({kUnknownError, "%s", kSystemError + std::string(kUnknownError), kExitFatal, -1});
        }
        // Must follow fatal, which reports only while monitor_ is set. Released earlier, the
        // console's destructor would report 30 first, and a status of 50 would never arrive.
        monitor_ = nullptr;
        again = false;
    }
}

void MonitorDaemon::exit_sequence() {
    engine_service_ = nullptr;
    // The module is stopped while the log still exists, so that the closing line is written after
    // the device has been given up.
    if (module_) module_->stop();
    if (log_) log_->write_level(true, 3, "%s", kFinished);
    log_ = nullptr;
    module_ = nullptr;
    config_ = nullptr;
}

int MonitorDaemon::run() {
    run_passes();
    exit_sequence();
    return exit_code_;
}

// ---- the double fork -------------------------------------------------------------

void MonitorDaemon::daemonise(QivLog& log) {
    // Later passes return here and keep the handlers and the pipe of the first.
    if (start_.detached()) return;
    qivio::DaemonHow how;
    how.to_root = true;
    how.silent_status = kExitFatal;
    how.in_session = [] {
        ignore(SIGPIPE);
        ignore(SIGUSR2);
        ignore(SIGINT);
    };
    how.on_report = [&log](const qivio::DaemonReport& r) {
        if (!r.reported) {
            log.write_level(true, 9, "%s", text::kDaemonSilent);
        } else if (r.status == 0) {
            log.write_level(true, 9, text::kDaemonStarted, static_cast<int>(r.pid));
        } else {
            log.write_level(true, 9, text::kDaemonFailed, static_cast<int>(r.pid), r.status);
        }
    };
    try {
        start_.detach(how);
    } catch (const qivio::DaemonStart::Error& e) {
        using Step = qivio::DaemonStart::Step;
        throw MonitorError(0, e.step == Step::kChannel ? text::kCannotPipe
                              : e.step == Step::kFork  ? text::kCannotFork
                                                       : text::kCannotSetsid);
    }
    // Comes after the fork, so the recording handler is installed in the daemon and not in the
    // processes that wait for it.
    install_control_handlers();
    // The kernel now reaps ended children itself. Code that needs an exit status must restore the
    // default meanwhile, as Monitor_Module::run_shell does.
    ignore(SIGCHLD);
}

void MonitorDaemon::notify_parent(int status) {
    start_.report(status);
}

// ---- the control signals ---------------------------------------------------------

void MonitorDaemon::install_control_handlers() {
    // Both ends are non-blocking: a full pipe must not hold up the handler, and an empty one must
    // end the reader's loop.
    if (wake_pipe_[0] < 0 && ::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe_[0] = wake_pipe_[1] = -1;
        throw MonitorError(0, text::kCannotPipe);
    }
    // Set before the handlers are installed, so that the first signal already finds the pipe.
    record.wake_write = wake_pipe_[1];
    struct sigaction action {};
    action.sa_handler = control_signal_handler;
    action.sa_mask = control_signals();
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGUSR1}) ::sigaction(s, &action, nullptr);
}

int MonitorDaemon::take_signals(int* out) {
    // Without the block, a signal between the copy and the reset of count would be erased unseen.
    // The old mask is put back rather than the signals unblocked, since mark_started calls this
    // while they must stay blocked.
    const sigset_t set = control_signals();
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &set, &old);
    const int n = record.count;
    for (int i = 0; i < n; ++i) out[i] = record.signals[i];
    record.count = 0;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return n;
}

void MonitorDaemon::mark_started() {
    // Signals recorded for an earlier monitor do not act on this one.
    int stale[kMaxRecorded];
    take_signals(stale);
    // Raised last: until then the handler records nothing, so the record just emptied stays empty.
    record.started = 1;
}

void MonitorDaemon::mark_stopped() {
    record.started = 0;
}

bool MonitorDaemon::is_started() const {
    return record.started != 0;
}
