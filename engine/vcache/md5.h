// MD5 (RFC 1321) behind a small provider record, as the content key and the
// cache database use it: callers allocate a context of the provider's size,
// start it, add bytes, and finish either the context or a copy of it (so the
// running digest can go on). Plain functions on caller-owned memory; safe
// from any thread as long as one context is used by one thread.
#ifndef QIV_VCACHE_MD5_H
#define QIV_VCACHE_MD5_H

#include <cstddef>
#include <cstdint>

namespace VCache {

// Context size in bytes: bit count (8), four state words (16), block (64).
constexpr std::size_t kMd5ContextSize = 88;
constexpr std::size_t kMd5DigestSize = 16;

// Starts a context. Returns 0, or -1 when the context is smaller than
// kMd5ContextSize, the digest size is not 16 or flags are not 0.
int md5_begin(void* ctx, std::size_t ctx_size, std::size_t digest_size, unsigned flags);
// Adds `len` bytes; a length of 0 or less adds nothing.
void md5_add(void* ctx, const void* data, long len);
// Writes the digest of a copy of the context to out (at least 16 bytes); the
// context itself can take more bytes. Returns 0, or -1 for a short buffer.
int md5_finish_copy(const void* ctx, std::uint8_t* out, std::size_t out_size);
// Finishes the context itself. Returns 0, or -1 for a short buffer.
int md5_finish(void* ctx, std::uint8_t* out, std::size_t out_size);

struct Md5Provider {
    std::size_t context_size;
    int (*begin)(void*, std::size_t, std::size_t, unsigned);
    void (*add)(void*, const void*, long);
    int (*finish_copy)(const void*, std::uint8_t*, std::size_t);
    int (*finish)(void*, std::uint8_t*, std::size_t);
};

const Md5Provider& md5_provider();

// One-shot digest of a buffer.
void md5_digest(const void* data, std::size_t len, std::uint8_t out[16]);

}  // namespace VCache

#endif
