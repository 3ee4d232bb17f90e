// Helpers of the file status cache tests: a private folder per test case.
#ifndef QIV_VCACHE_TESTS_TEST_UTIL_H
#define QIV_VCACHE_TESTS_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vcache_test {

// A fresh folder (mode 0700) removed with its contents on destruction. It
// also becomes the Windows-style layer's shared folder, so that working
// copies of different test cases never meet.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& data);
std::string sample(const std::string& name);
std::string hex(const std::uint8_t* p, std::size_t n);

}  // namespace vcache_test

#endif
