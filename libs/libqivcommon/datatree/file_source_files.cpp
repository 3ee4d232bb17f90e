// The file seam over the platform file layer: a registered temporary name
// (a memory file) is read like a disk file.
#include "datatree/file_source.h"

#include "files/file_layer.h"

dt_file dt_file_open_read(const char* path) {
    if (!path) return nullptr;
    qivio::FileHandle h =
        qivio::open_named_file(path, qivio::kAccessRead, 0, nullptr, qivio::kDispOpenExisting);
    return h == qivio::kInvalidHandle ? nullptr : static_cast<dt_file>(h);
}

int dt_file_read(dt_file file, void* buffer, uint32_t size, uint32_t* got) {
    if (!file) return 0;
    auto h = static_cast<qivio::FileHandle>(file);
    uint32_t done = 0;
    while (done < size) {
        uint32_t n = 0;
        if (!qivio::read_file_handle(h, static_cast<char*>(buffer) + done, size - done, &n))
            return 0;
        if (n == 0) break;
        done += n;
    }
    if (got) *got = done;
    return 1;
}

int64_t dt_file_size(dt_file file) {
    if (!file) return -1;
    return qivio::file_handle_size64(static_cast<qivio::FileHandle>(file));
}

void dt_file_close(dt_file file) {
    if (file) qivio::close_file_handle(static_cast<qivio::FileHandle>(file));
}
