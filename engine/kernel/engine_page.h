// The page block: the 39000 bytes through which the kernel and the code
// modules of the bases exchange the object being examined.
//
// Base code is compiled against this layout and reaches the fields through
// exported names (`_Header`, `_Page_A`, ..., `_Zip_Name`), so every offset is
// fixed. The page lives in guest memory (a guest address is also its host
// address); pointer fields hold 32-bit guest addresses, and the file fields
// hold the kernel's 32-bit file tokens. Fields are read and written with
// explicit widths, little-endian, never through casts of structs.
// One page per kernel object; single-threaded like the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qivkernel {

namespace page_offset {
inline constexpr uint32_t kHeader = 0;  // 1024: first bytes of the object or entry
inline constexpr uint32_t kHeaderSize = 1024;
inline constexpr uint32_t kPageA = 1024;  // 1024
inline constexpr uint32_t kPageB = 2048;  // 1024
inline constexpr uint32_t kPageE = 3072;  // 2048
inline constexpr uint32_t kPageC = 5120;  // 32768, also the whole-file scan window
inline constexpr uint32_t kPageCSize = 32768;
inline constexpr uint32_t kDisk = 37888;        // u8
inline constexpr uint32_t kDrive = 37889;       // u8
inline constexpr uint32_t kObjectType = 37890;  // u16
inline constexpr uint32_t kSubType = 37892;     // u8, 0xFF before the first entry
inline constexpr uint32_t kFullName = 37893;    // 512, terminator forced at 38404
inline constexpr uint32_t kFullNameSize = 512;
inline constexpr uint32_t kName = 38408;         // u32 guest pointer into the full name
inline constexpr uint32_t kExt = 38412;          // u32 guest pointer to the last "." or the end
inline constexpr uint32_t kCurrentFile = 38416;  // u32 file token
inline constexpr uint32_t kFileLength = 38420;   // u32
inline constexpr uint32_t kRFlags = 38424;       // u32 result flags of the current entry
inline constexpr uint32_t kObject = 38428;       // u32 guest pointer to the ScanObject
inline constexpr uint32_t kAreaOwner = 38432;    // u32 token of the owning kernel object
inline constexpr uint32_t kPartNumber = 38436;   // u32 `_P_N`
inline constexpr uint32_t kPFile = 38440;        // u32 file token
inline constexpr uint32_t kVFile = 38444;        // u32 file token
inline constexpr uint32_t kSFile = 38448;        // u32 file token
inline constexpr uint32_t kZipName = 38454;      // 512
inline constexpr uint32_t kZipNameSize = 512;
inline constexpr uint32_t kDiskMaxCX = 38966;         // u16
inline constexpr uint32_t kDiskMaxDH = 38968;         // u16, one byte used
inline constexpr uint32_t kAFlags = 38970;            // u16
inline constexpr uint32_t kRestore = 38972;           // u8
inline constexpr uint32_t kTraceRecord = 38976;       // u32
inline constexpr uint32_t kTraceKind = 38980;         // u32
inline constexpr uint32_t kTraceValue = 38984;        // u32
inline constexpr uint32_t kSnapshotPosition = 38996;  // u32, used only in snapshots
inline constexpr uint32_t kSize = 39000;
}  // namespace page_offset

// File token meaning "no file" in the page's file fields.
inline constexpr uint32_t kNoFile = 0xFFFFFFFFu;

struct EnginePage {
    uint8_t bytes[page_offset::kSize];

    uint8_t* at(uint32_t offset) { return bytes + offset; }
    const uint8_t* at(uint32_t offset) const { return bytes + offset; }

    uint8_t u8(uint32_t offset) const { return bytes[offset]; }
    uint16_t u16(uint32_t offset) const {
        return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }
    uint32_t u32(uint32_t offset) const {
        return static_cast<uint32_t>(bytes[offset]) |
               (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
               (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
               (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    }
    void set_u8(uint32_t offset, uint8_t v) { bytes[offset] = v; }
    void set_u16(uint32_t offset, uint16_t v) {
        bytes[offset] = static_cast<uint8_t>(v);
        bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
    void set_u32(uint32_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void clear() { std::memset(bytes, 0, sizeof bytes); }
};
static_assert(sizeof(EnginePage) == page_offset::kSize);

}  // namespace qivkernel
