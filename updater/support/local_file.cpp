/*
 * Performs whole-file and folder-tree operations through POSIX calls and turns their outcome into
 * an UpdateResult or a bool. LocalFile holds just a path and a borrowed log, so no descriptor
 * outlives a call. The free functions build on it: copyFile goes through copyFileContent to read
 * and write, and cleanFolder combines enumerateFolder with remove. An errno that becomes a result
 * is saved in a local first, because logging or closing may overwrite it.
 */
#include "support/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/error_text.h"
#include "support/url.h"
#include "transport/path.h"

namespace VRUPD {

namespace {

// open and mkdir take the umask's bits away from these modes, so write and makeFolder set them
// again. With umask 0077 a new file would otherwise end up 0600 and a folder 0700.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false (errno set) when the close reports an error.
    bool close() {
        int fd = fd_;
        // Cleared before the close, so the destructor does not close the number again even when
        // the close reports an error.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// lstat looks at the name itself, so a link whose target is gone is still found; access and stat
// would follow it.
bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder itself, not a link to one.
bool isRealFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves `source` onto `target` on another file system: copy into a new
// temporary file beside the target, sync it, rename it over the target, then
// unlink the source. False with errno set; the target is untouched unless
// the rename happened.
bool moveAcrossFileSystems(const std::string& source, const std::string& target) {
    // O_NOFOLLOW fails with ELOOP when the source is a link, so a link is not turned into a copy
    // of its target's content.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return false;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EXDEV;  // only files are copied between file systems
        return false;
    }
    // The final rename needs both names on one file system, hence a name beside the target.
    // mkostemp writes the chosen name back into this string, which the rename and unlink below
    // then use.
    std::string temporary = target + ".XXXXXX";
    Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    bool ok = true;
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!writeAll(out.get(), buffer, size_t(n))) {
            ok = false;
            break;
        }
    }
    // mkostemp creates the file 0600, so the source's permission bits are put on here. The sync
    // precedes the rename; otherwise a crash could leave the target's name on content that never
    // reached the disk.
    ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0;
    // close stands on the left so that it runs even after an earlier failure.
    ok = out.close() && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // The target already holds the new content here. If this unlink fails, the answer is false and
    // both files exist.
    return ::unlink(source.c_str()) == 0;
}

// Lists the folder open at `fd` (taken over) with `prefix` before each name.
bool enumerateOpenFolder(int fd, const std::string& prefix, std::vector<STRING>& list, Log* log,
                         bool includeFolders) {
    // On success the DIR owns `fd` and closedir closes it; on failure `fd` still has to be closed
    // by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int error = errno;
        ::close(fd);
        if (log)
            log->print("Failed to enumerate folder '%s', last error '%s'", prefix.c_str(),
                       lastErrorText(error).c_str());
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = prefix + name;
        struct stat st;
        // The name is looked up in the open folder without following links, so a link to a folder
        // is listed like a file and not entered.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (log) log->print("%s", ("Failed to stat (" + path + ")\n").c_str());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            list.push_back(STRING(path));
            continue;
        }
        // The folder goes in before the recursion adds its content: with prefix "d/" and a file
        // "g" in sub-folder "s", the list gets "d/s", then "d/s/g".
        if (includeFolders) list.push_back(STRING(path));
        int sub =
            ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (log)
                log->print("Failed to enumerate folder '%s', last error '%s'", (path + "/").c_str(),
                           lastErrorText(errno).c_str());
            ok = false;
            break;
        }
        // The nested call owns `sub` whatever it returns. Each level keeps its own folder open
        // meanwhile, so a tree costs one descriptor per level of depth. A failure ends all levels
        // and leaves the entries found so far in `list`.
        if (!enumerateOpenFolder(sub, path + "/", list, log, includeFolders)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

UpdateResult LocalFile::read(std::vector<uint8_t>& out) const {
    const char* path = path_.c_str();
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder's end offset is no size; reading one is refused here.
        fd.close();
        // Set after the close, which may change errno. The descriptor is now -1, so the next
        // branch reports the folder like a failed open.
        errno = EISDIR;
    }
    if (fd.get() < 0) {
        int error = errno;
        if (log_)
            log_->print("Read from file failed, because unable to open '%s', last error '%s'", path,
                        lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        int error = errno;
        if (log_)
            log_->print(
                "Failed to get file size, unable seek to the end of the file '%s', last error '%s'",
                path, lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    // The size is fixed here; bytes appended to the file later are not read.
    out.assign(size_t(end), 0);
    if (end == 0) return UPD_SUCCESS;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        int error = errno;
        if (log_)
            log_->print(
                "Failed to read file content, unable seek to the start of file '%s', last error "
                "'%s'",
                path, lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file that shrank since the seek ends early without an errno.
            int error = n == 0 ? 0 : errno;
            if (log_)
                log_->print("Failed to read file content '%s', last error '%s'", path,
                            lastErrorText(error).c_str());
            return errnoToResult(error);
        }
        done += size_t(n);
    }
    return UPD_SUCCESS;
}

UpdateResult LocalFile::write(const std::vector<uint8_t>& bytes) const {
    const char* path = path_.c_str();
    // A new file gets exactly 0644, whatever the umask; an existing one keeps
    // its mode.
    int created = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (created >= 0) ::fchmod(created, kFileMode);
    // O_EXCL above tells a new file from an existing one. Only EEXIST leads to the second open,
    // which truncates; after another error the -1 and its errno go on to the check below.
    Descriptor fd(created >= 0 || errno != EEXIST ? created
                                                  : ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        if (log_)
            log_->print("Write to file failed, because unable to open file '%s', last error '%s'",
                        path, lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    // The explicit close lets an error reported only at closing fail the write. When writeAll
    // fails, the destructor closes instead, after errno has been saved.
    if (!writeAll(fd.get(), bytes.data(), bytes.size()) || !fd.close()) {
        int error = errno;
        if (log_)
            log_->print("Failed to write file content '%s', last error '%s'", path,
                        lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    return UPD_SUCCESS;
}

UpdateResult LocalFile::moveTo(const STRING& target) const {
    // rename cannot put a file over a folder, so the folder goes first. A link to a folder does
    // not count as one here: rename replaces the link itself.
    if (isRealFolder(target.str())) {
        UpdateResult removed = LocalFile(target, nullptr).remove();
        if (!isSuccess(removed)) {
            if (log_)
                log_->print(
                    "Failed to moved file '%s' to '%s', because failed to unlink destination "
                    "file, result '%s'",
                    path_.c_str(), target.c_str(), updateResultText(removed).c_str());
            return removed;
        }
    }
    bool moved = ::rename(path_.c_str(), target.c_str()) == 0;
    // The copy is tried only for EXDEV; after any other error the move has failed.
    if (!moved && errno == EXDEV) moved = moveAcrossFileSystems(path_.str(), target.str());
    if (!moved) {
        int error = errno;
        if (log_)
            log_->print("Failed to move file: '%s' to '%s', last error '%s'", path_.c_str(),
                        target.c_str(), lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    if (log_) log_->print("Successfully moved file '%s' to '%s'", path_.c_str(), target.c_str());
    return UPD_SUCCESS;
}

uint32_t LocalFile::size() const {
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        if (log_)
            log_->print("Failed get file size '%s', last error '%s'", path_.c_str(),
                        lastErrorText(errno).c_str());
        return 0;
    }
    // The cast keeps the low 32 bits: a file of 4294967301 bytes gives 5. A folder, pipe or device
    // gives 0, just as an empty file does.
    return S_ISREG(st.st_mode) ? uint32_t(uint64_t(st.st_size)) : 0;
}

UpdateResult LocalFile::remove() const {
    const char* path = path_.c_str();
    // Asked first because fileExists follows links and would take a link without a target for a
    // missing file. A link skips the mode change and goes straight to unlink.
    bool link = isLink(path_.str());
    if (!link) {
        if (!fileExists(*this)) return UPD_SUCCESS;
        if (isReadOnly(*this)) {
            if (log_) log_->print("File '%s' is read-only, changing file attributes", path);
            // Through a descriptor of the object itself, never a link's target.
            Descriptor fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // O_NONBLOCK keeps the open from waiting for a writer on a named pipe. If the open
            // fails, the mode stays and the removal is still tried.
            if (fd.get() >= 0) ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
        }
        if (isFolder(path_)) {
            if (::rmdir(path) != 0) {
                int error = errno;
                if (log_)
                    log_->print("Failed to remove folder '%s', last error '%s'", path,
                                lastErrorText(error).c_str());
                return errnoToResult(error);
            }
            if (log_) log_->print("Folder unlinked successfully '%s'", path);
            return UPD_SUCCESS;
        }
    }
    if (::unlink(path) != 0) {
        int error = errno;
        if (log_)
            log_->print("Failed to unlink file '%s', last error '%s'", path,
                        lastErrorText(error).c_str());
        return errnoToResult(error);
    }
    if (log_) log_->print("File unlinked successfully '%s'", path);
    return UPD_SUCCESS;
}

bool fileExists(const LocalFile& file) {
    return ::access(file.path().c_str(), R_OK) == 0;
}

bool isFolder(const STRING& path) {
    // The text decides before the file system does: "out/" counts as a folder even when nothing
    // exists there.
    if (path.empty()) return true;
    char last = path.str().back();
    if (last == '/' || last == '\\') return true;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isReadOnly(const LocalFile& file) {
    const char* path = file.path().c_str();
    // The F_OK test keeps a missing path from counting as read-only.
    return ::access(path, F_OK) == 0 && ::access(path, W_OK) != 0;
}

STRING fileNameOf(const STRING& path) {
    // Only "/" separates here, while isFolder also accepts a final "\". "a/b/c.txt" has its last
    // slash at index 3 and gives "c.txt"; "a/b/" gives an empty name, which copyFile refuses.
    size_t slash = path.str().rfind('/');
    return slash == std::string::npos ? path : STRING(path.str().substr(slash + 1));
}

STRING folderOf(const STRING& path) {
    // The slash is kept, so folderOf followed by fileNameOf gives the path back: "a/b/" and
    // "c.txt".
    size_t slash = path.str().rfind('/');
    return slash == std::string::npos ? STRING() : STRING(path.str().substr(0, slash + 1));
}

UpdateResult copyFileContent(const STRING& source, const STRING& target, Log* log) {
    std::vector<uint8_t> content;
    // The source is read whole before the target is opened, so a failed read leaves the target as
    // it was.
    UpdateResult result = LocalFile(source, log).read(content);
    if (!isSuccess(result)) {
        if (log)
            log->print("Failed to copy file, because can not read source file '%s', result '%s'",
                       source.c_str(), updateResultText(result).c_str());
        return result;
    }
    result = LocalFile(target, log).write(content);
    if (isSuccess(result)) return UPD_SUCCESS;
    if (log)
        log->print(
            "Failed to copy file, because can not write to destination file '%s', result '%s'",
            target.c_str(), updateResultText(result).c_str());
    return result;
}

UpdateResult copyFile(const LocalFile& source, const STRING& target) {
    Log* log = source.log();
    if (!fileExists(source)) {
        if (log)
            log->print(
                "Failed to copy file, because source file does not exist '%s' (destination '%s')",
                source.path().c_str(), target.c_str());
        return UPD_NO_SUCH_FILE;
    }
    STRING name = fileNameOf(source.path());
    if (name.empty()) {
        if (log)
            log->print(
                "Failed to copy file, because target is not file name, but folder. Target '%s', "
                "destination '%s'",
                source.path().c_str(), target.c_str());
        return UPD_FILE_OPERATION_FAILURE;
    }
    STRING destination = target;
    if (isFolder(target)) {
        normalizePath(destination);
        destination = withoutRootSlash(destination) + name;
    }
    UpdateResult result = copyFileContent(source.path(), destination, log);
    if (!isSuccess(result)) {
        if (log)
            log->print("Failed to copy file '%s' to '%s', result '%s'", source.path().c_str(),
                       destination.c_str(), updateResultText(result).c_str());
        return result;
    }
    if (log) log->print("File copied: '%s' => '%s'", source.path().c_str(), destination.c_str());
    return UPD_SUCCESS;
}

bool makeFolder(const STRING& path) {
    if (::mkdir(path.c_str(), kFolderMode) != 0) return false;
    // Exactly 0755 whatever the umask, set on the folder just made.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A umask that takes away the owner's read bit can make this open fail; the mode is then set
    // by path.
    if (fd.get() >= 0)
        ::fchmod(fd.get(), kFolderMode);
    else
        ::chmod(path.c_str(), kFolderMode);
    return true;
}

bool createFolderRecursively(const STRING& path, Log* log) {
    // The whole path is tried first, then its parent. For "a/b/c" with nothing there, the calls go
    // down to "a", create it, and make "a/b" and "a/b/c" on the way back. The parent string is
    // shorter each time, so the recursion ends at a path without a separator.
    if (fileExists(LocalFile(path, nullptr)) || makeFolder(path)) return true;
    size_t separator = path.str().rfind('/');
    if (separator == std::string::npos) separator = path.str().rfind('\\');
    if (separator == std::string::npos) {
        if (log) log->print("Failed to create path recursively '%s'", path.c_str());
        return false;
    }
    if (!createFolderRecursively(STRING(path.str().substr(0, separator)), log)) return false;
    // The existence test matters for a path with a final slash: the parent of "a/b/" is "a/b", so
    // the recursive call has already made this very folder and mkdir would fail.
    if (fileExists(LocalFile(path, nullptr)) || makeFolder(path)) return true;
    if (log) log->print("Failed to create folder '%s'", path.c_str());
    return false;
}

bool enumerateFolder(const STRING& folder, std::vector<STRING>& list, Log* log,
                     bool includeFolders) {
    // Names are appended directly to `folder`, which is why it must end with "/". A link given as
    // `folder` itself is followed, unlike links met below it.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (log)
            log->print("Failed to enumerate folder '%s', last error '%s'", folder.c_str(),
                       lastErrorText(errno).c_str());
        return false;
    }
    return enumerateOpenFolder(fd, folder.str(), list, log, includeFolders);
}

bool cleanFolder(const STRING& folder, Log* log) {
    if (!fileExists(LocalFile(folder, nullptr))) return true;
    std::vector<STRING> content;
    if (!enumerateFolder(folder, content, log, true)) {
        if (log)
            log->print("Cleaning folder: error reading content of folder '%s'", folder.c_str());
        return false;
    }
    for (const STRING& path : content) {
        // The list holds the whole tree, each folder before its content, so entries ahead of the
        // first real folder are files or links of this level. Cleaning that sub-folder makes the
        // rest of the list stale, hence the fresh start. For "d/" with file "f" and folder "s",
        // "f" is removed, then "d/s/" is cleaned, and the new listing of "d/" is empty.
        if (isRealFolder(path.str())) {
            // One sub-folder cleaned, the rest is listed afresh.
            STRING sub = path;
            normalizePath(sub);
            return cleanFolder(sub, log) && cleanFolder(folder, log);
        }
        if (!isSuccess(LocalFile(path, log).remove())) {
            if (log)
                log->print("Error removing path '%s', element '%s'", folder.c_str(), path.c_str());
            return false;
        }
    }
    // Reached only when the list held no real folder and each entry was removed, so rmdir finds
    // the folder empty.
    return isSuccess(LocalFile(folder, log).remove());
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked; the pointer and the remaining size then move on
        // by `n`.
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace VRUPD
