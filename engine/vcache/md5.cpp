/*
 * Computes MD5 digests piece by piece in a context that the caller owns. md5_begin() sets the
 * start state, md5_add() runs full 64-byte blocks through transform() and keeps the remainder in
 * the context, and finishing appends the padding and the bit length through md5_add() itself. A
 * context must be begun before bytes are added. md5_finish() uses it up, whereas md5_finish_copy()
 * leaves it ready for more.
 */
#include "vcache/md5.h"

#include <cstring>

namespace VCache {
namespace {

// Laid over the caller's raw bytes, so it holds no pointers and can be duplicated with memcpy.
// Only the first (bits / 8) % 64 bytes of block are pending input; the rest is stale.
struct Md5Context {
    std::uint64_t bits;
    std::uint32_t state[4];
    std::uint8_t block[64];
};
static_assert(sizeof(Md5Context) == kMd5ContextSize, "context layout");

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must be 1 to 31, as the entries of kShift are, because a shift by 32 is undefined.
std::uint32_t rotl(std::uint32_t x, int c) {
    return (x << c) | (x >> (32 - c));
}

void transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<std::uint32_t>(block[i * 4]) |
               (static_cast<std::uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<std::uint32_t>(block[i * 4 + 2]) << 16) |
               (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // The four 16-step rounds differ in their mixing function and in the order they read the
    // words: step 16 takes word (5 * 16 + 1) % 16 = 1, step 17 takes word 6.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        std::uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = tmp;
    }
    // Adding to the old state instead of replacing it chains this block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void finish_into(Md5Context* c, std::uint8_t* out) {
    // Saved first, because adding the padding raises c->bits and the length to append is that of
    // the message alone.
    std::uint64_t bits = c->bits;
    static const std::uint8_t pad[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((bits / 8) % 64);
    // Fills up to 56 modulo 64 so that the 8 length bytes end a block: 3 pending bytes take 53,
    // while 60 leave no room for the length and take 60, running into a second block.
    std::size_t pad_len = used < 56 ? 56 - used : 120 - used;
    md5_add(c, pad, static_cast<long>(pad_len));
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    md5_add(c, len, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = static_cast<std::uint8_t>(c->state[i] >> (8 * j));
}

}  // namespace

int md5_begin(void* ctx, std::size_t ctx_size, std::size_t digest_size, unsigned flags) {
    if (!ctx || ctx_size < kMd5ContextSize || digest_size != kMd5DigestSize || flags != 0)
        return -1;
    auto* c = static_cast<Md5Context*>(ctx);
    c->bits = 0;
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    std::memset(c->block, 0, sizeof c->block);
    return 0;
}

void md5_add(void* ctx, const void* data, long len) {
    if (len <= 0) return;
    auto* c = static_cast<Md5Context*>(ctx);
    auto* p = static_cast<const std::uint8_t*>(data);
    // Taken before bits is raised, since it is the fill level of block that earlier calls left.
    std::size_t used = static_cast<std::size_t>((c->bits / 8) % 64);
    c->bits += static_cast<std::uint64_t>(len) * 8;
    auto n = static_cast<std::size_t>(len);
    if (used) {
        std::size_t take = 64 - used < n ? 64 - used : n;
        std::memcpy(c->block + used, p, take);
        p += take;
        n -= take;
        if (used + take < 64) return;
        transform(c->state, c->block);
    }
    while (n >= 64) {
        transform(c->state, p);
        p += 64;
        n -= 64;
    }
    // No pending bytes remain at this point, so the tail starts at the front of block.
    if (n) std::memcpy(c->block, p, n);
}

int md5_finish_copy(const void* ctx, std::uint8_t* out, std::size_t out_size) {
    if (out_size < kMd5DigestSize) return -1;
    Md5Context copy;
    std::memcpy(&copy, ctx, sizeof copy);
    finish_into(&copy, out);
    return 0;
}

// Pads the state in place, so the context needs md5_begin() before another use.
int md5_finish(void* ctx, std::uint8_t* out, std::size_t out_size) {
    if (out_size < kMd5DigestSize) return -1;
    finish_into(static_cast<Md5Context*>(ctx), out);
    return 0;
}

const Md5Provider& md5_provider() {
    static const Md5Provider p{kMd5ContextSize, md5_begin, md5_add, md5_finish_copy, md5_finish};
    return p;
}

void md5_digest(const void* data, std::size_t len, std::uint8_t out[16]) {
    Md5Context c;
    md5_begin(&c, sizeof c, kMd5DigestSize, 0);
    md5_add(&c, data, static_cast<long>(len));
    md5_finish(&c, out, kMd5DigestSize);
}

}  // namespace VCache
