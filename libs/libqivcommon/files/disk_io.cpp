/*
 * Moves sectors between memory and one chosen disk or image, addressed by BIOS
 * cylinder/head/sector or by absolute number. Both forms are reduced to a byte offset and length
 * with the stored geometry, then share one routine that opens the path, seeks, transfers and
 * closes. A path must be selected first; until then the stored path is empty and transfers return
 * 0. No descriptor is kept between calls, so each transfer opens the path by name again.
 */
#include "files/disk_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qivio {
namespace {

// Requests of the Linux block layer, spelled out: HDIO_GETGEO_BIG is no
// longer in the system headers.
constexpr unsigned long kHdioGetGeoBig = 0x330;
constexpr unsigned long kHdioGetGeo = 0x301;
constexpr unsigned long kBlkSszGet = 0x1268;

// The kernel fills this layout through the ioctl, so the order and types of the fields must stay
// as they are.
struct HdBigGeometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned int cylinders;
    unsigned long start;
};

struct HdGeometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

char g_disk_path[8192];
DiskGeometry g_geometry;

int transfer(uint64_t offset, uint64_t bytes, void* buffer, bool write) {
    int fd = open(g_disk_path, (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = 0;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) {
        ssize_t n;
        do {
            n = write ? ::write(fd, buffer, bytes) : ::read(fd, buffer, bytes);
        } while (n < 0 && errno == EINTR);
        // Only an interrupted call is repeated. A read past the end of an image gives 0 bytes and
        // still yields 1, with the buffer untouched.
        ok = n != -1;
    }
    close(fd);
    return ok;
}

}  // namespace

int read_disk_geometry(const char* path, DiskGeometry* geometry) {
    // A FIFO in a device's place would block the open and every read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        // Set after close, which could itself change errno.
        errno = ENXIO;
        return 0;
    }
    HdBigGeometry big{};
    HdGeometry small{};
    if (ioctl(fd, kHdioGetGeoBig, &big) == 0) {
        geometry->heads = big.heads;
        geometry->sectors = big.sectors;
        geometry->cylinders = big.cylinders;
    } else if (ioctl(fd, kHdioGetGeo, &small) == 0) {
        geometry->heads = small.heads;
        geometry->sectors = small.sectors;
        geometry->cylinders = small.cylinders;
    } else {
        // An ordinary image file answers neither request and is taken as 2 * 80 * 18 = 2880
        // sectors, 1,474,560 bytes at 512 each.
        geometry->heads = 2;
        geometry->sectors = 18;
        geometry->cylinders = 80;
    }
    int sector_size = 0;
    geometry->sector_size = ioctl(fd, kBlkSszGet, &sector_size) == 0 && sector_size > 0
                                ? static_cast<uint32_t>(sector_size)
                                : 512;
    close(fd);
    return 1;
}

int set_disk_image_path(const char* path) {
    if (path == nullptr) return 0;
    std::size_t len = std::strlen(path);
    if (len > kMaxDiskPath) {
        errno = ENAMETOOLONG;
        return 0;
    }
    // Probed into a local, so that path and geometry change together or not at all.
    DiskGeometry geometry;
    if (!read_disk_geometry(path, &geometry)) return 0;
    std::memcpy(g_disk_path, path, len + 1);
    g_geometry = geometry;
    return 1;
}

const char* selected_disk_path() {
    return g_disk_path;
}
const DiskGeometry& selected_disk_geometry() {
    return g_geometry;
}

int get_disk_geometry(int, int, uint16_t* cx, uint8_t* dh) {
    *cx = 0;
    *dh = 0;
    // CX has ten bits for the cylinder and six for the sector. Zero cylinders or heads are refused
    // because the subtractions below would wrap.
    if (g_geometry.cylinders > 1023 || g_geometry.sectors > 63 || g_geometry.cylinders == 0 ||
        g_geometry.heads == 0)
        return 0;
    // With 1023 cylinders and 63 sectors c is 0x3FE: its low byte moves to the top of CX, its two
    // high bits become 0xC0, and CX is 0xFEFF.
    uint32_t c = g_geometry.cylinders - 1;
    *cx =
        static_cast<uint16_t>(((c & 0xFF) << 8) | ((c >> 2) & 0xC0) | (g_geometry.sectors & 0x3F));
    *dh = static_cast<uint8_t>(g_geometry.heads - 1);
    return 1;
}

int disk_transfer_chs(int, uint16_t cx, uint8_t dh, uint16_t count, void* buffer, bool write) {
    if (g_disk_path[0] == '\0') return 0;
    uint64_t sector = cx & 0x3F;
    uint64_t cylinder = ((cx & 0xC0u) << 2) | (cx >> 8);
    // Sector 0 does not exist in BIOS numbering; refuse it rather than wrap
    // to a huge offset.
    if (sector == 0) return 0;
    // With 2 heads and 18 sectors, cylinder 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 1 - 1 =
    // 36, which is byte 18432 at 512 bytes a sector.
    uint64_t index = (cylinder * g_geometry.heads + dh) * g_geometry.sectors + sector - 1;
    uint64_t size = g_geometry.sector_size;
    return transfer(index * size, uint64_t{count} * size, buffer, write);
}

int disk_read_chs(int drive, uint16_t cx, uint8_t dh, uint16_t count, void* buffer) {
    return disk_transfer_chs(drive, cx, dh, count, buffer, false);
}

int disk_write_chs(int drive, uint16_t cx, uint8_t dh, uint16_t count, const void* buffer) {
    return disk_transfer_chs(drive, cx, dh, count, const_cast<void*>(buffer), true);
}

int disk_read_lba(int, uint32_t sector, uint16_t count, void* buffer) {
    if (g_disk_path[0] == '\0') return 0;
    uint64_t size = g_geometry.sector_size;
    // Widened before multiplying: sector 8388608 at 512 bytes lies at exactly 4 GiB, which would
    // wrap to 0 in 32 bits.
    return transfer(uint64_t{sector} * size, uint64_t{count} * size, buffer, false);
}

int disk_write_lba(int, uint32_t sector, uint16_t count, const void* buffer) {
    if (g_disk_path[0] == '\0') return 0;
    uint64_t size = g_geometry.sector_size;
    return transfer(uint64_t{sector} * size, uint64_t{count} * size, const_cast<void*>(buffer),
                    true);
}

int real_memory_poke() {
    return 0;
}

}  // namespace qivio
