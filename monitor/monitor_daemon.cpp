#include "monitor/monitor_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

constexpr int kReportBytes = 8;  // process id and status, two ints in host order
constexpr int kNotifyAlarmSeconds = 10;
constexpr int kReportPollMs = 200;

// What the control-signal handler writes. A signal handler reaches no
// object, so the one daemon of the process keeps its record here; the
// handler runs with all four control signals blocked and never interrupts
// itself.
struct SignalRecord {
    volatile sig_atomic_t started = 0;  // set while the pass's monitor takes signals
    volatile sig_atomic_t signals[MonitorDaemon::kMaxRecorded];
    volatile sig_atomic_t count = 0;
    volatile sig_atomic_t wake_write = -1;
};
SignalRecord record;

void control_signal_handler(int signal_number) {
    if (!record.started) return;
    const int saved = errno;
    const int n = record.count;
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

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGALRM, SIGTERM, SIGUSR1}) sigaddset(&set, s);
    return set;
}

void ignore(int signal_number) {
    ::signal(signal_number, SIG_IGN);
}

void on_notify_alarm(int) {}

// The starting process: the intermediate's status, or 30 when it was killed.
int wait_for_status(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return kExitFatal;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFatal;
}

// The intermediate process: reads the daemon's report. Processes the daemon
// forks inherit the write end, so the daemon's own end is watched too.
bool read_report(int fd, pid_t daemon, int report[2]) {
    unsigned char bytes[kReportBytes];
    int got = 0;
    bool daemon_gone = false;
    while (got < kReportBytes) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, daemon_gone ? 0 : kReportPollMs);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            const ssize_t n = ::read(fd, bytes + got, kReportBytes - got);
            if (n == 0) return false;
            if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
            if (n > 0) got += static_cast<int>(n);
            continue;
        }
        if (daemon_gone) return false;
        int status = 0;
        // One more look at the pipe after the daemon ended, for a report
        // written just before.
        if (::waitpid(daemon, &status, WNOHANG) == daemon) daemon_gone = true;
    }
    std::memcpy(report, bytes, sizeof(int) * 2);
    return true;
}

}  // namespace

MonitorDaemon::MonitorDaemon(std::string config_path)
    : config_path_(std::move(config_path)), engine_service_(new EngineServiceHolder()) {
    config_ = new MonitorConfig(config_path_);
    config_->restart = true;
}

MonitorDaemon::~MonitorDaemon() {
    if (record.wake_write == wake_pipe_[1]) record.wake_write = -1;
    for (int fd : {wake_pipe_[0], wake_pipe_[1], report_read_, report_write_})
        if (fd >= 0) ::close(fd);
}

// ---- the passes ------------------------------------------------------------------

void MonitorDaemon::prepare_pass() {
    const std::string setup_path = QivConfig::appsetup_path();
    std::string main_config;
    try {
        QivConfig::AppSetup setup(0, setup_path, false);
        setup.load();
        main_config = setup.default_config;
    } catch (const QivConfig::ConfigError&) {
        throw MonitorError(5, kCannotLoadSetup + setup_path);
    }
    if (config_path_.empty()) config_path_ = main_config;

    load_monitor_config(config_path_, config_);
    config_->restart = true;
    config_->config_file_path = config_path_;
    use_trusted_key_file(config_path_);

    const MonitorConfig& c = *config_;
    log_ = new QivLog(kProgramName, c.reportfilename, c.dateformat, c.timeformat, LOG_DAEMON);
    log_->set_level(static_cast<std::uint32_t>(c.reportlevel));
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
        module_ = module;
    }
    monitor_ = make_monitor();
    monitor_->start();
    monitor_ = nullptr;
}

void MonitorDaemon::fatal(const Failure& failure) {
    if (!(monitor_ && daemonised_)) std::fprintf(stderr, "%s\n", failure.text.c_str());
    if (log_) log_->write_level(true, 0, failure.log_format, failure.text.c_str());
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
            fatal({e.what(), "%s", e.what(), e.code() == 1 ? kExitBasesNotLoaded : kExitFatal,
                   e.code()});
        } catch (const std::exception& e) {
            fatal({e.what(), kStdLine, kSystemError + std::string(e.what()), kExitFatal, -1});
        } catch (const QivEngineError& e) {
            std::string text = "Internal error #";
            append_text(append_text(append_decimal(text, e.code()), " : "), e.text());
            fatal({text, "%s", kSystemError + text, kExitFatal, -1});
        } catch (const QivConfig::ConfigError& e) {
            std::string text = config_error_detail(e.code, e.section, e.parameter, e.text);
            if (text.empty()) text = e.text;
            fatal({text, kConfigErrorLine, kSystemError + text, kExitFatal, -1});
        } catch (...) {
            fatal({kUnknownError, "%s", kSystemError + std::string(kUnknownError), kExitFatal, -1});
        }
        monitor_ = nullptr;
        again = false;
    }
}

void MonitorDaemon::exit_sequence() {
    engine_service_ = nullptr;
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
    if (daemonised_) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw MonitorError(0, text::kCannotPipe);
    report_read_ = ends[0];
    report_write_ = ends[1];

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(report_read_);
        ::close(report_write_);
        report_read_ = report_write_ = -1;
        throw MonitorError(0, text::kCannotFork);
    }
    if (first > 0) {
        // The starting process ends with what the daemon reports.
        ::close(report_read_);
        ::close(report_write_);
        ::_exit(wait_for_status(first));
    }

    if (::setsid() < 0) throw MonitorError(0, text::kCannotSetsid);
    ignore(SIGPIPE);
    ignore(SIGUSR2);
    ignore(SIGINT);

    const pid_t second = ::fork();
    if (second < 0) throw MonitorError(0, text::kCannotFork);
    if (second > 0) {
        ::close(report_write_);
        report_write_ = -1;
        int report[2] = {0, 0};
        const bool reported = read_report(report_read_, second, report);
        ::close(report_read_);
        report_read_ = -1;
        int status = kExitFatal;
        if (!reported) {
            log.write_level(true, 9, "%s", text::kDaemonSilent);
        } else if (report[1] == 0) {
            log.write_level(true, 9, text::kDaemonStarted, report[0]);
            status = 0;
        } else {
            log.write_level(true, 9, text::kDaemonFailed, report[0], report[1]);
            status = report[1] > 0 && report[1] < 256 ? report[1] : kExitFatal;
        }
        ::_exit(status);
    }

    ::close(report_read_);
    report_read_ = -1;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (null_fd != fd) ::dup2(null_fd, fd);
        if (null_fd > 2) ::close(null_fd);
    }
    if (::chdir("/") != 0) {
        // "/" always exists; nothing to do.
    }
    install_control_handlers();
    ignore(SIGCHLD);
    daemonised_ = true;
}

void MonitorDaemon::notify_parent(int status) {
    if (report_write_ == -1 || !daemonised_) return;
    struct sigaction quiet {
    }, previous{};
    quiet.sa_handler = on_notify_alarm;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    ::sigaction(SIGALRM, &quiet, &previous);
    sigset_t alarm_set, old_mask;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm_set, &old_mask);

    const int report[2] = {static_cast<int>(::getpid()), status};
    ::alarm(kNotifyAlarmSeconds);
    const ssize_t written = ::write(report_write_, report, sizeof report);
    (void)written;  // a failed report shows as a missing one
    ::close(report_write_);
    report_write_ = -1;
    ::alarm(0);

    ::sigaction(SIGALRM, &previous, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// ---- the control signals ---------------------------------------------------------

void MonitorDaemon::install_control_handlers() {
    if (wake_pipe_[0] < 0 && ::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe_[0] = wake_pipe_[1] = -1;
        throw MonitorError(0, text::kCannotPipe);
    }
    record.wake_write = wake_pipe_[1];
    struct sigaction action {};
    action.sa_handler = control_signal_handler;
    action.sa_mask = control_signals();
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGUSR1}) ::sigaction(s, &action, nullptr);
}

int MonitorDaemon::take_signals(int* out) {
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
    record.started = 1;
}

void MonitorDaemon::mark_stopped() {
    record.started = 0;
}

bool MonitorDaemon::is_started() const {
    return record.started != 0;
}
