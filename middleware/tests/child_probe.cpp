// Test helper started as a broker child: writes to the file named by its
// first argument what it inherited, one item a line:
//   fds <open descriptors, ascending, blank-separated>
//   blocked <hex mask of blocked signals>
//   ignored <hex mask of ignored signals>
// then exits with the code given as its second argument (default 0).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

unsigned long long mask_of(const sigset_t& set) {
    unsigned long long mask = 0;
    for (int sig = 1; sig < 64; ++sig) {
        if (sigismember(&set, sig) == 1) mask |= 1ULL << (sig - 1);
    }
    return mask;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());

    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int sig = 1; sig < 64; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            sigaddset(&ignored, sig);
    }

    std::string text = "fds";
    for (int fd : fds) text += " " + std::to_string(fd);
    char line[64];
    std::snprintf(line, sizeof line, "\nblocked %llx\nignored %llx\n", mask_of(blocked),
                  mask_of(ignored));
    text += line;
    FILE* out = std::fopen(argv[1], "we");
    if (out == nullptr) return 4;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    return argc > 2 ? std::atoi(argv[2]) : 0;
}
