// Internal state of the Windows-style layer, shared by its source files.
#ifndef QIV_WINAPI_COMPAT_INTERNAL_H
#define QIV_WINAPI_COMPAT_INTERNAL_H

#include "winapi/handles.h"

#include <string>

namespace compat_detail {

enum HandleType : int {
    kMutex = 0,
    kSemaphore = 1,
    kEvent = 2,
    kMutexLike = 3,
    kFile = 4,
    kMapping = 5,
};

struct CompatHandle {
    int type = 0;
    int read_fd = -1;   // signal pipe read end; file/mapping descriptor
    int write_fd = -1;  // signal pipe write end
    bool manual_reset = false;
    LONG maximum = 0;       // semaphore
    std::string fifo_path;  // named synchronisation object
    std::string map_name;   // named mapping
    int refs = 1;
};

void ensure_init();
// Takes the first free slot; null when all are in use.
HANDLE alloc_handle(int type);
// The record of a valid handle (of the given type unless type < 0), else null.
CompatHandle* handle_record(HANDLE h, int type = -1);
int handle_index(HANDLE h);
void free_slot(HANDLE h);
// Destroys a file or mapping record (files.cpp).
void destroy_file_like(CompatHandle* rec);
// Path of a shared file of the layer: shared folder + "libcompat_" + name.
std::string shared_path(const std::string& name);
// Whether the shared folder passed its owner and mode check.
bool shared_directory_ok();
// Drops the registry of mapped views at compat_done.
void clear_views();

}  // namespace compat_detail

#endif
