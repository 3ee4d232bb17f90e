/*
 * Implements Windows-style file, directory-search and shared-memory calls on top of POSIX
 * descriptors. File and mapping handles are slots in the layer's handle table, with the descriptor
 * kept in read_fd; a directory search is instead a heap record whose address serves as the handle
 * until FindClose. A mapping is made by CreateFileMapping or OpenFileMapping and then mapped by
 * MapViewOfFile, which records the view's length for the flush and unmap calls. Named mappings use
 * flock on their shared file both to hold joiners back until it has its size and to find out
 * whether anybody still uses it.
 */
#include "winapi/files.h"

#include "winapi/compat_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <map>
#include <new>
#include <string>

using namespace compat_detail;

namespace compat_detail {
namespace {

// Length of each registered view, keyed by its start address. munmap and msync need a length,
// which UnmapViewOfFile is not given and FlushViewOfFile may be given as 0.
std::map<const void*, std::size_t>& views() {
    static std::map<const void*, std::size_t> v;
    return v;
}

// Bounds the retries of a named mapping whose shared file keeps vanishing
// under us (each retry means another process removed an abandoned file).
constexpr int kSharedOpenAttempts = 64;

// Whole seconds become 100-microsecond units, so 2 s gives 20000. The cast comes before the
// multiplication so that the product is computed in CompatTime's 64 bits.
CompatTime to_compat_time(time_t t) {
    return static_cast<CompatTime>(t) * 10000;
}

// Compares device and inode, so it is false when the path is gone or now names another file. A
// flock belongs to the opened file and not to its name: a lock on an unlinked file says nothing
// about the users of a newer file at the same path.
bool same_file_at(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks through the descriptor, so the answer is about the file that was really opened, whatever
// happens to the path meanwhile.
bool owned_regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Opens an existing shared file and joins its users (shared flock). A file
// that nobody holds is abandoned: it is removed and the call fails with
// ENOENT. Returns the descriptor or -1 with errno.
int open_existing_shared(const std::string& path, int flags) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!owned_regular(fd)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // Users keep a shared lock, so getting the exclusive one without waiting means that nobody
    // held the file at that moment.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The name goes before the lock does. A process waiting in flock on this same file then
        // wakes to find that same_file_at fails, and does not join a file that has no name any
        // more.
        unlink(path.c_str());
        flock(fd, LOCK_UN);
        close(fd);
        // Set after close, which may change errno itself. CreateFileMapping reads ENOENT as
        // "vanished, try to create it again"; any other value ends its retries.
        errno = ENOENT;
        return -1;
    }
    // Waits while a creator still sizes the file under its exclusive lock.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    if (!same_file_at(fd, path)) {
        // The last user removed it between our open and our lock.
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// State of one directory search, allocated by FindFirstFile and deleted by FindClose. The folder
// is kept because readdir yields bare names, while stat needs a path that leads to the entry.
struct SearchRecord {
    DIR* dir = nullptr;
    std::string folder;
    std::string pattern;
};

// Reads on from the stream's current position to the next name that fits the pattern and fills
// data from it. Returns false at the end of the directory and also when readdir fails. fnmatch
// runs without flags, so "*" matches names with a leading dot too, including "." and "..".
bool find_next_match(SearchRecord* s, WIN32_FIND_DATA* data) {
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(s->dir);
        if (!e) return false;
        if (fnmatch(s->pattern.c_str(), e->d_name, 0) != 0) continue;
        memset(data, 0, sizeof *data);
        snprintf(data->cFileName, sizeof data->cFileName, "%s", e->d_name);
        std::string full = s->folder + "/" + e->d_name;
        struct stat st {};
        // An entry that cannot be examined, such as a dangling symbolic link, still counts as a
        // match: the caller gets its name, zeros in the other fields and the reason in the last
        // error.
        if (stat(full.c_str(), &st) != 0) {
            set_last_error_from_errno(errno);
            return true;
        }
        bool dir = S_ISDIR(st.st_mode);
        // A write bit for owner, group or others is enough to count as writable here;
        // GetFileAttributes looks at the owner's bit alone.
        DWORD attr = (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        if (dir) attr |= FILE_ATTRIBUTE_DIRECTORY;
        // Directories are left out, which keeps "." and ".." from being marked hidden.
        if (!dir && e->d_name[0] == '.') attr |= FILE_ATTRIBUTE_HIDDEN;
        data->dwFileAttributes = attr;
        data->ftCreationTime = to_compat_time(st.st_ctime);
        data->ftLastAccessTime = to_compat_time(st.st_atime);
        data->ftLastWriteTime = to_compat_time(st.st_mtime);
        // The 64-bit size is split into two halves: 5 GiB (5368709120 bytes) gives high 1 and low
        // 1073741824.
        data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
        data->nFileSizeLow = static_cast<DWORD>(st.st_size);
        return true;
    }
}

}  // namespace

// Closes the record's descriptor and, for a named mapping, removes the shared file if this was its
// last user. The lock test shows whether others still hold the file, and same_file_at prevents the
// removal of a newer file under the same name. File-backed mappings have an empty map_name and are
// merely closed. With read_fd set to -1, a second call does nothing.
void destroy_file_like(CompatHandle* rec) {
    if (rec->type == kMapping && !rec->map_name.empty() && rec->read_fd >= 0) {
        std::string path = shared_path(rec->map_name);
        // Nobody else holds the shared file: it goes with its last user.
        if (flock(rec->read_fd, LOCK_EX | LOCK_NB) == 0 && same_file_at(rec->read_fd, path))
            unlink(path.c_str());
        flock(rec->read_fd, LOCK_UN);
    }
    if (rec->read_fd >= 0) close(rec->read_fd);
    rec->read_fd = -1;
}

// Forgets the lengths without unmapping anything. Afterwards FlushViewOfFile and UnmapViewOfFile
// return 0 for the old addresses.
void clear_views() {
    views().clear();
}

}  // namespace compat_detail

// Translates access and disposition into open flags and stores the descriptor in a new table slot.
// The share mode and security arguments are ignored, and a template file is refused.
HANDLE CreateFile(const char* path, DWORD access, DWORD, void*, DWORD disposition,
                  DWORD flags_and_attributes, HANDLE template_file) {
    SetLastError(0);
    if (template_file) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // Must be sampled before open, which may create the file; the result decides about
    // ERROR_ALREADY_EXISTS at the end.
    bool existed = stat(path, &st) == 0;
    if (existed && S_ISDIR(st.st_mode) && !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        set_last_error_from_errno(EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    // The slot is taken before the file is touched, so a full table cannot leave a newly created
    // or truncated file behind.
    HANDLE h = alloc_handle(kFile);
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    // The access word is compared as a whole, not bit by bit: a value other than these two opens
    // the file read-only.
    if (access == GENERIC_WRITE)
        flags |= O_WRONLY;
    else if (access == GENERIC_READ_WRITE)
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        // Without O_CREAT a missing file makes open fail instead of being created.
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            break;
    }
    // The mode matters only if open creates the file, and the umask still reduces it. Even with
    // 0440 the new descriptor can be written to, since the mode is checked on later opens.
    mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) ? 0440 : 0660;
    int fd = open(path, flags, mode);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        free_slot(h);
        return INVALID_HANDLE_VALUE;
    }
    handle_record(h)->read_fd = fd;
    // The range covers dispositions 2 to 5, OPEN_EXISTING included. A successful open of an
    // existing file can therefore leave a non-zero last error, so success has to be judged by the
    // handle.
    if (existed && disposition >= CREATE_ALWAYS && disposition <= TRUNCATE_EXISTING)
        SetLastError(ERROR_ALREADY_EXISTS);
    return h;
}

namespace {

// ReadFile and WriteFile differ only in the transfer itself.
template <typename Transfer>
BOOL transfer_file(HANDLE h, DWORD* count, void* overlapped, Transfer transfer) {
    SetLastError(0);
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // One system call is made and a short transfer counts as success: reading 100 bytes with 40
    // left returns 1 with count 40, and at end of file 1 with count 0. Callers that need the full
    // amount must check count, which stays untouched on failure.
    ssize_t n = transfer(rec->read_fd);
    if (n < 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    if (count) *count = static_cast<DWORD>(n);
    return 1;
}

}  // namespace

// The lambda may capture its arguments by reference because transfer_file runs it before
// returning.
BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* count, void* overlapped) {
    return transfer_file(h, count, overlapped, [&](int fd) { return read(fd, buffer, size); });
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* count, void* overlapped) {
    return transfer_file(h, count, overlapped, [&](int fd) { return write(fd, buffer, size); });
}

// Moves the descriptor's position, which ReadFile, WriteFile and SetEndOfFile then work from.
// Returns the low 32 bits of the new position.
DWORD SetFilePointer(HANDLE h, LONG low, LONG* high, DWORD method) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFF;
    }
    int whence;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return 0xFFFFFFFF;
    }
    // The unsigned cast keeps the sign of low from spreading into the upper half. High 1 with low
    // 0 gives 4294967296, and high -1 with low -10 gives -10, a move backwards.
    std::int64_t off =
        (static_cast<std::int64_t>(high ? *high : 0) << 32) | static_cast<std::uint32_t>(low);
    off_t pos = lseek(rec->read_fd, off, whence);
    if (pos < 0) {
        set_last_error_from_errno(errno);
        return 0xFFFFFFFF;
    }
    if (high && (static_cast<std::uint64_t>(pos) >> 32) != 0)
        *high = static_cast<LONG>(static_cast<std::uint64_t>(pos) >> 32);
    return static_cast<DWORD>(pos);
}

// Failure returns 0, just as an empty file does; the last error tells the two apart.
DWORD GetFileSize(HANDLE h, DWORD* high) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    struct stat st {};
    if (fstat(rec->read_fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The upper half is written only for sizes of 4 GiB and more. For smaller files the caller's
    // value stays, so it should be set to 0 before the call.
    if (high && (size >> 32) != 0) *high = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A seek by 0 from the current position just reports it. After SetFilePointer to 100 the file
    // becomes 100 bytes long: a longer one is cut, a shorter one is extended with zeros.
    off_t pos = lseek(rec->read_fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(rec->read_fd, pos) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

// Looks only at the handle table; the descriptor itself is not tested.
BOOL CheckFileHandle(HANDLE h) {
    SetLastError(0);
    if (!handle_record(h, kFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

BOOL FlushFileBuffers(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (fsync(rec->read_fd) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

BOOL DeleteFile(const char* path) {
    SetLastError(0);
    // remove() also deletes an empty directory, not just a file.
    if (remove(path) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

BOOL MoveFile(const char* from, const char* to) {
    SetLastError(0);
    // rename replaces an existing target file and fails if the two paths lie on different file
    // systems; there is no fallback to copying.
    if (rename(from, to) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

BOOL CopyFile(const char* from, const char* to, BOOL fail_if_exists) {
    SetLastError(0);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    struct stat st {};
    if (fstat(in, &st) != 0) {
        set_last_error_from_errno(errno);
        close(in);
        return 0;
    }
    // With O_EXCL an existing target makes open fail before anything is truncated.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0);
    // The source's permission bits apply, less the umask, only when the target is created here; an
    // existing target keeps its own mode.
    int out = open(to, flags, st.st_mode & 07777);
    if (out < 0) {
        set_last_error_from_errno(errno);
        close(in);
        return 0;
    }
    char buf[4096];
    ssize_t n;
    for (;;) {
        n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        // A short write is treated as a failed copy; the rest is not retried.
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            n = -1;
            break;
        }
    }
    // Saved first because the close calls may overwrite errno.
    int err = errno;
    close(in);
    close(out);
    if (n < 0) {
        set_last_error_from_errno(err);
        // An incomplete copy is not left behind. A target that existed before is removed as well,
        // its old content having gone with O_TRUNC.
        unlink(to);
        return 0;
    }
    return 1;
}

DWORD GetFileAttributes(const char* path) {
    SetLastError(0);
    struct stat st {};
    if (stat(path, &st) != 0) {
        set_last_error_from_errno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    bool dir = S_ISDIR(st.st_mode);
    // Only the owner's write bit counts, so a file of mode 0420 is writable here and one of mode
    // 0460 too, while 0060 is read-only.
    DWORD attr = (st.st_mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (dir) attr |= FILE_ATTRIBUTE_DIRECTORY;
    if (path[0] == '.' && !dir) attr |= FILE_ATTRIBUTE_HIDDEN;
    return attr;
}

BOOL GetFileAttributesEx(const char* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data) {
    SetLastError(0);
    // An unsupported level fails with the last error still 0.
    if (level != 0) return 0;
    struct stat st {};
    if (stat(path, &st) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    DWORD attr = S_ISDIR(st.st_mode) ? static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY) : 0;
    attr |= (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (path[0] == '.') attr |= FILE_ATTRIBUTE_HIDDEN;
    data->dwFileAttributes = attr;
    data->ftCreationTime = to_compat_time(st.st_ctime);
    data->ftLastAccessTime = to_compat_time(st.st_atime);
    data->ftLastWriteTime = to_compat_time(st.st_mtime);
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    return 1;
}

// Compares the owner's write bit with the requested read-only bit and calls chmod only if
// something has to change. chmod sets the whole mode, so group and other permissions are lost:
// 0640 with FILE_ATTRIBUTE_READONLY becomes 0400, and a later FILE_ATTRIBUTE_NORMAL makes it 0600,
// not 0640. For a file that is already read-only, FILE_ATTRIBUTE_NORMAL wins when both bits are
// given.
BOOL SetFileAttributes(const char* path, DWORD attributes) {
    SetLastError(0);
    struct stat st {};
    if (stat(path, &st) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    bool writable = st.st_mode & 0200;
    bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
    mode_t mode;
    if (writable && read_only)
        mode = 0400;
    else if (writable)
        return 1;
    else if (read_only && !(attributes & FILE_ATTRIBUTE_NORMAL))
        return 1;
    else
        mode = 0600;
    if (chmod(path, mode) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

BOOL GetFileTime(HANDLE h, CompatTime* creation, CompatTime* access, CompatTime* write) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A missing pointer fails with the last error still 0, and none of the outputs is written.
    if (!creation || !access || !write) return 0;
    struct stat st {};
    if (fstat(rec->read_fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    *creation = to_compat_time(st.st_ctime);
    *access = to_compat_time(st.st_atime);
    *write = to_compat_time(st.st_mtime);
    return 1;
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kFile);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    struct stat st {};
    if (fstat(rec->read_fd, &st) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->ftCreationTime = to_compat_time(st.st_ctime);
    info->ftLastAccessTime = to_compat_time(st.st_atime);
    info->ftLastWriteTime = to_compat_time(st.st_mtime);
    info->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
    info->nFileSizeLow = static_cast<DWORD>(st.st_size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // Being a table slot and not an inode, this differs between two handles open on the same file,
    // so it cannot show that they refer to one file.
    info->nFileIndexLow = static_cast<DWORD>(handle_index(h));
    return 1;
}

DWORD GetCurrentDirectory(DWORD size, char* buffer) {
    SetLastError(0);
    // The buffer must also hold the terminator, or getcwd fails: "/tmp" needs size 5 and returns
    // 4.
    if (!getcwd(buffer, size)) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return static_cast<DWORD>(strlen(buffer));
}

HANDLE FindFirstFile(const char* pattern_path, WIN32_FIND_DATA* data) {
    SetLastError(0);
    std::string all = pattern_path;
    std::string folder, pattern;
    std::size_t slash = all.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        pattern = all;
    } else if (slash == 0) {
        folder = "/";
        pattern = all.size() == 1 ? "/" : all.substr(1);
    } else {
        folder = all.substr(0, slash);
        pattern = all.substr(slash + 1);
    }
    if (folder.size() > 4095) folder.resize(4095);
    if (pattern.size() > 4094) pattern.resize(4094);
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        set_last_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // The nothrow form yields null on failure, so the open directory can be closed and the error
    // reported through the result.
    auto* s = new (std::nothrow) SearchRecord;
    if (!s) {
        closedir(dir);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    s->dir = dir;
    s->folder = folder;
    s->pattern = pattern;
    // The first match is read at once. If there is none, the search is torn down here and the
    // caller has nothing to close.
    if (!find_next_match(s, data)) {
        closedir(dir);
        delete s;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return static_cast<HANDLE>(s);
}

BOOL FindNextFile(HANDLE search, WIN32_FIND_DATA* data) {
    SetLastError(0);
    auto* s = static_cast<SearchRecord*>(search);
    // Null and INVALID_HANDLE_VALUE are caught before the record is used. Any other value is taken
    // for a SearchRecord address, so handles from CreateFile must not be passed. Reaching the end
    // does not free the search; FindClose is still needed.
    if (!s || search == INVALID_HANDLE_VALUE || !find_next_match(s, data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return 0;
    }
    return 1;
}

// Frees the record, so the handle must not be used again afterwards.
BOOL FindClose(HANDLE search) {
    SetLastError(0);
    auto* s = static_cast<SearchRecord*>(search);
    if (!s || search == INVALID_HANDLE_VALUE) return 0;
    closedir(s->dir);
    delete s;
    return 1;
}

DWORD GetTempPath(DWORD size, char* buffer) {
    SetLastError(0);
    const char* t = compat_temp_directory();
    if (!buffer || size == 0) return 0;
    // The zero fill supplies the terminator, provided the buffer is longer than the path. A result
    // equal to size means the path took up the whole buffer.
    memset(buffer, 0, size);
    std::size_t n = strlen(t) < size ? strlen(t) : size;
    memcpy(buffer, t, n);
    return static_cast<DWORD>(n);
}

DWORD GetTempFileName(const char* folder, const char* prefix, DWORD, char* buffer) {
    SetLastError(0);
    if (!folder) return 0;
    // Seeded once per process. A forked child inherits the generator's state, but the process id
    // in the name keeps its names apart from the parent's.
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
        char name[4096];
        snprintf(name, sizeof name, "%s/%s%x%4x", folder, prefix ? prefix : "",
                 static_cast<unsigned>(getpid()), static_cast<unsigned>(rng() & 0xFFFFFF));
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0) {
            // The name is taken or the failure may pass, so another random number is tried. Other
            // errors, such as a missing folder, end the loop.
            if (errno == EEXIST || errno == EAGAIN || errno == ETXTBSY) continue;
            set_last_error_from_errno(errno);
            return 0;
        }
        close(fd);
        unlink(name);
        memcpy(buffer, name, strlen(name) + 1);
        return 1;
    }
}

void GetPageSize(DWORD* size) {
    if (size) *size = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
}

// With a file handle the mapping works on a duplicate of that file's descriptor, growing the file
// if needed, and the name is ignored. Without one, the name selects a shared file that is created
// or joined. With neither, the call returns null and sets no error.
HANDLE CreateFileMapping(HANDLE file, void*, DWORD protection, DWORD max_size_high,
                         DWORD max_size_low, const char* name) {
    SetLastError(0);
    CompatHandle* file_rec = nullptr;
    if (file && file != INVALID_HANDLE_VALUE) {
        file_rec = handle_record(file, kFile);
        if (!file_rec) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    std::uint64_t max_size = (static_cast<std::uint64_t>(max_size_high) << 32) | max_size_low;
    if (!file_rec && !name) return nullptr;
    if (!file_rec && !shared_directory_ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE h = alloc_handle(kMapping);
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CompatHandle* rec = handle_record(h);
    if (!file_rec) {
        rec->map_name = name;
        std::string path = shared_path(name);
        int flags = ((protection & PAGE_READWRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        // O_EXCL lets exactly one process create the file; the others get EEXIST and try to join
        // it. If the file vanishes before they have joined, the attempt ends in ENOENT and the
        // next round tries to create it again.
        for (int attempt = 0; attempt < kSharedOpenAttempts; ++attempt) {
            SetLastError(0);
            int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0660);
            if (fd >= 0) {
                // Others wait on their shared lock until the file is sized.
                flock(fd, LOCK_EX);
                if (ftruncate(fd, static_cast<off_t>(max_size)) != 0) {
                    unlink(path.c_str());
                    flock(fd, LOCK_UN);
                    close(fd);
                    rec->map_name.clear();
                    free_slot(h);
                    SetLastError(ERROR_DISK_FULL);
                    return nullptr;
                }
                // Turning the exclusive lock into a shared one lets waiting joiners in and marks
                // this process as a user. The lock is held until destroy_file_like.
                flock(fd, LOCK_SH);
                rec->read_fd = fd;
                return h;
            }
            if (errno != EEXIST) break;
            fd = open_existing_shared(path, flags);
            if (fd >= 0) {
                rec->read_fd = fd;
                // A joined file keeps the size its creator gave it; max_size is not applied.
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
            if (errno != ENOENT) break;
        }
        set_last_error_from_errno(errno);
        rec->map_name.clear();
        free_slot(h);
        return nullptr;
    }
    // A descriptor of its own keeps the mapping usable after the file handle has been closed.
    rec->read_fd = fcntl(file_rec->read_fd, F_DUPFD_CLOEXEC, 0);
    if (rec->read_fd < 0) {
        set_last_error_from_errno(errno);
        free_slot(h);
        return nullptr;
    }
    struct stat st {};
    if (fstat(rec->read_fd, &st) != 0) {
        set_last_error_from_errno(errno);
        close(rec->read_fd);
        free_slot(h);
        return nullptr;
    }
    // A max_size of 0 always returns here, so max_size - 1 below cannot wrap around.
    if (static_cast<std::uint64_t>(st.st_size) >= max_size) return h;
    if (protection == PAGE_READONLY || protection == PAGE_WRITECOPY) {
        SetLastError(0xFFFFFFFF);
        close(rec->read_fd);
        free_slot(h);
        return nullptr;
    }
    static const char zero = 0;
    // Writing the last byte extends the file: from 100 bytes with max_size 4096, the zero goes to
    // offset 4095 and the gap reads as zeros. pwrite leaves the file position alone, which the
    // duplicate shares with the original handle.
    if (pwrite(rec->read_fd, &zero, 1, static_cast<off_t>(max_size - 1)) != 1) {
        set_last_error_from_errno(errno);
        if (ftruncate(rec->read_fd, st.st_size) != 0) {
            // The former size could not be restored; the failure is reported anyway.
        }
        close(rec->read_fd);
        free_slot(h);
        return nullptr;
    }
    fsync(rec->read_fd);
    return h;
}

// Joins an existing named mapping and never creates one. The access word is compared as a whole; a
// value not listed, FILE_MAP_COPY included, returns null with the last error still 0.
HANDLE OpenFileMapping(DWORD access, BOOL, const char* name) {
    SetLastError(0);
    if (!name) return nullptr;
    if (!shared_directory_ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int flags;
    if (access == FILE_MAP_READ)
        flags = O_RDONLY;
    else if (access == FILE_MAP_WRITE || access == FILE_MAP_ALL_ACCESS)
        flags = O_RDWR;
    else
        return nullptr;
    HANDLE h = alloc_handle(kMapping);
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CompatHandle* rec = handle_record(h);
    int fd = open_existing_shared(shared_path(name), flags);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        free_slot(h);
        return nullptr;
    }
    rec->map_name = name;
    rec->read_fd = fd;
    return h;
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                    std::size_t count) {
    SetLastError(0);
    CompatHandle* rec = handle_record(mapping, kMapping);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int prot, flags;
    // A private mapping is copy-on-write: the process sees its own changes, but they never reach
    // the file.
    if (access == FILE_MAP_COPY) {
        prot = PROT_READ | PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (access == FILE_MAP_WRITE || access == FILE_MAP_ALL_ACCESS) {
        prot = PROT_READ | PROT_WRITE;
        flags = MAP_SHARED;
    } else if (access == FILE_MAP_READ) {
        prot = PROT_READ;
        flags = MAP_SHARED;
    } else {
        return nullptr;
    }
    auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
    // mmap accepts only page-aligned offsets, so the offset is rounded up: with 4096-byte pages,
    // 5000 becomes 8192 and 4096 stays. The returned address stands for the rounded offset, not
    // the requested one.
    offset = (offset + page - 1) / page * page;
    // A count of 0 takes the file's full current size as the length, without subtracting the
    // offset.
    if (count == 0) {
        struct stat st {};
        if (rec->read_fd < 0 || fstat(rec->read_fd, &st) != 0) {
            set_last_error_from_errno(rec->read_fd < 0 ? EINVAL : errno);
            return nullptr;
        }
        count = static_cast<std::size_t>(st.st_size);
    }
    if (rec->read_fd < 0) flags |= MAP_ANONYMOUS;
    void* addr = mmap(nullptr, count, prot, flags, rec->read_fd, static_cast<off_t>(offset));
    if (addr == MAP_FAILED) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    // Without this entry the view could be neither flushed nor unmapped through this layer. The
    // view itself stays valid after the mapping's descriptor is closed.
    views()[addr] = count;
    return addr;
}

BOOL FlushViewOfFile(const void* address, std::size_t count) {
    SetLastError(0);
    // The address must be exactly the one MapViewOfFile returned; a pointer into the middle of a
    // view is not found and returns 0 with no error set.
    auto it = views().find(address);
    if (it == views().end()) return 0;
    if (count == 0) count = it->second;
    if (msync(const_cast<void*>(address), count, MS_SYNC) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    return 1;
}

BOOL UnmapViewOfFile(const void* address) {
    SetLastError(0);
    auto it = views().find(address);
    if (it == views().end()) return 0;
    void* addr = const_cast<void*>(address);
    // Changes are written out before the view goes away. If either step fails, the entry stays
    // registered, so the call can be repeated.
    if (msync(addr, it->second, MS_SYNC) != 0 || munmap(addr, it->second) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    views().erase(it);
    return 1;
}
