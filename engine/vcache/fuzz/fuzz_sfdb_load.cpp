// Feeds arbitrary database files to the cache database's loader, then uses
// and saves whatever table it made of them.
#include "vcache/sfdb.h"
#include "winapi/handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_folder;

void remove_folder() {
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder);
}

const std::string& database_path() {
    static const std::string path = [] {
        // Memory-backed when possible: every run syncs the table and its file.
        char tmpl[] = "/dev/shm/qiv-fuzz-sfdb-XXXXXX";
        char fallback[] = "/tmp/qiv-fuzz-sfdb-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) made = mkdtemp(fallback);
        if (!made) abort();
        std::string dir = made;
        g_folder = dir;
        atexit(remove_folder);
        if (!compat_set_shared_directory(dir.c_str())) abort();
        return dir + "/vcache.db";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = database_path();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) return 0;
    VCache::SfdbDatabase db;
    if (db.open(path, 12, 1) != VCache::kSfdbOk) return 0;
    std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t record[12] = {};
    db.get(key, record, sizeof record);
    db.put(key, record, sizeof record);
    db.close();
    return 0;
}
