// Fuzzes the application of index difference sets. The input is a 4-byte
// little-endian length L, L bytes of the old index and the set (an input too
// short for its L is all set, with a fixed dated old index). A set that
// applies must give a result; its VRD2 check must have held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/byte_fields.h"
#include "engine/index_difference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kOld[] = "<UpdateFiles UpdateDate=\"15122026 2130\">0123456789</UpdateFiles>";
    std::vector<uint8_t> oldIndex(kOld, kOld + sizeof kOld - 1);
    std::vector<uint8_t> set(data, data + size);
    if (size >= 4) {
        const uint64_t length = VRUPD::loadLe32(data);
        if (4 + length <= size) {
            oldIndex.assign(data + 4, data + 4 + length);
            set.assign(data + 4 + length, data + size);
        }
    }
    std::vector<uint8_t> result;
    if (VRUPD::applyXmlDifferenceSet(oldIndex, set, result, nullptr) && result.empty() &&
        !oldIndex.empty())
        abort();
    return 0;
}
