// Feeds one input to every reader of the bases' formats: the base-file
// header and block table, block extraction (checksum, descrambling, LZ), the
// set-file lines, the composition of names and the mask matcher.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/base_file.h"
#include "kernel/lz_decode.h"
#include "kernel/mask_list.h"
#include "kernel/object_name.h"
#include "kernel/set_file.h"

using namespace qivkernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto header = find_base_header(data, size)) {
        std::vector<uint8_t> block;
        const uint32_t count = header->block_count < 64 ? header->block_count : 64;
        for (uint32_t i = 0; i < count; ++i) {
            auto d = read_block_descriptor(data, size, header->table_offset, i);
            if (!d) break;
            if (d->unpacked_size > (1u << 20)) d->unpacked_size = 1u << 20;
            read_block(data, size, *d, block);
        }
    }
    std::vector<uint8_t> out(size * 4 + 16);
    lz_decode(data, size, out.data(), out.size());

    parse_set_file(data, size, 1 + (size % 600));

    // The input as a names block: a line feed in front, NULs for line feeds.
    std::vector<char> names(size + 2);
    names[0] = '\n';
    for (size_t i = 0; i < size; ++i)
        names[i + 1] = data[i] == '\n' ? '\0' : static_cast<char>(data[i]);
    names[size + 1] = '\0';
    const NamesBlock view{names.data(), names.data() + size + 1};
    char buffer[kObjectNameBufferSize];
    for (size_t i = 1; i <= size; ++i) {
        if (names[i - 1] == '\0' || names[i - 1] == '\n')
            compose_object_name(buffer, view, names.data() + i);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\0');
    if (split != std::string::npos) {
        MaskList masks;
        mask_list_add(masks, text.c_str() + split + 1);
        if (!masks.empty()) mask_match(text.c_str(), masks[0].c_str());
    }
    return 0;
}
