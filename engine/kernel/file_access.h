// Access and share values with which the kernel opens its files through
// CachedFile::open: the objects it checks, the archives and packed files it
// writes back, and its own temporary files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file_layer.h"
#include "files/temp_files.h"
#include "kernel/cached_file.h"

namespace qivkernel {

inline constexpr uint32_t kAccessReadWrite = qivio::kAccessRead | qivio::kAccessWrite;
// Others may read the file while the kernel has it open.
inline constexpr uint32_t kShareRead = 1;
// Others may read and write it.
inline constexpr uint32_t kShareAll = 3;

// Creates a kernel temporary file in `folder` ("OVU" prefix, read-write, no
// early synchronisation) and leaves its name in `name`. Null, and no file
// left behind, when it cannot be created.
inline CachedFile* create_kernel_temp(const char* folder, char* name, size_t size) {
    qivio::make_temp_file_name(folder, "OVU", nullptr, name, size);
    CachedFile* f = CachedFile::open(name, kAccessReadWrite, kShareRead, nullptr,
                                     qivio::kDispCreateAlways, kCachedNoEarlySync, nullptr);
    if (f == nullptr) qivio::delete_named_file(name);
    return f;
}

}  // namespace qivkernel
