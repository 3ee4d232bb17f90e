#include "zern/zern.h"

#include <cstring>
#include <new>
#include <random>

#include "datatree/container.h"
#include "datatree/dtstream.h"
#include "zern/gost_kit.h"
#include "zern/zern_internal.h"

namespace {

ZERN_ALLOCATOR ZERNAllocator = nullptr;
ZERN_LIBERATOR ZERNLiberator = nullptr;

// The first-level keys (registry bytes), from ZERN_SetFirstLevelKeys.
uint8_t* g_firstLevelKeys = nullptr;
uint32_t g_firstLevelKeysSize = 0;

constexpr uint8_t kRegistryMagic[4] = {'V', 'R', 'r', 'g'};
constexpr uint8_t kMarker[4] = {0x0D, 0x0A, 0x3B, 0x3A};
constexpr uint32_t kRegistryReadBlock = 0x4000;
constexpr uint32_t kHashReadBlock = 0x7FFF;

// The answers of the GOST kit's verification and the result each stands for.
struct Answer {
    uint16_t answer;
    uint32_t result;
};
constexpr Answer kAnswerTable[] = {
    {zern::kGostValid, ZERN_SUCCESS},
    {zern::kGostInvalid, ZERN_SIGNATURE_NOT_VALID},
    {zern::kGostError, ZERN_SIGNATURE_NOT_VALID},
};

// Identifiers are drawn from a generator of the library's own, so that the
// C library's rand() stays untouched for the rest of the process.
uint32_t drawNumber() {
    static std::minstd_rand generator{std::random_device{}()};
    return uint32_t(generator() % 0xFFFFu);
}

bool hooksReady() {
    return ZERNAllocator && ZERNLiberator;
}

uint32_t getU32(DTNode* node, uint32_t id, uint32_t fallback) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    if (!p) return fallback;
    uint32_t v = 0;
    return dt_get_value(p, &v, sizeof v) == sizeof v ? v : fallback;
}

template <typename T>
bool getPointer(DTNode* node, uint32_t id, T** out) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    void* v = nullptr;
    if (!p || dt_get_value(p, nullptr, 0) != sizeof v || dt_get_value(p, &v, sizeof v) != sizeof v)
        return false;
    *out = static_cast<T*>(v);
    return true;
}

bool setBytes(DTNode* node, uint32_t id, const void* bytes, uint32_t size) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    if (p) return dt_set_value(p, dt_ptr(bytes), size) == size;
    return dt_add_property(node, nullptr, id, dt_ptr(bytes), size) != nullptr;
}

bool getBytes(DTNode* node, uint32_t id, void* out, uint32_t size) {
    DTProperty* p = dt_get_property(node, nullptr, id);
    return p && dt_get_value(p, nullptr, 0) == size && dt_get_value(p, out, size) == size;
}

bool isList(DTNode* list) {
    return list && dt_node_id(list, nullptr) == zern::kListNode;
}

bool isObjectKind(uint32_t kind) {
    return kind == zern::kKindObjectFile || kind == zern::kKindObjectBuffer ||
           kind == zern::kKindObjectHash;
}

bool isEntryKind(uint32_t kind) {
    return isObjectKind(kind) || kind == zern::kKindKeyRegistryFile ||
           kind == zern::kKindKeyRegistryBuffer || kind == zern::kKindRegistryFile ||
           kind == zern::kKindRegistryBuffer;
}

uint32_t storeOnList(DTNode* list, uint32_t result) {
    if (list) zern::setResult(list, result);
    return result;
}

DTNode* functionTable(DTNode* context) {
    DTNode* first = dt_first_child(context, nullptr, 0);
    return first && dt_node_id(first, nullptr) == zern::kFunctionTable ? first : nullptr;
}

// The function-table node with the answer table loaded under it.
DTNode* createFunctionTable(DTNode* parent) {
    DTNode* table = dt_create_node(parent, nullptr, zern::kFunctionTable, 0, 0);
    if (!table) return nullptr;
    DTNode* answers = dt_create_node(table, nullptr, zern::kAnswerTable, 0, 0);
    bool ok = answers != nullptr;
    for (const Answer& a : kAnswerTable)
        ok = ok && dt_create_node(answers, nullptr, 0x09280000u | a.answer, a.result, 4);
    if (!ok) {
        dt_free_node(table, nullptr);
        return nullptr;
    }
    return table;
}

uint32_t translateAnswer(DTNode* keys, uint16_t answer) {
    DTNode* table = dt_first_child(keys, nullptr, 0);
    const uint32_t path[] = {zern::kAnswerTable, 0x09280000u | answer, 0};
    DTNode* node = table ? dt_find_node(table, path) : nullptr;
    if (!node) return 0;
    uint32_t v = 0;
    return dt_get_value(dt_node_value(node, nullptr), &v, sizeof v) == sizeof v ? v : 0;
}

// ---- Reading the bytes of an object ---------------------------------------------

// Yields an object's bytes in blocks: from memory, or through its read
// function into its buffer.
class ObjectReader {
public:
    explicit ObjectReader(DTNode* object) {
        DTProperty* own = dt_node_value(object, nullptr);
        void* data = nullptr;
        if (own && dt_get_value(own, nullptr, 0) == sizeof data)
            dt_get_value(own, &data, sizeof data);
        data_ = static_cast<uint8_t*>(data);
        size_ = getU32(object, zern::kPropBufferSize, 0);
        getBytes(object, zern::kPropReadFunction, &read_, sizeof read_);
        getPointer(object, zern::kPropReadUserData, &user_);
    }
    bool usable() const { return data_ && size_ > 0; }
    bool fed() const { return read_ != nullptr; }
    uint32_t start() {
        if (read_ && read_(ZERN_READ_START, data_, size_, user_) < 0)
            return ZERN_CALLBACK_READ_ERROR;
        return ZERN_SUCCESS;
    }
    // The next block (empty at the end); ZERN_CALLBACK_READ_ERROR on failure.
    uint32_t next(const uint8_t** block, uint32_t* count) {
        if (!read_) {
            uint32_t n = size_ - pos_ < kHashReadBlock ? size_ - pos_ : kHashReadBlock;
            *block = data_ + pos_;
            *count = n;
            pos_ += n;
            return ZERN_SUCCESS;
        }
        int32_t n = read_(ZERN_READ_DATA, data_, size_, user_);
        if (n < 0 || uint32_t(n) > size_) return ZERN_CALLBACK_READ_ERROR;
        *block = data_;
        *count = uint32_t(n);
        return ZERN_SUCCESS;
    }
    void end() {
        if (read_) read_(ZERN_READ_END, data_, size_, user_);
    }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t pos_ = 0;
    ZERN_READ_FUNCTION read_ = nullptr;
    void* user_ = nullptr;
};

zern::GostHash* hashKit(DTNode* context) {
    zern::GostHash* kit = nullptr;
    return context && getPointer(context, zern::kPropHashKit, &kit) ? kit : nullptr;
}

// Chains the object's hashing properties into `hash`, in property order.
bool chainHashingProperties(zern::GostHash* kit, DTNode* object, uint8_t hash[32]) {
    for (DTProperty* p = dt_node_value(object, nullptr); (p = dt_next_property(p)) != nullptr;) {
        if (zern::kindOf(dt_property_id(p)) != zern::kKindHashingProperty ||
            DT_TYPE(dt_property_id(p)) != kDTBinary)
            continue;
        kit->start(hash);
        if (!kit->add(p->v.bin.data, p->v.bin.size) || !kit->finish(hash)) return false;
    }
    return true;
}

// ---- Registry bodies ----------------------------------------------------------------

// How many bytes at the front of `work` are plain data: up to a complete
// signature block (then *found), up to a marker whose block may still come,
// or all but the last three bytes, which may begin a marker. At the end of
// the data (`last`) a marker without room for its block is plain data. Data
// held in memory is signed only by its first marker's block (*searching
// turns false at a false marker); data read through a read function goes on
// past a false marker.
uint32_t scanForBlock(const uint8_t* work, uint32_t held, bool last, bool firstOnly,
                      bool* searching, bool* found) {
    for (uint32_t i = 0; *searching && i + 4 <= held; ++i) {
        if (std::memcmp(work + i, kMarker, 4) != 0) continue;
        if (i + zern::kSignatureBlockSize > held) {
            if (!last) return i;
            if (firstOnly) *searching = false;
            continue;
        }
        if (work[i + 92] == '%' && work[i + 93] == '%') {
            *found = true;
            return i;
        }
        if (firstOnly) *searching = false;
    }
    if (last || !*searching) return held;
    return held > 3 ? held - 3 : 0;
}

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
    if (src->position >= src->available && src->read) {
        int32_t n = src->read(ZERN_READ_DATA, src->buffer, src->capacity, src->user_data);
        if (n < 0 || uint32_t(n) > src->capacity) return 0;
        src->data = src->buffer;
        src->available = uint32_t(n);
        src->position = 0;
    }
    uint32_t n = src->available - src->position;
    if (n > count) n = count;
    if (destination && n) std::memcpy(destination, src->data + src->position, n);
    src->position += n;
    *copied = n;
    return 1;
}

namespace zern {

uint32_t kindOf(uint32_t id) {
    return (id >> 16) & 0xFFu;
}

void setResult(DTNode* node, uint32_t result) {
    if (!dt_set_value_at(node, nullptr, kPropResult, result, 4))
        dt_add_property(node, nullptr, kPropResult, result, 4);
}

uint32_t loadRegistryFromMemory(const void* data, uint32_t size, ZERN_READ_FUNCTION read,
                                void* user_data, uint32_t expected_type, DTNode** tree) {
    if (!data || size == 0) return ZERN_INVALID_BUFFER;
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    uint32_t available = size;
    if (read) {
        if (read(ZERN_READ_START, bytes, size, user_data) < 0)
            return ZERN_CANNOT_READ_REGISTRY_FILE;
        int32_t n = read(ZERN_READ_DATA, bytes, size, user_data);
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
        header = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                 uint32_t(bytes[7]) << 24;
        if ((header & 0xFF) != 1)
            result = ZERN_INVALID_REGISTRY_VERSION;
        else if (expected_type && ((header >> 8) & 0x7FFFFF) != expected_type)
            result = ZERN_INVALID_REGISTRY_OBJECT_TYPE;
    }
    if (result == ZERN_SUCCESS && tree) {
        result = ZERN_CANNOT_READ_REGISTRY_FILE;
        sw_set_allocator(ZERNAllocator, ZERNLiberator);
        sw_manager* manager = sw_manager_new();
        auto* work = static_cast<uint8_t*>(ZERNAllocator(kRegistryReadBlock));
        if (manager && work && sw_add_crc_reader(manager) && sw_add_decrypter(manager) &&
            sw_add_unpacker(manager)) {
            dt_read_callback head = nullptr;
            sw_manager* chain = sw_build_reader_chain(manager, ZERN_LoadFromMemoryCallBack, &head);
            if (chain) {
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
                if (ok && !dt_get_property(root, nullptr, kPropObjectType))
                    ok = dt_add_property(root, nullptr, kPropObjectType, (header >> 8) & 0x7FFFFF,
                                         4);
                if (ok && (header & 0x80000000u))
                    ok = dt_get_property(root, nullptr, kPropAdditional) ||
                         dt_add_property(root, nullptr, kPropAdditional, 0, 0);
                if (ok && *tree) ok = dt_attach_node(*tree, nullptr, root, 0) != nullptr;
                if (ok) {
                    if (!*tree) *tree = root;
                    result = ZERN_SUCCESS;
                } else if (root) {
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
    if (own && dt_get_value(own, nullptr, 0) == sizeof data) dt_get_value(own, &data, sizeof data);
    ZERN_READ_FUNCTION read = nullptr;
    void* user = nullptr;
    getBytes(registry, kPropReadFunction, &read, sizeof read);
    getPointer(registry, kPropReadUserData, &user);
    return loadRegistryFromMemory(data, getU32(registry, kPropBufferSize, 0), read, user,
                                  expected_type, tree);
}

uint32_t contentHash(DTNode* context, DTNode* object, uint8_t hash[32]) {
    if (getBytes(object, kPropContentHash, hash, 32)) return ZERN_SUCCESS;
    uint32_t kind = kindOf(dt_node_id(object, nullptr));
    GostHash* kit = hashKit(context);
    if (!kit) return ZERN_OBJECT_NOT_INITIALIZED;
    if (kind == kKindObjectHash) {
        if (!getBytes(object, 0, hash, 32)) return ZERN_FAILED_TO_CALCULATE_HASH;
    } else if (kind == kKindObjectBuffer || kind == kKindRegistryBuffer ||
               kind == kKindKeyRegistryBuffer) {
        ObjectReader reader(object);
        if (!reader.usable()) return ZERN_INVALID_BUFFER;
        uint32_t r = reader.start();
        if (r != ZERN_SUCCESS) return r;
        kit->start();
        for (;;) {
            const uint8_t* block = nullptr;
            uint32_t n = 0;
            r = reader.next(&block, &n);
            if (r != ZERN_SUCCESS || n == 0) break;
            if (!kit->add(block, n)) r = ZERN_FAILED_TO_CALCULATE_HASH;
        }
        reader.end();
        if (r != ZERN_SUCCESS) return r;
        if (!kit->finish(hash)) return ZERN_FAILED_TO_CALCULATE_HASH;
    } else if (kind == kKindObjectFile) {
        return ZERN_OBJECT_NOT_INITIALIZED;
    } else {
        return ZERN_HASH_NOT_FOUND;
    }
    if (kind != kKindObjectHash && !chainHashingProperties(kit, object, hash))
        return ZERN_FAILED_TO_CALCULATE_HASH;
    if (!setBytes(object, kPropContentHash, hash, 32)) return ZERN_DATA_PROCESSING_ERROR;
    return ZERN_SUCCESS;
}

uint32_t signedPartHash(DTNode* context, DTNode* object, uint8_t hash[32],
                        uint8_t block[kSignatureBlockSize]) {
    if (getBytes(object, kPropSignedHash, hash, 32) &&
        getBytes(object, kPropSignatureBlock, block, kSignatureBlockSize))
        return ZERN_SUCCESS;
    GostHash* kit = hashKit(context);
    if (!kit) return ZERN_OBJECT_NOT_INITIALIZED;
    uint32_t kind = kindOf(dt_node_id(object, nullptr));
    if (kind != kKindObjectBuffer && kind != kKindRegistryBuffer && kind != kKindKeyRegistryBuffer)
        return kind == kKindObjectFile ? ZERN_OBJECT_NOT_INITIALIZED : ZERN_SIGNATURE_NOT_FOUND;
    ObjectReader reader(object);
    if (!reader.usable()) return ZERN_INVALID_BUFFER;
    uint32_t r = reader.start();
    if (r != ZERN_SUCCESS) return r;
    // The bytes not hashed yet: at most a block's worth that may start a
    // signature block, then the block just read.
    const uint32_t capacity = kHashReadBlock + kSignatureBlockSize;
    auto* work = static_cast<uint8_t*>(ZERNAllocator(capacity));
    if (!work) {
        reader.end();
        return ZERN_DATA_PROCESSING_ERROR;
    }
    uint32_t held = 0;
    bool found = false;
    bool ended = false;
    bool searching = true;
    const bool firstOnly = !reader.fed();
    kit->start();
    while (!found && !ended && r == ZERN_SUCCESS) {
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        r = reader.next(&data, &n);
        if (r != ZERN_SUCCESS) break;
        ended = n == 0;
        do {
            const uint32_t take = capacity - held < n ? capacity - held : n;
            if (take) std::memcpy(work + held, data, take);
            held += take;
            data += take;
            n -= take;
            const uint32_t plain = scanForBlock(work, held, ended, firstOnly, &searching, &found);
            if (found) std::memcpy(block, work + plain, kSignatureBlockSize);
            if (plain && !kit->add(work, plain)) r = ZERN_FAILED_TO_CALCULATE_HASH;
            std::memmove(work, work + plain, held - plain);
            held -= plain;
        } while (n > 0 && !found && r == ZERN_SUCCESS);
    }
    ZERNLiberator(work);
    reader.end();
    if (r != ZERN_SUCCESS) return r;
    if (!kit->finish(hash) || !chainHashingProperties(kit, object, hash))
        return ZERN_FAILED_TO_CALCULATE_HASH;
    if (!found) return ZERN_SIGNATURE_NOT_FOUND;
    if (!setBytes(object, kPropSignedHash, hash, 32) ||
        !setBytes(object, kPropSignatureBlock, block, kSignatureBlockSize))
        return ZERN_DATA_PROCESSING_ERROR;
    return ZERN_SUCCESS;
}

DTNode* keyList(DTNode* context, DTNode* source, uint32_t type, uint32_t* result) {
    *result = ZERN_KEY_NOT_FOUND;
    DTNode* table = functionTable(context);
    if (!table || !source) return nullptr;
    DTNode* list = dt_create_node(nullptr, nullptr, kListNode, 0, 0);
    if (!list || !dt_copy_node(list, nullptr, table, 0)) {
        if (list) dt_free_node(list, nullptr);
        *result = ZERN_DATA_PROCESSING_ERROR;
        return nullptr;
    }
    bool any = false;
    for (DTNode* e = dt_first_child(source, nullptr, 0); e; e = dt_next_sibling(e, nullptr)) {
        if (getU32(e, kPropObjectType, 0) != type || DT_TYPE(dt_node_id(e, nullptr)) != kDTBinary)
            continue;
        if (!dt_copy_node(list, nullptr, e, 0)) continue;  // an entry with a repeated id
        any = true;
    }
    if (!any) {
        dt_free_node(list, nullptr);
        return nullptr;
    }
    *result = ZERN_SUCCESS;
    return list;
}

DTNode* firstLevelKeys(uint32_t* result) {
    if (!g_firstLevelKeys) {
        *result = ZERN_KEY_NOT_FOUND;
        return nullptr;
    }
    DTNode* tree = nullptr;
    *result =
        loadRegistryFromMemory(g_firstLevelKeys, g_firstLevelKeysSize, nullptr, nullptr, 0, &tree);
    return *result == ZERN_SUCCESS ? tree : nullptr;
}

uint32_t verifyInsideSignature(DTNode* context, DTNode* object, DTNode* keys) {
    uint8_t hash[32], block[kSignatureBlockSize];
    uint32_t r = signedPartHash(context, object, hash, block);
    if (r != ZERN_SUCCESS) return r;
    if (block[92] != '%' || block[93] != '%') return ZERN_SIGNATURE_NOT_FOUND;
    GostVerifier* verifier = nullptr;
    if (!getPointer(context, kPropVerifyKit, &verifier)) return ZERN_OBJECT_NOT_INITIALIZED;
    uint32_t answer = ZERN_SIGNATURE_NOT_VALID;
    DTNode* key = dt_first_child(keys, nullptr, 0);
    if (key) key = dt_next_sibling(key, nullptr);  // past the function table
    for (; key; key = dt_next_sibling(key, nullptr)) {
        uint8_t decoded[68] = {};
        uint8_t copy[100] = {};
        signatureTextDecode(reinterpret_cast<const char*>(block + 4), 88, decoded, sizeof decoded);
        DTProperty* value = dt_node_value(key, nullptr);
        uint32_t size = value ? dt_get_value(value, nullptr, 0) : 0;
        if (decoded[0] != 1 || decoded[1] != 64 || size < kGostKeySize || size > sizeof copy) {
            answer = ZERN_SIGNATURE_NOT_VALID;
        } else {
            dt_get_value(value, copy, size);
            if (!verifier->setPublicKey(copy))
                answer = ZERN_SIGNATURE_NOT_VALID;
            else
                answer = translateAnswer(keys, verifier->verify(decoded + 2, hash));
        }
        std::memset(copy, 0, sizeof copy);
        std::memset(decoded, 0, sizeof decoded);
        if (answer == ZERN_SUCCESS) break;
    }
    return answer;
}

}  // namespace zern

// ---- Operations ----------------------------------------------------------------------

using namespace zern;

uint32_t ZERN_SetFirstLevelKeys(const void* bytes, size_t size) {
    if (!bytes || size == 0) {
        delete[] g_firstLevelKeys;
        g_firstLevelKeys = nullptr;
        g_firstLevelKeysSize = 0;
        return ZERN_SUCCESS;
    }
    if (size < kRegistryHeaderSize || size > UINT32_MAX ||
        std::memcmp(bytes, kRegistryMagic, 4) != 0)
        return ZERN_INVALID_BUFFER;
    auto* copy = new (std::nothrow) uint8_t[size];
    if (!copy) return ZERN_DATA_PROCESSING_ERROR;
    std::memcpy(copy, bytes, size);
    delete[] g_firstLevelKeys;
    g_firstLevelKeys = copy;
    g_firstLevelKeysSize = uint32_t(size);
    return ZERN_SUCCESS;
}

DTNode* ZERN_Init(ZERN_ALLOCATOR allocate, ZERN_LIBERATOR liberate, ZERN_IO* io,
                  int data_tree_hooks) {
    if (!allocate || !liberate) return nullptr;
    if (hooksReady() && (ZERNAllocator != allocate || ZERNLiberator != liberate)) return nullptr;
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
    bool ok = hash && verifier && hash->ok() && createFunctionTable(context) &&
              setBytes(context, kPropIo, &io, sizeof io);
    // The kit objects belong to the context from here on (ZERN_Deinit).
    if (hash) setBytes(context, kPropHashKit, &hash, sizeof hash);
    if (verifier) setBytes(context, kPropVerifyKit, &verifier, sizeof verifier);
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
        ZERN_Deinit(context, 0);
        return nullptr;
    }
    return context;
}

uint32_t ZERN_Deinit(DTNode* context, int data_tree_hooks) {
    if (context) {
        ZERN_IO* io = nullptr;
        if (getPointer(context, kPropIo, &io) && io && io->release) io->release(io);
        GostHash* hash = nullptr;
        if (getPointer(context, kPropHashKit, &hash) && hash) {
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
    dt_free_node(list, nullptr);
    return ZERN_SUCCESS;
}

namespace {

// A free identifier of kind `kind` among the list's children.
uint32_t drawChildIdentifier(DTNode* list, uint32_t kind) {
    auto taken = [&](uint32_t n) {
        for (DTNode* c = dt_first_child(list, nullptr, 0); c; c = dt_next_sibling(c, nullptr))
            if (dt_node_id(c, nullptr) == (kind | n)) return true;
        return false;
    };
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
    const uint32_t base = 0x2A000000u | (kind << 16);
    identifier &= 0xFFFF;
    if (identifier == 0) identifier = drawChildIdentifier(list, base);
    DTNode* node =
        identifier ? dt_create_node(list, nullptr, base | identifier, dt_ptr(&data), sizeof data)
                   : nullptr;
    bool ok = node && dt_add_property(node, nullptr, kPropBufferSize, size, 4);
    if (ok && read)
        ok = setBytes(node, kPropReadFunction, &read, sizeof read) &&
             setBytes(node, kPropReadUserData, &user_data, sizeof user_data);
    if (ok) setResult(node, ZERN_NOT_CHECKED_YET);
    if (!ok || !dt_get_property(node, nullptr, kPropResult)) {
        if (node) dt_free_node(node, nullptr);
        storeOnList(list, ZERN_DATA_PROCESSING_ERROR);
        return nullptr;
    }
    storeOnList(list, ZERN_SUCCESS);
    return node;
}

}  // namespace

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
    if (!isList(list) || !object || !bytes || size == 0 || dt_parent(object, nullptr) != list ||
        !isObjectKind(kindOf(dt_node_id(object, nullptr))))
        return storeOnList(list, ZERN_INVALID_PARAMETER);
    const uint32_t base = 0x2A000000u | (kKindHashingProperty << 16);
    uint32_t id = 0;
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

uint32_t ZERN_GetObjectProperty(DTNode* list, DTNode* object, uint32_t number, void* buffer,
                                uint32_t* size) {
    if (!hooksReady()) return storeOnList(list, ZERN_NOT_INITIALIZED);
    if (!isList(list) || !object || !size || dt_parent(object, nullptr) != list)
        return storeOnList(list, ZERN_INVALID_PARAMETER);
    const uint32_t kind = kindOf(dt_node_id(object, nullptr));
    DTProperty* p = nullptr;
    if (number == 1 || number == 2) {
        if (kind == kKindObjectBuffer || kind == kKindKeyRegistryBuffer ||
            kind == kKindRegistryBuffer)
            p = number == 1 ? dt_node_value(object, nullptr)
                            : dt_get_property(object, nullptr, kPropReadUserData);
    } else if (number == 3) {
        p = dt_get_property(object, nullptr, kPropResult);
        uint32_t v = 0;
        if (p && dt_get_value(p, &v, sizeof v) == sizeof v && v == ZERN_SUCCESS) p = nullptr;
    } else {
        p = dt_get_property(object, nullptr,
                            0x2A000000u | (kKindUserProperty << 16) | (number & 0xFFFF));
    }
    if (!p) return storeOnList(list, ZERN_PROPERTY_NOT_FOUND);
    const uint32_t needed = dt_get_value(p, nullptr, 0);
    if (!buffer) {
        *size = needed;
        return storeOnList(list, ZERN_SUCCESS);
    }
    if (*size < needed) {
        *size = needed;
        return storeOnList(list, ZERN_SIZE_INVALID);
    }
    *size = dt_get_value(p, buffer, needed);
    return storeOnList(list, ZERN_SUCCESS);
}

uint32_t ZERN_GetListResult(DTNode* list) {
    if (!isList(list)) return ZERN_INVALID_PARAMETER;
    return getU32(list, kPropResult, ZERN_SUCCESS);
}

namespace {

uint32_t failedFrom(DTNode* node, uint32_t* result) {
    for (; node; node = dt_next_sibling(node, nullptr)) {
        const uint32_t id = dt_node_id(node, nullptr);
        if (!isEntryKind(kindOf(id))) continue;
        uint32_t r = getU32(node, kPropResult, ZERN_SUCCESS);
        if (r == ZERN_SUCCESS) continue;
        if (result) *result = r;
        return id & 0xFFFF;
    }
    return 0;
}

DTNode* findById(DTNode* list, uint32_t identifier) {
    for (DTNode* c = dt_first_child(list, nullptr, 0); c; c = dt_next_sibling(c, nullptr)) {
        const uint32_t id = dt_node_id(c, nullptr);
        if (isEntryKind(kindOf(id)) && (id & 0xFFFF) == (identifier & 0xFFFF)) return c;
    }
    return nullptr;
}

}  // namespace

uint32_t ZERN_FirstFailedObject(DTNode* list, uint32_t* result) {
    if (!isList(list)) return 0;
    return failedFrom(dt_first_child(list, nullptr, 0), result);
}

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
    if (buffer && size) {
        DTProperty* own = dt_node_value(node, nullptr);
        const uint32_t needed = own ? dt_get_value(own, nullptr, 0) : 0;
        if (*size < needed) {
            *size = needed;
            storeOnList(list, ZERN_SIZE_INVALID);
            return nullptr;
        }
        *size = needed ? dt_get_value(own, buffer, needed) : 0;
    }
    storeOnList(list, ZERN_SUCCESS);
    return node;
}

uint32_t signatureTextDecode(const char* text, uint32_t length, void* buffer, uint32_t capacity) {
    static const char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
    if (!text || !buffer || capacity < 3 * (length / 4) + length % 4) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t acc = 0, bits = 0, produced = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char* at = text[i] ? std::strchr(kAlphabet, text[i]) : nullptr;
        if (!at) break;
        acc |= uint32_t(at - kAlphabet) << bits;
        bits += 6;
        if (bits >= 8) {
            out[produced++] = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    return produced;
}
