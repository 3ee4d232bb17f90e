#include "middleware/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "middleware/my_dispatcher.h"

namespace mw {

namespace {

constexpr const char* kFailedToFork = "failed to fork";
constexpr int kExecFailed = 127;

char* copy_of(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

// Makes "/dev/null", opened with `flags`, the descriptor `target`.
void null_onto(int flags, int target) {
    const int fd = ::open("/dev/null", flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    ::dup2(fd, target);  // dup2 clears close-on-exec on the copy
    if (fd != target) ::close(fd);
}

void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    // Kernels before 5.9 lack close_range.
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

ArgList::ArgList(std::initializer_list<const char*> args) {
    for (const char* a : args) add(a);
    add(static_cast<const char*>(nullptr));
}

ArgList::~ArgList() {
    release();
}

ArgList::ArgList(ArgList&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
}

ArgList& ArgList::operator=(ArgList&& other) noexcept {
    if (this != &other) {
        release();
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

void ArgList::release() {
    for (char* e : entries_) delete[] e;
    entries_.clear();
}

void ArgList::add(const char* arg) {
    entries_.reserve(entries_.size() + 1);  // a failed copy below leaks nothing
    entries_.push_back(arg == nullptr ? nullptr : copy_of(arg));
}

void ArgList::add(const std::string& arg) {
    add(arg.c_str());
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void daemonize() {
    // Buffered output must not be written twice (by both processes).
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(kFailedToFork);
    // The starting process leaves without running destructors of objects
    // the daemon goes on using (sockets, files).
    if (pid > 0) ::_exit(0);
    null_onto(O_WRONLY, STDOUT_FILENO);
    null_onto(O_WRONLY, STDERR_FILENO);
    null_onto(O_RDONLY, STDIN_FILENO);
    ::setsid();
}

void reset_child_process_state() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved numbers
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_from(STDERR_FILENO + 1);
}

void runChildProcess(const char* program, ArgList& args, ChildCompletion done) {
    MyDispatcher& dispatcher = MyDispatcher::instance();
    args.add(static_cast<const char*>(nullptr));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(kFailedToFork);
    if (pid == 0) {
        reset_child_process_state();
        ::execvp(program, args.data());
        ::_exit(kExecFailed);
    }
    dispatcher.awaitExit(pid, std::move(done));
}

}  // namespace mw
