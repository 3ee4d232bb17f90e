/*
 * Drives the handle-based file functions on real files in temporary folders and checks the outcome
 * both through the handle and by reading the file by its path. A handle test opens a path with a
 * disposition, works at the handle's current position and closes before it reads the file back.
 * One test goes past 4 GiB, where offsets and sizes need both 32-bit halves. The remaining tests
 * cover the name helpers and the attribute, permission and delete calls, which take a path instead
 * of a handle.
 */
#include "files/file_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files/temp_files.h"
#include "qivtest/temp_dir.h"

using namespace qivio;

namespace {

constexpr int64_t kFourGiB = int64_t{1} << 32;

struct DispositionCase {
    uint32_t disposition;
    bool exists_before;
    // When false, the failed open must also leave no file behind, and content_after is not looked
    // at.
    bool opens;
    std::string content_after;  // of a file that held "hello"
};

TEST(FileLayer, DispositionsCreateTruncateOrKeep) {
    const DispositionCase cases[] = {
        {kDispCreateNew, true, true, "hello"},  // opens an existing file without truncation
        {kDispCreateNew, false, true, ""},         {kDispCreateAlways, true, true, ""},
        {kDispOpenExisting, true, true, "hello"},  {kDispOpenExisting, false, false, ""},
        {kDispOpenAlways, true, true, "hello"},    {kDispTruncateExisting, true, true, ""},
        {kDispTruncateExisting, false, false, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        qivtest::TempDir dir;
        std::string path = dir / ("f" + std::to_string(i++));
        if (c.exists_before) qivtest::write_text(path, "hello");
        FileHandle h = open_named_file(path.c_str(), 0xC0000000u, 0, nullptr, c.disposition);
        SCOPED_TRACE(c.disposition);
        ASSERT_EQ(h != kInvalidHandle, c.opens);
        if (!c.opens) {
            EXPECT_FALSE(qivtest::exists_nofollow(path));
            continue;
        }
        EXPECT_EQ(file_handle_size(h, nullptr), c.content_after.size());
        EXPECT_EQ(close_file_handle(h), 1);
        EXPECT_EQ(qivtest::read_text(path), c.content_after);
    }
}

TEST(FileLayer, ReadWriteSeekOnDiskFile) {
    qivtest::TempDir dir;
    std::string path = dir / "data";
    FileHandle h = open_named_file(path.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(h, kInvalidHandle);
    uint32_t n = 0;
    ASSERT_EQ(write_file_handle(h, "0123456789", 10, &n), 1);
    EXPECT_EQ(n, 10u);
    // The write left the position at 10, so four back is 6 and the 16-byte read below gets only
    // the four bytes that remain.
    EXPECT_EQ(seek_file_handle(h, -4, nullptr, kSeekCurrent), 6);
    char buf[16] = {};
    ASSERT_EQ(read_file_handle(h, buf, sizeof buf, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "6789");
    EXPECT_EQ(seek_file_handle(h, -2, nullptr, kSeekEnd), 8);
    EXPECT_EQ(seek_file_handle(h, 3, nullptr, kSeekBegin), 3);
    // 7 is not a known origin. The refused seek must leave the position at 3, because the next
    // call cuts the file there and "012" is expected to remain.
    EXPECT_EQ(seek_file_handle(h, 0, nullptr, 7), -1);
    ASSERT_EQ(set_end_of_file_handle(h), 1);
    EXPECT_EQ(file_handle_size(h, nullptr), 3u);
    EXPECT_EQ(close_file_handle(h), 1);
    EXPECT_EQ(qivtest::read_text(path), "012");

    // The invalid handle is refused by every operation that takes it.
    EXPECT_EQ(close_file_handle(kInvalidHandle), 0);
    EXPECT_EQ(seek_file_handle(kInvalidHandle, 0, nullptr, 0), -1);
    EXPECT_EQ(set_end_of_file_handle(kInvalidHandle), 0);
    EXPECT_EQ(file_handle_size(kInvalidHandle, nullptr), 0u);
    EXPECT_EQ(
        open_named_file((dir / "missing").c_str(), kAccessRead, 0, nullptr, kDispOpenExisting),
        kInvalidHandle);
}

TEST(FileLayer, SparseFileBeyondFourGiBKeepsRealSizesAndOffsets) {
    qivtest::TempDir dir;
    std::string path = dir / "sparse";
    FileHandle h = open_named_file(path.c_str(), 0, 0, nullptr, kDispCreateAlways);
    ASSERT_NE(h, kInvalidHandle);
    // Seek to 4 GiB + 16 with the high word, write there: the bytes must land
    // at that offset, not wrap to 16.
    int32_t high = 1;
    // The offset is given in halves, 1 * 4 GiB + 16, and high receives the upper half of the new
    // position. The file is still empty, so the write below leaves a hole before its bytes.
    ASSERT_EQ(seek_file_handle(h, 16, &high, kSeekBegin), kFourGiB + 16);
    EXPECT_EQ(high, 1);
    uint32_t n = 0;
    ASSERT_EQ(write_file_handle(h, "FAR", 3, &n), 1);
    // Starts at 99 so that the 1 must come from the call. The size, 4 GiB + 19, comes back as 19
    // in the result and 1 here.
    uint32_t size_high = 99;
    EXPECT_EQ(file_handle_size(h, &size_high), 19u);
    EXPECT_EQ(size_high, 1u);
    EXPECT_EQ(file_handle_size64(h), kFourGiB + 19);

    // Truncation at a position beyond 4 GiB keeps the high part.
    ASSERT_EQ(seek_file_handle64(h, kFourGiB + 17, kSeekBegin), kFourGiB + 17);
    ASSERT_EQ(set_end_of_file_handle(h), 1);
    EXPECT_EQ(file_handle_size64(h), kFourGiB + 17);
    close_file_handle(h);

    int fd = open(path.c_str(), O_RDONLY);
    // The head starts as ones, so the zeros expected at offset 16 must come from the file; a
    // wrapped write would have left "FAR" there.
    char head[3] = {1, 1, 1}, far[2] = {};
    ASSERT_EQ(pread(fd, head, 3, 16), 3);
    EXPECT_EQ(std::string(head, 3), std::string(3, '\0'));
    // Two bytes are asked for but one is left: the cut at 4 GiB + 17 kept only the 'F' at 4 GiB +
    // 16.
    ASSERT_EQ(pread(fd, far, 2, kFourGiB + 16), 1);
    EXPECT_EQ(far[0], 'F');
    close(fd);
}

TEST(FileLayer, NameUtilities) {
    char word[] = "HELLO";
    // The first character keeps its case. The word is changed in place, so it has to be a writable
    // array and not a literal.
    EXPECT_STREQ(lower_case_tail(word), "Hello");
    char empty[] = "";
    EXPECT_EQ(lower_case_tail(empty), empty);
    EXPECT_EQ(lower_case_tail(nullptr), nullptr);

    char buf[32];
    char* name = nullptr;
    // The result is the number of characters copied, and name points into buf just after the last
    // slash, or at its start when there is none.
    EXPECT_EQ(split_file_name("/a/b/file.exe", sizeof buf, buf, &name), 13u);
    EXPECT_STREQ(name, "file.exe");
    EXPECT_EQ(split_file_name("plain", sizeof buf, buf, &name), 5u);
    EXPECT_EQ(name, buf);
    // Six bytes hold five characters and the terminator, leaving "/abc/". The name is looked for
    // in this cut copy, so it is the empty string after the last slash.
    EXPECT_EQ(split_file_name("/abc/defgh", 6, buf, &name), 5u);  // cut at n - 1
    EXPECT_STREQ(buf, "/abc/");
    EXPECT_STREQ(name, "");

    const char* s = "a/b/c";
    EXPECT_EQ(find_last_char(s, '/'), s + 3);
    EXPECT_EQ(pass_through(s), s);
}

TEST(FileLayer, AttributesAndWritableFlag) {
    qivtest::TempDir dir;
    std::string path = dir / "f";
    qivtest::write_text(path, "x");
    // Fixes the starting mode, so the checks do not depend on how the file was created.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(get_file_attributes(dir.path().c_str()) & kAttrDirectory, kAttrDirectory);
    EXPECT_EQ(get_file_attributes(path.c_str()) & kAttrDirectory, 0u);
    EXPECT_EQ(get_file_attributes((dir / "none").c_str()), 0u);

    // The flag works opposite to the function's name: 1 takes the write permission away, giving
    // 0444, and 0 gives read and write to everyone, 0666.
    ASSERT_EQ(set_file_writable(path.c_str(), 1), 1);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // Root may write whatever the mode bits say, so the read-only attribute is checked only for
    // other users.
    if (geteuid() != 0) {
        EXPECT_EQ(get_file_attributes(path.c_str()), kAttrReadOnly);
    }
    ASSERT_EQ(set_file_writable(path.c_str(), 0), 1);
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(set_file_writable((dir / "none").c_str(), 0), 0);

    EXPECT_EQ(delete_named_file(path.c_str()), 1);
    EXPECT_FALSE(qivtest::exists_nofollow(path));
    // The file is already gone, so a second delete reports failure.
    EXPECT_EQ(delete_named_file(path.c_str()), 0);
}

}  // namespace
