// Fuzzes the LZ unpacker with the input as a stream (into a small and a
// large buffer), and the packer with the input as data: what it packs must
// unpack to the same bytes, and not one byte more fits a buffer one short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/lz_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto n = static_cast<uint32_t>(size);
    std::vector<uint8_t> out(1 << 16);
    const int small = VRUPD::lzUnpack(data, n, out.data(), 17);
    const int large = VRUPD::lzUnpack(data, n, out.data(), static_cast<uint32_t>(out.size()));
    if (small < 0 || small > 17 || large < 0 || static_cast<size_t>(large) > out.size()) abort();

    if (size == 0) return 0;
    std::vector<uint8_t> stream;
    if (VRUPD::lzPack(data, n, stream) != static_cast<int>(stream.size())) abort();
    std::vector<uint8_t> back(size);
    if (VRUPD::lzUnpack(stream, back.data(), n) != static_cast<int>(size)) abort();
    if (std::memcmp(back.data(), data, size) != 0) abort();
    if (VRUPD::lzUnpack(stream, back.data(), n - 1) >= static_cast<int>(size)) abort();
    return 0;
}
