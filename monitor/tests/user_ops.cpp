/*
 * Wraps the system calls for files, programs and child processes so that a test gets each outcome
 * as one number. in_child and as_user fork, run the body in the child and collect its exit code
 * through wait_child; start_as leaves that wait to the caller.
 */
#include "user_ops.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace user_ops {

int read_file(const std::string& path, std::string* content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[4096];
    std::string text;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fd);
    if (content != nullptr) *content = text;
    return 0;
}

int write_file(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    // A short write counts as a failure too.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 0 : EIO;
}

int run(const std::string& path) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    // posix_spawn returns the error number itself; negated, it cannot be mistaken for an exit
    // status.
    if (rc != 0) return -rc;
    int status;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited from the test.
    if (pid == 0) ::_exit(body());
    return wait_child(pid);
}

pid_t start_as(const std::string& user, const std::function<int()>& body) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The user id goes last: once root is given up, the groups could no longer be set.
    if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(120);
    ::_exit(body());
}

int wait_child(pid_t pid) {
    // Stops a failed fork or unknown user here, since waitpid(-1) would wait for any child.
    if (pid <= 0) return -1;
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int as_user(const std::string& user, const std::function<int()>& body) {
    return wait_child(start_as(user, body));
}

}  // namespace user_ops
