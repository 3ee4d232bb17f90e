/*
 * Exercises SfdbDatabase through open, put, get, erase and close, mostly with 12-byte data. The
 * fixture gives a test a temporary folder holding the database path and a shared folder, in which
 * the database keeps its working copy; the file at the path is written at close. The tests
 * therefore judge three things: the status and data the calls return, the bytes of the saved file,
 * and how the calls react when the mapped working copy is altered. Capacities are computed from
 * the page size, since a bucket fills one page.
 */
#include "vcache/sfdb.h"

#include "test_util.h"
#include "winapi/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace VCache;

namespace {

using Key = std::array<std::uint8_t, 8>;
using Data = std::array<std::uint8_t, 12>;

// Lays both words out little-endian, so the top bits of w1 end up in the last byte: w1 =
// 0x80000001 gives 01 00 00 80 in bytes 4 to 7. The growth test varies that top bit to get entries
// on both sides of a split.
Key make_key(std::uint32_t w0, std::uint32_t w1) {
    Key k;
    for (int i = 0; i < 4; ++i) {
        k[i] = static_cast<std::uint8_t>(w0 >> (8 * i));
        k[4 + i] = static_cast<std::uint8_t>(w1 >> (8 * i));
    }
    return k;
}

// Gives twelve consecutive values cut to 8 bits, so make_data(255) starts ff 00 01. Values of v
// that differ by 256 give equal data.
Data make_data(std::uint32_t v) {
    Data d{};
    for (int i = 0; i < 12; ++i) d[i] = static_cast<std::uint8_t>(v + i);
    return d;
}

// A bucket page starts with a 4-byte count, followed by 28-byte entries when the data is 12 bytes
// long. A 4096-byte page gives (4096 - 4) / 28 = 146 entries, with 4 bytes left over.
std::uint32_t entries_per_bucket() {
    DWORD page = 0;
    GetPageSize(&page);
    return (page - 4) / 28;
}

// The working copy's header takes a whole page, so this is also the offset of the first bucket,
// and a copy with one bucket is two pages long.
std::uint32_t header_area() {
    DWORD page = 0;
    GetPageSize(&page);
    return page;
}

class Sfdb : public ::testing::Test {
protected:
    void SetUp() override { vcache_test::share_folder(dir); }

    qivtest::TempDir dir;
    // Must stay declared after dir, because members are initialised in declaration order and this
    // one calls dir.file().
    std::string db = dir.file("vcache.db");
};

}  // namespace

TEST_F(Sfdb, NewDatabaseStartsEmptyWithOneBucketAndIsWrittenAtClose) {
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    EXPECT_EQ(d.bucket_count(), 1u);
    Key k = make_key(1, 2);
    Data out{};
    EXPECT_EQ(d.get(k.data(), out.data(), 12), kSfdbNotFound);
    Data in = make_data(7);
    EXPECT_EQ(d.put(k.data(), in.data(), 12), kSfdbOk);
    // Putting identical data again still counts as a replacement; the status goes by the key, not
    // by whether the data changed.
    EXPECT_EQ(d.put(k.data(), in.data(), 12), kSfdbReplaced);
    EXPECT_EQ(d.get(k.data(), out.data(), 12), kSfdbOk);
    EXPECT_EQ(out, in);
    EXPECT_EQ(d.put(k.data(), in.data(), 8), kSfdbBadRecordSize);
    EXPECT_EQ(d.close(), kSfdbOk);
    auto file = vcache_test::read_file(db);
    // Ends the test before file[76] could be read out of range. The exact size checked below is 80
    // header bytes, a 4-byte bucket count and one 24-byte record, 108 in all.
    ASSERT_GE(file.size(), 80u + 4 + 24);
    EXPECT_EQ(std::memcmp(file.data(), "SFDB", 4), 0);
    EXPECT_EQ(file[76], 3);  // digest and scrambling
    EXPECT_EQ(file.size(), 80u + 4 + 24);
    // Records are stored scrambled: the key's bytes do not appear in clear.
    EXPECT_EQ(std::search(file.begin() + 80, file.end(), k.begin(), k.end()), file.end());
}

TEST_F(Sfdb, SaveAndReloadGiveTheSameEntriesAndDays) {
    std::uint32_t day = 740000;
    {
        SfdbDatabase d;
        // The lambda captures day by reference, so assigning to day moves the database's clock.
        // The variable lives outside the block and so outlasts the database that reads it.
        d.set_day_source([&] { return day; });
        ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
        for (std::uint32_t i = 0; i < 400; ++i) {
            day = 740000 + i;
            // Both multipliers are odd, so different i give different words even after wrapping at
            // 32 bits, and the second word spreads over its top bits: i = 1 gives 0x9E3779B1. With
            // 146 entries to a 4096-byte page, 400 of them cannot stay in one bucket.
            Key k = make_key(i * 7919, i * 2654435761u);
            Data v = make_data(i);
            ASSERT_EQ(d.put(k.data(), v.data(), 12), kSfdbOk);
        }
        EXPECT_GT(d.bucket_count(), 1u);
        ASSERT_EQ(d.close(), kSfdbOk);
    }
    // The first object is closed and gone by now, so these entries have to come from what it
    // saved.
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    for (std::uint32_t i = 0; i < 400; ++i) {
        Key k = make_key(i * 7919, i * 2654435761u);
        Data out{};
        ASSERT_EQ(d.get(k.data(), out.data(), 12), kSfdbOk) << i;
        EXPECT_EQ(out, make_data(i));
    }
    EXPECT_EQ(d.erase(make_key(0, 0).data()), kSfdbOk);
    EXPECT_EQ(d.erase(make_key(0, 0).data()), kSfdbNotFound);
}

TEST_F(Sfdb, FullBucketDoublesTheTableAndSplitsByTheNextBit) {
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    const std::uint32_t per_bucket = entries_per_bucket();
    // Stops one entry short of a full bucket, at 145 of 146 on a 4096-byte page. Odd i set the top
    // bit of w1 and even i leave it clear, so a split by that bit moves about half of them.
    for (std::uint32_t i = 0; i + 1 < per_bucket; ++i) {
        Key k = make_key(i, (i % 2) ? 0x80000000u + i : i);
        ASSERT_EQ(d.put(k.data(), make_data(i).data(), 12), kSfdbOk);
    }
    EXPECT_EQ(d.bucket_count(), 1u);
    // This is the entry that would fill the bucket, and putting it doubles the table from one
    // bucket to two. The earlier keys are read back afterwards to show that the split lost none.
    Key last = make_key(per_bucket, 0x90000000u);
    ASSERT_EQ(d.put(last.data(), make_data(per_bucket).data(), 12), kSfdbOk);
    EXPECT_EQ(d.bucket_count(), 2u);
    for (std::uint32_t i = 0; i + 1 < per_bucket; ++i) {
        Key k = make_key(i, (i % 2) ? 0x80000000u + i : i);
        Data out{};
        ASSERT_EQ(d.get(k.data(), out.data(), 12), kSfdbOk) << i;
        EXPECT_EQ(out, make_data(i));
    }
}

TEST_F(Sfdb, AtMaximumSizeAFullBucketEvictsTheLeastRecentlyUsed) {
    std::uint32_t day = 1;
    SfdbDatabase d;
    d.set_day_source([&] { return day; });
    d.set_max_size(header_area() + header_area());  // one bucket, no growth
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    const std::uint32_t per_bucket = entries_per_bucket();
    for (std::uint32_t i = 0; i < per_bucket; ++i) {
        // Rising days make i the order of age: entry 0 is from day 100 and entry 1 from day 101.
        day = 100 + i;
        ASSERT_EQ(d.put(make_key(i, i * 1000).data(), make_data(i).data(), 12), kSfdbOk);
    }
    EXPECT_EQ(d.bucket_count(), 1u);
    day = 100000;
    ASSERT_EQ(d.put(make_key(999999, 5).data(), make_data(1).data(), 12), kSfdbOk);
    Data out{};
    for (std::uint32_t i = 0; i < per_bucket; ++i) {
        std::uint32_t st = d.get(make_key(i, i * 1000).data(), out.data(), 12);
        // The entries of days 100, 101 and 102 are gone. With 146 to a bucket, 147 distinct keys
        // were put and 144 remain. The reads come after the last put, so they cannot influence
        // which entries were evicted.
        EXPECT_EQ(st, i < 3 ? kSfdbNotFound : kSfdbOk) << i;
    }
    EXPECT_EQ(d.get(make_key(999999, 5).data(), out.data(), 12), kSfdbOk);
}

TEST_F(Sfdb, SecondProcessSeesUnsavedEntriesOfTheFirst) {
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    ASSERT_EQ(d.put(make_key(1, 1).data(), make_data(1).data(), 12), kSfdbOk);
    // The parent's entry has not been saved when the child starts, so the child can find it only
    // through the shared working copy.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SfdbDatabase c;
        int rc = 0;
        Data out{};
        if (c.open(db, 12, 1) != kSfdbOk)
            rc = 1;
        else if (c.get(make_key(1, 1).data(), out.data(), 12) != kSfdbOk || out != make_data(1))
            rc = 2;
        // Enough entries to make the table grow under the parent's view.
        for (std::uint32_t i = 0; rc == 0 && i < 300; ++i)
            if (c.put(make_key(100 + i, i * 0x01000193u).data(), make_data(i).data(), 12) &
                0x80000000u)
                rc = 3;
        // Leaves without running destructors or exit handlers, so the child neither closes its
        // inherited copy of d nor tears down the fixture the parent still uses.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code names the step that failed in the child: 1 for open, 2 for the parent's entry,
    // 3 for a put with the error bit set.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The object d was opened when there was one bucket and is not reopened; it has to pick up the
    // growth made by the child.
    EXPECT_GT(d.bucket_count(), 1u);
    Data out{};
    for (std::uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(d.get(make_key(100 + i, i * 0x01000193u).data(), out.data(), 12), kSfdbOk) << i;
        EXPECT_EQ(out, make_data(i));
    }
    EXPECT_EQ(d.close(), kSfdbOk);
    // The lock file stays for later users.
    EXPECT_TRUE(std::filesystem::exists(db + "_Lock"));
}

TEST_F(Sfdb, DamagedOrForeignFilesGiveAnEmptyTable) {
    {
        SfdbDatabase d;
        ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
        ASSERT_EQ(d.put(make_key(5, 6).data(), make_data(5).data(), 12), kSfdbOk);
        ASSERT_EQ(d.close(), kSfdbOk);
    }
    auto good = vcache_test::read_file(db);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto flipped = good;
    // Records begin at byte 84, after the 80-byte header and the bucket count, so this flips one
    // bit inside the first record.
    flipped[90] ^= 0x01;
    cases.push_back({"digest mismatch", flipped});
    auto magic = good;
    magic[0] = 'X';
    cases.push_back({"bad magic", magic});
    // Forty bytes are only half of the header.
    cases.push_back({"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 40)});
    auto bits = good;
    bits[24] = 30;  // hash bits beyond what a table can have
    cases.push_back({"bad shape", bits});
    auto count = good;
    count[80] ^= 0xFF;
    cases.push_back({"bucket count", count});
    for (const Case& c : cases) {
        // Written anew for each case, so nothing an earlier case left at this path can affect the
        // next one.
        vcache_test::write_file(db, c.bytes);
        SfdbDatabase d;
        // Damage costs the stored entries but not the open itself, which still succeeds with one
        // empty bucket.
        ASSERT_EQ(d.open(db, 12, 1), kSfdbOk) << c.what;
        Data out{};
        EXPECT_EQ(d.get(make_key(5, 6).data(), out.data(), 12), kSfdbNotFound) << c.what;
        EXPECT_EQ(d.bucket_count(), 1u);
    }
    // Another data length: the file does not fit, a new table is made.
    vcache_test::write_file(db, good);
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 16, 1), kSfdbOk);
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(d.get(make_key(5, 6).data(), out.data(), 16), kSfdbNotFound);
    EXPECT_EQ(d.open(db, 14, 1), kSfdbBadDataLength);
}

TEST_F(Sfdb, CorruptWorkingCopyIsRefusedNotTrusted) {
    SfdbDatabase first;
    ASSERT_EQ(first.open(db, 12, 1), kSfdbOk);
    ASSERT_EQ(first.put(make_key(1, 1).data(), make_data(1).data(), 12), kSfdbOk);
    std::string shared = dir.path() + "/shared/libcompat_" + sfdb_working_copy_name(db);
    int fd = open(shared.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // MAP_SHARED makes each write below visible to the database object at once. Two pages cover
    // the header and the only bucket.
    auto* view = static_cast<std::uint8_t*>(
        mmap(nullptr, 2 * header_area(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    // A bucket count beyond what a bucket holds.
    std::uint32_t huge = 0x7FFFFFFF;
    std::memcpy(view + header_area(), &huge, 4);
    Data out{};
    EXPECT_EQ(first.get(make_key(1, 1).data(), out.data(), 12), kSfdbIoError);
    EXPECT_EQ(first.put(make_key(2, 2).data(), make_data(2).data(), 12), kSfdbIoError);
    std::uint32_t count = 0;
    // A zero count makes the bucket readable again but also drops key (1, 1). The next put
    // succeeds without reopening, so a refusal does not disable the object.
    std::memcpy(view + header_area(), &count, 4);
    EXPECT_EQ(first.put(make_key(2, 2).data(), make_data(2).data(), 12), kSfdbOk);
    // Header fields changed under a user: checked before every access.
    std::uint32_t bits = 20;
    // Offset 24 holds the hash bits: 0 stands for one bucket, while 20 would claim 1048576 buckets
    // in a copy that has one.
    std::memcpy(view + 24, &bits, 4);
    EXPECT_EQ(first.get(make_key(2, 2).data(), out.data(), 12), kSfdbIoError);
    bits = 0;
    std::memcpy(view + 24, &bits, 4);
    // These three values agree with each other, (4096 - 4) / 32 = 127 on a 4096-byte page. The
    // call must fail all the same, because this object was opened for 12-byte data and its callers
    // pass buffers of that size.
    std::uint32_t data_length = 16, entry_size = 32, per_bucket = (header_area() - 4) / 32;
    std::memcpy(view + 60, &data_length, 4);
    std::memcpy(view + 64, &entry_size, 4);
    std::memcpy(view + 68, &per_bucket, 4);
    EXPECT_EQ(first.get(make_key(2, 2).data(), out.data(), 12), kSfdbIoError);
    // A header whose sizes exceed the shared file: a new user refuses it.
    std::uint32_t total = 0x7FFFF000;
    // The claimed size is far larger than the two-page file. Touching mapped pages past the end of
    // a file raises SIGBUS, so the size has to be compared with the file before it is used.
    std::memcpy(view + 40, &total, 4);
    SfdbDatabase second;
    EXPECT_NE(second.open(db, 12, 1), kSfdbOk);
    munmap(view, 2 * header_area());
    close(fd);
}

TEST_F(Sfdb, UnsafeFoldersAndLongPathsAreRefused) {
    std::string open_dir = dir.file("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // The umask may have removed write bits from the mode given to mkdir; chmod sets 0777
    // regardless.
    chmod(open_dir.c_str(), 0777);
    SfdbDatabase d;
    EXPECT_EQ(d.open(open_dir + "/vcache.db", 12, 1), kSfdbIoError);
    // The folder is refused before a lock file is created in it.
    EXPECT_FALSE(std::filesystem::exists(open_dir + "/vcache.db_Lock"));
    EXPECT_EQ(d.open(dir.file(std::string(300, 'a')), 12, 1), kSfdbIoError);
    // A lock file planted as a link is not followed.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (db + "_Lock").c_str()), 0);
    EXPECT_EQ(d.open(db, 12, 1), kSfdbIoError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
}

TEST_F(Sfdb, LeavesOtherTemporaryFilesAlone) {
    // Both file names look like temporary files of the database, SFDB and eight hexadecimal
    // digits, one in the shared folder and one beside the database. Opening and closing must not
    // sweep up either.
    std::string bystander = dir.path() + "/shared/SFDB0BADF00D.tmp";
    vcache_test::write_file(bystander, {1, 2, 3});
    std::string beside = dir.file("SFDB12345678.tmp");
    vcache_test::write_file(beside, {1});
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    ASSERT_EQ(d.close(), kSfdbOk);
    EXPECT_TRUE(std::filesystem::exists(bystander));
    EXPECT_TRUE(std::filesystem::exists(beside));
}

TEST(SfdbNames, DayNumbersAndWorkingCopyName) {
    // Days are counted from 1 January of year 1. The 2006 full years before 2007 have 2006 * 365 =
    // 732190 days plus 486 leap days, which makes 732676. The two differences below cover the
    // century rule: 2000 has a 29 February and 1900 has none.
    EXPECT_EQ(day_number(2007, 1, 1), 732676u);
    EXPECT_EQ(day_number(1, 1, 1), 0u);
    EXPECT_EQ(day_number(2000, 3, 1) - day_number(2000, 2, 28), 2u);
    EXPECT_EQ(day_number(1900, 3, 1) - day_number(1900, 2, 28), 1u);
    std::string name = sfdb_working_copy_name("/var/db/vcache.db");
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(0, 4), "SFDB");
    // The name depends on the path alone, which lets separate users of one database find the same
    // working copy.
    EXPECT_EQ(name, sfdb_working_copy_name("/var/db/vcache.db"));
    EXPECT_NE(name, sfdb_working_copy_name("/var/db/vcache2.db"));
}

// A file written by an independent generator loads with every entry.
TEST_F(Sfdb, LoadsAFileWrittenByTheGenerator) {
    DWORD page = 0;
    GetPageSize(&page);
    std::string cmd = std::string("python3 ") + QIV_SOURCE_DIR +
                      "/engine/vcache/tests/make_sfdb.py " + db + " " + std::to_string(page) +
                      " 2 300";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    SfdbDatabase d;
    ASSERT_EQ(d.open(db, 12, 1), kSfdbOk);
    EXPECT_EQ(d.bucket_count(), 4u);
    for (std::uint32_t i = 0; i < 300; ++i) {
        // The shift puts the low 16 bits of i * 40503 into the top half of the second word,
        // 0x9E370000 for i = 1. The formula has to match the generator's, as does the data, which
        // counts up from i.
        Key k = make_key(i * 2654435761u, (i * 40503u) << 16);
        Data out{};
        ASSERT_EQ(d.get(k.data(), out.data(), 12), kSfdbOk) << i;
        for (int j = 0; j < 12; ++j) EXPECT_EQ(out[j], static_cast<std::uint8_t>(i + j));
    }
    Data out{};
    EXPECT_EQ(d.get(make_key(1, 1).data(), out.data(), 12), kSfdbNotFound);
    // Saved again by this code, the file loads the same.
    ASSERT_EQ(d.close(), kSfdbOk);
    SfdbDatabase again;
    ASSERT_EQ(again.open(db, 12, 1), kSfdbOk);
    EXPECT_EQ(again.get(make_key(7 * 2654435761u, (7 * 40503u) << 16).data(), out.data(), 12),
              kSfdbOk);
}
