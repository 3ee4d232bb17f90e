// Fuzzes the application of binary differences. The input is a 4-byte
// little-endian length L, L bytes of the old file and the difference file
// (an input too short for its L is all difference, with an old file of one
// byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/binary_difference.h"
#include "engine/byte_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> oldBytes{0};
    std::vector<uint8_t> difference(data, data + size);
    if (size >= 4) {
        const uint64_t length = VRUPD::loadLe32(data);
        if (4 + length <= size) {
            oldBytes.assign(data + 4, data + 4 + length);
            difference.assign(data + 4 + length, data + size);
        }
    }
    std::vector<uint8_t> result;
    VRUPD::applyBinaryDifference(oldBytes, difference, result, nullptr);
    return 0;
}
