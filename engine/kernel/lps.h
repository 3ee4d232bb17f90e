// The loading and bases record: progress of a set load and what the loaded
// bases hold. Process-wide, cleared at the start of every set load, and
// passed by pointer with the messages 264, 273, 274 and 1029 so that the
// host can read it. Host memory only; base code never sees it.
#pragma once

#include <cstdint>

namespace qivkernel {

struct LpsDate {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint32_t time;  // hour << 24 | minute << 16 | second << 8 | milliseconds / 10
};

struct LPS {
    uint32_t file_size;        // size of the base file being loaded
    uint32_t file_processed;   // bytes of it processed so far
    uint32_t total_processed;  // bytes of all base files of the set counted so far
    uint32_t reserved;
    uint32_t virus_names;   // first counter of the bases information
    uint32_t records;       // second counter: records of all kinds
    const char* base_path;  // base file being loaded
    const char* set_path;
    uint32_t records_per_kind[8];
    uint32_t base_files;  // base files whose header was accepted
    LpsDate newest;
    LpsDate current;   // date of the base file being loaded
    uint8_t verdicts;  // from the set file's "; VERDICTS=" line
};

// The process-wide record.
LPS& lps();

}  // namespace qivkernel
