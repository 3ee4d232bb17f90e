// Sector input and output on one selected block device or disk image, in
// BIOS cylinder/head/sector form or by absolute sector number, for the
// boot-record scan of the engine wrapper and the kernel's sector functions.
//
// The selection (path and geometry) is process-wide and unguarded; use from
// one thread. Results are 1 or 0. Byte offsets are computed in 64 bits, so
// sectors beyond 4 GiB are reached at their real place. The drive number
// that the kernel passes first is ignored.
#ifndef QIV_FILES_DISK_IO_H
#define QIV_FILES_DISK_IO_H

#include <cstddef>
#include <cstdint>

namespace qivio {

struct DiskGeometry {
    uint8_t heads = 0;
    uint8_t sectors = 0;  // per track
    uint32_t cylinders = 0;
    uint32_t sector_size = 0;  // bytes
};

// Longest path accepted by set_disk_image_path.
constexpr std::size_t kMaxDiskPath = 8189;

// Reads the geometry of a device or image: HDIO_GETGEO_BIG, else HDIO_GETGEO,
// else 2 heads, 18 sectors, 80 cylinders; sector size from BLKSSZGET, else
// 512. 0 when the path cannot be opened read-only.
int read_disk_geometry(const char* path, DiskGeometry* geometry);

// Selects the device or image for the transfers. A path longer than
// kMaxDiskPath bytes sets errno to ENAMETOOLONG and fails; a path whose
// geometry cannot be read fails. The previous selection stays on failure.
int set_disk_image_path(const char* path);

// The selected path ("" when none) and its geometry.
const char* selected_disk_path();
const DiskGeometry& selected_disk_geometry();

// BIOS form of the selected geometry: CX = cylinder-1 low byte << 8 |
// (cylinder-1 >> 2) & 0xC0 | sectors & 0x3F; DH = heads - 1. Both outputs are
// set to 0 first; fails when cylinders exceed 1023 or sectors exceed 63.
int get_disk_geometry(int drive, int unused, uint16_t* cx, uint8_t* dh);

// CHS transfers of `count` sectors. Sector = CX & 0x3F, cylinder =
// (CX & 0xC0) << 2 | CX >> 8, head = DH. A short transfer counts as success;
// only a failed open, seek or a -1 from the system fails.
int disk_read_chs(int drive, uint16_t cx, uint8_t dh, uint16_t count, void* buffer);
int disk_write_chs(int drive, uint16_t cx, uint8_t dh, uint16_t count, const void* buffer);
int disk_transfer_chs(int drive, uint16_t cx, uint8_t dh, uint16_t count, void* buffer, bool write);

// Transfers by absolute sector number.
int disk_read_lba(int drive, uint32_t sector, uint16_t count, void* buffer);
int disk_write_lba(int drive, uint32_t sector, uint16_t count, const void* buffer);

// A write into real-mode memory, which this platform does not have: nothing is
// written and the answer is always 0.
int real_memory_poke();

}  // namespace qivio

#endif
