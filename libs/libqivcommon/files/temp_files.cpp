/*
 * Manages temporary files that start in memory and move to disk when memory runs short.
 * make_temp_file_name registers a node for each name, with an in-memory image if the budget
 * allows, and TFileNode sends its calls to the image or to a descriptor. Images draw their pages
 * from the one global manager, which spills the largest image to make room. Writes to disk and
 * spills of registered nodes first pass a free-space check with cached figures. release_all ends
 * the cycle by deleting the nodes and the disk files this process made.
 */
#include "files/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "files/temp_dir.h"

namespace qivio {
namespace {

TTempFileManager g_manager;
DiskSpaceInfo g_disk_space;
uint64_t g_disk_counter = 0;
uint32_t g_name_counter = 1;
DiskSpaceQuery g_space_query = nullptr;

}  // namespace

// ---- process id ---------------------------------------------------------------

namespace {
// 0 means not yet known; the fork handler puts it back to 0 in the child, so the child never takes
// its parent's id for its own.
std::atomic<pid_t> g_process_id{0};
}  // namespace

pid_t process_id() {
    pid_t pid = g_process_id.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static std::once_flag forget_in_child;
    std::call_once(forget_in_child, [] {
        pthread_atfork(nullptr, nullptr, [] { g_process_id.store(0, std::memory_order_relaxed); });
    });
    pid = ::getpid();
    g_process_id.store(pid, std::memory_order_relaxed);
    return pid;
}

// ---- TFileNode --------------------------------------------------------------

TFileNode::TFileNode(const char* name) : owner_pid_(process_id()) {
    if (name != nullptr) name_ = strdup(name);
}

// Closes the descriptor but leaves the disk file in place; removing it is release_all's work.
TFileNode::~TFileNode() {
    if (fd_ >= 0) ::close(fd_);
    delete image_;
    std::free(name_);
}

int TFileNode::read(void* buffer, uint32_t size, uint32_t* count) {
    if (count) *count = 0;
    if (image_ != nullptr) {
        std::size_t n = 0;
        int ok = image_->read(buffer, size, &n);
        if (count) *count = static_cast<uint32_t>(n);
        return ok;
    }
    if (fd_ < 0) return 0;
    ssize_t n;
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return 0;
    if (count) *count = static_cast<uint32_t>(n);
    return 1;
}

// Tries the image first. When that cannot grow, its contents move to disk and the same data goes
// to the descriptor, at the same position, because the failed image write changed nothing.
int TFileNode::write(const void* buffer, uint32_t size, uint32_t* count) {
    if (count) *count = 0;
    if (image_ != nullptr) {
        std::size_t n = 0;
        if (image_->write(buffer, size, &n)) {
            if (count) *count = static_cast<uint32_t>(n);
            return 1;
        }
        if (!spill_to_disk()) return 0;
    }
    if (fd_ < 0) return 0;
    if (!temp_disk_space_ok(this, name_, size)) return 0;
    ssize_t n;
    do {
        n = ::write(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return 0;
    if (count) *count = static_cast<uint32_t>(n);
    // A short write is reported as failure, though count tells how much was written.
    return static_cast<uint32_t>(n) == size ? 1 : 0;
}

int64_t TFileNode::seek(int64_t offset, int origin) {
    if (image_ != nullptr) {
        int64_t base;
        switch (origin) {
            case 0:
                base = 0;
                break;
            case 1:
                base = static_cast<int64_t>(image_->position());
                break;
            case 2:
                base = static_cast<int64_t>(image_->length());
                break;
            default:
                return -1;
        }
        // Refuses overflow and results before the start: base 3 with offset -5 gives -2. A target
        // beyond the end is allowed; a later write fills the gap with zeros.
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
        image_->set_position(static_cast<uint64_t>(base + offset));
        return base + offset;
    }
    if (fd_ < 0 || origin < 0 || origin > 2) return -1;
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t r = lseek(fd_, static_cast<off_t>(offset), whence[origin]);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

// Makes the current position the end of the file, which may cut or extend it.
int TFileNode::set_end() {
    if (image_ != nullptr) return image_->set_length(image_->position());
    if (fd_ < 0) return 0;
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return 0;
    return ftruncate(fd_, pos) == 0 ? 1 : 0;
}

int64_t TFileNode::size() const {
    if (image_ != nullptr) return static_cast<int64_t>(image_->length());
    if (fd_ < 0) return -1;
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// An image survives closing and is only rewound, so its contents stay readable.
int TFileNode::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (image_ != nullptr) image_->set_position(0);
    return 1;
}

// Moves the image to a new file called name_. The node switches over only after the whole copy and
// the seek have succeeded; on failure the file is removed and the image remains in use.
int TFileNode::spill_to_disk() {
    if (image_ == nullptr) return fd_ >= 0 ? 1 : 0;
    if (name_ == nullptr) return 0;
    if (!temp_disk_space_ok(this, name_, image_->length())) return 0;
    // Exclusive and never through a link: a name planted by someone else is
    // refused (and left alone) instead of being written into.
    int fd = ::open(name_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    if (image_->write_to(fd) && lseek(fd, static_cast<off_t>(image_->position()), SEEK_SET) >= 0) {
        fd_ = fd;
        // Marks the file as made here, which release_all requires before it unlinks.
        set_disk_created(true);
        TMemFileImage* image = image_;
        image_ = nullptr;
        // Returns the pages to the manager and so lowers in_use_, which the loop in allocate waits
        // for.
        delete image;
        return 1;
    }
    ::close(fd);
    unlink(name_);
    return 0;
}

// ---- TTempFileManager -----------------------------------------------------

TTempFileManager::~TTempFileManager() {
    release_all();
}

// Spills images until the request fits. With a limit of 1000000 and 999000 in use, 4096 more would
// make 1003096, so the largest image goes to disk first. Each spill leaves one image fewer, so the
// loop ends.
void* TTempFileManager::allocate(std::size_t size, TMemFileImage* requester) {
    while (limit_ < static_cast<int64_t>(size) + in_use_) {
        TFileNode* largest = largest_memory_node();
        // The requester is in the middle of growing its own table or pages and must not be deleted
        // under itself; it gets null, and TFileNode::write then spills it.
        if (largest == nullptr || largest->image() == nullptr || largest->image() == requester ||
            !largest->spill_to_disk())
            return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    in_use_ += static_cast<int64_t>(size);
    return block;
}

// The block carries no size, so the caller must pass the one it allocated with.
void TTempFileManager::release(void* block, std::size_t size) {
    if (block == nullptr) return;
    in_use_ -= static_cast<int64_t>(size);
    std::free(block);
}

TFileNode* TTempFileManager::find_node(const char* name) const {
    if (name == nullptr) return nullptr;
    for (TFileNode* n = head_; n != nullptr; n = n->next_)
        if (n->name_ != nullptr && std::strcmp(n->name_, name) == 0) return n;
    return nullptr;
}

// New nodes go to the front, so find_node returns the newest of several with the same name. The
// list owns its nodes until they are unregistered.
void TTempFileManager::register_node(TFileNode* node) {
    node->registered_ = true;
    node->next_ = head_;
    head_ = node;
}

// Takes the node out without deleting it, so release_all will no longer free it or unlink its
// file. Answers 0 when the node was not in the list.
int TTempFileManager::unregister_node(TFileNode* node) {
    node->registered_ = false;
    for (TFileNode** link = &head_; *link != nullptr; link = &(*link)->next_) {
        if (*link == node) {
            *link = node->next_;
            node->next_ = nullptr;
            return 1;
        }
    }
    return 0;
}

void TTempFileManager::release_all() {
    pid_t self = process_id();
    TFileNode* node = head_;
    head_ = nullptr;
    while (node != nullptr) {
        TFileNode* next = node->next_;
        // Only a disk file this process made is removed: a forked child
        // inherits its parent's list, but the files are the parent's.
        if (node->name_ != nullptr && node->disk_created_ && node->owner_pid_ == self)
            unlink(node->name_);
        node->registered_ = false;
        delete node;
        node = next;
    }
    in_use_ = 0;
}

bool TTempFileManager::memory_allowed() const {
    // Asks for more than 8192 bytes of headroom: with a limit of 40000, 31807 in use passes and
    // 31808 does not.
    return limit_ > 8192 && in_use_ + 8192 < limit_;
}

void TTempFileManager::set_limit(int64_t limit) {
    // Limits of 32768 bytes or less are ignored and the former one stays.
    if (limit > 0x8000) limit_ = limit;
}

TFileNode* TTempFileManager::largest_memory_node() const {
    TFileNode* best = nullptr;
    for (TFileNode* n = head_; n != nullptr; n = n->next_) {
        if (!n->registered_ || n->image_ == nullptr) continue;
        // On equal lengths the later one in the list wins, which is the one registered earlier.
        if (best == nullptr || n->image_->length() >= best->image_->length()) best = n;
    }
    return best;
}

TTempFileManager& temp_file_manager() {
    return g_manager;
}

// ---- Temporary names and budget ----------------------------------------------

void* make_temp_file_name(const char* folder, const char* prefix, void* pass, char* buffer,
                          std::size_t size) {
    std::string dir;
    if (folder != nullptr && *folder != '\0' && !folder_is_shared(folder))
        dir = folder;
    else
        dir = private_temp_dir();
    if (dir.empty()) dir = folder != nullptr ? folder : "";
    // Prefix "a", counter 1, process id 0x1234 and random 0x2a give "a11234002a.tmp". Nothing is
    // created on disk here.
    std::snprintf(buffer, size, "%s/%s%x%x%04x.tmp", dir.c_str(), prefix ? prefix : "",
                  g_name_counter++, static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(std::rand()));
    TFileNode* node = new (std::nothrow) TFileNode(buffer);
    // The result is pass in either case, so it does not tell the caller whether a node was
    // registered.
    if (node == nullptr) return pass;
    if (g_manager.memory_allowed()) node->set_image(new (std::nothrow) TMemFileImage(&g_manager));
    g_manager.register_node(node);
    return pass;
}

void release_temp_files() {
    g_manager.release_all();
}

int init_memory_file_limit() {
    // The value counts units of 1024 bytes: 64 sets 65536, while 32 gives 32768, which set_limit
    // ignores. A variable that is set, even to an unusable value, rules out the default below.
    if (const char* value = std::getenv("VUDADORODEZURO")) {
        char* end = nullptr;
        errno = 0;
        long long kb = std::strtoll(value, &end, 10);
        if (end != value && errno == 0 && kb > 0 && kb <= INT64_MAX / 1024)
            g_manager.set_limit(static_cast<int64_t>(kb) * 1024);
        return 1;
    }
    // The default is a quarter of physical memory: 1048576 pages of 4096 bytes give 1 GiB.
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size >= 1024)
        g_manager.set_limit(static_cast<int64_t>(pages / 4) * static_cast<int64_t>(page_size));
    return 1;
}

int64_t temp_memory_remaining() {
    // Negative when the limit has been lowered below what is already in use.
    return g_manager.limit() - g_manager.in_use();
}

// ---- Disk space -------------------------------------------------------------------

void query_disk_space(const char* path, DiskSpaceInfo* info) {
    // The maximum stands for unknown and remains on every early return; temp_disk_space_ok then
    // does not refuse.
    info->total = UINT64_MAX;
    info->available = UINT64_MAX;
    if (path == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    // The folder is examined because the file itself may not exist yet; "/x" yields "/".
    std::string folder = slash == path ? std::string("/") : std::string(path, slash);
    if (folder.size() > 4094) return;
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) != 0) return;
    uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (block == 0) return;
    auto bytes = [block](uint64_t blocks) {
        // Caps the product at the maximum instead of letting it wrap to a small number.
        return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
    };
    info->total = bytes(vfs.f_blocks);
    info->available = bytes(vfs.f_bavail);
}

DiskSpaceInfo& disk_space_info() {
    return g_disk_space;
}
uint64_t& disk_space_counter() {
    return g_disk_counter;
}
// Null brings back query_disk_space.
void set_disk_space_query(DiskSpaceQuery query) {
    g_space_query = query;
}

// Nodes that are null or not registered pass unchecked. For others the cached figures serve until
// the bytes asked for since the last query reach a tenth of the space then available: with 1000 MB
// free, the next query comes after 100 MB.
bool temp_disk_space_ok(const TFileNode* node, const char* path, uint64_t bytes) {
    if (node == nullptr || !node->registered()) return true;
    g_disk_counter += bytes;
    if (g_disk_space.total == 0 || g_disk_counter >= g_disk_space.available / 10) {
        (g_space_query ? g_space_query : query_disk_space)(path, &g_disk_space);
        g_disk_counter = 0;
    }
    uint64_t avail = g_disk_space.available;
    if (avail == UINT64_MAX) return true;  // unknown: do not refuse
    // The first test keeps the unsigned subtraction from wrapping; the second demands that at
    // least kMinDiskFree bytes remain afterwards.
    return avail > bytes && avail - bytes > static_cast<uint64_t>(kMinDiskFree - 1);
}

}  // namespace qivio
