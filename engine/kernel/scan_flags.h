// Result bits of an object record (the same bits live in `_RFlags` of the
// page while an entry is examined) and the option bits the scan reads.
#pragma once

#include <cstdint>

namespace qivkernel {

namespace result {
inline constexpr uint32_t kInfected = 0x1;
inline constexpr uint32_t kCured = 0x2;
inline constexpr uint32_t kSuspicious = 0x4;
inline constexpr uint32_t kWarning = 0x8;
inline constexpr uint32_t kNotCured = 0x10;
inline constexpr uint32_t kBaseMark = 0x20;
inline constexpr uint32_t kUnknownAnswer = 0x40;
inline constexpr uint32_t kNotChecked = 0x80;
inline constexpr uint32_t kDeleteRequested = 0x100;
inline constexpr uint32_t kDeleted = 0x200;
inline constexpr uint32_t kPackedData = 0x400;
inline constexpr uint32_t kNoExtract = 0x800;
inline constexpr uint32_t kDiskFull = 0x4000;
inline constexpr uint32_t kWriteFailed = 0x8000;
inline constexpr uint32_t kCannotOpen = 0x10000;
inline constexpr uint32_t kEmbedded = 0x40000;
inline constexpr uint32_t kBadType = 0x200000;
inline constexpr uint32_t kSwitchedOff = 0x400000;
inline constexpr uint32_t kNoCure = 0x800000;
inline constexpr uint32_t kContainer = 0x1000000;
inline constexpr uint32_t kInArchive = 0x4000000;
}  // namespace result

namespace option {
inline constexpr uint32_t kModeMask = 0xF;
inline constexpr uint32_t kSkipExcluded = 0x10;
inline constexpr uint32_t kOpenOnly = 0x100;
inline constexpr uint32_t kExtractPacked = 0x400;
inline constexpr uint32_t kUnpack = 0x10000;
inline constexpr uint32_t kExtractArchives = 0x20000;
inline constexpr uint32_t kHeuristics = 0x40000;
inline constexpr uint32_t kWholeFile = 0x80000;
inline constexpr uint32_t kExtractMailParts = 0x400000;
inline constexpr uint32_t kExtractMail = 0x800000;
inline constexpr uint32_t kSkipEmbedded = 0x8000000;
inline constexpr uint32_t kKeepEntryDelete = 0x4000000;
inline constexpr uint32_t kEveryEntry = 0x10000000;
inline constexpr uint32_t kEveryNearMiss = 0x20000000;
inline constexpr uint32_t kPageMessages = 0x40000000;
// Bits 12 to 15: 1 report, 2 cure, 3 delete, other values ask the host.
inline uint32_t action(uint32_t options) {
    return (options >> 12) & 0xF;
}
}  // namespace option

}  // namespace qivkernel
