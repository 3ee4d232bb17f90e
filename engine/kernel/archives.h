// Packed objects and archives: unpacker modules (record kind 6) write the
// unpacked object into a temporary file, extractor modules (record kind 7)
// write one entry of an archive at a time; each result is checked by a
// nested call of the object scan, and findings, cures and names are carried
// back to the container.
//
// Nesting is bounded: archives and unpacked objects inside each other at
// most kMaxNestingDepth deep, and the bytes unpacked or extracted below one
// top-level object at most kMaxUnpackedTotal. Past a bound the container is
// reported as not fully checked (result 0x80) instead of going deeper.
// The byte count and the open outputs belong to the kernel's CheckContext.
// Temporary files are deleted, and the page fields of the container are put
// back, on every path. Single-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/base_work.h"
#include "kernel/scan_object.h"

namespace qivkernel {

// Deepest nesting of archives and unpacked objects below a top-level object.
inline constexpr uint32_t kMaxNestingDepth = 8;

// 1 when an unpacked object was checked, else 0.
int process_packed(CBaseWork& kernel, ScanObject& object);
// 0 no archive at `offset`, 1 an archive was examined (or the host's
// nonzero answer to 782), 2 the same archive as the one around it.
uint32_t process_archive(CBaseWork& kernel, ScanObject& object, uint32_t offset);

// The name of an archive entry's record: the archive's name, "/" and the
// entry's name; an entry name longer than 488 characters keeps 482 and gets
// " ... ", and when both exceed 495 characters the archive's name is cut
// and gets " ... ". At most 511 characters.
std::string archive_entry_name(const char* archive, const char* entry);

// Whether base code may write up to file offset `end` of the file with
// `token`: an unpacking or extraction output may not outgrow what is left
// of the check's budget of unpacked bytes (CBaseWork::unpacked_limit). A
// refusal is noted in the check's context.
bool output_write_allowed(CBaseWork& kernel, uint32_t token, uint64_t end);

}  // namespace qivkernel
