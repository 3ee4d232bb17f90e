/*
 * Replaces files by filling a temporary file and renaming it over the target. copyFileReplacing
 * and writeFileReplacing differ only in the callback that fills the descriptor; replaceWith does
 * the rest. keepCopy prefers a hard link and falls back to copying. None of them calls syncFolder,
 * so a caller that needs the new name to survive a system crash has to call it afterwards.
 */
#include "support/safe_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/error_text.h"
#include "support/local_file.h"

namespace VRUPD {

namespace {

constexpr mode_t kNewFileMode = 0644;

// A new file beside `target`, filled by `fill`, given the target's mode and
// owner, synced and renamed over the target. errno is kept on failure.
template <typename Fill>
bool replaceWith(const std::string& target, Fill fill) {
    std::string temporary = target + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat old;
    bool ok = fill(fd);
    if (ok) {
        if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            // The owner is set before the mode because chown can clear the set-user-ID and
            // set-group-ID bits. A failed chown is ignored.
            if (::geteuid() == 0) (void)::fchown(fd, old.st_uid, old.st_gid);
            ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        } else {
            ok = ::fchmod(fd, kNewFileMode) == 0;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    // The first failure's errno is kept; the close below replaces it only when everything before
    // it succeeded.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = error;
    }
    return ok;
}

UpdateResult failed(Log* log, const char* what, const STRING& source, const STRING& target,
                    int error) {
    if (log)
        log->print("Failed to %s '%s' to '%s', last error '%s'", what, source.c_str(),
                   target.c_str(), lastErrorText(error).c_str());
    return errnoToResult(error);
}

}  // namespace

UpdateResult copyFileReplacing(const STRING& source, const STRING& target, Log* log) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Anything but a regular file is refused, with EISDIR standing for every such type.
    if (in >= 0 && (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
        int error = ::fstat(in, &st) != 0 ? errno : EISDIR;
        ::close(in);
        in = -1;
        errno = error;
    }
    if (in < 0) return failed(log, "copy", source, target, errno);
    bool ok = replaceWith(target.str(), [in](int out) {
        char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!writeAll(out, buffer, size_t(n))) return false;
        }
    });
    int error = errno;
    ::close(in);
    return ok ? UPD_SUCCESS : failed(log, "copy", source, target, error);
}

UpdateResult writeFileReplacing(const STRING& target, const std::string& content, Log* log) {
    if (replaceWith(target.str(),
                    [&content](int out) { return writeAll(out, content.data(), content.size()); }))
        return UPD_SUCCESS;
    return failed(log, "write", STRING("content"), target, errno);
}

// The old copy goes first because link refuses an existing name. A hard link shares its content
// with the source, so it keeps the old bytes only while the source is replaced by rename;
// truncating the source in place would change both.
UpdateResult keepCopy(const STRING& source, const STRING& target, Log* log) {
    ::unlink(target.c_str());
    if (::link(source.c_str(), target.c_str()) == 0) return UPD_SUCCESS;
    // Another file system, or links refused: a synced copy.
    return copyFileReplacing(source, target, log);
}

bool syncFolder(const STRING& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    // close comes first so that it runs even when the sync failed.
    return ::close(fd) == 0 && ok;
}

}  // namespace VRUPD
