// Shared state of the content-key handlers (content_hash.cpp and
// content_hash_docs.cpp).
#ifndef QIV_VCACHE_CONTENT_HASH_INTERNAL_H
#define QIV_VCACHE_CONTENT_HASH_INTERNAL_H

#include "vcache/content_hash.h"
#include "vcache/md5.h"

#include <cstring>

namespace VCache::detail {

// Little- and big-endian fields of a buffer of `size` bytes; a field that
// does not lie wholly inside the buffer reads as 0.
inline std::uint32_t le16(const std::uint8_t* b, std::size_t size, std::uint64_t off) {
    if (off > size || size - off < 2) return 0;
    return b[off] | (static_cast<std::uint32_t>(b[off + 1]) << 8);
}
inline std::uint32_t le32(const std::uint8_t* b, std::size_t size, std::uint64_t off) {
    if (off > size || size - off < 4) return 0;
    return b[off] | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) |
           (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* b, std::size_t size, std::uint64_t off) {
    return le32(b, size, off) | (static_cast<std::uint64_t>(le32(b, size, off + 4)) << 32);
}
inline std::uint32_t be16(const std::uint8_t* b, std::size_t size, std::uint64_t off) {
    if (off > size || size - off < 2) return 0;
    return (static_cast<std::uint32_t>(b[off]) << 8) | b[off + 1];
}
inline std::uint32_t be32(const std::uint8_t* b, std::size_t size, std::uint64_t off) {
    if (off > size || size - off < 4) return 0;
    return (static_cast<std::uint32_t>(b[off]) << 24) |
           (static_cast<std::uint32_t>(b[off + 1]) << 16) |
           (static_cast<std::uint32_t>(b[off + 2]) << 8) | b[off + 3];
}
inline void put32(std::uint8_t* b, std::size_t size, std::uint64_t off, std::uint32_t v) {
    if (off > size || size - off < 4) return;
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct HashState {
    const ContentHashFile& file;
    std::uint8_t block[kFirstBlockSize];
    std::size_t count = 0;  // bytes of the file's first read
    alignas(8) std::uint8_t md5[kMd5ContextSize];

    explicit HashState(const ContentHashFile& f) : file(f) { std::memset(block, 0, sizeof block); }

    void add(const void* p, std::size_t n) { md5_add(md5, p, static_cast<long>(n)); }
    void add_block(std::uint64_t from, std::uint64_t n) {
        if (from >= kFirstBlockSize) return;
        if (n > kFirstBlockSize - from) n = kFirstBlockSize - from;
        add(block + from, static_cast<std::size_t>(n));
    }
    std::uint64_t length() const { return static_cast<std::uint64_t>(file.length); }

    // A fixed-size read: the bytes beyond the end of the file read as zero.
    // False on a read failure; *got tells how many bytes the file gave.
    bool read_fixed(std::int64_t offset, void* buf, std::size_t size, std::size_t* got);
    // Adds the file's bytes [from, to) (stops at the end of the file), reading
    // through the first block. False on a read failure.
    bool hash_range(std::uint64_t from, std::uint64_t to);
    // Adds min(chunk, to - offset) bytes at from, from + step, ... below to.
    bool hash_strided_range(std::uint64_t from, std::uint64_t to, std::uint64_t step,
                            std::uint64_t chunk);
};

bool hash_lnk(HashState& s);
bool hash_truetype(HashState& s);
bool hash_compound_file(HashState& s);
bool hash_chm(HashState& s);
bool hash_zip(HashState& s);
bool hash_rar(HashState& s);
bool hash_inf(HashState& s);
bool hash_desktop_ini(HashState& s);

}  // namespace VCache::detail

#endif
