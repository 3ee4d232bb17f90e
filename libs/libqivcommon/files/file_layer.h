// Platform file layer: Win32-shaped file handles over disk files and memory
// files, and name/attribute utilities.
//
// The engine kernel, the data-tree container reader and writer and the
// "signature 5" check reach files only through these calls. A handle is a
// pointer to a qivio::TFileNode; qivio::kInvalidHandle (all bits set) is the
// invalid handle. A name registered with the temporary-file manager
// (temp_files.h) resolves to its node, so a temporary file may live in
// memory and is read and written exactly like a disk file.
//
// Procedural and non-throwing: results are 1 for success and 0 for failure
// unless stated; errno is left as the system set it. Every descriptor is
// opened close-on-exec. Not thread-safe: the layer keeps process-wide state
// (the temporary-file manager, the selected disk) and takes no lock; each
// process of the engine uses it from one thread.
//
// Sizes and positions are 64-bit throughout: the 32-bit forms of the Win32
// shape (a low word plus an optional high word) carry the high word both ways.
#ifndef QIV_FILES_FILE_LAYER_H
#define QIV_FILES_FILE_LAYER_H

#include <cstddef>
#include <cstdint>

namespace qivio {

class TFileNode;
using FileHandle = TFileNode*;

// The invalid handle: the value with all bits set.
inline FileHandle const kInvalidHandle = reinterpret_cast<FileHandle>(~std::uintptr_t{0});

// Access words.
constexpr uint32_t kAccessRead = 0x80000000u;   // read-only (creation mode 0400)
constexpr uint32_t kAccessWrite = 0x40000000u;  // write-only (creation mode 0200)
// Any other access word opens read-write (creation mode 0600).

// Dispositions.
constexpr uint32_t kDispCreateNew = 1;         // create if missing (no truncation)
constexpr uint32_t kDispCreateAlways = 2;      // create if missing and truncate
constexpr uint32_t kDispOpenExisting = 3;      // neither create nor truncate
constexpr uint32_t kDispOpenAlways = 4;        // create if missing (no truncation)
constexpr uint32_t kDispTruncateExisting = 5;  // truncate, do not create

// Seek origins.
constexpr int kSeekBegin = 0;
constexpr int kSeekCurrent = 1;
constexpr int kSeekEnd = 2;

// Attribute bits of get_file_attributes.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;

// ---- Handle operations -----------------------------------------------------

// Opens a file. `share` and `security` are ignored. A registered temporary
// name with a memory image returns its node and opens nothing. Otherwise the
// path is opened with flags from `access` and `disposition` (see constants);
// a registered disk-backed temporary name gets the new descriptor (and is
// never followed through a symbolic link, and is created exclusively the
// first time). Returns the handle, or kInvalidHandle when the open failed.
FileHandle open_named_file(const char* path, uint32_t access, uint32_t share, void* security,
                           uint32_t disposition);

// Reads up to `size` bytes at the handle's position (one system read for a
// disk file). `count` (may be null) receives the bytes read. 0 when the
// system read fails or the node has no image and no descriptor.
int read_file_handle(FileHandle h, void* buffer, uint32_t size, uint32_t* count);

// Writes `size` bytes at the handle's position. A memory file that cannot
// grow is spilled to disk and the write continues there; a registered disk
// file must leave 3 MiB free on its file system. 1 only when every byte was
// written; `count` (may be null) receives the bytes written.
int write_file_handle(FileHandle h, const void* buffer, uint32_t size, uint32_t* count);

// Closes the descriptor; a memory image is rewound to 0 and kept (its data
// lives until the name is deleted or all temporary files are released); an
// unregistered node is destroyed. 0 for the invalid handle, else 1.
int close_file_handle(FileHandle h);

// Moves the position. The offset is `low` sign-extended, or, when `high` is
// not null, the 64-bit value (*high << 32) | (uint32)low; on success *high
// receives the high word of the new position. Origins kSeekBegin,
// kSeekCurrent, kSeekEnd. Returns the new 64-bit position, or -1 (bad
// origin, no descriptor, negative result, system failure).
int64_t seek_file_handle(FileHandle h, int32_t low, int32_t* high, int origin);

// 64-bit form of seek_file_handle.
int64_t seek_file_handle64(FileHandle h, int64_t offset, int origin);

// Cuts (or extends) the file at the current position. 0 on failure.
int set_end_of_file_handle(FileHandle h);

// Returns the low 32 bits of the file length and stores the high 32 bits in
// *high (may be null). 0 (and *high 0) on failure.
uint32_t file_handle_size(FileHandle h, uint32_t* high);

// The whole 64-bit length, or -1 on failure.
int64_t file_handle_size64(FileHandle h);

// Test seam: while set, every length query of a valid handle fails as when
// the system cannot tell a file's length (file_handle_size 0,
// file_handle_size64 -1). Process-wide.
void set_size_queries_fail(bool fail);

// ---- Name and attribute operations -----------------------------------------

// Deletes a file. A registered temporary name is unregistered, its node
// destroyed and the name unlinked (a spilled copy may exist): 1. Any other
// path: 1 when unlink succeeds.
int delete_named_file(const char* path);

// Flag bit 0 set: clears the three write-permission bits of the path; clear:
// sets them; the rest of the mode stays. A registered temporary name: 1 and
// nothing else. 0 when the path has no link status or chmod fails.
int set_file_writable(const char* path, uint32_t flags);

// kAttrDirectory for a directory, plus kAttrReadOnly when the caller may not
// write it. 0 for a registered temporary name or a path without link status.
uint32_t get_file_attributes(const char* path);

// Copies at most n - 1 bytes of `source` into `destination` (terminated at
// n - 1); *name points just after the copy's last "/" (or to its start).
// Returns the copy's length. Requires n >= 1.
size_t split_file_name(const char* source, size_t n, char* destination, char** name);

// The last occurrence of `c` in `s` (strrchr).
const char* find_last_char(const char* s, int c);

// Sets bit 0x20 of every character from the second one up to the
// terminating NUL (ASCII upper case becomes lower case); null and empty
// strings are returned unchanged. Returns `s`.
char* lower_case_tail(char* s);

// The platform's name conversion: the identity.
const char* pass_through(const char* name);

}  // namespace qivio

#endif
