// Content key of a file: a 64-bit key made of the file's name and of those
// parts of its content that matter for a virus check, chosen by the file's
// format (executables, shell links, fonts, compound files, compiled help,
// ZIP and RAR archives, setup information texts, desktop.ini). Files of
// other formats have no key. The file status cache keys its records by it.
//
// The key is read through the descriptor given (with pread, so the
// descriptor's position is left alone): callers pass the very descriptor
// they scan. Every length and offset read from the file is checked; hostile
// files end with "no key" or a key, never a crash. Plain functions: safe from
// several threads on different files.
#ifndef QIV_VCACHE_CONTENT_HASH_H
#define QIV_VCACHE_CONTENT_HASH_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace VCache {

// Status codes of the content key.
constexpr std::uint32_t kHashOk = 0;
constexpr std::uint32_t kHashEof = 0x2041;               // read_at: no byte (success)
constexpr std::uint32_t kHashNotSupported = 0x800001C5;  // no key for this file
constexpr std::uint32_t kHashReadError = 0x80000040;
constexpr std::uint32_t kHashBadKeySize = 0x80000046;

constexpr std::size_t kContentKeySize = 8;
constexpr std::size_t kFirstBlockSize = 4096;
constexpr std::size_t kMaxNameLength = 4095;

struct ContentHashFile {
    int fd = -1;              // opened for reading; not owned
    std::int64_t length = 0;  // length of the file
    std::string name;         // path given to the cache, or "tmp-mail" (at most 4095 bytes)
};

// Computes the key into key_out (key_size must be 8). Returns kHashOk,
// kHashNotSupported (no key: the file is always scanned), kHashReadError when
// the file cannot be read, kHashBadKeySize.
std::uint32_t compute_content_hash(const ContentHashFile& file, std::uint8_t* key_out,
                                   std::size_t key_size);

// Reads up to `size` bytes at `offset` (offsets of 2^31 or more fail).
// Returns kHashOk with *count > 0, kHashEof with *count == 0 at the end of
// the file, kHashReadError when seeking or reading fails.
std::uint32_t read_at(const ContentHashFile& file, std::int64_t offset, void* buffer,
                      std::size_t size, std::size_t* count);

}  // namespace VCache

#endif
