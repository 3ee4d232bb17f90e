// The engine kernel's read cache: every file the kernel opens is a
// CachedFile whose data goes through one process-wide cache of eight 64 KiB
// blocks with least-recently-used replacement. The kernel reads each file
// many times at scattered offsets; the platform file (files/file_layer.h)
// only sees whole-block reads and write-backs.
//
// Positions and lengths are logical and 64-bit. Procedural like the rest of
// the kernel: operations return 1/0, a position or -1, never throw; every
// operation on an invalid object (null, or without a platform handle) fails.
// The cache exists between the first read_cache_acquire and the last
// read_cache_release; files can be opened only while it exists.
//
// Not thread-safe: the cache is process-wide and unguarded, used from the
// kernel's one thread.
#ifndef QIV_KERNEL_CACHED_FILE_H
#define QIV_KERNEL_CACHED_FILE_H

#include <cstddef>
#include <cstdint>

#include "files/file_layer.h"

class CachedFile;

constexpr uint32_t kCacheBlockSize = 65536;
constexpr int kCacheBlockCount = 8;
// Open flag: never synchronise early (the kernel's temporary files).
constexpr uint32_t kCachedNoEarlySync = 0x100;

struct CacheBlock {
    uint64_t offset = 0;  // multiple of kCacheBlockSize
    uint32_t dirty = 0;
    uint32_t valid = 0;  // valid bytes in the buffer
    // The buffer holds only zeros from here to its end (its size when unknown).
    uint32_t zero_from = kCacheBlockSize;
    CachedFile* owner = nullptr;
    unsigned char* buffer = nullptr;
    // While `buffer` is a borrowed file's prefix lent to the block (read, not
    // copied): the block's own buffer and what zero_from was for it.
    unsigned char* own = nullptr;
    uint32_t own_zero_from = 0;
    CacheBlock* next = nullptr;  // towards the tail (less recently used)
    CacheBlock* prev = nullptr;  // towards the head
};

struct CacheData {
    unsigned char buffers[kCacheBlockCount][kCacheBlockSize];
    CacheBlock* head;  // most recently used
    CacheBlock* tail;  // least recently used
    CacheBlock blocks[kCacheBlockCount];
};

// The cache (null while nobody uses it) and its number of users.
extern CacheData* CACHE_DATA;
extern int g_nCacheInitCount;

// Counts a user; the first one creates the cache. 1 when the cache exists.
int read_cache_acquire();
// The last user frees the cache (writing back dirty blocks). Returns 1.
int read_cache_release();

class CachedFile {
public:
    // Opens `path` with open_named_file (the access word ORed with read
    // access) or, with a handle and no path, borrows `handle`: its current
    // position is remembered and restored at close, and it is not closed.
    // `flags` bit kCachedNoEarlySync: never synchronise early. Returns the
    // object, or null when the open failed or the cache does not exist.
    static CachedFile* open(const char* path, uint32_t access, uint32_t share, void* security,
                            uint32_t disposition, uint32_t flags, qivio::FileHandle handle);
    // Borrows `handle`, a descriptor of a disk file, for reading at explicit
    // offsets: its position is neither used nor moved (it is saved, and
    // restored at close, only if a write-back or platform_handle needs it).
    // `size` is the file's length from a status the caller took on the same
    // descriptor, or -1 to ask the platform. Not closed. Null when the handle
    // has no descriptor or the cache does not exist.
    // `prefix` (may be null), when given, holds the first `prefix_length`
    // bytes of the file as read from the same descriptor by the caller: they
    // are taken instead of reading them again, as long as no file was opened
    // for writing since (a cure may change them); when they hold the whole
    // first block, the block reads them where they are, never writing them.
    // The caller keeps the bytes alive until the object is closed.
    static CachedFile* borrow(qivio::FileHandle handle, int64_t size,
                              const unsigned char* prefix = nullptr, uint32_t prefix_length = 0);

    // Reads from the position, clipped to the length; 1 when everything
    // asked for (after the clipping) was read. `out` (may be null). A file
    // whose length the platform could not tell is read up to the end of its
    // data, which counts as the clipping.
    static int read(CachedFile* f, void* buffer, uint32_t count, uint32_t* out);
    // Writes at the position, extending the length. 1 on success; a file
    // whose block could not be read, or whose length is unknown, is not
    // written (0).
    static int write(CachedFile* f, const void* buffer, uint32_t count, uint32_t* out);
    // Origin 0 from the start (offset not negative), 1 from the position,
    // 2 from the length. Returns the new position, or -1 (negative result,
    // other origin, origin 2 while the length is unknown; nothing changes).
    static int64_t seek(CachedFile* f, int64_t offset, int origin);
    // The length becomes the position (and is known from then on); blocks
    // are written back and the platform file is cut or extended there. 1 on
    // success.
    static int set_end(CachedFile* f);
    // The logical length, or -1 for an invalid object or a file whose length
    // the platform could not tell at open.
    static int64_t size(CachedFile* f);
    // The position, or -1.
    static int64_t tell(CachedFile* f);
    // Writes back the file's dirty blocks and keeps them cached.
    static int flush(CachedFile* f);
    // Writes everything back, fixes the platform length, closes an owned
    // handle (restores a borrowed handle's position) and frees the object.
    // 1 when every step succeeded.
    static int close(CachedFile* f);
    // Flushes and returns the platform handle (null for an invalid object).
    static qivio::FileHandle platform_handle(CachedFile* f);
    // Copies the whole file into a new file `path`. 1 on success.
    static int copy_to_path(CachedFile* f, const char* path);

    // Whether an earlier write-back failed.
    bool error() const { return error_ != 0; }

private:
    friend struct CacheOps;
    CachedFile() = default;

    qivio::FileHandle handle_ = qivio::kInvalidHandle;
    uint64_t position_ = 0;
    uint64_t length_ = 0;
    uint64_t platform_position_ = 0;
    int64_t saved_position_ = 0;  // of a borrowed handle
    uint32_t state_ = 0;          // 0 not used, 1 read from, 2 written to
    uint32_t no_early_sync_ = 0;
    uint32_t error_ = 0;
    uint32_t borrowed_ = 0;
    uint32_t length_changed_ = 0;
    uint32_t length_unknown_ = 0;            // length_ is 0 and means nothing
    int positional_fd_ = -1;                 // a borrowed descriptor read at explicit offsets
    uint32_t position_saved_ = 0;            // saved_position_ holds its position
    const unsigned char* prefix_ = nullptr;  // the file's first bytes, read already
    uint32_t prefix_length_ = 0;
    uint64_t prefix_writes_ = 0;  // write opens counted when the prefix was given
};

// The kernel's progress hook during a copy: called with flag 1 after each
// piece (a non-zero answer stops the copy) and with 0 at the end.
using CopyRotateFn = int (*)(void* kernel, int flag);

// Copies `source` into `destination` (both rewound, the destination cut to
// 0) in 4096-byte pieces. Returns the bytes copied, or -1.
int64_t cached_file_copy(CachedFile* destination, CachedFile* source, CopyRotateFn rotate,
                         void* kernel);

// Files opened for writing so far (by path, or made by copy_to_path): bytes
// of a file read before this moved may differ from the file's by now.
uint64_t cached_file_write_opens();

// Reads one line at the position into `buffer` (of `size` bytes): the line
// ends at the first CR, LF or NUL, which becomes 0, and a directly following
// CR or LF is taken too; the position moves just past the taken bytes.
// Returns the bytes taken, 0 at the end.
uint32_t read_text_line(char* buffer, uint32_t size, CachedFile* file);

#endif
