/*
 * Tests Vcache from lookup to the decision whether a file must be scanned. The fixture copies an
 * ELF sample into a temporary folder, and its helpers build a new Vcache for each step, so state
 * passes between steps only through the database that the destructor saves. The usual pattern is
 * to store a clean check, change the file, date, options or path, and look at the three answers of
 * probe.
 */
#include "vcache/vcache.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace VCache;
using vcache_test::sample;

namespace {

// The fields are day, month and year, and the names count days from 1 March 2024. The helpers use
// a day limit of 14, which falls between kDay10 and kDay20.
constexpr BasesDate kDay0{1, 3, 2024};
constexpr BasesDate kDay10{11, 3, 2024};
constexpr BasesDate kDay20{21, 3, 2024};
constexpr BasesDate kDay21{22, 3, 2024};

class VcacheTest : public ::testing::Test {
protected:
    qivtest::TempDir dir;
    std::string db = dir.file("vcache.db");
    std::string elf = dir.file("prog");

    void SetUp() override {
        vcache_test::share_folder(dir);
        vcache_test::write_file(elf, vcache_test::read_file(sample("elf")));
    }

    // Looks the file up in a fresh cache and answers (found, has record, check needed).
    std::tuple<bool, bool, bool> probe(const std::string& path, std::uint32_t options,
                                       BasesDate date, bool mail = false) {
        Vcache c(db, options, date, 14);
        bool found = false;
        bool has = c.lookup(path, found, mail);
        return {found, has, c.check_needed()};
    }

    // Destroying the cache on return saves the record. The lookup must come first, since update()
    // works on the key it took and keeps the first-stored date it loaded.
    void store_clean(const std::string& path, std::uint32_t options, BasesDate date,
                     bool mail = false) {
        Vcache c(db, options, date, 14);
        bool found = false;
        c.lookup(path, found, mail);
        ASSERT_TRUE(found);
        c.update();
    }
};

}  // namespace

TEST_F(VcacheTest, FileWithoutKeyIsAlwaysScannedAndCannotBeStored) {
    std::string text = dir.file("notes.txt");
    vcache_test::write_file(text, vcache_test::read_file(sample("text")));
    Vcache c(db, 1, kDay0, 14);
    // Starts as true to show that lookup() resets it.
    bool found = true;
    EXPECT_FALSE(c.lookup(text, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(c.check_needed());
    try {
        c.update();
        FAIL() << "update without key";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 4u);
        EXPECT_EQ(e.text(), "This file type is not supported");
    }
    EXPECT_THROW(c.remove(), Error);
}

TEST_F(VcacheTest, CleanCheckIsRememberedAcrossObjectsAndSaves) {
    EXPECT_EQ(probe(elf, 3, kDay0), std::make_tuple(true, false, true));
    {
        Vcache c(db, 3, kDay0, 14);
        bool found = false;
        c.lookup(elf, found);
        EXPECT_EQ(c.update(), kSfdbOk);
        EXPECT_EQ(c.record().first_stored, c.bases_time());
        EXPECT_EQ(c.record().bases, c.bases_time());
        EXPECT_EQ(c.record().options, 3u);
        // The object still holds the key, so a second update needs no new lookup and reports that
        // it replaced the record.
        EXPECT_EQ(c.update(), kSfdbReplaced);
    }
    // The first cache saved and closed the database: this one reloads it.
    EXPECT_EQ(probe(elf, 3, kDay0), std::make_tuple(true, true, false));
    {
        Vcache c(db, 3, kDay0, 14);
        bool found = false;
        c.lookup(elf, found);
        c.remove();
        // The key itself is still valid here; the error comes from the database, which has nothing
        // left to erase.
        EXPECT_THROW(c.remove(), Error);  // no record left
    }
    EXPECT_EQ(probe(elf, 3, kDay0), std::make_tuple(true, false, true));
}

TEST_F(VcacheTest, OptionsMustIncludeEveryBitAskedFor) {
    store_clean(elf, 0x6, kDay0);
    struct Case {
        std::uint32_t scan;
        bool needed;
    };
    // A check is covered when the stored 0x6 contains all its bits. Thus 0x2 passes and 0x0 passes
    // trivially, while 0x7 fails for bit 0x1 alone. Probing stores nothing, so the record stays
    // 0x6 for the whole table.
    const Case cases[] = {{0x6, false}, {0x2, false}, {0x4, false}, {0x0, false},
                          {0x8, true},  {0x1, true},  {0x7, true}};
    for (const Case& c : cases)
        EXPECT_EQ(std::get<2>(probe(elf, c.scan, kDay0)), c.needed) << c.scan;
}

TEST_F(VcacheTest, DayLimitDecidesWhetherNewBasesForceACheck) {
    store_clean(elf, 1, kDay0);
    // Newer bases, record spanning 0 days: scan again.
    EXPECT_TRUE(std::get<2>(probe(elf, 1, kDay10)));
    // The record keeps day 0 as its first date and moves its bases to day 20. That span of 20 days
    // exceeds the limit of 14, so the still newer bases of day 21 no longer force a scan.
    store_clean(elf, 1, kDay20);  // clean with the bases of day 20: spans 20 days
    EXPECT_FALSE(std::get<2>(probe(elf, 1, kDay20)));
    EXPECT_FALSE(std::get<2>(probe(elf, 1, kDay21)));
    // More options than recorded still force a check.
    EXPECT_TRUE(std::get<2>(probe(elf, 3, kDay21)));
}

TEST_F(VcacheTest, ChangedFileIsScannedAgainEvenWhenItsKeyStaysTheSame) {
    store_clean(elf, 1, kDay0);
    ASSERT_EQ(probe(elf, 1, kDay0), std::make_tuple(true, true, false));
    // Byte 5000 lies outside what the ELF key covers.
    auto bytes = vcache_test::read_file(elf);
    bytes[5000] ^= 0xFF;
    int fd = open(elf.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One byte is overwritten in place: size and inode stay the same, and only the modification
    // and status-change times give the write away.
    ASSERT_EQ(pwrite(fd, bytes.data() + 5000, 1, 5000), 1);
    close(fd);
    EXPECT_EQ(probe(elf, 1, kDay0), std::make_tuple(true, false, true));
    // The same bytes in another file (another inode) are not trusted either.
    store_clean(elf, 1, kDay0);
    // Writing to the old path would keep the inode, so the copy is made under another name and
    // then renamed over it.
    std::string copy = dir.file("prog.new");
    vcache_test::write_file(copy, vcache_test::read_file(elf));
    std::filesystem::rename(copy, elf);
    EXPECT_EQ(probe(elf, 1, kDay0), std::make_tuple(true, false, true));
}

TEST_F(VcacheTest, MailFlagKeysByContentNotPath) {
    // A second name of the same file: only the path differs.
    std::string link = dir.file("mail2");
    // Adding a hard link updates the inode's status-change time, so it has to happen before the
    // record is stored; otherwise the record would no longer match the file.
    ASSERT_EQ(::link(elf.c_str(), link.c_str()), 0);
    store_clean(elf, 1, kDay0, true);
    EXPECT_EQ(probe(link, 1, kDay0, true), std::make_tuple(true, true, false));
    // Without the mail flag the path goes into the key, so the record stored under the mail key is
    // not found.
    EXPECT_EQ(probe(link, 1, kDay0, false), std::make_tuple(true, false, true));
}

TEST_F(VcacheTest, LookupOnTheScannedDescriptor) {
    int fd = open(elf.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A position other than zero shows whether the lookup moves it.
    ASSERT_EQ(lseek(fd, 77, SEEK_SET), 77);
    {
        Vcache c(db, 1, kDay0, 14);
        bool found = false;
        EXPECT_FALSE(c.lookup_fd(fd, elf, found));
        EXPECT_TRUE(found);
        c.update();
        EXPECT_TRUE(c.lookup_fd(fd, elf, found));
        EXPECT_FALSE(c.check_needed());
    }
    // Runs after the cache is destroyed, so it also shows that the caller's descriptor was left
    // open.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
    close(fd);
}

TEST_F(VcacheTest, FailuresAreThrownWithTheirTexts) {
    Vcache c(db, 1, kDay0, 14);
    bool found = false;
    try {
        c.lookup(dir.file("missing"), found);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 3u);
        EXPECT_EQ(e.text(), "Error opening file");
    }
    std::string folder_db = dir.file("dbdir");
    ASSERT_EQ(mkdir(folder_db.c_str(), 0700), 0);
    // The constructor opens nothing, so the bad path shows up only at the lookup. The path exists
    // but is a folder, which is reported as -1 and printed as ffffffff.
    Vcache bad(folder_db, 1, kDay0, 14);
    try {
        bad.lookup(elf, found);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 0u);
        EXPECT_EQ(e.text(), "Can't create vcache db file err_no=ffffffff");
    }
    std::string open_dir = dir.file("open");
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The chmod makes the folder writable by everyone, and the database layer's I/O error status
    // then appears in the text as 80000040.
    chmod(open_dir.c_str(), 0777);
    Vcache unsafe(open_dir + "/vcache.db", 1, kDay0, 14);
    try {
        unsafe.lookup(elf, found);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 0u);
        EXPECT_EQ(e.text(), "Can't create vcache db file err_no=80000040");
    }
    // The folder is checked before the database file is created, so the refusal leaves nothing
    // behind.
    EXPECT_FALSE(std::filesystem::exists(open_dir + "/vcache.db"));
    EXPECT_EQ(vcache_error_text(1, 0x10), "Error getting file info from vcache db file err_no=10");
    EXPECT_EQ(vcache_error_text(2, 0x8000004C),
              "Error updating file info in vcache db file err_no=8000004c");
    EXPECT_EQ(vcache_error_text(7, 0), "Unknown vcache error");
}

TEST_F(VcacheTest, DesktopIniUnderAFullPathIsRemembered) {
    std::filesystem::create_directory(dir.file("share"));
    const std::string ini = dir.file("share/Desktop.ini");
    vcache_test::write_file(ini, vcache_test::read_file(sample("desktop.ini")));
    // The store and the probe use the same full path, which is part of the key when the mail flag
    // is off.
    store_clean(ini, 1, kDay0);
    EXPECT_EQ(probe(ini, 1, kDay0), std::make_tuple(true, true, false));
}
