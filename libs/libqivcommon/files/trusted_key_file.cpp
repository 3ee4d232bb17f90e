/*
 * Loads a small key file after checking its type, owner, mode and size, and gives a reason in
 * words when it refuses. The byte reader does all the checks and the reading; the text reader
 * calls it and then trims the end. Results are built in local strings, so the caller's output
 * stays unchanged on failure.
 */
#include "files/trusted_key_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

bool read_trusted_key_bytes(const std::string& path, std::string& bytes, std::string& why) {
    // O_NOFOLLOW turns a link as the last path component into ELOOP, and O_NONBLOCK keeps the open
    // from waiting on a pipe without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    // The checks use the open descriptor, so they describe the very file that is read below, even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        why = "owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by group or others";
    else if (st.st_size > kMaxTrustedKeyFile)
        why = "too large for a key";
    else
        ok = true;
    std::string text;
    if (ok) {
        char buffer[512];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // The size is checked again because the file can grow after fstat.
            if (text.size() > static_cast<size_t>(kMaxTrustedKeyFile)) {
                why = "too large for a key";
                ok = false;
                break;
            }
        }
    }
    close(fd);
    if (!ok) return false;
    if (text.empty()) {
        why = "the file is empty";
        return false;
    }
    bytes = std::move(text);
    return true;
}

bool read_trusted_key_file(const std::string& path, std::string& key, std::string& why) {
    std::string text;
    if (!read_trusted_key_bytes(path, text, why)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    if (text.empty()) {
        why = "the file is empty";
        return false;
    }
    key = text;
    return true;
}
