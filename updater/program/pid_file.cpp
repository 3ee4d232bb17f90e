#include "program/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "program/program_state.h"
#include "program/texts.h"

namespace renewix {

namespace {

int pidFileDescriptor = -1;
// The path pidFileDescriptor was opened at.
std::string heldPath;

const std::string& pidFilePath() {
    return updaterConfig().PidFile;
}

// Opens (creating) the pid file; `created` tells whether this call made it.
int openPidFile(const std::string& path, bool& created) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            created = false;
            return fd;
        }
        // Removed between the two opens: try again.
    }
    errno = EAGAIN;
    return -1;
}

// Whether `path` still names the file open at `fd`.
bool pathNamesFile(const std::string& path, int fd) {
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool setPidFileLock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool releasePidFileLock(int fd) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool pidFileLockedByOther(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool checkPidFile() {
    const std::string& path = pidFilePath();
    if (path.empty()) return true;
    trace(text::kCheckPidFile, path.c_str());
    if (pidFileDescriptor >= 0) {
        if (!pidFileLockedByOther(pidFileDescriptor)) return true;
        critical(text::kOtherInstance);
        return false;
    }
    bool created = false;
    const int fd = openPidFile(path, created);
    if (fd < 0) {
        critical(text::kCannotOpenPidFile, path.c_str(), std::strerror(errno));
        return false;
    }
    const bool other = pidFileLockedByOther(fd);
    // A file made only for the look is not left behind: an updater that
    // opened it meanwhile finds its path gone once it locks and opens anew.
    if (created) unlink(path.c_str());
    close(fd);
    if (other) {
        critical(text::kOtherInstance);
        return false;
    }
    return true;
}

bool writePidFile() {
    const std::string& path = pidFilePath();
    if (path.empty()) return true;
    trace(text::kWritingPidFile, path.c_str());
    if (pidFileDescriptor >= 0) return true;
    for (int attempt = 0;; ++attempt) {
        bool created = false;
        const int fd = openPidFile(path, created);
        if (fd < 0) {
            critical(text::kCannotOpenPidFile, path.c_str(), std::strerror(errno));
            return false;
        }
        if (pidFileLockedByOther(fd)) {
            close(fd);
            critical(text::kOtherInstance);
            return false;
        }
        if (!setPidFileLock(fd)) {
            const int why = errno;
            close(fd);
            if (why == EACCES || why == EAGAIN)
                critical(text::kOtherInstance);
            else
                critical(text::kCannotLockPidFile, path.c_str(), std::strerror(why));
            return false;
        }
        // The holder before us removes the file while it still locks it: a
        // lock on a file the path no longer names holds nothing.
        if (!pathNamesFile(path, fd)) {
            close(fd);
            if (attempt < 8) continue;
            critical(text::kCannotLockPidFile, path.c_str(), std::strerror(ESTALE));
            return false;
        }
        const std::string content = std::to_string(getpid()) + "\n";
        if (!writeAll(fd, content) || ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
            const int why = errno;
            unlink(path.c_str());
            close(fd);
            critical(text::kCannotOpenPidFile, path.c_str(), std::strerror(why));
            return false;
        }
        pidFileDescriptor = fd;
        heldPath = path;
        return true;
    }
}

bool removePidFile() {
    if (pidFileDescriptor < 0) return true;
    trace(text::kRemovingPidFile, heldPath.c_str());
    // Removed first, unlocked after: no other updater can lock a file the
    // path still names while we are between the two.
    const bool removed = unlink(heldPath.c_str()) == 0;
    const int why = errno;
    releasePidFileLock(pidFileDescriptor);
    close(pidFileDescriptor);
    pidFileDescriptor = -1;
    if (!removed) {
        critical(text::kCannotRemovePidFile, heldPath.c_str(), std::strerror(why));
        return false;
    }
    return true;
}

}  // namespace renewix
