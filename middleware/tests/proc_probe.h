// What the load tests and the broker's benchmark read about a running process
// from /proc: its descriptors, its CPU time and its memory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace mwtest {

// Descriptors open in process `pid` (-1 when it cannot be read), and the
// highest of them.
inline int fd_count(pid_t pid, int* highest = nullptr) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0, top = -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        top = std::max(top, std::atoi(e->d_name));
    }
    ::closedir(d);
    if (highest != nullptr) *highest = top;
    return n;
}

// User plus system CPU time of process `pid`, in clock ticks (-1 when it
// cannot be read).
inline long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(f);
    }
    return ticks;
}

// A "Vm..." line of /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when
// missing.
inline long vm_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

}  // namespace mwtest
