// Temporary names and memory files.
//
// Every temporary name that the engine kernel asks for is registered with the
// process-wide qivio::TTempFileManager; while the memory budget allows, the
// file behind that name is a memory file (a paged image in the heap) that the
// handle operations of file_layer.h read and write like a disk file. When the
// budget would be exceeded the largest memory file is spilled: written to
// disk under its own name (created exclusively, never through a symbolic
// link) and continued as a disk file. The engine wrapper releases all
// temporary files after each check. The budget comes from "VUDADORODEZURO"
// (kilobytes) or a quarter of the physical memory, in 64-bit arithmetic.
//
// Not thread-safe: one manager per process, used from one thread.
#ifndef QIV_FILES_TEMP_FILES_H
#define QIV_FILES_TEMP_FILES_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qivio {

// The id of this process, asked of the system once (and again in a child
// after fork).
pid_t process_id();

class TMemFileImage;
class TTempFileManager;

constexpr std::size_t kMemPageSize = 4096;
constexpr std::size_t kMemTableStep = 1024;         // page-table entries per growth step
constexpr int64_t kInitialMemoryLimit = 0x2000000;  // 32 MiB
constexpr int64_t kMinDiskFree = 0x300000;          // 3 MiB must stay free after a write

// Where memory images get and give back memory.
class IMemFile_Allocator {
public:
    // A block of `size` bytes for `requester`, or null.
    virtual void* allocate(std::size_t size, TMemFileImage* requester) = 0;
    // Gives back a block of `size` bytes; a null block is ignored.
    virtual void release(void* block, std::size_t size) = 0;
    virtual ~IMemFile_Allocator() = default;
};

// The paged image of one memory file, owned by its node. Fresh pages are
// zeroed, so a gap left by writing beyond the length reads as zeros.
class TMemFileImage {
public:
    explicit TMemFileImage(IMemFile_Allocator* allocator) : allocator_(allocator) {}
    ~TMemFileImage();
    TMemFileImage(const TMemFileImage&) = delete;
    TMemFileImage& operator=(const TMemFileImage&) = delete;

    // Reads up to `size` bytes from the position; always 1, *count (may be
    // null) tells how many.
    int read(void* buffer, std::size_t size, std::size_t* count);
    // Writes at the position, growing the length; 0 when memory is refused.
    int write(const void* buffer, std::size_t size, std::size_t* count);
    // Cuts the length to n and releases the pages past the one holding n;
    // n beyond the length extends the file (the new bytes read as zeros).
    // 0 when memory is refused.
    int set_length(uint64_t n);
    // Makes sure pages exist up to `new_length`; the length is not changed.
    int reserve(uint64_t new_length);
    // Grows the page table to at least n entries.
    int grow_table(std::size_t n);
    // Writes the whole image to `fd` from its current offset; 0 on failure.
    int write_to(int fd) const;

    uint64_t length() const { return length_; }
    uint64_t position() const { return position_; }
    void set_position(uint64_t p) { position_ = p; }
    std::size_t entries() const { return entries_; }
    // Number of pages that exist.
    std::size_t pages() const;
    bool has_page(std::size_t index) const { return index < entries_ && table_[index] != nullptr; }

private:
    void** table_ = nullptr;
    std::size_t entries_ = 0;
    uint64_t length_ = 0;
    uint64_t position_ = 0;
    IMemFile_Allocator* allocator_;
};

// One open disk file or one registered temporary file. Created with the
// non-throwing allocation form. A node never holds both an image and a
// descriptor.
class TFileNode {
public:
    // Copies `name` (may be null).
    explicit TFileNode(const char* name);
    ~TFileNode();  // closes the descriptor, destroys the image
    TFileNode(const TFileNode&) = delete;
    TFileNode& operator=(const TFileNode&) = delete;

    int read(void* buffer, uint32_t size, uint32_t* count);
    int write(const void* buffer, uint32_t size, uint32_t* count);
    int64_t seek(int64_t offset, int origin);
    int set_end();
    int64_t size() const;
    int close();
    // Writes the memory image to disk under the node's name and continues as
    // a disk file at the same position. A node without image succeeds when
    // it has a descriptor. A failed spill removes what it wrote and leaves the
    // image as it was.
    int spill_to_disk();

    const char* name() const { return name_; }
    TMemFileImage* image() const { return image_; }
    void set_image(TMemFileImage* image) { image_ = image; }
    int descriptor() const { return fd_; }
    void attach_descriptor(int fd) { fd_ = fd; }
    bool registered() const { return registered_; }
    // Whether this process created the disk file of a registered name (later
    // opens may then create or truncate it without O_EXCL).
    bool disk_created() const { return disk_created_; }
    // Marks the disk file as made by this process, which is then the one to
    // remove it (a forked child inherits the list, not the files).
    void set_disk_created(bool v) {
        disk_created_ = v;
        if (v) owner_pid_ = process_id();
    }
    pid_t owner_pid() const { return owner_pid_; }

private:
    friend class TTempFileManager;
    char* name_ = nullptr;
    TMemFileImage* image_ = nullptr;
    int fd_ = -1;
    bool registered_ = false;
    TFileNode* next_ = nullptr;
    bool disk_created_ = false;
    pid_t owner_pid_ = 0;
};

// Bytes of the file system of the last temporary file written to disk.
struct DiskSpaceInfo {
    uint64_t total = 0;
    uint64_t available = 0;  // for unprivileged users
};

// The process-wide manager of temporary names (a global made at program
// start; its destruction releases every temporary file this process made).
class TTempFileManager : public IMemFile_Allocator {
public:
    TTempFileManager() = default;
    ~TTempFileManager() override;
    TTempFileManager(const TTempFileManager&) = delete;
    TTempFileManager& operator=(const TTempFileManager&) = delete;

    // Spills the largest other memory file while the budget is short;
    // null when it stays short.
    void* allocate(std::size_t size, TMemFileImage* requester) override;
    void release(void* block, std::size_t size) override;

    // The first registered node of that name, or null.
    TFileNode* find_node(const char* name) const;
    void register_node(TFileNode* node);
    // 1 when the node was in the list.
    int unregister_node(TFileNode* node);
    // Unlinks every registered name from the disk and destroys its node.
    void release_all();
    // Whether a new temporary file may live in memory.
    bool memory_allowed() const;
    // Takes a new limit only when it exceeds 0x8000 bytes.
    void set_limit(int64_t limit);
    // The registered node with the longest memory image (the older among
    // equals), or null.
    TFileNode* largest_memory_node() const;

    int64_t limit() const { return limit_; }
    int64_t in_use() const { return in_use_; }
    TFileNode* head() const { return head_; }

private:
    TFileNode* head_ = nullptr;
    int64_t limit_ = kInitialMemoryLimit;
    int64_t in_use_ = 0;
};

// The global manager.
TTempFileManager& temp_file_manager();

// Writes "<folder>/<prefix><counter><pid><random>.tmp" into `buffer` (of
// `size` bytes), registers a node of that name (with a memory image when
// memory_allowed holds) and returns `pass`. When `folder` is null, empty or
// writable by other users, the private folder of the process is used instead,
// so the name is never predictable in a shared folder. Nothing is created on
// disk here.
void* make_temp_file_name(const char* folder, const char* prefix, void* pass, char* buffer,
                          std::size_t size);

// Releases every temporary file (memory and disk).
void release_temp_files();

// Sets the budget from "VUDADORODEZURO" (decimal kilobytes) or from a
// quarter of the physical memory. Returns 1.
int init_memory_file_limit();

// Limit minus bytes in use.
int64_t temp_memory_remaining();

// Whether `bytes` more may be written to the disk file of `node` at `path`:
// an unregistered node always may; otherwise at least 3 MiB must stay free.
// The free space is asked again after a tenth of it has been written.
bool temp_disk_space_ok(const TFileNode* node, const char* path, uint64_t bytes);

// Asks the file system of the folder of `path` for its space; on failure the
// fields are all bits set.
void query_disk_space(const char* path, DiskSpaceInfo* info);

// The cached space information and the bytes counted since its refresh.
DiskSpaceInfo& disk_space_info();
uint64_t& disk_space_counter();

// Replaces query_disk_space (tests simulate a nearly full disk); null
// restores the real one.
using DiskSpaceQuery = void (*)(const char* path, DiskSpaceInfo* info);
void set_disk_space_query(DiskSpaceQuery query);

}  // namespace qivio

#endif
