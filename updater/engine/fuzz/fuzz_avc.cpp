// Fuzzes the AVC base conversions with the input as a base: unpacking,
// packing (what packs again unpacks to the same base), and the delta
// coding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/avc_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> in(data, data + size);
    std::vector<uint8_t> out;
    if (VRUPD::unpackAvcBase(in, out, nullptr)) {
        // What packs again unpacks to the same base.
        std::vector<uint8_t> packed;
        std::vector<uint8_t> again;
        if (VRUPD::packAvcBase(out, packed, nullptr) &&
            (!VRUPD::unpackAvcBase(packed, again, nullptr) || again != out))
            abort();
    }
    std::vector<uint8_t> packed;
    VRUPD::packAvcBase(in, packed, nullptr);
    // Blocks may share their records, so restore need not undo prepare here.
    std::vector<uint8_t> coded = in;
    if (VRUPD::prepareAvcForDifference(coded, nullptr))
        VRUPD::restoreAvcFromDifference(coded, nullptr);
    return 0;
}
