/*
 * Keeps the session with the kernel module. start takes the lock on the pid file, loads the module
 * if it is absent, checks its state and makes the device node; open_device then opens the node and
 * process_input passes on its records. The process id is written when the device is opened, since
 * start runs before the process forks. The lock is held until stop, which gives up the device
 * first and the pid file last.
 */
#include "monitor/monitor_module.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "files/clean_child.h"
#include "files/monitor_device.h"
#include "monitor/module_settings.h"
#include "monitor/monitor_error.h"
#include "net/clock.h"

extern char** environ;

namespace {

namespace text {
constexpr char kCannotCreatePid[] = "Cannot create pid file: ";
constexpr char kCannotLockPid[] = "Cannot lock pid file: ";
constexpr char kAlreadyStarted[] = " : Probably qivmonitor is already started";
constexpr char kCannotLoad[] = "Cannot load qivmon kernel module";
constexpr char kCannotReadProc[] = "qivmonitor cannot be started: cannot read ";
constexpr char kAlreadyInstalled[] = "Qivmonitor is already installed";
constexpr char kInvalidVersion[] = "qivmonitor cannot be started: Invalid module version = ";
constexpr char kMknod[] = "Error: mknod: ";
constexpr char kCannotOpenDevice[] = "Cannot open the monitor device ";
constexpr char kModuleError[] = "Qivmonitor module error";
}  // namespace text

constexpr std::size_t kLineSize = 256;

[[noreturn]] void fail(const std::string& message) {
    throw MonitorError(0, message);
}

// Real time for `seconds` of the replaceable clock, at least 1 ms.
std::chrono::milliseconds clock_span(int seconds) {
    // At least 1 ms, because a zero time would switch the timer off and leave the wait for the
    // lock without an end.
    const int ms = Net::clock().poll_wait_ms(seconds);
    return std::chrono::milliseconds(ms > 0 ? ms : 1);
}

// Does nothing, but must exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt the wait.
void on_alarm(int) {}

// Takes the exclusive lock on fd, waiting at most `seconds` of the clock.
bool lock_with_timeout(int fd, int seconds) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the alarm ends the wait with EINTR
    ::sigaction(SIGALRM, &action, &previous);
    // The caller may have SIGALRM blocked, which would keep the alarm from ending the wait; its
    // mask is put back afterwards.
    sigset_t alarm_set, old_mask;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm_set, &old_mask);

    const long long ms = clock_span(seconds).count();
    itimerval timer{};
    // 1500 ms become 1 second and 500000 microseconds.
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    const int r = ::flock(fd, LOCK_EX);
    // The timer is switched off before the previous action returns, or a late alarm would meet
    // that action, which may end the process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return r == 0;
}

}  // namespace

// Callers must test loaded and then proc_read before they use the numbers: when a step fails,
// version, major and minor keep what they held before.
void read_module_info(module_info& info) {
    info.loaded = false;
    info.registered = 0;
    info.extra[2] = 0;
    info.proc_read = false;
    char line[kLineSize];
    if (FILE* modules = std::fopen(qivmod::modules_file_path().c_str(), "re")) {
        // A line longer than the buffer arrives in pieces. Only a piece that follows a line end is
        // compared, so the name in the middle of a long line does not count.
        bool line_start = true;
        while (std::fgets(line, sizeof line, modules) != nullptr) {
            if (line_start && std::strncmp(line, "qivmon", 6) == 0) info.loaded = true;
            line_start = std::strchr(line, '\n') != nullptr;
        }
        std::fclose(modules);
    }
    if (!info.loaded) return;
    FILE* proc = std::fopen(qivmod::proc_file_path().c_str(), "re");
    if (proc == nullptr) return;
    int got = 0;
    if (std::fgets(line, sizeof line, proc) != nullptr &&
        std::sscanf(line, "%d", &info.version) == 1)
        ++got;
    // All three numbers must be there for the line to count.
    if (std::fgets(line, sizeof line, proc) != nullptr &&
        std::sscanf(line, "%d %d %d", &info.major, &info.minor, &info.registered) == 3)
        ++got;
    // The third line is optional: it is not counted, so proc_read can be true without it.
    if (std::fgets(line, sizeof line, proc) != nullptr)
        std::sscanf(line, "%d %d %d", &info.extra[0], &info.extra[1], &info.extra[2]);
    std::fclose(proc);
    info.proc_read = got == 2;
}

Monitor_Module::Monitor_Module(SmartPtr<MonitorConfig> config) : config_(std::move(config)) {}

Monitor_Module::~Monitor_Module() {
    // An exception must not leave a destructor.
    try {
        stop();
    } catch (...) {
    }
    // Still open when start failed or the process id was never written. Closing it gives up this
    // descriptor's hold on the lock and leaves the file in place.
    if (pid_fd_ >= 0) ::close(pid_fd_);
}

void Monitor_Module::set_request_handlers(
    decltype(qivdev::RecordHandlers::file_request) file_request,
    decltype(qivdev::RecordHandlers::sign_request) sign_request) {
    file_request_ = std::move(file_request);
    sign_request_ = std::move(sign_request);
}

void Monitor_Module::start() {
    if (started_) return;
    const std::string& pid_path = config_->pidfile;
    if (pid_fd_ < 0) {
        // The file is not truncated here, since it may hold the id of a running monitor whose lock
        // has not been tested yet. A symbolic link at this path makes the open fail.
        pid_fd_ = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (pid_fd_ < 0) fail(text::kCannotCreatePid + pid_path + ": " + std::strerror(errno));
    }
    // The wait lets a monitor that is just stopping release the lock, so a start right after a
    // stop can succeed.
    if (!lock_with_timeout(pid_fd_, kLockWaitSeconds))
        fail(text::kCannotLockPid + pid_path + text::kAlreadyStarted);

    module_info info;
    read_module_info(info);
    if (!info.loaded) {
        // The command's exit status is not used; the second look at the module list decides.
        run_shell(qivmod::load_command());
        read_module_info(info);
        if (!info.loaded) fail(text::kCannotLoad);
    }
    // Tested before registered and version, which mean something only if the file was read in
    // full.
    if (!info.proc_read) fail(text::kCannotReadProc + qivmod::proc_file_path());
    if (info.registered != 0) fail(text::kAlreadyInstalled);
    if (info.version != MODULE_PROTOCOL_VERSION)
        fail(text::kInvalidVersion + std::to_string(info.version));

    // Only the node of the default path is the daemon's to make; only root
    // may open it, since an open device lets a process ask to be trusted.
    if (!qivmod::device_path_overridden()) {
        const std::string device = qivmod::device_path();
        ::unlink(device.c_str());
        // mknod fails if the path exists, hence the unlink before it. The numbers come from the
        // module's proc file.
        if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(info.major, info.minor)) != 0)
            fail(text::kMknod + device + " : " + std::strerror(errno));
    }
    // Set last, so after a failed start stop does nothing.
    started_ = true;
}

int Monitor_Module::open_device() {
    // A second call keeps the open device and only sends the cache size again.
    if (device_fd_ == -1) {
        const std::string device = qivmod::device_path();
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) fail(text::kCannotOpenDevice + device);
        if (pid_fd_ >= 0) {
            const std::string pid = std::to_string(::getpid());
            // The file is emptied first because the old id may be longer: "678" written over
            // "12345" would read "67845".
            if (::ftruncate(pid_fd_, 0) == 0 && ::lseek(pid_fd_, 0, SEEK_SET) == 0 &&
                ::write(pid_fd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
                ::fsync(pid_fd_);
            // Tells stop that the pid file is this process's to give up, even if the write fell
            // short.
            pid_written_ = true;
        }
        device_fd_ = fd;
        session_.set_fd(fd);
        // The table calls through the module, whose handlers the monitor of
        // each pass replaces.
        qivdev::RecordHandlers handlers;
        handlers.file_request = [this](uint32_t uid, uint32_t pid, uint16_t queue_id,
                                       const char* path, uint8_t op, uint32_t reserved) {
            if (file_request_) file_request_(uid, pid, queue_id, path, op, reserved);
        };
        handlers.sign_request = [this](uint16_t id, const char* path) {
            if (sign_request_) sign_request_(id, path);
        };
        session_.set_handlers(std::move(handlers));
    }
    send_cache_size();
    return device_fd_;
}

void Monitor_Module::send_cache_size() {
    if (device_fd_ == -1) return;
    // The request takes the address of an int, so the unsigned setting is copied into one.
    int cache_size = static_cast<int>(config_->kernelcachesize);
    ::ioctl(device_fd_, qivio::kCacheSizeRequest, &cache_size);
}

qivdev::PollResult Monitor_Module::process_input(bool ready) {
    // The answers of the records read go out together.
    session_.begin_batch();
    qivdev::PollResult result;
    try {
        result = ready ? session_.read_ready() : session_.poll_records();
    } catch (...) {
        // The batch is closed on this path too, before the error goes on to the caller.
        session_.end_batch();
        throw;
    }
    session_.end_batch();
    if (result == qivdev::PollResult::kEnded) fail(text::kModuleError);
    return result;
}

void Monitor_Module::close_device() {
    if (device_fd_ == -1) return;
    // Needs the open descriptor, so it comes before the close.
    session_.send_unregister();
    ::close(device_fd_);
    device_fd_ = -1;
    // The number may be reused after the close, so the session must not keep it.
    session_.set_fd(-1);
    session_.set_handlers({});
}

void Monitor_Module::stop() {
    if (!started_) return;
    close_device();
    std::this_thread::sleep_for(clock_span(kStopPauseSeconds));
    started_ = false;
    // Without a written id the file stays, and the destructor closes the descriptor.
    if (!pid_written_ || pid_fd_ < 0) return;
    ::flock(pid_fd_, LOCK_UN);
    // A short gap in which a daemon waiting in start can take the lock.
    const timespec pause{0, 100};
    ::nanosleep(&pause, nullptr);
    // Getting the lock back at once means that no one took over, so the file is removed while the
    // lock is held.
    if (::flock(pid_fd_, LOCK_EX | LOCK_NB) != 0) {
        // A daemon waiting for the lock took it over: the file is now its.
        ::close(pid_fd_);
    } else {
        ::unlink(config_->pidfile.c_str());
        ::flock(pid_fd_, LOCK_UN);
        ::close(pid_fd_);
    }
    pid_fd_ = -1;
}

// Runs the command without a shell: it is split at blanks, quotes have no meaning, and the first
// word must be a path, as PATH is not searched. The result is the exit status, or 255 for an empty
// command, a failed fork, an end by signal or a time-out.
int Monitor_Module::run_shell(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return 255;
    std::vector<char*> argv;
    // The pointers lead into words, which must not change from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    struct sigaction dfl {
    }, saved{};
    // If SIGCHLD were ignored, the kernel would reap the child itself and waitpid could not return
    // its status.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that a time-out ends whatever it started.
        qivio::prepare_clean_child({.error_to_null = true, .own_group = true});
        ::execve(argv[0], argv.data(), environ);
        ::_exit(1);
    }
    int status = 0;
    int result = 255;
    if (pid > 0) {
        ::setpgid(pid, pid);  // also here: the child may not have run yet
        const auto deadline = std::chrono::steady_clock::now() + clock_span(kLoadTimeoutSeconds);
        for (;;) {
            // Does not block, so the deadline is checked about every 5 ms.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
                break;
            }
            if (r < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pid, SIGKILL);
                // Collects the killed child so that no zombie stays; result remains 255.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::sigaction(SIGCHLD, &saved, nullptr);
    return result;
}
