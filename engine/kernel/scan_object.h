// The object record: one object (a file, a boot record, memory) that the
// host asks the kernel to check, and where the kernel leaves the outcome.
//
// Base code reaches the record through the page's object pointer, so the
// record lives in guest memory and keeps the layout of the bases' 32-bit
// world: pointer fields are 32-bit guest addresses (the names of findings
// point into a names block; the real path into guest memory) and the handle
// field is a kernel file token. Fields are accessed as members; the layout
// is pinned by the asserts below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qivkernel {

inline constexpr uint32_t kObjectNameSize = 512;

// Object types.
inline constexpr uint16_t kObjectFile = 0;
inline constexpr uint16_t kObjectMasterBoot = 17;
inline constexpr uint16_t kObjectBoot = 18;
inline constexpr uint16_t kObjectMemory = 32;
inline constexpr uint16_t kObjectRecordsOnly = 64;

struct ScanObject {
    uint8_t disk;
    uint8_t drive;
    uint16_t type;
    uint32_t options;
    uint32_t result;
    char name[kObjectNameSize];
    uint32_t finding_name;  // guest pointer into a names block
    uint32_t suspicion_name;
    uint32_t warning_name;
    uint32_t archive_checksum;
    uint32_t entry_number;
    uint32_t size;
    uint32_t reserved1;
    uint32_t real_path;  // guest pointer; 0 means `name`
    uint32_t handle;     // kernel file token; 0 for none
    uint16_t packed_depth;
    uint16_t archive_depth;
    uint8_t reserved2;
    uint32_t archive_offset;
    uint32_t attributes;
};

static_assert(offsetof(ScanObject, options) == 4);
static_assert(offsetof(ScanObject, name) == 12);
static_assert(offsetof(ScanObject, finding_name) == 524);
static_assert(offsetof(ScanObject, real_path) == 552);
static_assert(offsetof(ScanObject, handle) == 556);
static_assert(offsetof(ScanObject, packed_depth) == 560);
static_assert(offsetof(ScanObject, archive_offset) == 568);
static_assert(sizeof(ScanObject) == 576);

}  // namespace qivkernel
