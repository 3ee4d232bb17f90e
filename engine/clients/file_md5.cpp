/*
 * Feeds the descriptor to one MD5 context block by block, so memory use does not grow with the
 * file, and writes to `out` only once the whole file has been read.
 */
#include "clients/file_md5.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vcache/md5.h"

namespace ScanDaemon {

std::uint32_t file_md5_hex(int fd, char* out, std::size_t out_size) {
    if (out == nullptr || out_size < 34) return 0x80000008;
    std::vector<unsigned char> ctx(VCache::kMd5ContextSize);
    VCache::md5_begin(ctx.data(), ctx.size(), VCache::kMd5DigestSize, 0);
    char block[8192];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        // An interrupted read has consumed nothing and is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0x80000008;
        if (n == 0) break;
        VCache::md5_add(ctx.data(), block, n);
    }
    std::uint8_t digest[VCache::kMd5DigestSize];
    VCache::md5_finish(ctx.data(), digest, sizeof digest);
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        // High half first: a byte of 0x4F gives "4" and then "F".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    out[32] = '\0';
    return 0;
}

}  // namespace ScanDaemon
