// Keys of the ZERN library: the first-level key setting, key lists with
// their function table and answer table, the signature text, and the
// verification of inside signatures.
#include <cstring>
#include <new>

#include "zern/gost_kit.h"
#include "zern/zern.h"
#include "zern/zern_internal.h"

using namespace zern;

namespace {

// The first-level keys (registry bytes), from ZERN_SetFirstLevelKeys.
uint8_t* g_firstLevelKeys = nullptr;
uint32_t g_firstLevelKeysSize = 0;

// The answers of the GOST kit's verification and the result each stands for.
struct Answer {
    // Forms the low 16 bits of the id of the node that holds the result.
    uint16_t answer;
    uint32_t result;
};
constexpr Answer kAnswers[] = {
    {kGostValid, ZERN_SUCCESS},
    {kGostInvalid, ZERN_SIGNATURE_NOT_VALID},
    {kGostError, ZERN_SIGNATURE_NOT_VALID},
};

// Looks the answer up in the function table that heads the key list, so `keys` must be a list
// built by keyList. The closing 0 ends the search path.
uint32_t translateAnswer(DTNode* keys, uint16_t answer) {
    DTNode* table = dt_first_child(keys, nullptr, 0);
    const uint32_t path[] = {kAnswerTable, 0x09280000u | answer, 0};
    DTNode* node = table ? dt_find_node(table, path) : nullptr;
    if (!node) return 0;
    uint32_t v = 0;
    return dt_get_value(dt_node_value(node, nullptr), &v, sizeof v) == sizeof v ? v : 0;
}

}  // namespace

namespace zern {

// The table is recognised only as the first child of the context; the pointer still belongs to the
// context's tree.
DTNode* functionTable(DTNode* context) {
    DTNode* first = dt_first_child(context, nullptr, 0);
    return first && dt_node_id(first, nullptr) == kFunctionTable ? first : nullptr;
}

// The function-table node with the answer table loaded under it.
DTNode* createFunctionTable(DTNode* parent) {
    DTNode* table = dt_create_node(parent, nullptr, kFunctionTable, 0, 0);
    if (!table) return nullptr;
    DTNode* answers = dt_create_node(table, nullptr, kAnswerTable, 0, 0);
    bool ok = answers != nullptr;
    for (const Answer& a : kAnswers)
        ok = ok && dt_create_node(answers, nullptr, 0x09280000u | a.answer, a.result, 4);
    // Freeing the table node also drops the answers already created under it, so a failure leaves
    // no half-filled table with the parent.
    if (!ok) {
        dt_free_node(table, nullptr);
        return nullptr;
    }
    return table;
}

// Builds a separate list that the caller must free with dt_free_node. Type 0 accepts entries of
// every type.
DTNode* keyList(DTNode* context, DTNode* source, uint32_t type, uint32_t* result, DTNode* filters) {
    *result = ZERN_KEY_NOT_FOUND;
    DTNode* table = functionTable(context);
    if (!table || !source) return nullptr;
    DTNode* list = dt_create_node(nullptr, nullptr, kListNode, 0, 0);
    // The function table has to be copied before any key: translateAnswer reads it as the first
    // child, and verifyInsideSignature skips that child.
    if (!list || !dt_copy_node(list, nullptr, table, 0)) {
        if (list) dt_free_node(list, nullptr);
        *result = ZERN_DATA_PROCESSING_ERROR;
        return nullptr;
    }
    bool any = false;
    for (DTNode* e = dt_first_child(source, nullptr, 0); e; e = dt_next_sibling(e, nullptr)) {
        if ((type && getU32(e, kPropObjectType, 0) != type) ||
            DT_TYPE(dt_node_id(e, nullptr)) != kDTBinary || !matchesFilters(e, filters))
            continue;
        if (!dt_copy_node(list, nullptr, e, 0)) continue;  // an entry with a repeated id
        any = true;
    }
    // A list holding just the function table is no result; *result is still ZERN_KEY_NOT_FOUND
    // here.
    if (!any) {
        dt_free_node(list, nullptr);
        return nullptr;
    }
    *result = ZERN_SUCCESS;
    return list;
}

// Parses the stored bytes anew on each call and keeps no reference to the tree, so the caller must
// free it.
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

// Tries the keys in list order and stops at the first that verifies. Otherwise the outcome of the
// last key is returned, or ZERN_SIGNATURE_NOT_VALID when the list holds none.
uint32_t verifyInsideSignature(DTNode* context, DTNode* object, DTNode* keys) {
    uint8_t hash[32], block[kSignatureBlockSize];
    uint32_t r = signedPartHash(context, object, hash, block);
    if (r != ZERN_SUCCESS) return r;
    // The block is a 4-byte marker, 88 characters of signature text at 4 to 91, then "%%" at 92.
    if (block[92] != '%' || block[93] != '%') return ZERN_SIGNATURE_NOT_FOUND;
    GostVerifier* verifier = nullptr;
    if (!getPointer(context, kPropVerifyKit, &verifier)) return ZERN_OBJECT_NOT_INITIALIZED;
    uint32_t answer = ZERN_SIGNATURE_NOT_VALID;
    DTNode* key = dt_first_child(keys, nullptr, 0);
    if (key) key = dt_next_sibling(key, nullptr);  // past the function table
    for (; key; key = dt_next_sibling(key, nullptr)) {
        uint8_t decoded[68] = {};
        uint8_t copy[100] = {};
        // 88 characters of 6 bits give 66 bytes: two leading bytes, which must be 1 and 64, and
        // the 64-byte signature. Text cut short by a foreign character leaves zeros behind it.
        signatureTextDecode(reinterpret_cast<const char*>(block + 4), 88, decoded, sizeof decoded);
        DTProperty* value = dt_node_value(key, nullptr);
        // Asked without a buffer, dt_get_value gives the size. It must cover the 64 bytes
        // setPublicKey reads and fit `copy`; bytes past the 64th are ignored.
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

// Keeps a private copy, so the caller may release its bytes afterwards. Null or size 0 clears the
// keys.
uint32_t ZERN_SetFirstLevelKeys(const void* bytes, size_t size) {
    if (!bytes || size == 0) {
        delete[] g_firstLevelKeys;
        g_firstLevelKeys = nullptr;
        g_firstLevelKeysSize = 0;
        return ZERN_SUCCESS;
    }
    // Only the size and the magic are checked here; the rest is parsed when firstLevelKeys loads
    // the bytes.
    if (size < kRegistryHeaderSize || size > UINT32_MAX ||
        std::memcmp(bytes, kRegistryMagic, 4) != 0)
        return ZERN_INVALID_BUFFER;
    auto* copy = new (std::nothrow) uint8_t[size];
    if (!copy) return ZERN_DATA_PROCESSING_ERROR;
    std::memcpy(copy, bytes, size);
    // The old keys go only once the new copy exists, so a failed call leaves them in force.
    delete[] g_firstLevelKeys;
    g_firstLevelKeys = copy;
    g_firstLevelKeysSize = uint32_t(size);
    return ZERN_SUCCESS;
}

// Each character adds 6 bits above those still waiting, lowest first. "104" gives 1 and 64: "1"
// and "0" make 12 bits, byte 1 leaves 4 zero bits, and "4" shifted by 4 is 64. Leftover bits are
// dropped.
uint32_t signatureTextDecode(const char* text, uint32_t length, void* buffer, uint32_t capacity) {
    static const char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
    if (!text || !buffer || capacity < 3 * (length / 4) + length % 4) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t acc = 0, bits = 0, produced = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // strchr would match a zero character with the alphabet's terminator, so zero is tested
        // first; it ends the text like any foreign character.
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
