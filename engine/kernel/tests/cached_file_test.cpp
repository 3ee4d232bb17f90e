#include "kernel/cached_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/temp_files.h"
#include "qivtest/temp_dir.h"

using namespace qivio;

namespace {

class ReadCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(read_cache_acquire(), 1); }
    void TearDown() override { read_cache_release(); }

    // A file whose byte i is i mod 251.
    std::string make_file(const std::string& name, size_t size) {
        std::string path = dir_ + "/" + name;
        std::vector<char> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = char(i % 251);
        std::ofstream(path, std::ios::binary).write(data.data(), data.size());
        return path;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static CachedFile* open_rw(const std::string& path, uint32_t flags = 0) {
        return CachedFile::open(path.c_str(), 0xC0000000u, 0, nullptr, kDispOpenExisting, flags,
                                nullptr);
    }
    static int owned_blocks(const CachedFile* f) {
        int n = 0;
        for (const CacheBlock& b : CACHE_DATA->blocks) n += b.owner == f;
        return n;
    }

    qivtest::TempDir temp_;
    const std::string dir_ = temp_.path();
};

TEST_F(ReadCache, ReadsAcrossBlocksAndClipsAtLength) {
    std::string path = make_file("f", 100000);
    CachedFile* f =
        CachedFile::open(path.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting, 0, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CachedFile::size(f), 100000);
    ASSERT_EQ(CachedFile::seek(f, 65530, 0), 65530);
    unsigned char buf[16];
    uint32_t n = 0;
    ASSERT_EQ(CachedFile::read(f, buf, 10, &n), 1);
    ASSERT_EQ(n, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], (65530 + i) % 251) << i;
    EXPECT_EQ(owned_blocks(f), 2);  // 6 bytes from block 0, 4 from block 1

    ASSERT_EQ(CachedFile::seek(f, -4, 2), 99996);
    ASSERT_EQ(CachedFile::read(f, buf, 16, &n), 1);  // clipped count read in full
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(CachedFile::read(f, buf, 16, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(CachedFile::close(f), 1);
    EXPECT_EQ(owned_blocks(f), 0);
}

// A file whose length the platform cannot tell: the length is unknown (not
// 0), reads go to the end of the data, and nothing is written.
TEST_F(ReadCache, UnknownLengthReadsToTheEndOfTheData) {
    std::string path = make_file("f", 70000);
    struct SizeQueriesFail {
        SizeQueriesFail() { set_size_queries_fail(true); }
        ~SizeQueriesFail() { set_size_queries_fail(false); }
    };
    CachedFile* f = nullptr;
    {
        SizeQueriesFail seam;
        f = open_rw(path);
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CachedFile::size(f), -1);
    EXPECT_EQ(CachedFile::seek(f, -4, 2), -1);
    unsigned char buf[16];
    uint32_t n = 0;
    ASSERT_EQ(CachedFile::read(f, buf, 16, &n), 1);
    ASSERT_EQ(n, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], i % 251) << i;
    // Across the block boundary to the end of the data, which ends the read.
    ASSERT_EQ(CachedFile::seek(f, 69990, 0), 69990);
    ASSERT_EQ(CachedFile::read(f, buf, 16, &n), 1);
    ASSERT_EQ(n, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], (69990 + i) % 251) << i;
    ASSERT_EQ(CachedFile::read(f, buf, 16, &n), 1);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(CachedFile::seek(f, 0, 0), 0);
    EXPECT_EQ(CachedFile::write(f, "QQ", 2, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(CachedFile::close(f), 1);
    std::string data = contents(path);
    ASSERT_EQ(data.size(), 70000u);
    EXPECT_EQ(data[0], 0);
}

TEST_F(ReadCache, SeekRulesLeavePositionOnFailure) {
    std::string path = make_file("f", 100);
    CachedFile* f = open_rw(path);
    ASSERT_EQ(CachedFile::seek(f, 3, 0), 3);
    EXPECT_EQ(CachedFile::seek(f, -5, 1), -1);
    EXPECT_EQ(CachedFile::tell(f), 3);
    EXPECT_EQ(CachedFile::seek(f, -1, 0), -1);
    EXPECT_EQ(CachedFile::seek(f, 0, 3), -1);
    EXPECT_EQ(CachedFile::seek(f, -10, 2), 90);
    // Beyond 4 GiB is a valid logical position.
    EXPECT_EQ(CachedFile::seek(f, int64_t{5} << 30, 0), int64_t{5} << 30);
    CachedFile::close(f);

    EXPECT_EQ(CachedFile::seek(nullptr, 0, 0), -1);
    EXPECT_EQ(CachedFile::size(nullptr), -1);
    EXPECT_EQ(CachedFile::read(nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(CachedFile::close(nullptr), 0);
    EXPECT_EQ(CachedFile::platform_handle(nullptr), nullptr);
    EXPECT_EQ(CachedFile::open((dir_ + "/none").c_str(), kAccessRead, 0, nullptr, 3, 0, nullptr),
              nullptr);
}

TEST_F(ReadCache, WriteBeyondEndExtendsFileAtClose) {
    std::string path = make_file("f", 100);
    CachedFile* f = open_rw(path, kCachedNoEarlySync);
    ASSERT_EQ(CachedFile::seek(f, 200000, 0), 200000);
    uint32_t n = 0;
    ASSERT_EQ(CachedFile::write(f, "xyz", 3, &n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(CachedFile::size(f), 200003);
    // The gap reads as zeros before anything reached the disk.
    ASSERT_EQ(CachedFile::seek(f, 70000, 0), 70000);
    char c = 1;
    ASSERT_EQ(CachedFile::read(f, &c, 1, &n), 1);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(std::filesystem::file_size(path), 100u);  // no early write-back
    ASSERT_EQ(CachedFile::close(f), 1);
    std::string data = contents(path);
    ASSERT_EQ(data.size(), 200003u);
    EXPECT_EQ(data.substr(200000), "xyz");
    EXPECT_EQ(data[99], char(99));
    EXPECT_EQ(data[150000], 0);
}

// Every block has held a long file's data (and one was written) before a
// short file is read and written past its end: the gap reads and lands on
// disk as zeros, not as what the blocks held.
TEST_F(ReadCache, ReusedBlocksShowZerosPastTheData) {
    const size_t long_size = (kCacheBlockCount + 1) * size_t{kCacheBlockSize};
    std::string long_path = make_file("long", long_size);
    CachedFile* l = open_rw(long_path, kCachedNoEarlySync);
    ASSERT_NE(l, nullptr);
    std::vector<char> buf(kCacheBlockSize);
    uint32_t n = 0;
    for (int i = 0; i <= kCacheBlockCount; ++i)
        ASSERT_EQ(CachedFile::read(l, buf.data(), kCacheBlockSize, &n), 1);
    ASSERT_EQ(CachedFile::seek(l, 40000, 0), 40000);
    ASSERT_EQ(CachedFile::write(l, "\xff\xff", 2, &n), 1);
    ASSERT_EQ(CachedFile::close(l), 1);
    for (const size_t size : {size_t{30000}, size_t{10}, size_t{50000}, size_t{0}}) {
        SCOPED_TRACE(size);
        std::string path = make_file("short", size);
        // Each block serves twice, each time written further on.
        for (int round = 0; round <= 2 * kCacheBlockCount; ++round) {
            const size_t at = 50000 + size_t(round) * 500;
            CachedFile* s = open_rw(path, kCachedNoEarlySync);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(CachedFile::seek(s, int64_t(at), 0), int64_t(at));
            ASSERT_EQ(CachedFile::write(s, "end", 3, &n), 1);
            ASSERT_EQ(CachedFile::seek(s, 0, 0), 0);
            std::vector<char> got(at + 3);
            ASSERT_EQ(CachedFile::read(s, got.data(), uint32_t(at + 3), &n), 1);
            ASSERT_EQ(n, at + 3);
            for (size_t i = size; i < at; ++i) ASSERT_EQ(got[i], 0) << i;
            ASSERT_EQ(CachedFile::close(s), 1);
            std::string data = contents(path);
            ASSERT_EQ(data.size(), at + 3);
            for (size_t i = size; i < at; ++i) ASSERT_EQ(data[i], 0) << i;
            EXPECT_EQ(data.substr(at), "end");
            std::filesystem::resize_file(path, size);
        }
    }
}

TEST_F(ReadCache, BlockHoldsOnlyTheLengthSeenAtOpen) {
    std::string path = make_file("f", 100);
    CachedFile* f = open_rw(path, kCachedNoEarlySync);
    ASSERT_NE(f, nullptr);
    // Another writer appends after the open: the cached file keeps its length,
    // and a hole later made past it reads and is written as zeros.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(200, 'A');
    unsigned char buf[100];
    uint32_t n = 0;
    ASSERT_EQ(CachedFile::read(f, buf, 100, &n), 1);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(buf[99], 99);
    EXPECT_EQ(CachedFile::read(f, buf, 1, &n), 1);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(CachedFile::seek(f, 150, 0), 150);
    ASSERT_EQ(CachedFile::write(f, "z", 1, &n), 1);
    ASSERT_EQ(CachedFile::seek(f, 100, 0), 100);
    ASSERT_EQ(CachedFile::read(f, buf, 51, &n), 1);
    ASSERT_EQ(n, 51u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 51), std::string(50, '\0') + "z");
    ASSERT_EQ(CachedFile::close(f), 1);
    const std::string data = contents(path);
    ASSERT_EQ(data.size(), 151u);  // cut at the cached file's length
    EXPECT_EQ(data.substr(100), std::string(50, '\0') + "z");
}

TEST_F(ReadCache, FirstWriteSynchronisesOnceUnlessTemporary) {
    std::string path = make_file("f", 1000);
    CachedFile* f = open_rw(path);
    ASSERT_EQ(CachedFile::write(f, "AB", 2, nullptr), 1);
    EXPECT_EQ(contents(path).substr(0, 2), "AB");  // written back at once
    ASSERT_EQ(CachedFile::write(f, "CD", 2, nullptr), 1);
    // Only the first write is synchronised early.
    EXPECT_EQ(contents(path).substr(0, 4), std::string("AB") + char(2) + char(3));
    ASSERT_EQ(CachedFile::flush(f), 1);
    EXPECT_EQ(contents(path).substr(0, 4), "ABCD");
    EXPECT_EQ(contents(path).size(), 1000u);
    ASSERT_EQ(CachedFile::close(f), 1);
}

TEST_F(ReadCache, NinthBlockEvictsLeastRecentlyUsedWritingItBack) {
    std::string path = make_file("f", 9 * 65536);
    CachedFile* f = open_rw(path, kCachedNoEarlySync);
    // Block 0 dirty first, then blocks 1..7 read: block 0 is least recent.
    ASSERT_EQ(CachedFile::write(f, "D", 1, nullptr), 1);
    char c;
    for (int i = 1; i < 8; ++i) {
        ASSERT_EQ(CachedFile::seek(f, int64_t(i) * 65536, 0), int64_t(i) * 65536);
        ASSERT_EQ(CachedFile::read(f, &c, 1, nullptr), 1);
    }
    EXPECT_EQ(contents(path)[0], char(0));  // still only in the cache
    EXPECT_EQ(CACHE_DATA->tail->offset, 0u);
    // Touch block 1 again: it moves to the head; block 0 stays the tail.
    CachedFile::seek(f, 65536, 0);
    CachedFile::read(f, &c, 1, nullptr);
    EXPECT_EQ(CACHE_DATA->head->offset, 65536u);
    CachedFile::seek(f, 8 * 65536, 0);
    ASSERT_EQ(CachedFile::read(f, &c, 1, nullptr), 1);
    EXPECT_EQ(contents(path)[0], 'D');  // evicted and written back
    for (const CacheBlock& b : CACHE_DATA->blocks) EXPECT_NE(b.offset == 0 && b.owner == f, true);
    EXPECT_EQ(CACHE_DATA->tail->offset, 2u * 65536);  // next victim
    ASSERT_EQ(CachedFile::close(f), 1);
}

TEST_F(ReadCache, SetEndFreesBlocksBeyondWithoutWriting) {
    std::string path = make_file("f", 100000);
    CachedFile* f = open_rw(path, kCachedNoEarlySync);
    ASSERT_EQ(CachedFile::seek(f, 70000, 0), 70000);
    ASSERT_EQ(CachedFile::write(f, "Z", 1, nullptr), 1);  // dirty block 1
    EXPECT_EQ(owned_blocks(f), 1);
    CachedFile::seek(f, 5, 0);
    char c;
    CachedFile::read(f, &c, 1, nullptr);
    EXPECT_EQ(owned_blocks(f), 2);
    ASSERT_EQ(CachedFile::seek(f, 10, 0), 10);
    ASSERT_EQ(CachedFile::set_end(f), 1);
    EXPECT_EQ(owned_blocks(f), 1);  // block 1 freed, not written
    EXPECT_EQ(CachedFile::size(f), 10);
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
    // Extending again reads zeros where the cut bytes were.
    CachedFile::seek(f, 20, 0);
    ASSERT_EQ(CachedFile::write(f, "E", 1, nullptr), 1);
    ASSERT_EQ(CachedFile::close(f), 1);
    std::string data = contents(path);
    ASSERT_EQ(data.size(), 21u);
    EXPECT_EQ(data[9], char(9));
    EXPECT_EQ(data[10], 0);
    EXPECT_EQ(data[19], 0);
    EXPECT_EQ(data[20], 'E');
}

TEST_F(ReadCache, WriteFailsWhenBlockCannotBeRead) {
    std::string path = make_file("f", 1000);
    // A write-only platform handle: the block's read fails.
    FileHandle h = open_named_file(path.c_str(), kAccessWrite, 0, nullptr, kDispOpenExisting);
    ASSERT_NE(h, kInvalidHandle);
    CachedFile* f = CachedFile::open(nullptr, 0, 0, nullptr, 0, 0, h);
    ASSERT_NE(f, nullptr);
    uint32_t n = 77;
    EXPECT_EQ(CachedFile::write(f, "QQ", 2, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(owned_blocks(f), 0);
    EXPECT_EQ(CachedFile::close(f), 1);
    close_file_handle(h);
    std::string data = contents(path);
    ASSERT_EQ(data.size(), 1000u);  // nothing written back as zeros
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(data[i], char(i % 251)) << i;
}

TEST_F(ReadCache, BorrowedHandleStaysOpenAndGetsItsPositionBack) {
    std::string path = make_file("f", 500);
    FileHandle h = open_named_file(path.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting);
    ASSERT_EQ(seek_file_handle(h, 123, nullptr, kSeekBegin), 123);
    CachedFile* f = CachedFile::open(nullptr, 0, 0, nullptr, 0, 0, h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CachedFile::platform_handle(f), h);
    unsigned char c;
    ASSERT_EQ(CachedFile::read(f, &c, 1, nullptr), 1);
    EXPECT_EQ(c, 0);  // read from the start
    ASSERT_EQ(CachedFile::close(f), 1);
    EXPECT_EQ(seek_file_handle(h, 0, nullptr, kSeekCurrent), 123);
    EXPECT_EQ(read_file_handle(h, &c, 1, nullptr), 1);  // still open
    EXPECT_EQ(c, 123);
    close_file_handle(h);
}

// A borrowed descriptor read at explicit offsets: the caller's position is
// never moved, the length given is the one used (unknown when -1: asked), and
// handing the handle out saves the position so that close puts it back.
TEST_F(ReadCache, PositionalBorrowReadsWhereAskedAndKeepsTheCallersPosition) {
    std::string path = make_file("f", 100000);
    FileHandle h = open_named_file(path.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting);
    ASSERT_EQ(seek_file_handle(h, 77, nullptr, kSeekBegin), 77);
    const int fd = h->descriptor();
    struct Case {
        int64_t size;
        int64_t seen;
    } cases[] = {{-1, 100000}, {100000, 100000}, {300, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        CachedFile* f = CachedFile::borrow(h, c.size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(CachedFile::size(f), c.seen);
        std::vector<unsigned char> data(200);
        ASSERT_EQ(CachedFile::seek(f, c.seen - 100, 0), c.seen - 100);
        uint32_t n = 0;
        EXPECT_EQ(CachedFile::read(f, data.data(), 200, &n), 1);  // clipped at the length
        ASSERT_EQ(n, 100u);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(data[i], (c.seen - 100 + i) % 251) << i;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);  // never moved by the reads
        ASSERT_EQ(CachedFile::close(f), 1);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
    }
    CachedFile* f = CachedFile::borrow(h, -1);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(CachedFile::platform_handle(f), h);
    ASSERT_EQ(lseek(fd, 5000, SEEK_SET), 5000);  // what a user of the handle may do
    ASSERT_EQ(CachedFile::close(f), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
    close_file_handle(h);
    EXPECT_EQ(CachedFile::borrow(kInvalidHandle, 10), nullptr);
}

// A borrowed descriptor with its first bytes read already by the caller: the
// prefix is taken for those bytes (here it differs from the file, to show
// which was read), the file for the rest, and the file again once any file
// was opened for writing (a cure may have changed the bytes).
TEST_F(ReadCache, BorrowTakesTheCallersPrefixUntilAFileIsOpenedForWriting) {
    std::string path = make_file("f", 150000);
    FileHandle h = open_named_file(path.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting);
    ASSERT_NE(h, kInvalidHandle);
    const auto file_byte = [](uint64_t i) { return static_cast<unsigned char>(i % 251); };
    const auto read_at = [](CachedFile* f, uint64_t at, uint32_t count) {
        std::vector<unsigned char> data(count);
        uint32_t n = 0;
        EXPECT_EQ(CachedFile::seek(f, static_cast<int64_t>(at), 0), static_cast<int64_t>(at));
        EXPECT_EQ(CachedFile::read(f, data.data(), count, &n), 1);
        data.resize(n);
        return data;
    };
    struct Case {
        uint32_t prefix_length;  // of the 0xEE bytes given
    } cases[] = {{1}, {1000}, {kCacheBlockSize}};
    std::vector<unsigned char> prefix(kCacheBlockSize, 0xEE);
    const std::string big = make_file("big", size_t(kCacheBlockCount) * kCacheBlockSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix_length);
        CachedFile* f = CachedFile::borrow(h, 150000, prefix.data(), c.prefix_length);
        ASSERT_NE(f, nullptr);
        // Both sides of the prefix's end, and the second block.
        const std::vector<unsigned char> head = read_at(f, 0, kCacheBlockSize);
        ASSERT_EQ(head.size(), kCacheBlockSize);
        for (uint32_t i = 0; i < kCacheBlockSize; ++i)
            ASSERT_EQ(head[i], i < c.prefix_length ? 0xEE : file_byte(i)) << i;
        const std::vector<unsigned char> next = read_at(f, kCacheBlockSize, 100);
        for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(next[i], file_byte(kCacheBlockSize + i));
        // A file opened for writing (not even this one), then the first block
        // read again after the others pushed it out of the cache.
        const std::string other = make_file("other", 10);
        CachedFile* w = open_rw(other);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(CachedFile::close(w), 1);
        CachedFile* g =
            CachedFile::open(big.c_str(), kAccessRead, 0, nullptr, kDispOpenExisting, 0, nullptr);
        ASSERT_NE(g, nullptr);
        for (int i = 0; i < kCacheBlockCount; ++i) read_at(g, uint64_t(i) * kCacheBlockSize, 1);
        ASSERT_EQ(CachedFile::close(g), 1);
        for (const CacheBlock& b : CACHE_DATA->blocks) ASSERT_FALSE(b.owner == f && b.offset == 0);
        EXPECT_EQ(read_at(f, 0, 1).at(0), file_byte(0));
        ASSERT_EQ(CachedFile::close(f), 1);
    }
    close_file_handle(h);
}

// A prefix holding the whole first block is lent to the block, not copied:
// here it lies in a read-only page, so that any write to it would fault. A
// write or a cut through the borrowed file takes the block's own buffer back
// first, with the bytes; once the file is closed, the block serves another
// file with its own buffer, whose bytes past that file's end read as zeros.
TEST_F(ReadCache, WholeFirstBlockPrefixIsLentAndNeverWritten) {
    for (const size_t size : {size_t(100), size_t(150000)}) {
        SCOPED_TRACE(size);
        const std::string path = make_file("f", size);
        const std::string data = contents(path);
        const size_t length = std::min<size_t>(size, kCacheBlockSize);
        void* page = mmap(nullptr, kCacheBlockSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        std::memcpy(page, data.data(), length);
        ASSERT_EQ(mprotect(page, kCacheBlockSize, PROT_READ), 0);
        const auto* prefix = static_cast<const unsigned char*>(page);

        // Fill every block's own buffer first, so that a lent block that
        // kept stale bytes would show them.
        const std::string big = make_file("big", size_t(kCacheBlockCount) * kCacheBlockSize);
        CachedFile* g = open_rw(big);
        ASSERT_NE(g, nullptr);
        std::vector<unsigned char> junk(kCacheBlockSize, 0xAB);
        for (int i = 0; i < kCacheBlockCount; ++i) {
            ASSERT_EQ(CachedFile::seek(g, int64_t(i) * kCacheBlockSize, 0),
                      int64_t(i) * kCacheBlockSize);
            ASSERT_EQ(CachedFile::write(g, junk.data(), kCacheBlockSize, nullptr), 1);
        }
        ASSERT_EQ(CachedFile::close(g), 1);

        FileHandle h = open_named_file(path.c_str(), 0xC0000000u, 0, nullptr, kDispOpenExisting);
        ASSERT_NE(h, kInvalidHandle);
        CachedFile* f = CachedFile::borrow(h, int64_t(size), prefix, uint32_t(length));
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> got(size);
        uint32_t n = 0;
        ASSERT_EQ(CachedFile::read(f, got.data(), uint32_t(size), &n), 1);
        ASSERT_EQ(n, size);
        EXPECT_EQ(std::memcmp(got.data(), data.data(), size), 0);
        // A write to the first block takes it back with the bytes; for the
        // short file, a write past its end leaves a hole that reads zeros.
        ASSERT_EQ(CachedFile::seek(f, 10, 0), 10);
        ASSERT_EQ(CachedFile::write(f, "XY", 2, nullptr), 1);
        if (size < 200) {
            ASSERT_EQ(CachedFile::seek(f, 200, 0), 200);
            ASSERT_EQ(CachedFile::write(f, "Z", 1, nullptr), 1);
            ASSERT_EQ(CachedFile::seek(f, int64_t(size), 0), int64_t(size));
            ASSERT_EQ(CachedFile::read(f, got.data(), uint32_t(200 - size), &n), 1);
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], 0) << i;
        }
        ASSERT_EQ(CachedFile::seek(f, 0, 0), 0);
        ASSERT_EQ(CachedFile::read(f, got.data(), 12, &n), 1);
        EXPECT_EQ(std::string(got.begin(), got.begin() + 12), data.substr(0, 10) + "XY");
        ASSERT_EQ(CachedFile::close(f), 1);
        EXPECT_EQ(contents(path).substr(0, 12), data.substr(0, 10) + "XY");
        // A cut inside the lent block.
        f = CachedFile::borrow(h, int64_t(size), prefix, uint32_t(length));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(CachedFile::read(f, got.data(), 1, &n), 1);
        ASSERT_EQ(CachedFile::seek(f, 50, 0), 50);
        ASSERT_EQ(CachedFile::set_end(f), 1);
        ASSERT_EQ(CachedFile::close(f), 1);
        close_file_handle(h);
        EXPECT_EQ(contents(path), data.substr(0, 10) + "XY" + data.substr(12, 38));
        EXPECT_EQ(std::memcmp(page, data.data(), length), 0);

        // Another file in the blocks: a hole written past its end reads zeros.
        const std::string small = make_file("small", 30);
        CachedFile* s = open_rw(small);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(CachedFile::seek(s, 40000, 0), 40000);
        ASSERT_EQ(CachedFile::write(s, "Z", 1, nullptr), 1);
        std::vector<unsigned char> hole(40000);
        ASSERT_EQ(CachedFile::seek(s, 30, 0), 30);
        ASSERT_EQ(CachedFile::read(s, hole.data(), 39970, &n), 1);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(hole[i], 0) << i;
        ASSERT_EQ(CachedFile::close(s), 1);
        munmap(page, kCacheBlockSize);
    }
}

TEST_F(ReadCache, ReadTextLineTakesLineEnds) {
    std::string path = dir_ + "/text";
    std::ofstream(path, std::ios::binary) << "ab\r\ncd\nlast";
    CachedFile* f = open_rw(path);
    char buf[32];
    EXPECT_EQ(read_text_line(buf, sizeof buf, f), 4u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(CachedFile::tell(f), 4);
    EXPECT_EQ(read_text_line(buf, sizeof buf, f), 3u);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(read_text_line(buf, sizeof buf, f), 4u);  // no line end: the whole piece
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(read_text_line(buf, sizeof buf, f), 0u);
    EXPECT_STREQ(buf, "");
    CachedFile::seek(f, 0, 0);
    EXPECT_EQ(read_text_line(buf, 3, f), 2u);  // size bounds the piece
    EXPECT_STREQ(buf, "ab");
    CachedFile::close(f);
}

int g_rotations = 0;
int count_rotation(void*, int flag) {
    if (flag == 1) ++g_rotations;
    return 0;
}
int stop_rotation(void*, int flag) {
    return flag == 1 ? 1 : 0;
}

TEST_F(ReadCache, CopyBetweenFilesAndToPath) {
    std::string src_path = make_file("src", 10000);
    std::string dst_path = make_file("dst", 20000);
    CachedFile* src = open_rw(src_path);
    CachedFile* dst = open_rw(dst_path, kCachedNoEarlySync);
    g_rotations = 0;
    EXPECT_EQ(cached_file_copy(dst, src, count_rotation, nullptr), 10000);
    EXPECT_EQ(g_rotations, 3);
    EXPECT_EQ(cached_file_copy(dst, src, stop_rotation, nullptr), -1);
    ASSERT_EQ(CachedFile::close(dst), 1);
    EXPECT_EQ(std::filesystem::file_size(dst_path), 4096u);  // stopped after one piece

    std::string copy_path = dir_ + "/copy";
    ASSERT_EQ(CachedFile::copy_to_path(src, copy_path.c_str()), 1);
    EXPECT_EQ(contents(copy_path), contents(src_path));
    EXPECT_EQ(CachedFile::copy_to_path(src, (dir_ + "/no/such").c_str()), 0);
    CachedFile::close(src);
}

TEST_F(ReadCache, LargeSparseFileKeepsItsLength) {
    std::string path = dir_ + "/sparse";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(ftruncate(fd, (int64_t{4} << 30) + 10), 0);
    close(fd);
    CachedFile* f = open_rw(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CachedFile::size(f), (int64_t{4} << 30) + 10);
    ASSERT_EQ(CachedFile::seek(f, -2, 2), (int64_t{4} << 30) + 8);
    ASSERT_EQ(CachedFile::write(f, "HI", 2, nullptr), 1);
    ASSERT_EQ(CachedFile::close(f), 1);
    fd = open(path.c_str(), O_RDONLY);
    char buf[2];
    ASSERT_EQ(pread(fd, buf, 2, (int64_t{4} << 30) + 8), 2);
    EXPECT_EQ(std::string(buf, 2), "HI");
    ASSERT_EQ(pread(fd, buf, 2, 8), 2);
    EXPECT_EQ(std::string(buf, 2), std::string(2, '\0'));  // no wrap to the low offset
    close(fd);
}

TEST_F(ReadCache, CacheIsSharedAndFreedByLastUser) {
    EXPECT_EQ(read_cache_acquire(), 1);
    CacheData* c = CACHE_DATA;
    EXPECT_EQ(g_nCacheInitCount, 2);
    read_cache_release();
    EXPECT_EQ(CACHE_DATA, c);
    read_cache_release();
    EXPECT_EQ(CACHE_DATA, nullptr);
    EXPECT_EQ(CachedFile::open((dir_ + "/x").c_str(), 0, 0, nullptr, kDispCreateAlways, 0, nullptr),
              nullptr);
    read_cache_acquire();  // for TearDown
}

}  // namespace
