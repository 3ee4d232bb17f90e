#include "test_util.h"

#include "winapi/handles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vcache_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qiv-vcache-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
    std::filesystem::create_directory(path_ + "/shared");
    std::filesystem::permissions(path_ + "/shared", std::filesystem::perms::owner_all);
    if (!compat_set_shared_directory((path_ + "/shared").c_str()))
        throw std::runtime_error("shared folder refused");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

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
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace vcache_test
