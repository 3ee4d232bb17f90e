#include "actions/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/clean_child.h"
#include "files/temp_dir.h"

namespace {

constexpr std::size_t kCopyBlock = 40000;
constexpr const char* kOpeningError = "File opening error";
constexpr const char* kWriteError = "I/o error while writing";
constexpr const char* kReadError = "I/o error while reading";
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kBadName = "Bad file name";
// The name no longer holds the file that was checked.
constexpr const char* kReplaced = "File was replaced after the check";

std::string sys_error(int err) {
    return std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A path split at its last "/": the folder ("/" for a name at the root, "."
// when there is no slash) and the name.
struct SplitPath {
    std::string folder;
    std::string name;
};

SplitPath split_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Splits a path into its components, skipping empty ones and ".".
// False for a component "..", which could climb out of a base folder.
bool components(const std::string& path, std::vector<std::string>* out) {
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") out->push_back(part);
        i = j + 1;
    }
    return true;
}

// Opens the folder `path` component by component without following a
// symbolic link; -1 with errno set on failure. A relative path starts at the
// current folder.
int open_folder_nofollow(const std::string& path) {
    std::vector<std::string> parts;
    if (!components(path, &parts)) {
        errno = EINVAL;
        return -1;
    }
    Fd fd(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    for (const std::string& part : parts) {
        int next = openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        fd.reset(next);
    }
    return fd.release();
}

// Opens (creating what is missing, with `mode`) the folder `relative` below
// the opened folder `base`, never following a symbolic link.
int open_or_make_below(int base, const std::string& relative, mode_t mode) {
    std::vector<std::string> parts;
    if (!components(relative, &parts)) {
        errno = EINVAL;
        return -1;
    }
    Fd fd(fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    for (const std::string& part : parts) {
        int next = openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd.get(), part.c_str(), mode) != 0 && errno != EEXIST) return -1;
            next = openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return -1;
        fd.reset(next);
    }
    return fd.release();
}

std::string resolve(const std::string& path, int* err) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        *err = errno;
        return {};
    }
    if (std::strlen(buf) > 4094) {
        *err = ENAMETOOLONG;
        return {};
    }
    return buf;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The file as it was opened: its folder, its name there and the open file.
struct OpenedFile {
    Fd folder;
    std::string name;
    Fd file;
    struct stat st {};
    std::string resolved;  // resolved folder + "/" + name
};

// Opens `path` without following links anywhere in its resolved folder or
// in its name. Returns 0, or the errno of the failing step (ELOOP for a
// symbolic link in place of the file).
int open_checked(const std::string& path, OpenedFile* out) {
    SplitPath sp = split_path(path);
    if (sp.name.empty() || sp.name == "." || sp.name == "..") return EINVAL;
    int err = 0;
    std::string folder = resolve(sp.folder, &err);
    if (folder.empty()) return err;
    out->folder.reset(open_folder_nofollow(folder));
    if (out->folder.get() < 0) return errno;
    if (fstatat(out->folder.get(), sp.name.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    out->name = sp.name;
    out->resolved = join(folder, sp.name);
    if (S_ISLNK(out->st.st_mode)) return ELOOP;
    // Only regular files are opened (their content is copied); opening a
    // device or a FIFO could have effects of its own.
    if (!S_ISREG(out->st.st_mode)) return 0;
    out->file.reset(openat(out->folder.get(), sp.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (out->file.get() < 0) return errno;
    struct stat opened;
    if (fstat(out->file.get(), &opened) != 0) return errno;
    if (opened.st_dev != out->st.st_dev || opened.st_ino != out->st.st_ino) return ESTALE;
    return 0;
}

// Whether the name in the opened folder still holds the opened file.
bool still_same(const OpenedFile& f) {
    struct stat now;
    return fstatat(f.folder.get(), f.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == f.st.st_dev && now.st_ino == f.st.st_ino;
}

bool matches(const struct stat& st, const QivActions::FileId* checked) {
    return checked == nullptr || (st.st_dev == checked->dev && st.st_ino == checked->ino);
}

// How a copy failed: which side, and why.
constexpr int kCopyReadFailed = -1;
constexpr int kCopyWriteFailed = -2;

// Copies `src` from its start into `dst` in 40000-byte blocks until its end,
// but no further than `limit` bytes (its size when the copy begins), so a
// file that someone keeps appending to is copied as it is and the copy ends.
// 0, kCopyReadFailed or kCopyWriteFailed.
int copy_blocks(int src, int dst, int64_t limit) {
    static char buffer[kCopyBlock];
    off_t offset = 0;
    while (offset < limit) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kCopyBlock), limit - offset));
        ssize_t n = pread(src, buffer, want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kCopyReadFailed;
        }
        if (n == 0) break;  // the file shrank meanwhile: it is copied whole
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(dst, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return kCopyWriteFailed;
            done += w;
        }
        offset += n;
    }
    return 0;
}

// Writes a copy of `src` (of `st`) as `name` in the opened folder `dir`:
// into a new file made exclusively beside it, then renamed over the name.
// 0, the errno of the failing step, or kCopyReadFailed / kCopyWriteFailed.
int copy_into(int src, const struct stat& st, int dir, const std::string& name, bool give_owner) {
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temp = "." + name.substr(0, 200) + "." + std::to_string(getpid()) + "." +
               std::to_string(static_cast<unsigned>(std::rand()) & 0xFFFFFF) + ".part";
        out.reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 0777));
        if (out.get() < 0 && errno != EEXIST) return errno;
    }
    if (out.get() < 0) return EEXIST;
    fchmod(out.get(), st.st_mode & 0777);  // not narrowed by the umask
    if (give_owner && fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; an unprivileged move keeps its own.
    }
    // What the file holds now is copied, not what it held when it was opened.
    struct stat now;
    const int64_t size = fstat(src, &now) == 0 ? now.st_size : st.st_size;
    int result = copy_blocks(src, out.get(), size);
    if (result == 0 && fsync(out.get()) != 0) result = kCopyWriteFailed;
    out.reset();
    if (result != 0) {
        unlinkat(dir, temp.c_str(), 0);
        return result;
    }
    if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        unlinkat(dir, temp.c_str(), 0);
        return err;
    }
    return 0;
}

void throw_copy_error(uint32_t kind, int err) {
    if (err == kCopyReadFailed) throw QivActions::Error(kind, kReadError);
    if (err == kCopyWriteFailed) throw QivActions::Error(kind, kWriteError);
    throw QivActions::Error(kind, sys_error(err));
}

}  // namespace

// ---- QivActions::Error ------------------------------------------------------

std::string QivActions::Error::text() const {
    std::string t;
    switch (kind) {
        case kRemove:
            t = "Can't remove file";
            break;
        case kRename:
            t = "Can't rename file";
            break;
        case kExec:
            t = "Can't exec file";
            break;
        case kBackup:
            t = "Can't backup file";
            break;
        case kSyntax:
            t = "Syntax error";
            break;
        default:
            t = "Err = " + std::to_string(kind);
            break;
    }
    if (!detail.empty()) t += "(" + detail + ")";
    return t;
}

// ---- QivActions ---------------------------------------------------------------

QivActions::QivActions(std::string backup_folder) : backup_folder_(std::move(backup_folder)) {}
QivActions::~QivActions() = default;

void QivActions::report(const Report&) {}

QivActions::FileId QivActions::file_id(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw Error(Error::kRemove, sys_error(errno));
    return FileId{st.st_dev, st.st_ino};
}

void QivActions::make_dirs(const std::string& folder) {
    struct stat st;
    if (folder.empty() || lstat(folder.c_str(), &st) == 0) return;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = folder.find('/', pos);
        std::string prefix = slash == std::string::npos ? folder : folder.substr(0, slash);
        if (!prefix.empty() && lstat(prefix.c_str(), &st) != 0 &&
            mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            throw Error(Error::kRename, sys_error(errno));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
}

void QivActions::backup(const std::string& path) {
    if (backup_folder_.empty() || path.find('/') == std::string::npos) return;
    OpenedFile f;
    int err = open_checked(path, &f);
    if (err == ENOENT) return;  // nothing to back up
    if (err != 0) throw Error(Error::kBackup, kOpeningError);
    if (!S_ISREG(f.st.st_mode)) throw Error(Error::kBackup, kNotRegular);
    backup_descriptor(f.file.get(), f.resolved);
}

void QivActions::backup_descriptor(int fd, const std::string& resolved_path) {
    if (backup_folder_.empty()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) throw Error(Error::kBackup, kOpeningError);
    try {
        make_dirs(backup_folder_);
    } catch (const Error& e) {
        throw Error(Error::kBackup, e.detail);
    }
    Fd base(::open(backup_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) throw Error(Error::kBackup, sys_error(errno));
    // Backups hold infected files: the folders made for them are private.
    SplitPath sp = split_path(resolved_path);
    Fd dir(open_or_make_below(base.get(), sp.folder, 0700));
    if (dir.get() < 0) throw Error(Error::kBackup, sys_error(errno));
    copy_begins(fd);
    int r = copy_into(fd, st, dir.get(), sp.name, false);
    if (r != 0) throw_copy_error(Error::kBackup, r);
}

void QivActions::remove(const std::string& path, const FileId* checked) {
    OpenedFile f;
    int err = open_checked(path, &f);
    if (err == ELOOP && checked == nullptr) {
        // A link that is itself the object: remove the link, never its target.
        if (!still_same(f)) throw Error(Error::kRemove, kReplaced);
        if (unlinkat(f.folder.get(), f.name.c_str(), 0) != 0)
            throw Error(Error::kRemove, sys_error(errno));
        report(Report{Report::kRemoved, path, {}, {}, 0});
        return;
    }
    if (err == ELOOP || err == ESTALE) throw Error(Error::kRemove, kReplaced);
    if (err != 0) throw Error(Error::kRemove, sys_error(err));
    if (!matches(f.st, checked)) throw Error(Error::kRemove, kReplaced);
    if (S_ISREG(f.st.st_mode) && path.find('/') != std::string::npos)
        backup_descriptor(f.file.get(), f.resolved);
    if (!still_same(f)) throw Error(Error::kRemove, kReplaced);
    if (unlinkat(f.folder.get(), f.name.c_str(), 0) != 0)
        throw Error(Error::kRemove, sys_error(errno));
    report(Report{Report::kRemoved, path, {}, {}, 0});
}

void QivActions::move(const std::string& path, const std::string& folder, bool keep_folders,
                      const FileId* checked) {
    SplitPath sp = split_path(path);
    int err = 0;
    // A source that cannot be found fails before the target folder is made.
    if (resolve(sp.folder, &err).empty()) throw Error(Error::kRename, sys_error(err));
    make_dirs(folder);
    std::string target_root = resolve(folder, &err);
    if (target_root.empty()) throw Error(Error::kRename, sys_error(err));

    OpenedFile f;
    err = open_checked(path, &f);
    if (err == ELOOP) throw Error(Error::kRename, checked ? kReplaced : kNotRegular);
    if (err == ESTALE) throw Error(Error::kRename, kReplaced);
    if (err != 0) throw Error(Error::kRename, sys_error(err));
    if (!matches(f.st, checked)) throw Error(Error::kRename, kReplaced);
    if (!S_ISREG(f.st.st_mode)) throw Error(Error::kRename, kNotRegular);

    // Inside on whole path components: /var/backup2/f is not inside /var/backup.
    if (target_root == "/" || f.resolved.compare(0, target_root.size() + 1, target_root + "/") == 0)
        return;

    std::string target;
    std::string below;  // folder of the target below the target root
    if (keep_folders) {
        target = target_root + f.resolved;
        if (target.rfind('/') == std::string::npos) throw Error(Error::kRename, kBadName);
        below = split_path(f.resolved).folder;
    } else {
        target = join(target_root, f.name);
    }
    Fd root(open_folder_nofollow(target_root));
    if (root.get() < 0) throw Error(Error::kRename, sys_error(errno));
    Fd dir(open_or_make_below(root.get(), below, 0777));
    if (dir.get() < 0) throw Error(Error::kRename, sys_error(errno));

    if (!still_same(f)) throw Error(Error::kRename, kReplaced);
    // rename replaces an existing target in one step.
    if (renameat(f.folder.get(), f.name.c_str(), dir.get(), f.name.c_str()) != 0) {
        if (errno != EXDEV) throw Error(Error::kRename, sys_error(errno));
        copy_begins(f.file.get());
        int r = copy_into(f.file.get(), f.st, dir.get(), f.name, true);
        if (r != 0) throw_copy_error(Error::kRename, r);
        if (!still_same(f) || unlinkat(f.folder.get(), f.name.c_str(), 0) != 0) {
            int e = errno;
            // The copy stays only if the source is gone; otherwise undo it.
            unlinkat(dir.get(), f.name.c_str(), 0);
            throw Error(Error::kRename, still_same(f) ? sys_error(e) : kReplaced);
        }
    }
    report(Report{Report::kMoved, f.resolved, target, {}, 0});
}

namespace {

// In the child: only descriptors 0, 1 and 2, default signal actions, an
// empty signal mask.
void prepare_child(const QivActions::Variables& variables) {
    qivio::prepare_clean_child({});
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

void QivActions::exec(const std::string& command, const Variables& variables) {
    char script[4096];
    Fd fd(create_action_temp_file(script, sizeof script));
    if (fd.get() < 0) throw Error(Error::kExec, sys_error(errno));
    std::size_t done = 0;
    while (done < command.size()) {
        ssize_t n = ::write(fd.get(), command.data() + done, command.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            fd.reset();
            unlink(script);
            throw Error(Error::kExec, sys_error(e));
        }
        done += static_cast<std::size_t>(n);
    }
    fd.reset();

    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        sigaction(SIGCHLD, &old, nullptr);
        unlink(script);
        throw Error(Error::kExec, sys_error(e));
    }
    if (pid == 0) {
        prepare_child(variables);
        execl("/bin/sh", "sh", script, static_cast<char*>(nullptr));
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unlink(script);
    sigaction(SIGCHLD, &old, nullptr);
    report(Report{Report::kExecuted, {}, {}, command, (status >> 8) & 0xFF});
}

// ---- Free functions -----------------------------------------------------------

void remove_file_and_empty_dirs(const std::string& base, const std::string& name) {
    struct stat base_st;
    if (lstat(base.c_str(), &base_st) != 0) return;
    std::string path = base + "/" + name;
    if (unlink(path.c_str()) != 0) return;
    for (;;) {
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        path.erase(slash);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (st.st_dev == base_st.st_dev && st.st_ino == base_st.st_ino) return;
        if (rmdir(path.c_str()) != 0) return;
    }
}

int create_action_temp_file(char* buffer, std::size_t size) {
    std::string path;
    int fd = qivio::create_unique_file({}, "qd", ".tmp", 0700, &path);
    if (fd < 0) return -1;
    if (path.size() + 1 > size) {
        ::close(fd);
        unlink(path.c_str());
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return fd;
}
