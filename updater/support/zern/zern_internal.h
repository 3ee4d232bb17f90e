// The library's working steps below the operations of "zern/zern.h": registry
// loading, the two hashes of an object, key lists and inside-signature
// verification. For the registry-set operations and for tests; the same
// threading rule as the library.
#ifndef QIV_UPDATER_ZERN_ZERN_INTERNAL_H
#define QIV_UPDATER_ZERN_ZERN_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zern/zern.h"

// The allocation hooks of the first ZERN_Init (null before).
extern ZERN_ALLOCATOR ZERNAllocator;
extern ZERN_LIBERATOR ZERNLiberator;

// Source of the container chain that reads a registry body held in memory:
// copies up to `count` of the bytes after the registry's header into
// `destination` (refilling them through the registry's read function when
// they are used up) and stores the count; 1, or 0 when the read function
// fails. `state` is the chain's dt_context_record.
int ZERN_LoadFromMemoryCallBack(void* destination, uint32_t count, uint32_t* copied, void* state);

namespace zern {

// Node and property identifiers.
enum : uint32_t {
    kContextRoot = 0x01150000u,
    kListNode = 0x01000000u,
    kFunctionTable = 0x49320001u,
    kAnswerTable = 0x09280001u,
    kPropResult = 0x09280001u,
    kPropBufferSize = 0x090B0001u,
    kPropReadFunction = 0x2A0B0002u,
    kPropReadUserData = 0x2A0B0003u,
    kPropIo = 0x2A460001u,
    kPropHashKit = 0x2A3C0001u,
    kPropVerifyKit = 0x2A3C0002u,
    kPropObjectType = 0x091E0001u,
    kPropAdditional = 0x011E0002u,
    kPropRegistryHash = 0x2A140000u,
    kPropContentHash = 0x2A140001u,
    kPropHashArray = 0x6A140000u,
    kPropSignedHash = 0x2A6E0001u,
    kPropSignatureBlock = 0x2A6E0002u,
    kPropBackPointer = 0x094B0001u,
    kPropSignatureType = 0x2A5A0004u,
    kSectionBase = 0x01170000u,
    kSectionSecond = 0x01180000u,
    kSectionTyped = 0x01190000u,
    kSectionKeyGroups = 0x011A0000u,
    kKeyDescriptor = 0x090D0000u,
    kRememberedHash = 0x2A140000u,
    kObjectFilter = 0x01090000u,
    kKindKeyDescriptor = 0x0D,
    kKindObjectFile = 0x0A,
    kKindObjectBuffer = 0x0B,
    kKindObjectHash = 0x0C,
    kKindKeyRegistryFile = 0x0E,
    kKindKeyRegistryBuffer = 0x0F,
    kKindHashingProperty = 0x64,
    kKindUserProperty = 0x5A,
    kKindRegistryFile = 0x50,
    kKindRegistryBuffer = 0x51,
};

constexpr uint32_t kSignatureBlockSize = 94;
constexpr uint8_t kRegistryMagic[4] = {'V', 'R', 'r', 'g'};
constexpr uint32_t kRegistryHeaderSize = 8;

uint32_t kindOf(uint32_t id);
bool hooksReady();

// Node properties: a 32-bit value (`fallback` when absent), bytes of an
// exact size, bytes set or added, a pointer stored as its bytes.
uint32_t getU32(DTNode* node, uint32_t id, uint32_t fallback);
bool getBytes(DTNode* node, uint32_t id, void* out, uint32_t size);
bool setBytes(DTNode* node, uint32_t id, const void* bytes, uint32_t size);
template <typename T>
inline bool getPointer(DTNode* node, uint32_t id, T** out) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    void* v = nullptr;
    if (!p || dt_get_value(p, nullptr, 0) != sizeof v || dt_get_value(p, &v, sizeof v) != sizeof v)
        return false;
    *out = static_cast<T*>(v);
    return true;
}

// The context's function-table node (its first child), or null.
DTNode* functionTable(DTNode* context);
// A function-table node under `parent` with the answer table under it.
DTNode* createFunctionTable(DTNode* parent);

// Loads a registry held in memory (or fed by `read` into `data`): checks the
// header against `expected_type` (0: any) and, when `tree` is given, reads
// the body through the container chain and hands the tree out (or appends
// it under *tree when that is not null). A result code.
uint32_t loadRegistryFromMemory(const void* data, uint32_t size, ZERN_READ_FUNCTION read,
                                void* user_data, uint32_t expected_type, DTNode** tree);
// The same for a registry node of a list (kind 0x51).
uint32_t loadRegistryNode(DTNode* registry, uint32_t expected_type, DTNode** tree);

// Content hash (all bytes, then the hashing properties), cached on the node.
uint32_t contentHash(DTNode* context, DTNode* object, uint8_t hash[32]);
// Signed-part hash and the inside-signature block, cached on the node;
// ZERN_SIGNATURE_NOT_FOUND (with the hash of everything) when there is no
// block.
uint32_t signedPartHash(DTNode* context, DTNode* object, uint8_t hash[32],
                        uint8_t block[kSignatureBlockSize]);

// A new key list: the function-table node, then copies of the entries of
// `source` (a registry tree) whose object type equals `type` (0: any) and
// that match the parameters of `filters` (null: every entry); null with
// *result = ZERN_KEY_NOT_FOUND when none matches. Free with dt_free_node().
DTNode* keyList(DTNode* context, DTNode* source, uint32_t type, uint32_t* result,
                DTNode* filters = nullptr);
// True when every parameter of `filters` (its children other than objects,
// registries, key descriptors and the function table) that `entry` also
// carries as a property of the same identifier has an equal value (same
// size and bytes). Parameters the entry lacks are ignored; null matches.
bool matchesFilters(DTNode* entry, DTNode* filters);
// The first-level keys of ZERN_SetFirstLevelKeys as a loaded tree (free it
// with dt_free_node()); null with *result when there are none or they do
// not load.
DTNode* firstLevelKeys(uint32_t* result);
// Verifies the object's inside signature with the keys of a key list.
uint32_t verifyInsideSignature(DTNode* context, DTNode* object, DTNode* keys);

// Stores `result` as the node's result property.
void setResult(DTNode* node, uint32_t result);

}  // namespace zern

#endif
