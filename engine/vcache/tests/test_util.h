// Helpers of the file status cache tests: a shared folder of its own per
// test case (inside its qivtest::TempDir), files and samples.
#ifndef QIV_VCACHE_TESTS_TEST_UTIL_H
#define QIV_VCACHE_TESTS_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

namespace vcache_test {

// Makes the folder "shared" (mode 0700) inside `dir` the Windows-style
// layer's shared folder, so that working copies of different test cases
// never meet; throws std::runtime_error when refused.
void share_folder(const qivtest::TempDir& dir);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& data);
std::string sample(const std::string& name);
std::string hex(const std::uint8_t* p, std::size_t n);

}  // namespace vcache_test

#endif
