// ZERN: the signature-registry library behind signature 6 of update files.
//
// It knows registries (signed files listing GOST hashes of objects, or keys,
// each entry tagged with the object type it serves), keys (GOST R 34.10
// public keys taken from registries) and objects (a memory buffer, a file or
// a bare hash). Contexts, lists, objects and loaded registries are data-tree
// nodes ("datatree/datatree.h"); their attributes are node properties.
//
// Procedural: every operation answers a 32-bit result code (ZERN_SUCCESS on
// success) or a node pointer, and never throws. Memory comes from the
// allocation hooks given to the first ZERN_Init; they stay for the process
// and only the same pair is accepted again. Registries verify only against
// the first-level keys given with ZERN_SetFirstLevelKeys (process-wide; no
// key is compiled in). The hooks, the first-level keys and the data trees are
// process-wide and unguarded: one thread uses the library at a time.
//
// Buffers handed to ZERN_AddObjectBuffer / ZERN_AddRegistryBuffer are
// borrowed, not copied: they must outlive the node.
#ifndef QIV_UPDATER_ZERN_ZERN_H
#define QIV_UPDATER_ZERN_ZERN_H

#include <cstddef>
#include <cstdint>

#include "datatree/datatree.h"

// ---- Result codes ------------------------------------------------------------
enum : uint32_t {
    ZERN_OBJECT_NOT_INITIALIZED = 0x04529DA3u,
    ZERN_SIGNATURE_NOT_FOUND = 0x08CD9BACu,
    ZERN_FAILED_TO_OPEN_FILE = 0x14064F2Au,
    ZERN_INVALID_REGISTRY_VERSION = 0x2A592774u,
    ZERN_OBJECT_NOT_EQUAL = 0x2BA71BA6u,
    ZERN_FAILED_TO_WRITE_REGISTRY_FILE = 0x308015E7u,
    ZERN_SIGNATURE_NOT_VALID = 0x38F3542Du,
    ZERN_FAILED_TO_OPEN_REGISTRY_FILE = 0x3D0507BDu,
    ZERN_KEY_NOT_FOUND = 0x408B1C02u,
    ZERN_INVALID_REGISTRY_OBJECT_TYPE = 0x4EF35E4Du,
    ZERN_SIZE_INVALID = 0x504DE1B9u,
    ZERN_INVALID_PARAMETER = 0x5AAEEAE0u,
    ZERN_FAILED_TO_CREATE_SIGNATURE = 0x5B118908u,
    ZERN_FAILED_TO_CREATE_REGISTRY_FILE = 0x68B0ACF0u,
    ZERN_DATA_PROCESSING_ERROR = 0x6EB9A4A4u,
    ZERN_NOT_CHECKED_YET = 0x7051B0ACu,
    ZERN_FAILED_TO_CALCULATE_HASH = 0x7D11F7E2u,
    ZERN_REGISTRY_NOT_FOUND = 0x8F995FFDu,
    ZERN_CALLBACK_READ_ERROR = 0x96BDEA9Fu,
    ZERN_HASH_NOT_FOUND = 0x9CEF5380u,
    ZERN_UNKNOWN_ERROR = 0x9F1E269Cu,
    ZERN_CRYPTO_LIBRARY_ERROR = 0xA0F61271u,
    ZERN_OBJECT_NOT_FOUND = 0xA200485Bu,
    ZERN_INVALID_REGISTRY_FILE = 0xC2FEF413u,
    ZERN_ERROR_PROCESSING_LIST = 0xC58506EDu,
    ZERN_MORE_THAN_ONE_KEY = 0xC9098782u,
    ZERN_NOT_INITIALIZED = 0xD10CC37Au,
    ZERN_FAILED_TO_WRITE_REGISTRY_TO_MEMORY = 0xDAB8D467u,
    ZERN_PROPERTY_NOT_FOUND = 0xDDEE3E3Du,
    ZERN_ANOTHER_SIGNATURE_FOUND = 0xDE3346ACu,
    ZERN_INVALID_BUFFER = 0xDEABF3F6u,
    ZERN_ANOTHER_BASE_REGISTRY = 0xDEC30EBEu,
    ZERN_INVALID_OBJECT_TYPE = 0xE75ABF28u,
    ZERN_SUCCESS = 0xE9BA5770u,
    ZERN_REGISTRY_SET_NOT_INITIALIZED = 0xEB529C3Du,
    ZERN_CANNOT_READ_REGISTRY_FILE = 0xFD6EB8BEu,
};

// Registry types.
enum : uint32_t {
    ZERN_TYPE_BASE_REGISTRY = 0x7FFFFCu,
    ZERN_TYPE_SECOND_LEVEL_REGISTRY = 0x7FFFFAu,
    ZERN_TYPE_KEY_REGISTRY = 0x7FFFF7u,
};

// Modes of a read function.
enum : uint32_t {
    ZERN_READ_START = 1,
    ZERN_READ_DATA = 2,
    ZERN_READ_END = 4,
};

using ZERN_ALLOCATOR = void* (*)(size_t);
using ZERN_LIBERATOR = void (*)(void*);
// Read function of a buffer object or registry: with ZERN_READ_DATA fills up
// to `size` bytes of `buffer` (the object's buffer) and answers the count (0
// at the end); the other modes answer 0. A negative answer is a failure.
using ZERN_READ_FUNCTION = int32_t (*)(uint32_t mode, void* buffer, uint32_t size, void* user_data);

// I/O interface for objects and registries named by path. Slots in this
// order; open answers -1 on failure.
struct ZERN_IO {
    void (*release)(ZERN_IO* self);
    intptr_t (*open)(ZERN_IO* self, const char* path, uint32_t access, uint32_t share,
                     void* security, uint32_t disposition, uint32_t flags, void* template_file);
    int (*close)(ZERN_IO* self, intptr_t handle);
    int (*read)(ZERN_IO* self, intptr_t handle, void* buffer, uint32_t length, uint32_t* count);
    int (*seek)(ZERN_IO* self, intptr_t handle, uint64_t position);
    uint64_t (*size)(ZERN_IO* self, intptr_t handle);
};

// ---- Process-wide setting -------------------------------------------------------

// The first-level keys that verify base registries: bytes of a registry
// whose entries are keys of type ZERN_TYPE_BASE_REGISTRY. Copied; null or 0
// clears them (then no registry verifies). ZERN_SUCCESS, ZERN_INVALID_BUFFER
// for bytes that do not start as a registry, ZERN_DATA_PROCESSING_ERROR when
// memory runs out (the old keys stay then).
uint32_t ZERN_SetFirstLevelKeys(const void* bytes, size_t size);

// ---- Contexts and lists -----------------------------------------------------------

// Installs the hooks (with `data_tree_hooks` also for the data trees and
// container stages) and creates a context; null when a different pair of
// hooks is installed already, or on failure.
DTNode* ZERN_Init(ZERN_ALLOCATOR allocate, ZERN_LIBERATOR liberate, ZERN_IO* io,
                  int data_tree_hooks);
// Releases the I/O interface and frees the context; with `data_tree_hooks`
// also clears the data-tree and stage hooks. Always ZERN_SUCCESS.
uint32_t ZERN_Deinit(DTNode* context, int data_tree_hooks);

uint32_t ZERN_CreateList(DTNode** list);
uint32_t ZERN_DeleteList(DTNode* list);

// Adds a buffer object (or registry) under `identifier` (16 bits; 0 draws a
// free one); null on failure, the list's result tells why.
DTNode* ZERN_AddObjectBuffer(DTNode* list, uint32_t identifier, const void* data, uint32_t size,
                             ZERN_READ_FUNCTION read, void* user_data);
DTNode* ZERN_AddRegistryBuffer(DTNode* list, uint32_t identifier, const void* data, uint32_t size,
                               ZERN_READ_FUNCTION read, void* user_data);
// Adds bytes hashed after the object's content (in the order added).
uint32_t ZERN_SetHashingProperty(DTNode* list, DTNode* object, const void* bytes, uint32_t size);
// Property 1: the buffer's address; 2: the read function's user data (both
// as pointer bytes); 3: the result when it is not success; n: user property
// n (4: the signature type, 1 found in a registry, 2 signed inside). A null
// buffer reports the size in *size; a short one gives ZERN_SIZE_INVALID.
uint32_t ZERN_GetObjectProperty(DTNode* list, DTNode* object, uint32_t number, void* buffer,
                                uint32_t* size);
uint32_t ZERN_GetListResult(DTNode* list);
// Identifier of the first object or registry whose result is present and
// not success (0 when none), with that result.
uint32_t ZERN_FirstFailedObject(DTNode* list, uint32_t* result);
uint32_t ZERN_NextFailedObject(DTNode* list, uint32_t identifier, uint32_t* result);
// The object or registry with that identifier, optionally copying its value.
DTNode* ZERN_GetObjectById(DTNode* list, uint32_t identifier, void* buffer, uint32_t* size);

// ---- Registry set and object check ---------------------------------------------

// Turns the registries of `list` into the context's registry set: the base
// registry (verified with the first-level keys; the set keeps the first one
// it gets), the second-level registries (verified with the base registry's
// keys, each added once) and the registries of each object type they name
// (`type` first when not 0; verified with the second-level keys; one base
// registry per type, additional ones beside it). A registry already in the
// set is recognised by its content hash. Each registry of the list gets its
// outcome as its result. ZERN_REGISTRY_NOT_FOUND without a valid base or
// second-level registry.
uint32_t ZERN_PrepareRegistrySet(DTNode* context, DTNode* list, uint32_t type);
// Checks every object of `list` against the registry set: its content hash
// listed in a registry of its type (user property 4 = 1), or its inside
// signature verified with the first-level keys, the base registry's keys or
// a second-level registry's keys (user property 4 = 2). Objects that pass
// lose their result property; the others keep the reason of their last
// attempt. ZERN_SUCCESS when all pass, else ZERN_ERROR_PROCESSING_LIST.
uint32_t ZERN_CheckObjects(DTNode* context, DTNode* list, uint32_t type);

// Decodes the 6-bit signature text; answers the bytes produced (0 for no
// text or buffer, or a capacity below 3 * (length / 4) + length % 4).
uint32_t signatureTextDecode(const char* text, uint32_t length, void* buffer, uint32_t capacity);

#endif
