// Loading a "VRrg" registry from memory: the header checks and the body
// through the container chain into a data tree.
#include <cstring>

#include "datatree/container.h"
#include "datatree/dtstream.h"
#include "zern/zern.h"
#include "zern/zern_internal.h"

namespace {

// The work block given to load_data_tree is allocated for each load and released before
// loadRegistryFromMemory returns.
constexpr uint32_t kRegistryReadBlock = 0x4000;

// State of one load. `data` starts out as `buffer`, the caller's own memory, so a refill
// overwrites the bytes delivered before it; `position` never passes `available`.
struct MemorySource {
    const uint8_t* data;
    uint32_t available;  // bytes in `data`
    uint32_t position;
    ZERN_READ_FUNCTION read;
    void* user_data;
    uint8_t* buffer;
    uint32_t capacity;
};

}  // namespace

// Source of the container chain: the registry's bytes after its header,
// refilled through the caller's read function when they are used up.
int ZERN_LoadFromMemoryCallBack(void* destination, uint32_t count, uint32_t* copied, void* state) {
    auto* src = static_cast<MemorySource*>(static_cast<dt_context_record*>(state)->second);
    *copied = 0;
    // A refill waits until every byte has been handed out, because it reuses the same memory.
    // Without a read function the data ends at `available`.
    if (src->position >= src->available && src->read) {
        int32_t n = src->read(ZERN_READ_DATA, src->buffer, src->capacity, src->user_data);
        // A negative or oversized count fails the read and leaves the source as it was. A count of
        // 0 is accepted and reaches the chain as a successful read of no bytes.
        if (n < 0 || uint32_t(n) > src->capacity) return 0;
        src->data = src->buffer;
        src->available = uint32_t(n);
        src->position = 0;
    }
    // A call delivers at most what is left in the block: with 100 bytes available, position 90 and
    // count 64 it copies 10, and the next call refills.
    uint32_t n = src->available - src->position;
    if (n > count) n = count;
    if (destination && n) std::memcpy(destination, src->data + src->position, n);
    src->position += n;
    *copied = n;
    return 1;
}

namespace zern {

// With a null `tree` only the header is checked. An `expected_type` of 0 accepts any type. On
// success a null `*tree` receives the new root, otherwise the root is attached below the existing
// node.
uint32_t loadRegistryFromMemory(const void* data, uint32_t size, ZERN_READ_FUNCTION read,
                                void* user_data, uint32_t expected_type, DTNode** tree) {
    if (!data || size == 0) return ZERN_INVALID_BUFFER;
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    uint32_t available = size;
    if (read) {
        // A failed start returns without ZERN_READ_END; every exit after a successful start sends
        // it.
        if (read(ZERN_READ_START, bytes, size, user_data) < 0)
            return ZERN_CANNOT_READ_REGISTRY_FILE;
        int32_t n = read(ZERN_READ_DATA, bytes, size, user_data);
        // The first block must hold the whole header, since the header is never gathered from
        // several reads.
        if (n < int32_t(kRegistryHeaderSize) || uint32_t(n) > size) {
            read(ZERN_READ_END, bytes, size, user_data);
            return ZERN_CANNOT_READ_REGISTRY_FILE;
        }
        available = uint32_t(n);
    }
    uint32_t result = ZERN_SUCCESS;
    uint32_t header = 0;
    if (available < kRegistryHeaderSize) {
        result = ZERN_CANNOT_READ_REGISTRY_FILE;
    } else if (std::memcmp(bytes, kRegistryMagic, 4) != 0) {
        result = ZERN_INVALID_REGISTRY_FILE;
    } else {
        // Little-endian word: version in the low byte, type in the next 23 bits, a flag on top.
        // Bytes 01 02 00 80 give 0x80000201, which is version 1, type 2, flag set.
        header = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                 uint32_t(bytes[7]) << 24;
        if ((header & 0xFF) != 1)
            result = ZERN_INVALID_REGISTRY_VERSION;
        else if (expected_type && ((header >> 8) & 0x7FFFFF) != expected_type)
            result = ZERN_INVALID_REGISTRY_OBJECT_TYPE;
    }
    if (result == ZERN_SUCCESS && tree) {
        // Failure is assumed here, so each early way out below reports it without setting a code.
        result = ZERN_CANNOT_READ_REGISTRY_FILE;
        sw_set_allocator(ZERNAllocator, ZERNLiberator);
        sw_manager* manager = sw_manager_new();
        auto* work = static_cast<uint8_t*>(ZERNAllocator(kRegistryReadBlock));
        if (manager && work && sw_add_crc_reader(manager) && sw_add_decrypter(manager) &&
            sw_add_unpacker(manager)) {
            dt_read_callback head = nullptr;
            sw_manager* chain = sw_build_reader_chain(manager, ZERN_LoadFromMemoryCallBack, &head);
            if (chain) {
                // Reading starts behind the header, which the chain must not see.
                MemorySource src{bytes, available, kRegistryHeaderSize, read, user_data,
                                 bytes, size};
                dt_context_record record{chain, &src};
                dt_stream_descriptor descriptor{};
                descriptor.read = head;
                descriptor.context = &record;
                DTNode* root = load_data_tree(&descriptor, work, kRegistryReadBlock, nullptr);
                sw_manager_free(chain);
                if (root && dt_node_id(root, nullptr) != kListNode) {
                    dt_free_node(root, nullptr);
                    root = nullptr;
                }
                bool ok = root != nullptr;
                // The header's type is only a fallback; a type property in the body is kept.
                if (ok && !dt_get_property(root, nullptr, kPropObjectType))
                    ok = dt_add_property(root, nullptr, kPropObjectType, (header >> 8) & 0x7FFFFF,
                                         4);
                // The flag becomes a property whose presence alone counts, as prepareTyped tests
                // it.
                if (ok && (header & 0x80000000u))
                    ok = dt_get_property(root, nullptr, kPropAdditional) ||
                         dt_add_property(root, nullptr, kPropAdditional, 0, 0);
                if (ok && *tree) ok = dt_attach_node(*tree, nullptr, root, 0) != nullptr;
                if (ok) {
                    if (!*tree) *tree = root;
                    result = ZERN_SUCCESS;
                } else if (root) {
                    // A root that could not be completed or attached still belongs to this
                    // function.
                    dt_free_node(root, nullptr);
                }
            }
        }
        if (work) ZERNLiberator(work);
        if (manager) sw_manager_free(manager);
    }
    if (read) read(ZERN_READ_END, bytes, size, user_data);
    return result;
}

uint32_t loadRegistryNode(DTNode* registry, uint32_t expected_type, DTNode** tree) {
    if (!registry || kindOf(dt_node_id(registry, nullptr)) != kKindRegistryBuffer)
        return ZERN_INVALID_PARAMETER;
    void* data = nullptr;
    DTProperty* own = dt_node_value(registry, nullptr);
    // A value that is not pointer-sized leaves `data` null, which loadRegistryFromMemory answers
    // with ZERN_INVALID_BUFFER, as it does for a missing size.
    if (own && dt_get_value(own, nullptr, 0) == sizeof data) dt_get_value(own, &data, sizeof data);
    ZERN_READ_FUNCTION read = nullptr;
    void* user = nullptr;
    getBytes(registry, kPropReadFunction, &read, sizeof read);
    getPointer(registry, kPropReadUserData, &user);
    return loadRegistryFromMemory(data, getU32(registry, kPropBufferSize, 0), read, user,
                                  expected_type, tree);
}

}  // namespace zern
