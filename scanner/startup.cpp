#include "scanner/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "config/app_setup.h"
#include "scanner/scanner_config.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"

namespace {

void on_signal(int sig) {
    switch (sig) {
        case SIGTERM:
            stop_requested = 1;
            terminated_flag = 1;
            break;
        case SIGINT:
            stop_requested = 1;
            interrupted_flag = 1;
            break;
        default: {
            // Only async-signal-safe calls here: the heap or stdio may be
            // what just broke.
            ssize_t ignored = write(STDOUT_FILENO, scanner_text::kCrashMessage,
                                    strlen(scanner_text::kCrashMessage));
            (void)ignored;
            _exit(30);
        }
    }
}

}  // namespace

void open_standard_descriptors() {
    // Whatever is opened first would otherwise take a closed 0, 1 or 2, and
    // console text would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened > 2) close(opened);
        if (opened < 0) _exit(scanner_text::kExitFatal);
    }
}

std::list<std::string> findConfigFiles() {
    std::list<std::string> files;
    const std::string setup_path = QivConfig::appsetup_path();
    QivConfig::AppSetup setup(0, setup_path, false);
    try {
        setup.load();
    } catch (const QivConfig::ConfigError& e) {
        std::cerr << "Cannot load the application setup file " << setup_path << " : " << e.text
                  << std::endl;
        return files;
    }
    const std::string main_file = setup.default_config;
    struct stat st;
    if (main_file.empty() || stat(main_file.c_str(), &st) != 0) {
        std::cerr << main_file << "  config file is not found" << std::endl;
        throw StartupExit{65};
    }
    files.push_back(main_file);

    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) {
        std::cerr << "Unable to resolve user home directory" << std::endl;
        throw StartupExit{30};
    }
    std::string home = pw->pw_dir;
    if (home.empty() || home.back() != '/') home += "/";
    const std::size_t slash = main_file.rfind('/');
    const std::string user_file =
        home + ".velmor/" + (slash == std::string::npos ? main_file : main_file.substr(slash + 1));
    if (stat(user_file.c_str(), &st) == 0) files.push_back(user_file);
    return files;
}

std::string open_report_file(const std::string& path, bool append) {
    if (!append) unlink(path.c_str());
    struct stat st;
    int fd = -1;
    if (lstat(path.c_str(), &st) != 0) {
        fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
        if (fd < 0) {
            std::cerr << "Cannot create " << path << std::endl;
            throw StartupExit{30};
        }
    } else {
        if (S_ISLNK(st.st_mode) || access(path.c_str(), W_OK) != 0) {
            std::cerr << "You have no write permissions for " << path << std::endl;
            throw StartupExit{30};
        }
        fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::cerr << "You have no write permissions for " << path << std::endl;
            throw StartupExit{30};
        }
        // A file someone else placed there (in a folder others may write)
        // must not receive this user's report.
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            close(fd);
            std::cerr << "Cannot create " << path << std::endl;
            throw StartupExit{30};
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // The descriptor stays open for the life of the process.
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    if (access(through_proc.c_str(), W_OK) == 0) return through_proc;
    return path;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Not restarted: a blocking wait (a path list on a pipe, the broker)
    // must end so that the stop is seen.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The crash message must be written even when the stack itself ran out.
    static char crash_stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = crash_stack;
    alternate.ss_size = sizeof crash_stack;
    const bool on_own_stack = sigaltstack(&alternate, nullptr) == 0;
    struct sigaction crash = sa;
    crash.sa_flags = SA_RESETHAND | (on_own_stack ? SA_ONSTACK : 0);
    sigaction(SIGSEGV, &crash, nullptr);
    sigaction(SIGFPE, &crash, nullptr);
    sigaction(SIGBUS, &crash, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
