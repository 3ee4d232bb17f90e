/*
 * Reads disk files through the POSIX calls, wrapping each descriptor in a small heap record whose
 * address is the opaque handle, so that descriptor 0 is not mistaken for the null handle and
 * closing has to release both.
 */
#include "datatree/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <new>

namespace {

struct OpenFile {
    int fd;
};

}  // namespace

dt_file dt_file_open_read(const char* path) {
    if (!path) return nullptr;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    auto* f = new (std::nothrow) OpenFile{fd};
    // Without a record nobody could close the descriptor later, so it is closed here and null goes
    // back.
    if (!f) ::close(fd);
    return f;
}

int dt_file_read(dt_file file, void* buffer, uint32_t size, uint32_t* got) {
    if (!file) return 0;
    int fd = static_cast<OpenFile*>(file)->fd;
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        // The file ended: a short count, even 0, is still a success.
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (got) *got = done;
    return 1;
}

int64_t dt_file_size(dt_file file) {
    if (!file) return -1;
    struct stat st;
    if (::fstat(static_cast<OpenFile*>(file)->fd, &st) != 0) return -1;
    return st.st_size;
}

void dt_file_close(dt_file file) {
    if (!file) return;
    ::close(static_cast<OpenFile*>(file)->fd);
    delete static_cast<OpenFile*>(file);
}
