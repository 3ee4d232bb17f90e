// Signature records and their matching: the record layouts by kind, the
// search of one kind through every loaded base, the file-record index, the
// jump-record search behind `__DoJump`, the heuristic and exclusion records
// and the whole-file scan.
//
// Records live in guest memory (base code and the host may see them); a
// record pointer here is a host pointer to the stored record, which is also
// its guest address. Every offset a record names is checked against the
// page before a byte is read: a record pointing outside the page simply does
// not match. Record kinds 0 and 1 are not searched by `find_record`.
//
// Faults of base code inside a module call count as an answer the record
// does not know (the record is skipped); exceptions of the host's callback
// leave the search unchanged. Single-threaded, like the kernel.
#pragma once

#include <cstdint>

#include "kernel/base_work.h"
#include "kernel/scan_object.h"

namespace qivkernel {

// Field positions of a stored record, by kind (3 sector, 4 file, 5 to 7
// heuristic, unpacker and extractor records).
struct RecordLayout {
    int k, off1, val, mask, sum1, len2, off2, sum2, module, name;
};
const RecordLayout& record_layout(int kind);

// Decoded check fields of one record.
struct RecordFields {
    uint8_t k = 0;
    uint16_t off1 = 0;
    uint16_t val = 0;
    uint8_t mask = 0;
    uint32_t sum1 = 0;
    uint8_t len2 = 0;
    uint16_t off2 = 0;
    uint32_t sum2 = 0;
    uint16_t module = 0xFFFF;
    uint32_t name = 0;  // guest pointer into the names block
};
RecordFields record_fields(int kind, const uint8_t* record);

inline constexpr uint16_t kNoModule = 0xFFFF;
// Longest pattern a jump record may take from the code.
inline constexpr uint8_t kMaxJumpPattern = 64;
// A file record's body: what `find_record` returns for kind 4 (the stored
// record without its first five bytes).
inline constexpr int kFileRecordKey = 5;

// The first record of `kind` that matches the page, searched base by base
// in load order; for kind 4 the body. Clears the highest warning level
// first; the base of the match stays the current base of `bdata`.
const uint8_t* find_record(CBaseWork& kernel, int kind);
const uint8_t* match_records(CBaseWork& kernel, LoadedBase& base, int kind);

// Builds the file-record index of a loaded base; false when memory ran out.
bool build_file_record_index(LoadedBase& base);

// `__DoJump`: the jump-record search over the code at guest address `code`.
uint32_t jump_records_dispatch(CBaseWork& kernel, uint32_t code);

// 1 when a heuristic record matched (suspicion name set, `_RFlags` 4, 528).
int check_heuristic_records(CBaseWork& kernel);
// 1 when an exclusion record matched (bits 4 and 8 of `_RFlags` cleared).
int check_exclusion_records(CBaseWork& kernel);
// The whole-file scan of the current file; 1 on a finding.
int scan_whole_file(CBaseWork& kernel, ScanObject& object);

// Calls a module of the current base's list for `kind` in `mode`; `found`
// is false when the index is outside the list. Faults of base code answer
// 0xFFFF.
uint16_t call_record_module(CBaseWork& kernel, LoadedBase& base, int kind, uint16_t index, int mode,
                            bool& found);

}  // namespace qivkernel
