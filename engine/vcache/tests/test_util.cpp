/*
 * Helpers for the cache tests: they set up a private shared folder, read and write whole files,
 * find sample files and print bytes as hexadecimal.
 */
#include "test_util.h"

#include "winapi/handles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vcache_test {

void share_folder(const qivtest::TempDir& dir) {
    const std::string shared = dir / "shared";
    // A folder that already exists also counts as refused, so this can be called once per
    // temporary folder.
    if (mkdir(shared.c_str(), 0700) != 0 || !compat_set_shared_directory(shared.c_str()))
        throw std::runtime_error("shared folder refused");
}

// A file that cannot be opened yields an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// Rewrites an existing file in place, so it keeps its inode; a test that needs another inode has
// to write a new file and rename it.
void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::string sample(const std::string& name) {
    return std::string(QIV_VCACHE_SAMPLES) + "/" + name;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    // Two digits and the terminating zero.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace vcache_test
