// Fuzzes the VRZ reader (with the input as the packed file) and the SQZE
// reader: whatever they accept has exactly the size its header names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/byte_fields.h"
#include "engine/packed_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> in(data, data + size);
    std::vector<uint8_t> out;
    if (VRUPD::unpackVrz(in, out, nullptr) && out.size() != VRUPD::loadLe32(data + 4)) abort();
    std::vector<uint8_t> sqzu;
    if (VRUPD::unsqueeze(in, sqzu, nullptr) &&
        sqzu.size() !=
            static_cast<uint64_t>(VRUPD::loadLe32(data + 8)) + VRUPD::loadLe32(data + 12))
        abort();
    return 0;
}
