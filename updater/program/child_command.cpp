/*
 * Runs commands in child processes and waits for them in a way that a termination request or a
 * time limit can end. execCommand writes its text to a script from makeTempFile and hands the
 * shell to runChild, which forks, records the pid in runningChild and waits in waitChild; endChild
 * stops a child that must not go on. runChild clears runningChild once the child is reaped,
 * because killChild signals whatever group it names. The script path is kept in scriptFile for a
 * clean-up callback that takes no arguments.
 */
#include "program/child_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "files/clean_child.h"
#include "program/entry.h"
#include "program/program_state.h"
#include "program/texts.h"

extern char** environ;

namespace renewix {

namespace {

pid_t runningChild = -1;

// Whether the process may read and write the folder.
bool usableFolder(const char* folder) {
    return folder && *folder && access(folder, R_OK | W_OK) == 0;
}

// A monotonic clock, so that a change of the system time neither shortens nor extends a limit.
long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(char* const* argv, bool keepOutput) {
    qivio::prepare_clean_child(
        {.error_to_null = true, .own_group = true, .keep_output = keepOutput});
    execve(argv[0], argv, environ);
    // _exit leaves alone the exit handlers and stdio buffers copied from the parent. 127 is also
    // the shell's code for a command it cannot find, and execCommand treats both alike.
    _exit(127);
}

// Waits until the child ends, the time limit passes or a termination
// request comes. The child's status is in `status` when true.
enum class Wait { kEnded, kLimit, kTerminate };
Wait waitChild(pid_t pid, int pidFd, long long deadlineMs, int& status) {
    sigset_t termination, previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    for (;;) {
        // The request is looked at with both signals blocked and ppoll lets
        // them in, so one that comes in between still ends the wait.
        sigprocmask(SIG_BLOCK, &termination, &previous);
        if (terminationRequested()) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            return Wait::kTerminate;
        }
        // A negative deadline means no limit: left is then -1, and with a pid descriptor ppoll
        // gets no timeout. With a descriptor and 1250 ms left, the timeout becomes 1 s and
        // 250000000 ns.
        long long left = deadlineMs < 0 ? -1 : deadlineMs - nowMs();
        if (deadlineMs >= 0 && left < 0) left = 0;
        // Without a pid descriptor the child is looked at every 50 ms.
        if (pidFd < 0 && (left < 0 || left > 50)) left = 50;
        timespec timeout{static_cast<time_t>(left / 1000),
                         static_cast<long>(left % 1000) * 1000000};
        pollfd entry{pidFd, POLLIN, 0};
        const int ready = ppoll(pidFd >= 0 ? &entry : nullptr, pidFd >= 0 ? 1 : 0,
                                left < 0 ? nullptr : &timeout, &previous);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return Wait::kEnded;
        // No status can be read, as with ECHILD when the child was already reaped; runChild takes
        // the status 0 set here as kExited.
        if (done < 0 && errno != EINTR) {
            status = 0;
            return Wait::kEnded;
        }
        if (deadlineMs >= 0 && nowMs() >= deadlineMs) return Wait::kLimit;
    }
}

// Ends the child's process group with `signal` and reaps the child; after
// a grace of `graceMs` the group gets SIGKILL.
int endChild(pid_t pid, int pidFd, int signal, long long graceMs) {
    // The negative pid addresses the group, so processes the child started there get the signal
    // too. SIGKILL follows when the child itself outlasts the grace; with graceMs 0 that is right
    // after the first look.
    kill(-pid, signal);
    int status = 0;
    const long long deadline = nowMs() + graceMs;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return status;
        const long long left = deadline - nowMs();
        if (left <= 0) break;
        pollfd entry{pidFd, POLLIN, 0};
        if (pidFd >= 0)
            poll(&entry, 1, static_cast<int>(left));
        else
            usleep(20000);
    }
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

pid_t childPid() {
    return runningChild;
}

void killChild() {
    // Without the check, the idle value -1 would turn into a signal to process 1.
    if (runningChild > 0) kill(-runningChild, SIGTERM);
}

ChildOutcome runChild(const std::vector<std::string>& argv, int timeLimitSeconds,
                      void (*onTermination)()) {
    ChildOutcome outcome;
    if (argv.empty()) return outcome;
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    const bool keepOutput = programState().consoleLevel == kConsoleAll;
    // Text still buffered here would otherwise appear after what the child prints.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) startChild(words.data(), keepOutput);
    if (pid < 0) return outcome;
    setpgid(pid, pid);  // also here: a kill may come before the child ran
    runningChild = pid;
    // Kernels without pidfd_open give -1, and the waits then look at the child at short intervals.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const long long deadline =
        timeLimitSeconds > 0 ? nowMs() + static_cast<long long>(timeLimitSeconds) * 1000 : -1;
    int status = 0;
    switch (waitChild(pid, pidFd, deadline, status)) {
        case Wait::kEnded:
            outcome.kind = WIFEXITED(status) ? ChildOutcome::kExited : ChildOutcome::kSignalled;
            break;
        case Wait::kLimit:
            status = endChild(pid, pidFd, SIGKILL, 0);
            outcome.kind = ChildOutcome::kTimedOut;
            break;
        case Wait::kTerminate:
            endChild(pid, pidFd, SIGTERM, 1000);
            // endIfTerminating ends the process, so the descriptor and runningChild are dealt with
            // first. With runningChild at -1, its killChild does not signal a group whose leader
            // has been reaped.
            if (pidFd >= 0) close(pidFd);
            runningChild = -1;
            if (onTermination) onTermination();
            endIfTerminating();
            break;
    }
    if (pidFd >= 0) close(pidFd);
    runningChild = -1;
    outcome.waitStatus = status;
    return outcome;
}

std::string tempDir() {
    static std::optional<std::string> chosen;
    if (!chosen) {
        const char* tmp = std::getenv("TMP");
        const char* temp = std::getenv("TEMP");
        chosen = usableFolder(tmp) ? tmp : usableFolder(temp) ? temp : "/tmp";
    }
    return *chosen;
}

int makeTempFile(std::string& path) {
    path.clear();
    const std::string folder = tempDir();
    if (!usableFolder(folder.c_str())) return -1;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "/qd%x", static_cast<unsigned>(getpid()));
    std::string name = folder + prefix + "XXXXXX.tmp";
    // The 4 is the length of ".tmp"; the six X must stand directly before it and are replaced in
    // place. Pid 4660 gives the pattern "qd1234XXXXXX.tmp".
    const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd >= 0) path = name;
    return fd;
}

namespace {

// The script of the command being run, removed on every way out.
std::string scriptFile;

void removeScript() {
    // The path is cleared after the unlink, so a second call does nothing, even if the name has
    // been used again by then.
    if (!scriptFile.empty()) unlink(scriptFile.c_str());
    scriptFile.clear();
}

}  // namespace

int execCommand(const std::string& command, int* status, bool announce) {
    if (announce) logLine(kLogTrace, kConsoleAll, text::kExecutingCommand, command.c_str());
    std::string path;
    const int fd = makeTempFile(path);
    if (fd < 0) {
        logLine(kLogTrace, kConsoleAll, text::kCannotCreateScript, path.c_str());
        return -1;
    }
    scriptFile = path;
    size_t written = 0;
    while (written < command.size()) {
        const ssize_t n = write(fd, command.data() + written, command.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    // A script cut short could run half a command, so it is removed and nothing is started.
    if (written < command.size()) {
        removeScript();
        return -1;
    }

    struct sigaction defaultChild {
    }, previousChild{};
    defaultChild.sa_handler = SIG_DFL;
    sigemptyset(&defaultChild.sa_mask);
    // If SIGCHLD were ignored, the kernel would reap the child itself and waitpid would find no
    // status. The earlier handling is put back after the run.
    sigaction(SIGCHLD, &defaultChild, &previousChild);
    const ChildOutcome outcome = runChild({text::kShell, path}, 0, removeScript);
    removeScript();
    sigaction(SIGCHLD, &previousChild, nullptr);

    switch (outcome.kind) {
        case ChildOutcome::kExited:
            if (WEXITSTATUS(outcome.waitStatus) == 127) return -1;
            // This is the raw wait status, not the exit code: exit 3 arrives as 768 on Linux, and
            // the caller needs WEXITSTATUS.
            if (status) *status = outcome.waitStatus;
            return 0;
        case ChildOutcome::kSignalled:
        case ChildOutcome::kTimedOut:
            if (announce)
                logLine(kLogInformation, kConsoleAll, text::kAbnormalTermination, command.c_str());
            return -1;
        case ChildOutcome::kNotStarted:
            return -1;
    }
    return -1;
}

void checkLogFile(const std::string& path) {
    // Without O_CREAT or O_TRUNC, an existing log keeps its content and a missing one is left to
    // the second attempt.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return;
    }
    // O_EXCL: only a file this check made is removed again.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
        return;
    }
    logLine(kLogWarning, kConsoleAll, text::kCannotOpenLogFile, path.c_str());
}

}  // namespace renewix
