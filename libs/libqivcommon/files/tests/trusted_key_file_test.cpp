// Key files: the checks both readers share, and what each makes of the
// bytes (the text reader trims line ends and blanks, the byte reader keeps
// them: a binary key may end in any byte).
#include "files/trusted_key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qivtest/temp_dir.h"

namespace {

TEST(TrustedKeyFile, TextIsTrimmedAndBytesAreKept) {
    qivtest::TempDir dir;
    const std::string binary("VRrg\x01\x00 key\n\t\r \x00\n", 16);
    const std::string path = dir.write("keys", binary);
    std::string text, bytes, why;
    ASSERT_TRUE(read_trusted_key_file(path, text, why)) << why;
    EXPECT_EQ(text, std::string("VRrg\x01\x00 key\n\t\r \x00", 15));
    ASSERT_TRUE(read_trusted_key_bytes(path, bytes, why)) << why;
    EXPECT_EQ(bytes, binary);

    // Blanks alone are a key for the byte reader, nothing for the text one.
    const std::string blanks = dir.write("blanks", " \n");
    EXPECT_TRUE(read_trusted_key_bytes(blanks, bytes, why));
    EXPECT_EQ(bytes, " \n");
    EXPECT_FALSE(read_trusted_key_file(blanks, text, why));
    EXPECT_EQ(why, "the file is empty");
}

TEST(TrustedKeyFile, BothReadersRefuseFilesOthersCouldChange) {
    qivtest::TempDir dir;
    const std::string good = dir.write("good", "0001abc\n");
    ASSERT_EQ(symlink(good.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    const std::string writable = dir.write("writable", "0001abc\n");
    ASSERT_EQ(chmod(writable.c_str(), 0664), 0);
    const std::string large = dir.write("large", std::string(kMaxTrustedKeyFile + 1, 'k'));
    const std::string empty = dir.write("empty", "");
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {dir / "link", "it is a symbolic link"},
        {dir / "folder", "not a regular file"},
        {writable, "writable by group or others"},
        {large, "too large for a key"},
        {empty, "the file is empty"},
        {dir / "missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string out = "untouched", why;
        EXPECT_FALSE(read_trusted_key_bytes(c.path, out, why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        EXPECT_EQ(out, "untouched");
        why.clear();
        EXPECT_FALSE(read_trusted_key_file(c.path, out, why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
}

}  // namespace
