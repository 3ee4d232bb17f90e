/*
 * Fills a TempDir with content that is hard to delete, lets its destructor run under a low
 * descriptor limit, then checks that the folder is gone and a link's target is not.
 */
#include "qivtest/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TempDir, IsPrivateAndRemovedWithDeepUnreadableContent) {
    std::string kept;
    // Declared outside the block because the limit is restored after the destructor has run.
    rlimit limit{};
    {
        qivtest::TempDir dir("qivtest-self");
        kept = dir.path();
        struct stat st {};
        ASSERT_EQ(lstat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A chain deeper than any path the kernel takes whole, made with *at calls.
        int fd = open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Each level adds 14 characters, so the path reaches 42000, far past Linux's PATH_MAX of
        // 4096.
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(mkdirat(fd, "nested-folder", 0700), 0);
            int next = openat(fd, "nested-folder", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        close(fd);
        qivtest::write_text(dir / "locked-file", "x");
        ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        qivtest::write_text(dir / "locked/inside", "y");
        // Without any mode bits an ordinary user cannot list this folder, so removal has to
        // restore access first.
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
        // Removal must delete the link itself and not follow it.
        ASSERT_EQ(symlink("/etc/passwd", (dir / "link").c_str()), 0);
        EXPECT_EQ(qivtest::read_text(dir / "locked-file"), "x");
        // Removed with few descriptors: far fewer than the chain's depth.
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        rlimit few = limit;
        // Lowering just the soft limit lets an unprivileged process raise it again later.
        few.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(qivtest::exists_nofollow(kept));
    struct stat st {};
    EXPECT_EQ(stat("/etc/passwd", &st), 0);
}

}  // namespace
