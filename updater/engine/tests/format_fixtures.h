// The generated fixtures of the update file format tests (written at build
// time by make_format_fixtures.py into FORMAT_FIXTURES).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace updformats {

using Bytes = std::vector<uint8_t>;

inline std::string fixturePath(const std::string& name) {
    return std::string(FORMAT_FIXTURES) + "/" + name;
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes fixture(const std::string& name) {
    return readBytes(fixturePath(name));
}

}  // namespace updformats
