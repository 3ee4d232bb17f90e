// Fuzzes container headers and layered streams read through the stage chain
// (CRC blocks, descrambler, unpacker), both as a tree load and as raw reads
// of varying sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datatree/container.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// Finds its Source in `second` of the context record. Once pos reaches size it answers success
// with a count of 0, which ends the input.
int source_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    auto* s = static_cast<Source*>(static_cast<dt_context_record*>(context)->second);
    size_t n = s->size - s->pos;
    if (n > capacity) n = capacity;
    // At most 4000 bytes go out per call, so a larger request gets a short answer before the input
    // ends.
    if (n > 4000) n = 4000;
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    *count = uint32_t(n);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dt_init(std::malloc, std::free);
    sw_set_allocator(std::malloc, std::free);
    dt_container_header h;
    char* text = nullptr;
    parse_container_header(data, uint32_t(size), &h, &text);
    dt_stream_free(text);

    sw_manager* templ = sw_manager_new();
    sw_add_crc_reader(templ);
    sw_add_decrypter(templ);
    sw_add_unpacker(templ);
    dt_read_callback head = nullptr;

    sw_manager* chain = sw_build_reader_chain(templ, source_read, &head);
    Source src{data, size, 0};
    dt_context_record rec{chain, &src};
    dt_stream_descriptor d{};
    d.read = head;
    d.context = &rec;
    std::vector<uint8_t> buffer(16384);
    if (DTNode* root = load_data_tree(&d, buffer.data(), uint32_t(buffer.size()), nullptr))
        dt_free_node(root, nullptr);
    sw_manager_free(chain);

    // The raw pass needs a fresh chain and a source back at position 0, because the tree load has
    // already moved the first pair on.
    chain = sw_build_reader_chain(templ, source_read, &head);
    Source again{data, size, 0};
    dt_context_record rec2{chain, &again};
    // The last input byte picks the request size: 10 gives 71, and 255 gives 1786, which still
    // fits the 16384-byte buffer.
    uint32_t request = size ? uint32_t(data[size - 1]) * 7 + 1 : 1;
    // The round limit bounds the time one input can take when the requests are tiny.
    for (int i = 0; i < 10000; ++i) {
        uint32_t got = 0;
        if (!head(buffer.data(), request, &got, &rec2) || got == 0) break;
    }
    sw_manager_free(chain);
    sw_manager_free(templ);
    return 0;
}
