/*
 * Turns a freshly forked process into a neutral starting point for exec by resetting its group,
 * descriptors, signal actions and signal mask, in that order.
 */
#include "files/clean_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qivio {

void prepare_clean_child(const CleanChild& how) {
    if (how.own_group) ::setpgid(0, 0);
    const int first = how.keep_input ? 1 : 0;
    // Descriptors first to last go to null: the defaults give 0 to 1, while keep_input with
    // keep_output gives 1 to 0, an empty range.
    const int last = how.keep_output ? 0 : how.error_to_null ? 2 : 1;
    const int null_fd = first <= last ? ::open("/dev/null", O_RDWR) : -1;
    if (null_fd >= 0) {
        for (int fd = first; fd <= last; ++fd) ::dup2(null_fd, fd);
        if (null_fd > 2) ::close(null_fd);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 3; fd < max; ++fd) ::close(fd);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    // The mask is cleared last, so a signal held back until now meets the default action and not a
    // handler of the parent.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace qivio
