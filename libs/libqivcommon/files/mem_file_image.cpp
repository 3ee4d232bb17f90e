/*
 * Keeps a file's bytes in memory as a table of fixed-size pages, with a length and a position that
 * moves as on a disk file. A byte at position p lives in slot p / kMemPageSize, at offset p %
 * kMemPageSize. Table and pages come from the allocator, which counts them against its budget and
 * may refuse. Growth goes through reserve, which calls grow_table first, and only then are bytes
 * copied or cleared. Filled slots form an unbroken run from slot 0, and read, write_to and the
 * shrinking path of set_length rely on that.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/temp_files.h"

namespace qivio {

TMemFileImage::~TMemFileImage() {
    if (table_ == nullptr) return;
    // Slots past the last page are null, and the manager's release ignores a null block. The sizes
    // passed must equal those allocated, or its count of memory in use drifts.
    for (std::size_t i = 0; i < entries_; ++i) allocator_->release(table_[i], kMemPageSize);
    allocator_->release(table_, entries_ * sizeof(void*));
}

std::size_t TMemFileImage::pages() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < entries_; ++i) n += table_[i] != nullptr;
    return n;
}

// Old and new table exist side by side during the copy, so the budget must hold both for a moment.
// On failure the old table is untouched.
int TMemFileImage::grow_table(std::size_t n) {
    if (entries_ >= n) return 1;
    if (n > SIZE_MAX / sizeof(void*)) return 0;
    void** table = static_cast<void**>(allocator_->allocate(n * sizeof(void*), this));
    if (table == nullptr) return 0;
    if (entries_ != 0) std::memcpy(table, table_, entries_ * sizeof(void*));
    // Null marks a slot without a page; reserve and the readers test for it.
    std::fill(table + entries_, table + n, nullptr);
    if (table_ != nullptr) allocator_->release(table_, entries_ * sizeof(void*));
    table_ = table;
    entries_ = n;
    return 1;
}

int TMemFileImage::reserve(uint64_t new_length) {
    // Rounds up: one byte more than a full page needs two pages.
    uint64_t needed64 = (new_length + kMemPageSize - 1) / kMemPageSize;
    // Half of the largest possible table leaves room for rounding up to a whole kMemTableStep
    // below.
    if (needed64 > SIZE_MAX / sizeof(void*) / 2) return 0;
    std::size_t needed = static_cast<std::size_t>(needed64);
    std::size_t rounded = (needed + kMemTableStep - 1) / kMemTableStep * kMemTableStep;
    if (!grow_table(rounded)) return 0;
    // Pages below the current length exist already, so the search starts at the page holding the
    // end. A slot there may be filled too, left by a cut or by an earlier call that failed midway;
    // it is kept with its old bytes.
    for (std::size_t i = static_cast<std::size_t>(length_ / kMemPageSize); i < needed; ++i) {
        if (table_[i] != nullptr) continue;
        void* page = allocator_->allocate(kMemPageSize, this);
        if (page == nullptr) return 0;
        std::memset(page, 0, kMemPageSize);
        table_[i] = page;
    }
    return 1;
}

int TMemFileImage::write(const void* buffer, std::size_t size, std::size_t* count) {
    if (count) *count = 0;
    if (size == 0) return 1;
    uint64_t end = position_ + size;
    // Memory is secured before any byte or the position changes, so after a failure the caller can
    // write the same data elsewhere.
    if (end > length_ && !reserve(end)) return 0;
    // A write that starts beyond the length leaves a gap: pages that held
    // bytes cut off earlier must read as zeros again, like a disk file's hole.
    if (position_ > length_) {
        uint64_t from = length_;
        while (from < position_) {
            std::size_t in_page = static_cast<std::size_t>(from % kMemPageSize);
            std::size_t piece = static_cast<std::size_t>(
                std::min<uint64_t>(kMemPageSize - in_page, position_ - from));
            std::memset(static_cast<char*>(table_[from / kMemPageSize]) + in_page, 0, piece);
            from += piece;
        }
    }
    const char* src = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        std::size_t in_page = static_cast<std::size_t>(position_ % kMemPageSize);
        std::size_t piece = std::min(kMemPageSize - in_page, size - done);
        std::memcpy(static_cast<char*>(table_[position_ / kMemPageSize]) + in_page, src + done,
                    piece);
        done += piece;
        position_ += piece;
    }
    if (position_ > length_) length_ = position_;
    if (count) *count = done;
    return 1;
}

// Reaching the end is a success with a short count; a position at or beyond the length gives a
// count of 0.
int TMemFileImage::read(void* buffer, std::size_t size, std::size_t* count) {
    if (count) *count = 0;
    if (table_ == nullptr) return 1;
    char* dst = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size && position_ < length_) {
        uint64_t index = position_ / kMemPageSize;
        if (index >= entries_ || table_[index] == nullptr) break;
        std::size_t in_page = static_cast<std::size_t>(position_ % kMemPageSize);
        std::size_t piece = std::min<uint64_t>(
            {kMemPageSize - in_page, length_ - position_, uint64_t(size - done)});
        std::memcpy(dst + done, static_cast<char*>(table_[index]) + in_page, piece);
        done += piece;
        position_ += piece;
    }
    if (count) *count = done;
    return 1;
}

int TMemFileImage::set_length(uint64_t n) {
    if (n > length_) {
        // Extend like a disk file: the new bytes read as zeros.
        if (!reserve(n)) return 0;
        // The page at the old end may still hold bytes from before a cut, so clearing starts at
        // the old length, not at the first new page.
        uint64_t from = length_;
        while (from < n) {
            std::size_t in_page = static_cast<std::size_t>(from % kMemPageSize);
            std::size_t piece =
                static_cast<std::size_t>(std::min<uint64_t>(kMemPageSize - in_page, n - from));
            std::memset(static_cast<char*>(table_[from / kMemPageSize]) + in_page, 0, piece);
            from += piece;
        }
        length_ = n;
        return 1;
    }
    length_ = n;
    // The page that holds position n stays, even when n falls exactly on its start; release begins
    // with the next slot and ends at the first empty one. The position is left alone and may now
    // lie beyond the length.
    for (uint64_t i = n / kMemPageSize + 1; i < entries_; ++i) {
        if (table_[i] == nullptr) break;
        allocator_->release(table_[i], kMemPageSize);
        table_[i] = nullptr;
    }
    return 1;
}

// Writes from the descriptor's current offset and leaves the image unchanged, so a failed copy
// loses nothing in memory.
int TMemFileImage::write_to(int fd) const {
    if (table_ == nullptr) return 1;
    uint64_t written = 0;
    for (std::size_t i = 0; written < length_; ++i) {
        if (i >= entries_ || table_[i] == nullptr) return 0;
        std::size_t piece =
            static_cast<std::size_t>(std::min<uint64_t>(kMemPageSize, length_ - written));
        const char* src = static_cast<const char*>(table_[i]);
        std::size_t off = 0;
        while (off < piece) {
            // A write may take fewer bytes than asked; the loop continues with the rest of the
            // page.
            ssize_t n = ::write(fd, src + off, piece - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            if (n == 0) return 0;
            off += static_cast<std::size_t>(n);
        }
        written += piece;
    }
    return 1;
}

}  // namespace qivio
