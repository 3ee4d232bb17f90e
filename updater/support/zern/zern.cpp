// The ZERN library's hooks, contexts and lists, and the operations on
// objects and registries of a list.
#include "zern/zern.h"

#include <cstring>
#include <new>
#include <random>

#include "datatree/container.h"
#include "zern/gost_kit.h"
#include "zern/zern_internal.h"

// Keeps the process-wide memory hooks and builds the library's state as data-tree nodes: a context
// holds pointers to the kit objects and the I/O interface, a list holds objects and registries as
// children. Hooks come first, since adding entries and creating lists are refused until ZERN_Init
// has set both. Entries are added with a "not checked yet" result, and the failure walk later
// reads that property from each child. Adding, changing or fetching an entry also stores its
// outcome on the list node, replacing the previous one.
ZERN_ALLOCATOR ZERNAllocator = nullptr;
ZERN_LIBERATOR ZERNLiberator = nullptr;

namespace zern {

// The kind sits in bits 16 to 23 of a node identifier: 0x2A510007 gives 0x51, a registry buffer,
// and the low 16 bits hold the entry's own number 7.
uint32_t kindOf(uint32_t id) {
    return (id >> 16) & 0xFFu;
}

bool hooksReady() {
    return ZERNAllocator && ZERNLiberator;
}

// A property that yields fewer than four bytes counts as absent, so the caller gets the fallback
// and not a half-filled number.
uint32_t getU32(DTNode* node, uint32_t id, uint32_t fallback) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    if (!p) return fallback;
    uint32_t v = 0;
    return dt_get_value(p, &v, sizeof v) == sizeof v ? v : fallback;
}

bool setBytes(DTNode* node, uint32_t id, const void* bytes, uint32_t size) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    if (p) return dt_set_value(p, dt_ptr(bytes), size) == size;
    return dt_add_property(node, nullptr, id, dt_ptr(bytes), size) != nullptr;
}

bool getBytes(DTNode* node, uint32_t id, void* out, uint32_t size) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    // The stored size is asked for first, so a longer value is refused instead of being cut to
    // `size` bytes.
    return p && dt_get_value(p, nullptr, 0) == size && dt_get_value(p, out, size) == size;
}

// Failure to store is not reported here; a caller that depends on the property has to look it up
// afterwards, as addBuffer does.
void setResult(DTNode* node, uint32_t result) {
    if (!dt_set_value_at(node, nullptr, kPropResult, result, 4))
        dt_add_property(node, nullptr, kPropResult, result, 4);
}

}  // namespace zern

using namespace zern;

namespace {

// Identifiers are drawn from a generator of the library's own, so that the
// C library's rand() stays untouched for the rest of the process.
uint32_t drawNumber() {
    static std::minstd_rand generator{std::random_device{}()};
    // The remainder runs from 0 to 0xFFFE, so 0xFFFF is never drawn. Callers that reserve 0 must
    // reject it themselves.
    return uint32_t(generator() % 0xFFFFu);
}

bool isList(DTNode* list) {
    return list && dt_node_id(list, nullptr) == kListNode;
}

bool isObjectKind(uint32_t kind) {
    return kind == kKindObjectFile || kind == kKindObjectBuffer || kind == kKindObjectHash;
}

bool isEntryKind(uint32_t kind) {
    return isObjectKind(kind) || kind == kKindKeyRegistryFile || kind == kKindKeyRegistryBuffer ||
           kind == kKindRegistryFile || kind == kKindRegistryBuffer;
}

// Returns `result` unchanged so that an operation can record and answer it in one statement; a
// null list is skipped.
uint32_t storeOnList(DTNode* list, uint32_t result) {
    if (list) zern::setResult(list, result);
    return result;
}

// A free identifier of kind `kind` among the list's children.
uint32_t drawChildIdentifier(DTNode* list, uint32_t kind) {
    // The whole identifier is compared, prefix and kind included, so an object and a registry may
    // hold the same 16-bit number.
    auto taken = [&](uint32_t n) {
        for (DTNode* c = dt_first_child(list, nullptr, 0); c; c = dt_next_sibling(c, nullptr))
            if (dt_node_id(c, nullptr) == (kind | n)) return true;
        return false;
    };
    // Random draws nearly always hit a free number at once. After 64 misses the scan below tries 1
    // to 0xFFFE in turn, so 0 comes back only when all of those are in use.
    for (int tries = 0; tries < 64; ++tries) {
        uint32_t n = drawNumber();
        if (n != 0 && !taken(n)) return n;
    }
    for (uint32_t n = 1; n < 0xFFFF; ++n)
        if (!taken(n)) return n;
    return 0;
}

DTNode* addBuffer(DTNode* list, uint32_t kind, uint32_t identifier, const void* data, uint32_t size,
                  ZERN_READ_FUNCTION read, void* user_data) {
    if (!hooksReady()) {
        storeOnList(list, ZERN_NOT_INITIALIZED);
        return nullptr;
    }
    if (!isList(list) || !data || size == 0) {
        storeOnList(list, ZERN_INVALID_PARAMETER);
        return nullptr;
    }
    // Kind 0x0B gives the base 0x2A0B0000, and identifier 7 then makes the node 0x2A0B0007.
    const uint32_t base = 0x2A000000u | (kind << 16);
    // Masking comes before the zero test, so 0x10000 also becomes 0 and gets a drawn number.
    identifier &= 0xFFFF;
    if (identifier == 0) identifier = drawChildIdentifier(list, base);
    // The node's value is the address held in `data`, not the bytes it points to; this is why the
    // buffer has to outlive the node.
    DTNode* node =
        identifier ? dt_create_node(list, nullptr, base | identifier, dt_ptr(&data), sizeof data)
                   : nullptr;
    bool ok = node && dt_add_property(node, nullptr, kPropBufferSize, size, 4);
    if (ok && read)
        ok = setBytes(node, kPropReadFunction, &read, sizeof read) &&
             setBytes(node, kPropReadUserData, &user_data, sizeof user_data);
    if (ok) setResult(node, ZERN_NOT_CHECKED_YET);
    // Looking the result up is the only way to learn whether setResult succeeded. A node without
    // it would pass for a success in failedFrom, so a partly built node is removed again.
    if (!ok || !dt_get_property(node, nullptr, kPropResult)) {
        if (node) dt_free_node(node, nullptr);
        storeOnList(list, ZERN_DATA_PROCESSING_ERROR);
        return nullptr;
    }
    storeOnList(list, ZERN_SUCCESS);
    return node;
}

uint32_t failedFrom(DTNode* node, uint32_t* result) {
    for (; node; node = dt_next_sibling(node, nullptr)) {
        const uint32_t id = dt_node_id(node, nullptr);
        if (!isEntryKind(kindOf(id))) continue;
        // A missing result counts as success because objects that pass lose the property. An entry
        // still marked ZERN_NOT_CHECKED_YET is therefore reported as failed.
        uint32_t r = getU32(node, kPropResult, ZERN_SUCCESS);
        if (r == ZERN_SUCCESS) continue;
        if (result) *result = r;
        return id & 0xFFFF;
    }
    return 0;
}

// Only the low 16 bits are compared, across objects and registries alike, and the first match in
// child order is returned. Children of other kinds are passed over.
DTNode* findById(DTNode* list, uint32_t identifier) {
    for (DTNode* c = dt_first_child(list, nullptr, 0); c; c = dt_next_sibling(c, nullptr)) {
        const uint32_t id = dt_node_id(c, nullptr);
        if (isEntryKind(kindOf(id)) && (id & 0xFFFF) == (identifier & 0xFFFF)) return c;
    }
    return nullptr;
}

}  // namespace

DTNode* ZERN_Init(ZERN_ALLOCATOR allocate, ZERN_LIBERATOR liberate, ZERN_IO* io,
                  int data_tree_hooks) {
    if (!allocate || !liberate) return nullptr;
    // Memory taken with one pair must go back through the same pair, so a second context may only
    // repeat the installed hooks.
    if (hooksReady() && (ZERNAllocator != allocate || ZERNLiberator != liberate)) return nullptr;
    // The tree hooks have to be in place before the context, the first node made here, is created.
    if (data_tree_hooks && (!dt_init(allocate, liberate) || !sw_set_allocator(allocate, liberate)))
        return nullptr;
    ZERNAllocator = allocate;
    ZERNLiberator = liberate;
    DTNode* context = dt_create_node(nullptr, nullptr, kContextRoot, 0, 0);
    if (!context) return nullptr;
    void* hashMemory = allocate(sizeof(GostHash));
    void* verifyMemory = allocate(sizeof(GostVerifier));
    GostHash* hash = hashMemory ? new (hashMemory) GostHash() : nullptr;
    GostVerifier* verifier = verifyMemory ? new (verifyMemory) GostVerifier() : nullptr;
    // Each step runs only if the ones before it succeeded, so the I/O pointer is stored only once
    // the function table exists.
    bool ok = hash && verifier && hash->ok() && createFunctionTable(context) &&
              setBytes(context, kPropIo, &io, sizeof io);
    // The kit objects belong to the context from here on (ZERN_Deinit).
    if (hash) setBytes(context, kPropHashKit, &hash, sizeof hash);
    // Both kits are attached even when `ok` is already false, so that the cleanup below can leave
    // them to ZERN_Deinit.
    if (verifier) setBytes(context, kPropVerifyKit, &verifier, sizeof verifier);
    // Whether the property exists decides who frees a kit. An attached kit is destroyed by
    // ZERN_Deinit, and one that could not be attached is destroyed here, so neither is released
    // twice.
    if (!ok || !dt_get_property(context, nullptr, kPropHashKit) ||
        !dt_get_property(context, nullptr, kPropVerifyKit)) {
        if (!dt_get_property(context, nullptr, kPropHashKit) && hash) {
            hash->~GostHash();
            liberate(hash);
        }
        if (!dt_get_property(context, nullptr, kPropVerifyKit) && verifier) {
            verifier->~GostVerifier();
            liberate(verifier);
        }
        if (!hash && hashMemory) liberate(hashMemory);
        if (!verifier && verifyMemory) liberate(verifyMemory);
        // The 0 leaves the data-tree hooks installed. If the I/O pointer was already stored, this
        // call also runs its release function.
        ZERN_Deinit(context, 0);
        return nullptr;
    }
    return context;
}

uint32_t ZERN_Deinit(DTNode* context, int data_tree_hooks) {
    if (context) {
        ZERN_IO* io = nullptr;
        // Properties hold bare pointer bytes, so everything they point to must be released before
        // dt_free_node discards the only record of it.
        if (getPointer(context, kPropIo, &io) && io && io->release) io->release(io);
        GostHash* hash = nullptr;
        if (getPointer(context, kPropHashKit, &hash) && hash) {
            // The kits were built by placement new in hook memory, so the destructor is called by
            // hand and the memory then goes back through the hook; `delete` would use the wrong
            // heap.
            hash->~GostHash();
            ZERNLiberator(hash);
        }
        GostVerifier* verifier = nullptr;
        if (getPointer(context, kPropVerifyKit, &verifier) && verifier) {
            verifier->~GostVerifier();
            ZERNLiberator(verifier);
        }
        dt_free_node(context, nullptr);
    }
    // The tree hooks go last, after the context's node has been freed. ZERNAllocator and
    // ZERNLiberator stay set.
    if (data_tree_hooks) {
        dt_release_value_allocator();
        dt_release_stream_allocator();
        sw_release_allocator();
    }
    return ZERN_SUCCESS;
}

uint32_t ZERN_CreateList(DTNode** list) {
    if (!hooksReady()) return ZERN_NOT_INITIALIZED;
    if (!list) return ZERN_INVALID_PARAMETER;
    *list = dt_create_node(nullptr, nullptr, kListNode, 0, 0);
    if (!*list) return ZERN_DATA_PROCESSING_ERROR;
    setResult(*list, ZERN_SUCCESS);
    return ZERN_SUCCESS;
}

uint32_t ZERN_DeleteList(DTNode* list) {
    if (!isList(list)) return ZERN_DATA_PROCESSING_ERROR;
    // Entries hold only addresses, so the caller's data buffers are not freed with the list.
    dt_free_node(list, nullptr);
    return ZERN_SUCCESS;
}

DTNode* ZERN_AddObjectBuffer(DTNode* list, uint32_t identifier, const void* data, uint32_t size,
                             ZERN_READ_FUNCTION read, void* user_data) {
    return addBuffer(list, kKindObjectBuffer, identifier, data, size, read, user_data);
}

DTNode* ZERN_AddRegistryBuffer(DTNode* list, uint32_t identifier, const void* data, uint32_t size,
                               ZERN_READ_FUNCTION read, void* user_data) {
    return addBuffer(list, kKindRegistryBuffer, identifier, data, size, read, user_data);
}

uint32_t ZERN_SetHashingProperty(DTNode* list, DTNode* object, const void* bytes, uint32_t size) {
    if (!hooksReady()) return storeOnList(list, ZERN_NOT_INITIALIZED);
    // The parent test ties the object to this very list, and the kind test turns registries away.
    if (!isList(list) || !object || !bytes || size == 0 || dt_parent(object, nullptr) != list ||
        !isObjectKind(kindOf(dt_node_id(object, nullptr))))
        return storeOnList(list, ZERN_INVALID_PARAMETER);
    const uint32_t base = 0x2A000000u | (kKindHashingProperty << 16);
    uint32_t id = 0;
    // Here 0 is a usable number, since `id` carries the base 0x2A640000 and is zero only while
    // nothing has been found. The number is just a unique key.
    for (int tries = 0; tries < 64 && !id; ++tries) {
        uint32_t n = drawNumber();
        if (!dt_get_property(object, nullptr, base | n)) id = base | n;
    }
    for (uint32_t n = 0; n < 0xFFFF && !id; ++n)
        if (!dt_get_property(object, nullptr, base | n)) id = base | n;
    if (!id || !dt_add_property(object, nullptr, id, dt_ptr(bytes), size))
        return storeOnList(list, ZERN_DATA_PROCESSING_ERROR);
    // Hashes taken before no longer stand for the object.
    dt_remove_property(object, nullptr, kPropContentHash);
    dt_remove_property(object, nullptr, kPropSignedHash);
    dt_remove_property(object, nullptr, kPropSignatureBlock);
    return storeOnList(list, ZERN_SUCCESS);
}

// The outcome overwrites the list's stored result, so read ZERN_GetListResult first if an earlier
// one still matters.
uint32_t ZERN_GetObjectProperty(DTNode* list, DTNode* object, uint32_t number, void* buffer,
                                uint32_t* size) {
    if (!hooksReady()) return storeOnList(list, ZERN_NOT_INITIALIZED);
    if (!isList(list) || !object || !size || dt_parent(object, nullptr) != list)
        return storeOnList(list, ZERN_INVALID_PARAMETER);
    const uint32_t kind = kindOf(dt_node_id(object, nullptr));
    DTProperty* p = nullptr;
    if (number == 1 || number == 2) {
        // Only buffer kinds carry these pointers; for a file or hash object `p` stays null and the
        // answer is ZERN_PROPERTY_NOT_FOUND.
        if (kind == kKindObjectBuffer || kind == kKindKeyRegistryBuffer ||
            kind == kKindRegistryBuffer)
            p = number == 1 ? dt_node_value(object, nullptr)
                            : dt_get_property(object, nullptr, kPropReadUserData);
    } else if (number == 3) {
        p = dt_get_property(object, nullptr, kPropResult);
        uint32_t v = 0;
        // A stored success is treated as no property, so finding property 3 always means the entry
        // has something to report.
        if (p && dt_get_value(p, &v, sizeof v) == sizeof v && v == ZERN_SUCCESS) p = nullptr;
    } else {
        // Number 4 becomes 0x2A5A0004, the signature type. The tests above see the unmasked
        // number, so 0x10001 reads user property 1 and not the buffer address.
        p = dt_get_property(object, nullptr,
                            0x2A000000u | (kKindUserProperty << 16) | (number & 0xFFFF));
    }
    if (!p) return storeOnList(list, ZERN_PROPERTY_NOT_FOUND);
    const uint32_t needed = dt_get_value(p, nullptr, 0);
    if (!buffer) {
        *size = needed;
        return storeOnList(list, ZERN_SUCCESS);
    }
    // A short buffer is left untouched: with 8 bytes needed and *size 4, *size becomes 8 and the
    // caller can retry.
    if (*size < needed) {
        *size = needed;
        return storeOnList(list, ZERN_SIZE_INVALID);
    }
    *size = dt_get_value(p, buffer, needed);
    return storeOnList(list, ZERN_SUCCESS);
}

uint32_t ZERN_GetListResult(DTNode* list) {
    if (!isList(list)) return ZERN_INVALID_PARAMETER;
    // Reading does not reset the result, which stays until the next operation stores its own.
    return getU32(list, kPropResult, ZERN_SUCCESS);
}

uint32_t ZERN_FirstFailedObject(DTNode* list, uint32_t* result) {
    if (!isList(list)) return 0;
    return failedFrom(dt_first_child(list, nullptr, 0), result);
}

// Resumes after the given entry. With 5 failed, 6 passed and 7 failed, the walk answers 5, then 7
// for 5, then 0 for 7. An unknown identifier also gives 0, and `result` is written only when a
// failure is found.
uint32_t ZERN_NextFailedObject(DTNode* list, uint32_t identifier, uint32_t* result) {
    if (!isList(list)) return 0;
    DTNode* node = findById(list, identifier);
    return node ? failedFrom(dt_next_sibling(node, nullptr), result) : 0;
}

DTNode* ZERN_GetObjectById(DTNode* list, uint32_t identifier, void* buffer, uint32_t* size) {
    if (!isList(list)) return nullptr;
    DTNode* node = findById(list, identifier);
    if (!node) {
        storeOnList(list, ZERN_OBJECT_NOT_FOUND);
        return nullptr;
    }
    // What is copied is the node's own value, which for a buffer entry is the address and not the
    // content. With either pointer null the copy is skipped.
    if (buffer && size) {
        DTProperty* own = dt_node_value(node, nullptr);
        const uint32_t needed = own ? dt_get_value(own, nullptr, 0) : 0;
        if (*size < needed) {
            *size = needed;
            storeOnList(list, ZERN_SIZE_INVALID);
            // Null here does not mean the entry is missing; the list's result tells
            // ZERN_SIZE_INVALID from ZERN_OBJECT_NOT_FOUND.
            return nullptr;
        }
        *size = needed ? dt_get_value(own, buffer, needed) : 0;
    }
    storeOnList(list, ZERN_SUCCESS);
    return node;
}
