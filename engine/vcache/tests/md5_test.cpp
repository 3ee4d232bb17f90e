/*
 * Checks MD5 both in one call through md5_digest and in pieces through md5_begin, md5_add and the
 * two finishing calls. The piecewise state lives in a buffer the caller supplies, and md5_begin
 * must succeed before data is added.
 */
#include "vcache/md5.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace VCache;

TEST(Md5, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The longer inputs cross the 64-byte block size: 80 bytes are one block and 16 bytes, 1000
    // are 15 blocks and 40 bytes.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        std::uint8_t d[16];
        md5_digest(c.input.data(), c.input.size(), d);
        EXPECT_EQ(vcache_test::hex(d, 16), c.digest) << c.input.substr(0, 20);
    }
}

TEST(Md5, FinishCopyLetsTheDigestGoOnAndPiecesMatchOneShot) {
    alignas(8) std::uint8_t ctx[kMd5ContextSize];
    ASSERT_EQ(md5_begin(ctx, sizeof ctx, 16, 0), 0);
    md5_add(ctx, "a", 1);
    // Zero and negative lengths must add nothing, so the context holds just "abc" when the copy is
    // finished.
    md5_add(ctx, "", 0);
    md5_add(ctx, "bc", -5);
    md5_add(ctx, "bc", 2);
    std::uint8_t d[16];
    ASSERT_EQ(md5_finish_copy(ctx, d, sizeof d), 0);
    EXPECT_EQ(vcache_test::hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
    md5_add(ctx, "d", 1);
    ASSERT_EQ(md5_finish(ctx, d, sizeof d), 0);
    std::uint8_t one[16];
    md5_digest("abcd", 4, one);
    EXPECT_EQ(std::memcmp(d, one, 16), 0);
}

TEST(Md5, BeginRefusesBadArguments) {
    alignas(8) std::uint8_t ctx[kMd5ContextSize];
    // Each call spoils one argument: the context size, the digest length, then the last parameter.
    EXPECT_EQ(md5_begin(ctx, 87, 16, 0), -1);
    EXPECT_EQ(md5_begin(ctx, sizeof ctx, 20, 0), -1);
    EXPECT_EQ(md5_begin(ctx, sizeof ctx, 16, 1), -1);
    std::uint8_t d[16];
    ASSERT_EQ(md5_begin(ctx, sizeof ctx, 16, 0), 0);
    EXPECT_EQ(md5_finish(ctx, d, 15), -1);
}
