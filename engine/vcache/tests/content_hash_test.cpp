/*
 * Tests the content key by running compute_content_hash over prepared sample files and comparing
 * the status and key it gives. Most tests go through key_of, which pairs an open sample with a
 * name of the test's choosing, so contents and name can be varied separately. Where the length,
 * key size or descriptor itself is under test, the ContentHashFile is filled in directly instead.
 */
#include "vcache/content_hash.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

using namespace VCache;
using vcache_test::sample;

namespace {

struct KeyResult {
    std::uint32_t status;
    std::string key;
};

// The name given to the hash need not match the path opened. EXPECT is used for the open because
// gtest's ASSERT macros only work in functions returning void.
KeyResult key_of(const std::string& path, const std::string& name) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    fstat(fd, &st);
    ContentHashFile f;
    f.fd = fd;
    f.length = st.st_size;
    f.name = name;
    std::array<std::uint8_t, 8> key{};
    std::uint32_t status = compute_content_hash(f, key.data(), key.size());
    close(fd);
    return {status, vcache_test::hex(key.data(), key.size())};
}

}  // namespace

// For every format: a key exists, it is the same on every computation, it
// ignores the bytes the format leaves out and changes with covered bytes.
TEST(ContentKey, FormatsKeyCoveredBytesOnly) {
    const char* formats[] = {"pe",  "dosjump", "elf", "dosdrv", "lnk",
                             "ttf", "ole2",    "rar", "chm",    "zip"};
    for (const char* fmt : formats) {
        SCOPED_TRACE(fmt);
        // All three variants are keyed under this one name, because the name can change the key
        // too; a differing key then comes from the file alone.
        const std::string name = std::string("/srv/share/sample.") + fmt;
        KeyResult base = key_of(sample(fmt), name);
        ASSERT_EQ(base.status, kHashOk);
        EXPECT_EQ(key_of(sample(fmt), name).key, base.key);
        KeyResult same = key_of(sample(std::string(fmt) + ".same"), name);
        ASSERT_EQ(same.status, kHashOk);
        EXPECT_EQ(same.key, base.key);
        KeyResult diff = key_of(sample(std::string(fmt) + ".diff"), name);
        ASSERT_EQ(diff.status, kHashOk);
        EXPECT_NE(diff.key, base.key);
    }
}

TEST(ContentKey, WholeContentKeysMatchAnIndependentMd5) {
    // Each line holds a sample file, the name to key it under and the expected key in hex,
    // separated by blanks.
    std::ifstream in(sample("expected.txt"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string file, name, expected;
        words >> file >> name >> expected;
        KeyResult r = key_of(sample(file), name);
        EXPECT_EQ(r.status, kHashOk) << file;
        EXPECT_EQ(r.key, expected) << file;
        ++n;
    }
    // Without this count a missing list would pass, since the loop would never run.
    EXPECT_EQ(n, 4);
}

TEST(ContentKey, OddPeIsKeyedWholeNormalPeOnlyOverItsParts) {
    const std::string name = "prog.exe";
    // What sets these two samples apart lies outside the covered parts, so their keys agree; the
    // corresponding pair of odd samples below must differ.
    EXPECT_EQ(key_of(sample("pe_overlay_mid"), name).key, key_of(sample("pe"), name).key);
    KeyResult odd = key_of(sample("pe_odd"), name);
    ASSERT_EQ(odd.status, kHashOk);
    EXPECT_NE(key_of(sample("pe_odd_overlay_mid"), name).key, odd.key);
    EXPECT_NE(odd.key, key_of(sample("pe"), name).key);
}

TEST(ContentKey, FilesWithoutKey) {
    struct Case {
        const char* file;
        const char* why;
    };
    const Case cases[] = {
        {"text", "plain text"},
        {"inf_open", "signature value without closing dollar"},
        {"ttf_badlen", "table lengths do not add up"},
        {"ole2_dir17", "directory of 17 sectors"},
        {"chm_bigchunk", "chunk larger than the block"},
        {"zip_badcd", "central directory beyond the file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_of(sample(c.file), "x").status, kHashNotSupported) << c.why;
    // Counterpart of ole2_dir17 above: 16 directory sectors still give a key, 17 do not.
    EXPECT_EQ(key_of(sample("ole2_dir16"), "x").status, kHashOk);
}

TEST(ContentKey, NameTakesPartIgnoringAsciiCase) {
    // Both the folder and the file name differ in case from the next call; prog2 then changes the
    // name while the bytes stay the same.
    KeyResult a = key_of(sample("elf"), "/srv/Share/PROG");
    EXPECT_EQ(key_of(sample("elf"), "/srv/share/prog").key, a.key);
    EXPECT_NE(key_of(sample("elf"), "/srv/share/prog2").key, a.key);
}

// desktop.ini is recognised by the last component of the path given.
TEST(ContentKey, DesktopIniByItsLastPathComponent) {
    struct Case {
        const char* name;
        bool keyed;
    };
    // The sample gets a key only when its name is recognised, so the status alone decides. A
    // folder called desktop.ini does not count, nor does a path ending in a slash.
    const Case cases[] = {
        {"DESKTOP.INI", true},
        {"/srv/share/desktop.ini", true},
        {"/srv/share/Desktop.Ini", true},
        {"sub/desktop.ini", true},
        {"/srv/share/mydesktop.ini", false},
        {"/srv/desktop.ini/notes", false},
        {"/srv/share/desktop.ini.bak", false},
        {"/srv/share/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_of(sample("desktop.ini"), c.name).status,
                  c.keyed ? kHashOk : kHashNotSupported)
            << c.name;
    }
}

TEST(ContentKey, EmptyHugeAndBadKeySize) {
    qivtest::TempDir dir;
    vcache_test::share_folder(dir);
    std::string empty = dir.file("empty");
    vcache_test::write_file(empty, {});
    KeyResult r = key_of(empty, "empty");
    // An empty file is a success, not a file without a key.
    EXPECT_EQ(r.status, kHashOk);
    EXPECT_EQ(r.key, "0000000000000000");

    std::string huge = dir.file("huge");
    int fd = open(huge.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 2147483648 bytes, one more than a signed 32-bit length can hold. The shift is done in 64
    // bits because the value does not fit an int.
    ASSERT_EQ(ftruncate(fd, std::int64_t{1} << 31), 0);
    ASSERT_EQ(pwrite(fd, "MZ", 2, 0), 2);
    ContentHashFile f;
    f.fd = fd;
    f.length = std::int64_t{1} << 31;
    f.name = "huge";
    std::uint8_t key[8];
    EXPECT_EQ(compute_content_hash(f, key, 8), kHashNotSupported);
    // The length is lowered to 2 so that the refusal for size cannot hide the one for a 7-byte key
    // buffer.
    f.length = 2;
    EXPECT_EQ(compute_content_hash(f, key, 7), kHashBadKeySize);
    close(fd);
}

TEST(ContentKey, PermissionBitsOfCompoundFileAreCovered) {
    qivtest::TempDir dir;
    vcache_test::share_folder(dir);
    std::string copy = dir.file("doc");
    // Works on a copy, so that the mode changes leave the shared sample alone. Bytes and name stay
    // equal between the two keys; only 0644 against 0600 differs.
    vcache_test::write_file(copy, vcache_test::read_file(sample("ole2")));
    chmod(copy.c_str(), 0644);
    KeyResult before = key_of(copy, "doc");
    chmod(copy.c_str(), 0600);
    KeyResult after = key_of(copy, "doc");
    ASSERT_EQ(before.status, kHashOk);
    EXPECT_NE(before.key, after.key);
}

TEST(ContentKey, ReadsThroughTheDescriptorWithoutMovingIt) {
    int fd = open(sample("zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An arbitrary offset other than 0, so that both a rewind and a read that moves the position
    // would show below.
    ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
    struct stat st {};
    fstat(fd, &st);
    ContentHashFile f{fd, st.st_size, "zip"};
    std::uint8_t key[8];
    EXPECT_EQ(compute_content_hash(f, key, 8), kHashOk);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
    // Starts at 1 so that the 0 expected after reading at the end must have been stored by
    // read_at.
    std::size_t got = 1;
    char buf[4];
    EXPECT_EQ(read_at(f, st.st_size, buf, sizeof buf, &got), kHashEof);
    EXPECT_EQ(got, 0u);
    // An offset of 2 GiB is an error, not end of file, although it too lies past the end of the
    // sample.
    EXPECT_EQ(read_at(f, std::int64_t{1} << 31, buf, sizeof buf, &got), kHashReadError);
    close(fd);
    EXPECT_EQ(read_at(f, 0, buf, sizeof buf, &got), kHashReadError);
}
