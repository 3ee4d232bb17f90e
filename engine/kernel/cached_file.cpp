/*
 * Buffers reads and writes of platform files through one pool of blocks, shared by the open files
 * and held in CACHE_DATA. The blocks form a list with the last used at the head and the free ones
 * at the tail, so a miss takes the tail and writes its old bytes back first. The public calls work
 * on a logical position and length, and the platform file follows only when a block is evicted,
 * synced or cut. read_cache_acquire() must succeed before a file is opened, and close() must come
 * before the last release, since blocks point at their owners. Nothing here takes a lock.
 */
#include "kernel/cached_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "files/temp_files.h"

using namespace qivio;

CacheData* CACHE_DATA = nullptr;
// Acquires not yet released. The pool is created on the step from 0 to 1 and deleted on the step
// back to 0.
int g_nCacheInitCount = 0;

namespace {
// Files opened for writing so far: a borrowed file's prefix is taken only
// while this has not moved since it was given.
uint64_t g_write_opens = 0;
}  // namespace

uint64_t cached_file_write_opens() {
    return g_write_opens;
}

// The cache's internal steps, with access to the file's fields.
struct CacheOps {
    // close() deletes the object, so this test cannot recognise a pointer that is kept after it.
    static bool valid(const CachedFile* f) {
        return f != nullptr && f->handle_ != nullptr && f->handle_ != kInvalidHandle;
    }

    // Expects a block that is in the list and leaves it outside with null links. The caller must
    // link it in again at once, because eviction and sync find blocks only through the list.
    static void unlink_block(CacheBlock* b) {
        CacheData* c = CACHE_DATA;
        if (b->prev)
            b->prev->next = b->next;
        else
            c->head = b->next;
        if (b->next)
            b->next->prev = b->prev;
        else
            c->tail = b->prev;
        b->prev = b->next = nullptr;
    }

    static void to_head(CacheBlock* b) {
        CacheData* c = CACHE_DATA;
        if (c->head == b) return;
        unlink_block(b);
        b->next = c->head;
        if (c->head) c->head->prev = b;
        c->head = b;
        // The tail is null here only if the block was the sole member of the list, so it becomes
        // both ends.
        if (c->tail == nullptr) c->tail = b;
    }

    static void to_tail(CacheBlock* b) {
        CacheData* c = CACHE_DATA;
        if (c->tail == b) return;
        unlink_block(b);
        b->prev = c->tail;
        if (c->tail) c->tail->next = b;
        c->tail = b;
        if (c->head == nullptr) c->head = b;
    }

    // Gives a block its own buffer back from a lent prefix; `keep`: with the
    // block's bytes (to be written), else unused.
    static void reclaim(CacheBlock* b, bool keep) {
        // A non-null `own` marks a lent buffer. Bytes of the own buffer from `zero_from` on are
        // known to be zero, and this must hold again afterwards. If the own buffer was in use up
        // to byte 900 and 300 lent bytes are copied in, bytes 300 to 899 are cleared and
        // `zero_from` becomes 300.
        if (b->own == nullptr) return;
        const unsigned char* lent = b->buffer;
        b->buffer = b->own;
        b->own = nullptr;
        b->zero_from = b->own_zero_from;
        if (!keep) return;
        std::memcpy(b->buffer, lent, b->valid);
        if (b->valid < b->zero_from) std::memset(b->buffer + b->valid, 0, b->zero_from - b->valid);
        b->zero_from = b->valid;
    }

    // Drops the bytes without writing them, so a caller that wants them kept calls write_back()
    // first. Moving the block to the tail keeps the owned blocks together at the front, which the
    // search in fetch() relies on.
    static void free_block(CacheBlock* b) {
        reclaim(b, false);
        b->owner = nullptr;
        b->dirty = 0;
        b->valid = 0;
        to_tail(b);
    }

    // A positional file's descriptor is the caller's: its position is
    // saved before anything moves it.
    static bool save_position(CachedFile* f) {
        // Other files need nothing here: open() has saved the position of a borrowed handle, and a
        // file opened by name has no caller's position to keep.
        if (f->positional_fd_ < 0 || f->position_saved_) return true;
        f->saved_position_ = seek_file_handle64(f->handle_, 0, kSeekCurrent);
        if (f->saved_position_ < 0) return false;
        f->position_saved_ = 1;
        return true;
    }

    // Skips the system call when the handle is already at the offset. UINT64_MAX stands for an
    // unknown position and matches no block offset, so the next call has to seek.
    static bool seek_platform(CachedFile* f, uint64_t offset) {
        if (f->platform_position_ == offset) return true;
        if (!save_position(f)) return false;
        if (seek_file_handle64(f->handle_, static_cast<int64_t>(offset), kSeekBegin) !=
            static_cast<int64_t>(offset)) {
            f->platform_position_ = UINT64_MAX;
            return false;
        }
        f->platform_position_ = offset;
        return true;
    }

    // Writes one changed block, up to the logical length only: with 300 bytes of the file left
    // from the block's offset, 300 bytes go out and the padding stays in memory. A block wholly
    // past the end is dropped and counts as success.
    static bool write_back(CacheBlock* b) {
        if (!b->dirty) return true;
        // Cleared before the attempt, so a failed write is not tried again. The failure stays in
        // the owner's `error_` instead, which makes later reads, writes and set_end() fail and
        // close() return 0.
        b->dirty = 0;
        CachedFile* f = b->owner;
        if (b->offset >= f->length_) return true;
        uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(f->length_ - b->offset, kCacheBlockSize));
        uint32_t written = 0;
        bool ok =
            seek_platform(f, b->offset) && write_file_handle(f->handle_, b->buffer, n, &written);
        // Adding to the unknown marker would wrap round to a small offset that looks real.
        if (f->platform_position_ != UINT64_MAX) f->platform_position_ += written;
        if (!ok || written != n) {
            f->error_ = 1;
            return false;
        }
        return true;
    }

    // Reads what the block at `offset` holds of the file (up to its logical
    // length) from the platform file and clears the rest of the buffer.
    // Bytes between the end of the platform file and the logical length are a
    // hole made by writes not yet on disk: they read as zeros. False when a
    // read fails.
    static bool load(CacheBlock* b, CachedFile* f) {
        // The block may still point at the prefix of its previous owner, which must not be read
        // into.
        reclaim(b, false);
        // A file of unknown length is read as far as its data goes.
        const uint32_t logical =
            f->length_unknown_ ? kCacheBlockSize
            : f->length_ > b->offset
                ? static_cast<uint32_t>(std::min<uint64_t>(f->length_ - b->offset, kCacheBlockSize))
                : 0;
        uint32_t filled = 0;
        // Reads write only what they return, so past the data the buffer is
        // zero again once the bytes the last user left there are cleared:
        // a small file does not clear the whole block. Unknown until loaded.
        const uint32_t zero_from = b->zero_from;
        // Stays at the full size if a read below fails, so the next load clears whatever the
        // partial read left.
        b->zero_from = kCacheBlockSize;
        const bool prefix = f->prefix_ != nullptr && f->prefix_writes_ == g_write_opens;
        if (f->positional_fd_ >= 0 && prefix && b->offset == 0 && !f->length_unknown_ &&
            f->prefix_length_ >= logical) {
            // The whole block was read already: lent, not copied.
            b->own = b->buffer;
            b->own_zero_from = zero_from;
            // The const is cast away only to fit the field. Nobody may write through this pointer:
            // fetch() for a write and set_end() both call reclaim() first.
            b->buffer = const_cast<unsigned char*>(f->prefix_);
            b->valid = logical;
            return true;
        }
        if (f->positional_fd_ >= 0) {
            // The prefix supplies what it covers and pread the rest. If 300 bytes are needed at
            // offset 0 and the prefix has 100, 100 are copied and 200 are read from offset 100.
            // pread does not move the descriptor, so the caller's position needs no saving here.
            if (prefix && b->offset < f->prefix_length_) {
                filled = std::min(logical, static_cast<uint32_t>(f->prefix_length_ - b->offset));
                std::memcpy(b->buffer, f->prefix_ + b->offset, filled);
            }
            while (filled < logical) {
                const ssize_t n = ::pread(f->positional_fd_, b->buffer + filled, logical - filled,
                                          static_cast<off_t>(b->offset + filled));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) break;
                filled += static_cast<uint32_t>(n);
            }
        } else {
            if (logical > 0 && !seek_platform(f, b->offset)) return false;
            while (filled < logical) {
                uint32_t n = 0;
                if (!read_file_handle(f->handle_, b->buffer + filled, logical - filled, &n)) {
                    f->platform_position_ = UINT64_MAX;
                    return false;
                }
                f->platform_position_ += n;
                if (n == 0) break;
                filled += n;
            }
        }
        // Clears only what the previous user left behind: after 900 old bytes and 300 new ones,
        // bytes 300 to 899.
        if (filled < zero_from) std::memset(b->buffer + filled, 0, zero_from - filled);
        b->zero_from = filled;
        // With a known length a hole counts as valid and reads as zeros. With an unknown one,
        // `valid` stops at the data found, which is how read() notices the end.
        b->valid = f->length_unknown_ ? filled : logical;
        return true;
    }

    // The buffer of the block of `f` holding `offset`, fetched on a miss.
    static CacheBlock* fetch(CachedFile* f, uint64_t offset, bool for_write) {
        CacheData* c = CACHE_DATA;
        if (c == nullptr) return nullptr;
        // Rounded down to the start of the block, the form in which blocks store their offset and
        // are compared.
        offset -= offset % kCacheBlockSize;
        CacheBlock* hit = nullptr;
        // Free blocks sit together at the tail, so the first one without an owner ends the search.
        for (CacheBlock* b = c->head; b != nullptr && b->owner != nullptr; b = b->next) {
            if (b->owner == f && b->offset == offset) {
                hit = b;
                break;
            }
        }
        CacheBlock* b = hit ? hit : c->tail;
        to_head(b);
        if (!hit) {
            // The evicted block may belong to another file. If its write fails, the error is
            // recorded in that file, and this fetch goes on.
            if (b->owner != nullptr) write_back(b);
            b->owner = f;
            b->offset = offset;
            b->dirty = 0;
            b->valid = 0;
            // A block whose read failed must not be taken as zeros and
            // written back over the real data: the fetch fails for a write
            // as well as for a read.
            if (!load(b, f)) {
                free_block(b);
                return nullptr;
            }
        }
        if (for_write) {
            // A write needs a buffer of its own, with the present bytes in it, because it may
            // change only part of the block. The whole block then counts as valid and as possibly
            // nonzero, since the caller can fill it up to its end.
            reclaim(b, true);
            b->dirty = 1;
            b->zero_from = kCacheBlockSize;
            b->valid = kCacheBlockSize;
            f->state_ = 2;
        } else if (f->state_ == 0) {
            f->state_ = 1;
        }
        return b;
    }

    static int sync(CachedFile* f, bool release) {
        // State 0 means no block of the file is cached, 1 that its blocks were only read since the
        // last sync, and 2 that some were written. An earlier write error is still reported when
        // there is nothing left to do.
        if (f->state_ == 0) return f->error_ ? 0 : 1;
        if (f->state_ == 1) {
            if (release) f->state_ = 0;
        } else {
            f->state_ = release ? 0 : 1;
        }
        CacheData* c = CACHE_DATA;
        if (c != nullptr) {
            CacheBlock* order[kCacheBlockCount];
            int n = 0;
            // The list is copied first because free_block() moves blocks to the tail, which would
            // upset a walk along the links.
            for (CacheBlock* b = c->head; b != nullptr; b = b->next) order[n++] = b;
            for (int i = 0; i < n; ++i) {
                CacheBlock* b = order[i];
                if (b->owner != f) continue;
                // These blocks lie wholly beyond the logical end, for instance after set_end()
                // shortened the file, so their bytes are discarded even if changed.
                if (b->offset >= f->length_) {
                    free_block(b);
                    continue;
                }
                write_back(b);
                if (release) free_block(b);
            }
        }
        return f->error_ ? 0 : 1;
    }

    static bool cut_platform(CachedFile* f) {
        if (!seek_platform(f, f->length_)) return false;
        return set_end_of_file_handle(f->handle_) == 1;
    }
};

int read_cache_acquire() {
    if (g_nCacheInitCount++ == 0) {
        CacheData* c = new (std::nothrow) CacheData;
        if (c == nullptr) {
            // Takes the count back, so that a later acquire tries the allocation again.
            --g_nCacheInitCount;
            return 0;
        }
        for (int i = 0; i < kCacheBlockCount; ++i) {
            CacheBlock& b = c->blocks[i];
            b = CacheBlock{};
            b.buffer = c->buffers[i];
            b.prev = i > 0 ? &c->blocks[i - 1] : nullptr;
            b.next = i + 1 < kCacheBlockCount ? &c->blocks[i + 1] : nullptr;
        }
        c->head = &c->blocks[0];
        c->tail = &c->blocks[kCacheBlockCount - 1];
        CACHE_DATA = c;
    }
    return CACHE_DATA != nullptr ? 1 : 0;
}

int read_cache_release() {
    if (g_nCacheInitCount > 0 && --g_nCacheInitCount == 0 && CACHE_DATA != nullptr) {
        // Last chance for changed blocks to reach their files. Their owners are used here and must
        // still exist.
        for (CacheBlock& b : CACHE_DATA->blocks)
            if (b.owner != nullptr) CacheOps::write_back(&b);
        delete CACHE_DATA;
        CACHE_DATA = nullptr;
    }
    return 1;
}

// With a null path and a usable handle the file is borrowed: its position is noted for close() and
// moved to 0, and a handle that cannot seek is refused. Otherwise the path is opened and the
// handle belongs to this object. Returns null on failure.
CachedFile* CachedFile::open(const char* path, uint32_t access, uint32_t share, void* security,
                             uint32_t disposition, uint32_t flags, FileHandle handle) {
    if (CACHE_DATA == nullptr) return nullptr;
    CachedFile* f = new (std::nothrow) CachedFile;
    if (f == nullptr) return nullptr;
    bool borrow = path == nullptr && handle != nullptr && handle != kInvalidHandle;
    if (borrow) {
        f->handle_ = handle;
        f->borrowed_ = 1;
        f->saved_position_ = seek_file_handle64(handle, 0, kSeekCurrent);
        if (f->saved_position_ < 0 || seek_file_handle64(handle, 0, kSeekBegin) != 0) {
            delete f;
            return nullptr;
        }
    } else {
        // From now on bytes read ahead may differ from the file's.
        if (access & kAccessWrite) ++g_write_opens;
        // Read access is added even for a file meant for writing, because a block is loaded before
        // part of it is changed.
        f->handle_ = open_named_file(path, access | kAccessRead, share, security, disposition);
        if (f->handle_ == kInvalidHandle) {
            delete f;
            return nullptr;
        }
    }
    f->no_early_sync_ = (flags & kCachedNoEarlySync) ? 1 : 0;
    int64_t size = file_handle_size64(f->handle_);
    f->length_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    // A file whose size cannot be told is still readable up to the end of its data, but write()
    // refuses it until set_end() gives it a length.
    f->length_unknown_ = size < 0 ? 1 : 0;
    f->platform_position_ = 0;
    return f;
}

// Borrows a descriptor without moving it, since loads use pread. A handle without a descriptor, or
// with an image, is refused. A negative `size` asks the platform for the size.
CachedFile* CachedFile::borrow(FileHandle handle, int64_t size, const unsigned char* prefix,
                               uint32_t prefix_length) {
    if (CACHE_DATA == nullptr || handle == nullptr || handle == kInvalidHandle ||
        handle->image() != nullptr || handle->descriptor() < 0)
        return nullptr;
    CachedFile* f = new (std::nothrow) CachedFile;
    if (f == nullptr) return nullptr;
    f->handle_ = handle;
    f->borrowed_ = 1;
    f->positional_fd_ = handle->descriptor();
    // The prefix is not copied and blocks may point straight into it, so its bytes must stay in
    // place and unchanged until close(). The count of write opens is stored with it, so that
    // load() stops using it once that count moves.
    if (prefix != nullptr && prefix_length > 0) {
        f->prefix_ = prefix;
        f->prefix_length_ = prefix_length;
        f->prefix_writes_ = g_write_opens;
    }
    if (size < 0) size = file_handle_size64(handle);
    f->length_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    f->length_unknown_ = size < 0 ? 1 : 0;
    // Where the caller left the descriptor is not known: a write-back seeks.
    f->platform_position_ = UINT64_MAX;
    return f;
}

// Returns 1 when everything up to the end of the file was delivered, even if that is less than
// `count`. At position 90 of 100 bytes, a request for 20 gives 10 and returns 1, and the next
// gives 0 and also returns 1. Callers therefore detect the end by a zero count, not by the result.
int CachedFile::read(CachedFile* f, void* buffer, uint32_t count, uint32_t* out) {
    if (out) *out = 0;
    if (!CacheOps::valid(f) || f->error_) return 0;
    uint64_t avail = f->position_ < f->length_ ? f->length_ - f->position_ : 0;
    if (f->length_unknown_) avail = count;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count, avail));
    unsigned char* dst = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < want) {
        CacheBlock* b = CacheOps::fetch(f, f->position_, false);
        if (b == nullptr) break;
        uint32_t in_block = static_cast<uint32_t>(f->position_ % kCacheBlockSize);
        if (b->valid <= in_block) {
            // The end of the data of a file of unknown length is its end.
            if (f->length_unknown_) want = done;
            break;
        }
        uint32_t piece = std::min(b->valid - in_block, want - done);
        std::memcpy(dst + done, b->buffer + in_block, piece);
        done += piece;
        f->position_ += piece;
    }
    if (out) *out = done;
    return done == want ? 1 : 0;
}

int CachedFile::write(CachedFile* f, const void* buffer, uint32_t count, uint32_t* out) {
    if (out) *out = 0;
    // Without a length, write-back could not tell where the file ends.
    if (!CacheOps::valid(f) || f->error_ || f->length_unknown_) return 0;
    const unsigned char* src = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        CacheBlock* b = CacheOps::fetch(f, f->position_, true);
        if (b == nullptr) {
            if (out) *out = done;
            return 0;
        }
        uint32_t in_block = static_cast<uint32_t>(f->position_ % kCacheBlockSize);
        uint32_t piece = std::min(kCacheBlockSize - in_block, count - done);
        std::memcpy(b->buffer + in_block, src + done, piece);
        done += piece;
        f->position_ += piece;
        // The length grows as each piece is copied, before the next fetch can evict this block.
        // write_back() cuts at the length and would otherwise drop the new bytes.
        if (f->position_ > f->length_) {
            f->length_changed_ = 1;
            f->length_ = f->position_;
        }
    }
    // Unless the file was opened with kCachedNoEarlySync, its first write goes to the platform at
    // once, so a target that cannot be written fails in this call and not at some later eviction.
    // `*out` is then still 0.
    if (!f->no_early_sync_) {
        f->no_early_sync_ = 1;
        if (!CacheOps::sync(f, false)) return 0;
    }
    if (out) *out = done;
    return 1;
}

int64_t CachedFile::seek(CachedFile* f, int64_t offset, int origin) {
    if (!CacheOps::valid(f)) return -1;
    int64_t base;
    switch (origin) {
        case 0:
            if (offset < 0) return -1;
            base = 0;
            break;
        case 1:
            base = static_cast<int64_t>(f->position_);
            break;
        case 2:
            if (f->length_unknown_) return -1;
            base = static_cast<int64_t>(f->length_);
            break;
        default:
            return -1;
    }
    // The sum is checked before it is formed, as signed overflow is undefined. A position past the
    // end is allowed: reads there give nothing, and a write leaves a hole that reads as zeros.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    f->position_ = static_cast<uint64_t>(base + offset);
    return base + offset;
}

// Makes the current position the end of the file, to shorten or to extend it. Changed blocks are
// written before the platform file is cut.
int CachedFile::set_end(CachedFile* f) {
    if (!CacheOps::valid(f) || f->error_) return 0;
    f->length_ = f->position_;
    f->length_changed_ = 1;
    f->length_unknown_ = 0;
    // A later extension must read zeros where the cut-off bytes were.
    if (CACHE_DATA != nullptr) {
        for (CacheBlock& b : CACHE_DATA->blocks) {
            // Only the block that contains the new end needs clearing. Blocks past it are dropped
            // by the sync below, and blocks before it keep all their bytes.
            if (b.owner != f || b.offset >= f->length_ || f->length_ - b.offset >= kCacheBlockSize)
                continue;
            CacheOps::reclaim(&b, true);
            uint32_t keep = static_cast<uint32_t>(f->length_ - b.offset);
            std::memset(b.buffer + keep, 0, kCacheBlockSize - keep);
        }
    }
    if (!CacheOps::sync(f, false)) return 0;
    return CacheOps::cut_platform(f) ? 1 : 0;
}

int64_t CachedFile::size(CachedFile* f) {
    return CacheOps::valid(f) && !f->length_unknown_ ? static_cast<int64_t>(f->length_) : -1;
}

int64_t CachedFile::tell(CachedFile* f) {
    return CacheOps::valid(f) ? static_cast<int64_t>(f->position_) : -1;
}

int CachedFile::flush(CachedFile* f) {
    if (!CacheOps::valid(f)) return 0;
    return CacheOps::sync(f, false);
}

// Frees the object even when it returns 0, so the pointer must not be used again. Only a null or
// unopened file is left alone.
int CachedFile::close(CachedFile* f) {
    if (!CacheOps::valid(f)) return 0;
    int ok = CacheOps::sync(f, true);
    // Blocks of a file whose write-back failed must not stay owned by a
    // freed object.
    if (CACHE_DATA != nullptr)
        for (CacheBlock& b : CACHE_DATA->blocks)
            if (b.owner == f) CacheOps::free_block(&b);
    // Sets the platform file's end to the logical length. It comes after the sync, and before the
    // position is restored because it moves it.
    if (f->length_changed_ && !f->error_ && !CacheOps::cut_platform(f)) ok = 0;
    // Reads leave this descriptor where it was, so the position is put back only if
    // save_position() recorded one.
    if (f->positional_fd_ >= 0) {
        if (f->position_saved_ &&
            seek_file_handle64(f->handle_, f->saved_position_, kSeekBegin) != f->saved_position_)
            ok = 0;
    } else if (f->borrowed_) {
        if (f->saved_position_ != 0 &&
            seek_file_handle64(f->handle_, f->saved_position_, kSeekBegin) != f->saved_position_)
            ok = 0;
    } else if (!close_file_handle(f->handle_)) {
        ok = 0;
    }
    delete f;
    return ok;
}

FileHandle CachedFile::platform_handle(CachedFile* f) {
    if (!CacheOps::valid(f)) return nullptr;
    // Changed blocks go out first, so that the caller sees current bytes through the handle. The
    // handle remains the file's own or its lender's.
    CacheOps::sync(f, false);
    CacheOps::save_position(f);
    // The caller may move the platform position behind our back.
    f->platform_position_ = UINT64_MAX;
    return f->handle_;
}

int CachedFile::copy_to_path(CachedFile* f, const char* path) {
    if (!CacheOps::valid(f)) return 0;
    // This open bypasses CachedFile::open(), so the count that invalidates lent prefixes is raised
    // here.
    ++g_write_opens;
    FileHandle out = open_named_file(path, kAccessWrite, 1, nullptr, kDispCreateAlways);
    if (out == kInvalidHandle) return 0;
    unsigned char buf[4096];
    int ok = seek(f, 0, 0) == 0 ? 1 : 0;
    uint32_t n = 1;
    while (ok && n != 0) {
        ok = read(f, buf, sizeof buf, &n);
        if (ok && n != 0) ok = write_file_handle(out, buf, n, nullptr);
    }
    close_file_handle(out);
    return ok;
}

// Replaces the destination's content with the whole source and returns the bytes copied, or -1.
// The two must be different files, as the destination is emptied first. `rotate` is called with 1
// after each piece, where a nonzero answer stops the copy, and with 0 once when the loop ends,
// failed or not.
int64_t cached_file_copy(CachedFile* destination, CachedFile* source, CopyRotateFn rotate,
                         void* kernel) {
    if (CachedFile::seek(source, 0, 0) != 0 || CachedFile::seek(destination, 0, 0) != 0 ||
        !CachedFile::set_end(destination))
        return -1;
    unsigned char buf[4096];
    int64_t total = 0;
    bool failed = false;
    for (;;) {
        uint32_t n = 0;
        if (!CachedFile::read(source, buf, sizeof buf, &n)) {
            failed = true;
            break;
        }
        if (n == 0) break;
        uint32_t written = 0;
        if (!CachedFile::write(destination, buf, n, &written) || written != n) {
            failed = true;
            break;
        }
        total += n;
        if (rotate != nullptr && rotate(kernel, 1) != 0) {
            failed = true;
            break;
        }
    }
    if (rotate != nullptr) rotate(kernel, 0);
    return failed ? -1 : total;
}

// Returns the bytes consumed, terminator included, so an empty line still gives a nonzero result
// and 0 means there is nothing to read. A line longer than `size` - 1 comes back in pieces over
// several calls.
uint32_t read_text_line(char* buffer, uint32_t size, CachedFile* file) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    int64_t start = CachedFile::tell(file);
    if (start < 0) return 0;
    uint32_t n = 0;
    CachedFile::read(file, buffer, size - 1, &n);
    if (n == 0) return 0;
    buffer[n] = '\0';
    uint32_t taken = n;
    for (uint32_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            buffer[i] = '\0';
            taken = i + 1;
            // Takes CR LF as one line end. For "ab", CR, LF, "cd" the CR is at index 2, `taken`
            // goes from 3 to 4, and the next call starts at "cd".
            if (taken < n && (buffer[taken] == '\r' || buffer[taken] == '\n')) ++taken;
            break;
        }
    }
    // The read ran ahead to fill the buffer, so the position goes back to just after the line.
    CachedFile::seek(file, start + taken, 0);
    return taken;
}
