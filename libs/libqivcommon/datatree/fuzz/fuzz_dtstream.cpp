// Fuzzes the 0xADAD stream reader: from memory, and through a callback that
// answers in small pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datatree/dtstream.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int piece_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    auto* s = static_cast<Source*>(static_cast<dt_context_record*>(context)->second);
    size_t n = s->size - s->pos;
    if (n > capacity) n = capacity;
    // Pieces of 1 to 13 bytes make values straddle refills.
    if (n > s->chunk) n = s->chunk;
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    *count = uint32_t(n);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dt_init(std::malloc, std::free);
    if (size == 0) return 0;
    // load_data_tree takes a writable buffer, while the fuzzer's input must stay unchanged, so it
    // gets a copy.
    std::vector<uint8_t> copy(data, data + size);
    uint32_t consumed = 0;
    if (DTNode* root = load_data_tree(nullptr, copy.data(), uint32_t(copy.size()), &consumed))
        dt_free_node(root, nullptr);
    // The first byte picks the piece size: 200 % 13 + 1 = 6. The + 1 matters, as a count of 0
    // would end the input at once.
    Source src{data, size, 0, size_t(data[0] % 13) + 1};
    dt_context_record rec{nullptr, &src};
    dt_stream_descriptor d{};
    d.read = piece_read;
    d.context = &rec;
    // With 61 bytes of working space, a longer stream has to be refilled on the way.
    uint8_t buffer[61];
    if (DTNode* root = load_data_tree(&d, buffer, sizeof buffer, &consumed))
        dt_free_node(root, nullptr);
    return 0;
}
