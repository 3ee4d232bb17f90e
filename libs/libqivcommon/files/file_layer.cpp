/*
 * Offers Win32-style handle calls over nodes backed by a memory image or a descriptor. Opening
 * first asks the temporary-file manager for the path: a registered name yields its one shared
 * node, while another path gets a new node around a new descriptor. The handle calls check the
 * handle and leave the work to the node. Registration decides ownership: closing destroys an
 * unregistered node, but a registered one outlives the close and can be opened again by name.
 */
#include "files/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "files/temp_files.h"

namespace qivio {
namespace {

// Relaxed order is enough, since the flag guards no other data.
std::atomic<bool> g_size_queries_fail{false};

bool valid(FileHandle h) {
    return h != nullptr && h != kInvalidHandle;
}

int64_t handle_size(FileHandle h) {
    return g_size_queries_fail.load(std::memory_order_relaxed) ? -1 : h->size();
}

// The mode matters only when O_CREAT makes the file. Write access with kDispCreateAlways gives
// O_WRONLY, O_CREAT and O_TRUNC with mode 0200; an unknown disposition acts like
// kDispOpenExisting.
int open_flags(uint32_t access, uint32_t disposition, mode_t* mode) {
    int flags;
    if (access == kAccessWrite) {
        flags = O_WRONLY;
        *mode = 0200;
    } else if (access == kAccessRead) {
        flags = O_RDONLY;
        *mode = 0400;
    } else {
        flags = O_RDWR;
        *mode = 0600;
    }
    switch (disposition) {
        case kDispCreateNew:
        case kDispOpenAlways:
            flags |= O_CREAT;
            break;
        case kDispCreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case kDispTruncateExisting:
            flags |= O_TRUNC;
            break;
        default:
            break;
    }
    return flags | O_CLOEXEC;
}

}  // namespace

FileHandle open_named_file(const char* path, uint32_t access, uint32_t, void*,
                           uint32_t disposition) {
    if (path == nullptr) return kInvalidHandle;
    TTempFileManager& manager = temp_file_manager();
    TFileNode* node = manager.find_node(path);
    if (node != nullptr && node->image() != nullptr) return node;
    mode_t mode;
    int flags = open_flags(access, disposition, &mode);
    if (node != nullptr) {
        if (node->descriptor() >= 0) {
            // Already open: keep the one descriptor, honour the disposition.
            if ((flags & O_TRUNC) && ftruncate(node->descriptor(), 0) != 0) return kInvalidHandle;
            // A new open starts at byte 0, but the position belongs to the shared node, so this
            // also rewinds handles returned earlier for the same name.
            lseek(node->descriptor(), 0, SEEK_SET);
            return node;
        }
        // A temporary name is ours alone: never follow a link, and create it
        // exclusively the first time so a planted file is refused.
        flags |= O_NOFOLLOW;
        if ((flags & O_CREAT) && !node->disk_created()) flags |= O_EXCL;
    }
    // Opened without waiting and refused unless it can hold data: a FIFO or
    // socket planted where a file is expected must not stall the caller.
    int fd = ::open(path, flags | O_NONBLOCK, mode);
    if (fd < 0) return kInvalidHandle;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        ::close(fd);
        // Set after close, which could itself change errno.
        errno = ENXIO;
        return kInvalidHandle;
    }
    // A regular file ignores the flag; a device is read as usual.
    if (!S_ISREG(st.st_mode)) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (node != nullptr) {
        // Remembered so that a later creating open leaves out O_EXCL, which would fail on the file
        // that now exists.
        if (flags & O_CREAT) node->set_disk_created(true);
        node->attach_descriptor(fd);
        return node;
    }
    node = new (std::nothrow) TFileNode(path);
    if (node == nullptr) {
        ::close(fd);
        return kInvalidHandle;
    }
    node->attach_descriptor(fd);
    return node;
}

int read_file_handle(FileHandle h, void* buffer, uint32_t size, uint32_t* count) {
    // Cleared before the handle check, so a refused call also reports 0 bytes.
    if (count) *count = 0;
    if (!valid(h)) return 0;
    return h->read(buffer, size, count);
}

int write_file_handle(FileHandle h, const void* buffer, uint32_t size, uint32_t* count) {
    if (count) *count = 0;
    if (!valid(h)) return 0;
    return h->write(buffer, size, count);
}

int close_file_handle(FileHandle h) {
    if (!valid(h)) return 0;
    h->close();
    // A registered node can still be found through the manager, so it must not be destroyed here.
    // An unregistered handle is dangling after this call.
    if (!h->registered()) delete h;
    return 1;
}

int64_t seek_file_handle(FileHandle h, int32_t low, int32_t* high, int origin) {
    if (!valid(h)) return -1;
    // The low word passes through uint32_t so that its sign does not spread into the high word:
    // high 1 with low -1 gives 0x1FFFFFFFF. Without a high word, low -1 means one byte backwards.
    int64_t offset =
        high != nullptr
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                                   static_cast<uint32_t>(low))
            : static_cast<int64_t>(low);
    int64_t r = h->seek(offset, origin);
    if (r >= 0 && high != nullptr) *high = static_cast<int32_t>(static_cast<uint64_t>(r) >> 32);
    return r;
}

int64_t seek_file_handle64(FileHandle h, int64_t offset, int origin) {
    if (!valid(h)) return -1;
    return h->seek(offset, origin);
}

int set_end_of_file_handle(FileHandle h) {
    if (!valid(h)) return 0;
    return h->set_end();
}

uint32_t file_handle_size(FileHandle h, uint32_t* high) {
    if (high) *high = 0;
    if (!valid(h)) return 0;
    int64_t size = handle_size(h);
    // A return of 0 may mean failure, an empty file or a multiple of 4 GiB. A length of 5 GiB
    // returns 0x40000000 with 1 in the high word.
    if (size < 0) return 0;
    if (high) *high = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    return static_cast<uint32_t>(size);
}

int64_t file_handle_size64(FileHandle h) {
    if (!valid(h)) return -1;
    return handle_size(h);
}

void set_size_queries_fail(bool fail) {
    g_size_queries_fail.store(fail, std::memory_order_relaxed);
}

int delete_named_file(const char* path) {
    if (path == nullptr) return 0;
    TTempFileManager& manager = temp_file_manager();
    if (TFileNode* node = manager.find_node(path)) {
        // Unregistered before it is destroyed, so that the manager does not keep a pointer to a
        // dead node. The result of unlink is ignored because a file held in memory may have no
        // copy on disk.
        manager.unregister_node(node);
        delete node;
        unlink(path);
        return 1;
    }
    return unlink(path) == 0 ? 1 : 0;
}

int set_file_writable(const char* path, uint32_t flags) {
    if (path == nullptr) return 0;
    if (temp_file_manager().find_node(path) != nullptr) return 1;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    mode_t mode = st.st_mode & 07777;
    // With bit 0 set 0755 becomes 0555; with it clear 0444 becomes 0666, so group and others gain
    // write permission too.
    mode = (flags & 1) ? (mode & ~0222) : (mode | 0222);
    return chmod(path, mode) == 0 ? 1 : 0;
}

uint32_t get_file_attributes(const char* path) {
    if (path == nullptr || temp_file_manager().find_node(path) != nullptr) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    uint32_t attrs = S_ISDIR(st.st_mode) ? kAttrDirectory : 0;
    // Asks the system instead of reading mode bits, so ownership and a read-only file system count
    // as well.
    if (access(path, W_OK) != 0) attrs |= kAttrReadOnly;
    return attrs;
}

size_t split_file_name(const char* source, size_t n, char* destination, char** name) {
    size_t len = 0;
    // Testing len + 1 keeps room for the terminator: with n = 4, "a/bcd" is cut to "a/b", the name
    // is "b" and the result is 3.
    while (len + 1 < n && source[len] != '\0') {
        destination[len] = source[len];
        ++len;
    }
    destination[len] = '\0';
    char* slash = std::strrchr(destination, '/');
    if (name) *name = slash ? slash + 1 : destination;
    return len;
}

const char* find_last_char(const char* s, int c) {
    return std::strrchr(s, c);
}

char* lower_case_tail(char* s) {
    if (s == nullptr || *s == '\0') return s;
    // Starts at the second character, so "ABC" becomes "Abc"; digits and dots already have the bit
    // and stay the same.
    for (char* p = s + 1; *p != '\0'; ++p) *p = static_cast<char>(*p | 0x20);
    return s;
}

const char* pass_through(const char* name) {
    return name;
}

}  // namespace qivio
