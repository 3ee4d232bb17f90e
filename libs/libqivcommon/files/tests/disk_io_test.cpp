/*
 * Checks the sector functions of disk_io.h against ordinary files that play the disk. Each test
 * makes an image in its own temporary folder and selects it with set_disk_image_path; the
 * geometry, CHS and LBA calls after that carry no path and work on the selected image. The
 * selection is shared state, so a test must select its own image before it touches sectors.
 */
#include "files/disk_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qivtest/temp_dir.h"

using namespace qivio;

namespace {

// A disk image whose every 512-byte sector starts with its own number.
std::string make_image(const qivtest::TempDir& dir, uint32_t sectors) {
    std::string path = dir / "disk.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (uint32_t s = 0; s < sectors; ++s) {
        char sector[512] = {};
        // sector_number copies the same four bytes back in the same byte order, so the value tells
        // which sector a read really reached.
        std::memcpy(sector, &s, 4);
        pwrite(fd, sector, 512, off_t(s) * 512);
    }
    close(fd);
    return path;
}

uint32_t sector_number(const char* buf) {
    uint32_t s;
    std::memcpy(&s, buf, 4);
    return s;
}

TEST(DiskIo, ImageFileFallsBackToFloppyGeometry) {
    qivtest::TempDir dir;
    // Four sectors are far fewer than the 2 * 18 * 80 = 2880 expected below, so the geometry
    // cannot come from the file's size.
    std::string path = make_image(dir, 4);
    DiskGeometry g;
    ASSERT_EQ(read_disk_geometry(path.c_str(), &g), 1);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.sectors, 18);
    EXPECT_EQ(g.cylinders, 80u);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_EQ(read_disk_geometry((dir / "none").c_str(), &g), 0);

    ASSERT_EQ(set_disk_image_path(path.c_str()), 1);
    EXPECT_STREQ(selected_disk_path(), path.c_str());
    uint16_t cx = 1;
    uint8_t dh = 1;
    ASSERT_EQ(get_disk_geometry(0x80, 0, &cx, &dh), 1);
    // CH holds the low eight bits of the last cylinder, 79 = 0x4F, and CL the sectors per track,
    // 18 = 0x12. DH is the last head, 1 of 0 and 1.
    EXPECT_EQ(cx, 0x4F12);
    EXPECT_EQ(dh, 1);
}

TEST(DiskIo, ChsAndLbaReachTheSameSectors) {
    qivtest::TempDir dir;
    std::string path = make_image(dir, 80);
    ASSERT_EQ(set_disk_image_path(path.c_str()), 1);
    struct Case {
        uint16_t cx;
        uint8_t dh;
        uint32_t lba;
    } cases[] = {
        {0x0001, 0, 0},   // cylinder 0, head 0, sector 1: byte 0
        {0x0101, 0, 36},  // cylinder 1, head 0, sector 1: byte 36 * 512
        {0x0005, 1, 22},  // cylinder 0, head 1, sector 5
        {0x0112, 1, 71},  // cylinder 1, head 1, sector 18
    };
    // With 2 heads and 18 sectors the number is (cylinder * 2 + head) * 18 + sector - 1, so CX
    // 0x0112 with head 1 gives (1 * 2 + 1) * 18 + 17 = 71.
    for (const auto& c : cases) {
        char chs[512] = {}, lba[512] = {};
        ASSERT_EQ(disk_read_chs(0x80, c.cx, c.dh, 1, chs), 1);
        ASSERT_EQ(disk_read_lba(0x80, c.lba, 1, lba), 1);
        EXPECT_EQ(sector_number(chs), c.lba) << std::hex << c.cx;
        EXPECT_EQ(sector_number(lba), c.lba);
    }
    // Sector 0 does not exist in BIOS numbering.
    char buf[512];
    EXPECT_EQ(disk_read_chs(0x80, 0x0000, 0, 1, buf), 0);

    // Writes by CHS are read back by LBA, and two sectors at once.
    char two[1024];
    std::memset(two, 'W', sizeof two);
    // CHS sectors count from 1, so sector 2 is LBA 1 and this write covers LBA 1 and 2. In the
    // same way LBA 5 below is read back as sector 6.
    ASSERT_EQ(disk_write_chs(0x80, 0x0002, 0, 2, two), 1);
    char back[1024] = {};
    ASSERT_EQ(disk_read_lba(0x80, 1, 2, back), 1);
    EXPECT_EQ(std::memcmp(back, two, sizeof two), 0);
    ASSERT_EQ(disk_write_lba(0x80, 5, 1, two), 1);
    ASSERT_EQ(disk_read_chs(0x80, 0x0006, 0, 1, back), 1);
    EXPECT_EQ(back[0], 'W');

    // A short read (past the end of the image) still counts as success.
    EXPECT_EQ(disk_read_lba(0x80, 79, 2, back), 1);
}

TEST(DiskIo, LbaBeyondFourGiBLandsAtRealOffset) {
    qivtest::TempDir dir;
    std::string path = dir / "big.img";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The length makes both offsets read below lie inside the file, and bytes that were not
    // written read as zeros.
    ASSERT_EQ(ftruncate(fd, (int64_t{5} << 30)), 0);  // sparse 5 GiB
    close(fd);
    ASSERT_EQ(set_disk_image_path(path.c_str()), 1);
    const uint32_t sector = 0x900000;  // 4.5 GiB
    char data[512];
    std::memset(data, 'H', sizeof data);
    ASSERT_EQ(disk_write_lba(0, sector, 1, data), 1);
    fd = open(path.c_str(), O_RDONLY);
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, int64_t{sector} * 512), 1);
    EXPECT_EQ(c, 'H');
    // A byte offset cut to 32 bits would have put the data 4 GiB lower, at 512 MiB.
    ASSERT_EQ(pread(fd, &c, 1, int64_t{sector} * 512 - (int64_t{1} << 32)), 1);
    EXPECT_EQ(c, 0);  // nothing wrapped to the low offset
    close(fd);
}

TEST(DiskIo, OverlongPathIsRefusedAndKeepsSelection) {
    qivtest::TempDir dir;
    std::string path = make_image(dir, 2);
    ASSERT_EQ(set_disk_image_path(path.c_str()), 1);
    std::string too_long(kMaxDiskPath + 1, 'a');
    // Cleared first, so that ENAMETOOLONG must come from the refused call.
    errno = 0;
    EXPECT_EQ(set_disk_image_path(too_long.c_str()), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(selected_disk_path(), path.c_str());
    EXPECT_EQ(set_disk_image_path((dir / "none").c_str()), 0);
    EXPECT_STREQ(selected_disk_path(), path.c_str());
    EXPECT_EQ(real_memory_poke(), 0);
}

TEST(DiskIo, GeometryOutsideBiosFormFails) {
    qivtest::TempDir dir;
    std::string path = make_image(dir, 2);
    ASSERT_EQ(set_disk_image_path(path.c_str()), 1);
    // A selected geometry of more than 1023 cylinders cannot be given in CX.
    const_cast<DiskGeometry&>(selected_disk_geometry()).cylinders = 1024;
    // Both start at 7, so the zeros checked below must have been written by the failing call.
    uint16_t cx = 7;
    uint8_t dh = 7;
    EXPECT_EQ(get_disk_geometry(0x80, 0, &cx, &dh), 0);
    EXPECT_EQ(cx, 0);
    EXPECT_EQ(dh, 0);
}

}  // namespace
