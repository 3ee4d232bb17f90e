/*
 * Reads a process's stat line from /proc into a stack buffer and splits it into a state and
 * numbers, from which process_alive decides.
 */
#include "files/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qivio {

bool parse_proc_stat(const char* text, ProcStat* out) {
    *out = ProcStat{};
    // A name such as "a) b" contains the delimiter itself, hence the last one.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return false;
    ++p;
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    out->state = *p++;
    for (int field = 4; field < 23; ++field) {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        // Short text still succeeds; the remaining fields stay 0.
        if (end == p) break;
        out->fields[field] = value;
        p = end;
    }
    return true;
}

bool read_proc_stat(pid_t pid, ProcStat* out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte is kept back for the terminating NUL.
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return parse_proc_stat(text, out);
}

bool process_alive(pid_t pid) {
    ProcStat stat;
    return read_proc_stat(pid, &stat) && stat.state != 'Z' && stat.state != 'X';
}

}  // namespace qivio
