// Fuzzes registry loading: the header checks and the body through the
// container chain into a data tree; then the buffer as an object (content
// hash and the search for its inside-signature block) verified with the keys
// of whatever tree loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zern/zern.h"
#include "zern/zern_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DTNode* context = ZERN_Init(std::malloc, std::free, nullptr, 1);
    if (!context || size > (1u << 20)) return 0;
    DTNode* tree = nullptr;
    zern::loadRegistryFromMemory(data, uint32_t(size), nullptr, nullptr, 0, &tree);
    DTNode* list = nullptr;
    if (ZERN_CreateList(&list) == ZERN_SUCCESS) {
        DTNode* object = ZERN_AddObjectBuffer(list, 1, data, uint32_t(size), nullptr, nullptr);
        if (object) {
            uint8_t hash[32];
            zern::contentHash(context, object, hash);
            uint32_t result = 0;
            DTNode* keys =
                tree ? zern::keyList(context, tree, ZERN_TYPE_BASE_REGISTRY, &result) : nullptr;
            if (keys) {
                zern::verifyInsideSignature(context, object, keys);
                dt_free_node(keys, nullptr);
            }
        }
        ZERN_DeleteList(list);
    }
    if (tree) dt_free_node(tree, nullptr);
    return 0;
}
