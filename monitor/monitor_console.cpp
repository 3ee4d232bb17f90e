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
#include "net/null_fd.h"

namespace {

namespace text {
constexpr const char* kCannotPipe = "Cannot pipe()";
constexpr const char* kCannotFork = "Cannot fork()";
constexpr const char* kCannotSetsid = "Cannot setsid()";
constexpr const char* kDaemonStarted = "Qivmonitor daemon is started with pid=%d";
constexpr const char* kDaemonFailed = "Qivmonitor daemon pid=%d has not started, status %d";
constexpr const char* kDaemonSilent = "Qivmonitor daemon has ended without reporting its start";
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
constexpr const char* kReportLine = "pid=%d uid=%d %s\t%s\t%s";
}  // namespace text

constexpr int kReportBytes = 8;  // process id and status, two ints in host order
constexpr int kNotifyAlarmSeconds = 10;
constexpr int kReportPollMs = 200;
constexpr int kFatalStatus = 30;

bool daemonised = false;
// Set while the current monitor has started; read by the signal handler.
volatile sig_atomic_t monitor_started = 0;

// Control signals recorded by the handler, in arrival order, and the pipe
// that wakes the loop. The handler runs with all four control signals
// blocked, so it never interrupts itself.
constexpr int kMaxRecorded = 32;
volatile sig_atomic_t recorded[kMaxRecorded];
volatile sig_atomic_t recorded_count = 0;
int wake_pipe[2] = {-1, -1};

void control_signal_handler(int signal_number) {
    if (!monitor_started) return;
    const int saved = errno;
    const int n = recorded_count;
    if (n < kMaxRecorded) {
        recorded[n] = signal_number;
        recorded_count = n + 1;
    }
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        const ssize_t written = ::write(wake_pipe[1], &byte, 1);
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

// The signals recorded so far; the record is emptied.
int take_recorded(int* out) {
    const sigset_t set = control_signals();
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &set, &old);
    const int n = recorded_count;
    for (int i = 0; i < n; ++i) out[i] = recorded[i];
    recorded_count = 0;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return n;
}

void install_control_handlers() {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw MonitorError(0, text::kCannotPipe);
    struct sigaction action {};
    action.sa_handler = control_signal_handler;
    action.sa_mask = control_signals();
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGUSR1}) ::sigaction(s, &action, nullptr);
}

void ignore(int signal_number) {
    ::signal(signal_number, SIG_IGN);
}

void on_notify_alarm(int) {}

// The starting process: the intermediate's status, or 30 when it was killed.
int wait_for_status(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return kFatalStatus;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kFatalStatus;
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

class Monitor_console::SignalPipe : public Net::NullHandler {
public:
    explicit SignalPipe(Monitor_console* console) : console_(console) {}
    void handle_read(std::weak_ptr<Net::Fd>) override {
        char buffer[64];
        while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
        }
        console_->act_on_signals();
    }

    std::shared_ptr<Net::NullFd> fd;

private:
    Monitor_console* console_;
};

Monitor_console::Monitor_console(SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
                                 SmartPtr<EngineServiceHolder> engine_service, ModuleHolder module)
    : Monitor(std::move(config), std::move(log), std::move(engine_service), std::move(module)) {}

Monitor_console::~Monitor_console() {
    notify_parent(kFatalStatus);
}

bool Monitor_console::is_daemonised() {
    return daemonised;
}

bool Monitor_console::is_started() {
    return monitor_started != 0;
}

void Monitor_console::start() {
    block_control_signals();
    Monitor::start();
}

void Monitor_console::stop() {
    if (!monitor_started) return;
    Monitor::stop();
    monitor_started = 0;
    block_control_signals();
}

void Monitor_console::stop_from_signal() {
    Monitor::stop();
    monitor_started = 0;
}

void Monitor_console::reload_bases() {
    if (bases_reload_pending()) return;
    logger()->write_level(true, 3, "%s", text::kReloadingBases);
    Monitor::reload_bases();
}

void Monitor_console::act_on_signals() {
    int signals[kMaxRecorded];
    const int n = take_recorded(signals);
    for (int i = 0; i < n; ++i) {
        if (!monitor_started) return;
        switch (signals[i]) {
            case SIGHUP:
                logger()->write_level(true, 3, "%s", text::kReloading);
                config()->restart = true;
                stop_from_signal();
                break;
            case SIGALRM:
                logger()->write_level(true, 0, "%s", text::kTimeout);
                config()->restart = true;
                stop_from_signal();
                break;
            case SIGTERM:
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

void Monitor_console::watch_signal_pipe() {
    if (wake_pipe[0] < 0) return;
    signal_watch_ = std::make_shared<SignalPipe>(this);
    signal_watch_->fd = Net::NullFd::create(signal_watch_, wake_pipe[0]);
    loop()->add(signal_watch_->fd);
}

void Monitor_console::started(const QivEngine_Manager::BasesInfo& info) {
    const char* set_name = config()->useavbasesset == 1 ? "extended" : "standard";
    logger()->write_level(true, 3, text::kStarted, static_cast<int>(::getpid()),
                          static_cast<int>(info.first_counter), info.month, info.day, info.year,
                          set_name);
    notify_parent(0);
    // Signals recorded for an earlier monitor do not act on this one.
    int stale[kMaxRecorded];
    take_recorded(stale);
    watch_signal_pipe();
    monitor_started = 1;
    unblock_control_signals();
}

void Monitor_console::daemonise() {
    if (daemonised) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw MonitorError(0, text::kCannotPipe);
    pipe_read_ = ends[0];
    pipe_write_ = ends[1];

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(pipe_read_);
        ::close(pipe_write_);
        pipe_read_ = pipe_write_ = -1;
        throw MonitorError(0, text::kCannotFork);
    }
    if (first > 0) {
        // The starting process ends with what the daemon reports.
        ::close(pipe_read_);
        ::close(pipe_write_);
        ::_exit(wait_for_status(first));
    }

    if (::setsid() < 0) throw MonitorError(0, text::kCannotSetsid);
    ignore(SIGPIPE);
    ignore(SIGUSR2);
    ignore(SIGINT);

    const pid_t second = ::fork();
    if (second < 0) throw MonitorError(0, text::kCannotFork);
    if (second > 0) {
        ::close(pipe_write_);
        pipe_write_ = -1;
        int report[2] = {0, 0};
        const bool reported = read_report(pipe_read_, second, report);
        ::close(pipe_read_);
        pipe_read_ = -1;
        int status = kFatalStatus;
        if (!reported) {
            logger()->write_level(true, 9, "%s", text::kDaemonSilent);
        } else if (report[1] == 0) {
            logger()->write_level(true, 9, text::kDaemonStarted, report[0]);
            status = 0;
        } else {
            logger()->write_level(true, 9, text::kDaemonFailed, report[0], report[1]);
            status = report[1] > 0 && report[1] < 256 ? report[1] : kFatalStatus;
        }
        ::_exit(status);
    }

    ::close(pipe_read_);
    pipe_read_ = -1;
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
    daemonised = true;
}

void Monitor_console::notify_parent(int status) {
    if (pipe_write_ == -1 || !daemonised) return;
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
    const ssize_t written = ::write(pipe_write_, report, sizeof report);
    (void)written;  // a failed report shows as a missing one
    ::close(pipe_write_);
    pipe_write_ = -1;
    ::alarm(0);

    ::sigaction(SIGALRM, &previous, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

std::string Monitor_console::verdict_text(const CheckResult& result) {
    std::string out;
    result_name(result.code, out);
    out += ' ';
    using qivresult::ResultCode;
    using qivresult::to_int;
    switch (result.code) {
        case to_int(ResultCode::kInfected):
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
    Monitor::report_result(path, request, result);
    if (!config()->showok && result.code == 0) return;
    // Any user names files: a newline or tab in a name must not forge a
    // report line or split its fields.
    const std::string name = escape_name(path);
    const std::string verdict = verdict_text(result);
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
    CheckResult adjusted = result;
    using qivresult::ResultCode;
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
