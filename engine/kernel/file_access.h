// Access and share values with which the kernel opens its files through
// CachedFile::open: the objects it checks, the archives and packed files it
// writes back, and its own temporary files.
#pragma once

#include <cstdint>

#include "files/file_layer.h"

namespace qivkernel {

inline constexpr uint32_t kAccessReadWrite = qivio::kAccessRead | qivio::kAccessWrite;
// Others may read the file while the kernel has it open.
inline constexpr uint32_t kShareRead = 1;
// Others may read and write it.
inline constexpr uint32_t kShareAll = 3;

}  // namespace qivkernel
