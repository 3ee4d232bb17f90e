// Fuzzes the signature-block scanner and key parser: the input is checked
// as a signed file with the built-in key and with a key taken from its
// first bytes (binary or text form).
#include <cstdint>
#include <cstring>
#include <vector>

#include "datatree/sign5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A key is read up to its own length (at most 396 bytes) or its zero.
    std::vector<uint8_t> key(1024, 0);
    std::memcpy(key.data(), data, size < 1000 ? size : 1000);
    const void* keys[] = {key.data()};
    uint64_t length = 0;
    sign_check_memory(data, size, &length, 1, nullptr, 0, data[0] & 1);
    sign_check_memory(data, size, &length, 0, keys, 1, 0);
    sign_parse_pubkey(nullptr, key.data(), nullptr);
    char text[1400];
    sign_text_encode_inplace(data, int(size < 1000 ? size : 1000), text, sizeof text);
    uint8_t out[1100];
    sign_text_decode(reinterpret_cast<const char*>(data), int(size < 1400 ? size : 1400), out,
                     sizeof out);
    return 0;
}
