// The one place where the data-tree containers and the signature check open
// and read files. They only need to open a path for reading, read it front
// to back and learn its size; keeping that behind these four functions lets
// the platform file layer take over the handles without touching the
// readers.
//
// A dt_file is an opaque handle; null is the invalid handle. Not thread-safe
// beyond what the system calls give.
#ifndef QIV_DATATREE_FILE_SOURCE_H
#define QIV_DATATREE_FILE_SOURCE_H

#include <cstdint>

using dt_file = void*;

// Opens `path` read-only (close-on-exec); null on failure.
dt_file dt_file_open_read(const char* path);
// Reads up to `size` bytes, retrying interrupted and partial reads until the
// buffer is full or the file ends; 1 with *got set, 0 on an error.
int dt_file_read(dt_file file, void* buffer, uint32_t size, uint32_t* got);
// Size in bytes, or -1.
int64_t dt_file_size(dt_file file);
void dt_file_close(dt_file file);

#endif
