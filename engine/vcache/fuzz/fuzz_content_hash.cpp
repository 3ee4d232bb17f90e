// Feeds arbitrary files to the content-key readers, once under an ordinary
// name and once as desktop.ini (that format is chosen by name).
#include "vcache/content_hash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("fuzz_content_hash", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0) return 0;
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    VCache::ContentHashFile file;
    file.fd = fd;
    file.length = static_cast<std::int64_t>(size);
    std::uint8_t key[8];
    file.name = "/srv/share/sample.bin";
    VCache::compute_content_hash(file, key, sizeof key);
    file.name = "desktop.ini";
    VCache::compute_content_hash(file, key, sizeof key);
    return 0;
}
