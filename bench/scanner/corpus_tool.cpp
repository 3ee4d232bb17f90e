// Makes the scanner benchmark's corpora and reads them back as the floor the
// scanner is measured against: every file opened, read whole and closed, in
// the order the folder lists them, by one thread.
//
//   qiv_bench_corpus make <folder> <count> <min bytes> <max bytes>
//   qiv_bench_corpus read <folder>
//   qiv_bench_corpus time <program> [arguments...]
// "time" runs the program (its output thrown away) and prints its wall time
// and its processor time (user and system, all its threads) in nanoseconds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qiv_bench_corpus make <folder> <count> <min bytes> <max bytes>\n"
                 "       qiv_bench_corpus read <folder>\n"
                 "       qiv_bench_corpus time <program> [arguments...]\n");
    return 2;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Files of random bytes with sizes spread evenly over [min, max]; the same
// arguments give the same corpus.
int make(const std::string& dir, unsigned long count, unsigned long min, unsigned long max) {
    if (min > max) return usage();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        return 1;
    }
    std::mt19937_64 rng(count * 1000003 + min * 31 + max);
    std::vector<uint8_t> data(max);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::uniform_int_distribution<unsigned long> size_of(min, max);
    for (unsigned long i = 0; i < count; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        // A different first word per file: no two files are alike.
        const uint64_t tag = rng();
        std::memcpy(data.data(), &tag, std::min<size_t>(sizeof tag, data.size()));
        const bool ok = write_all(fd, data.data(), size_of(rng));
        ::close(fd);
        if (!ok) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}

struct Totals {
    unsigned long files = 0;
    unsigned long long bytes = 0;
};

void read_tree(const std::string& dir, std::vector<uint8_t>& buf, Totals& t) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        std::perror(dir.c_str());
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            read_tree(path, buf, t);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) t.bytes += static_cast<size_t>(n);
        ::close(fd);
        ++t.files;
    }
    ::closedir(d);
}

int read(const std::string& dir) {
    std::vector<uint8_t> buf(64 * 1024);
    Totals t;
    const auto start = std::chrono::steady_clock::now();
    read_tree(dir, buf, t);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lu files %llu bytes %.4f s\n", t.files, t.bytes, secs);
    return 0;
}

int time_program(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
    }
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const auto ns = [](const struct timeval& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL;
    };
    std::printf("%lld %lld\n", static_cast<long long>(wall), ns(use.ru_utime) + ns(use.ru_stime));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    if (cmd == "make" && argc == 6)
        return make(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                    std::strtoul(argv[5], nullptr, 10));
    if (cmd == "read" && argc == 3) return read(argv[2]);
    if (cmd == "time") return time_program(argv + 2);
    return usage();
}
