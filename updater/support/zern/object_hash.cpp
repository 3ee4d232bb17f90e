// The two hashes of a ZERN object: the content hash and the signed-part
// hash with the search for the inside-signature block, both read in blocks
// and followed by the object's hashing properties.
#include <cstring>

#include "zern/gost_kit.h"
#include "zern/zern.h"
#include "zern/zern_internal.h"

using namespace zern;

namespace {

constexpr uint8_t kMarker[4] = {0x0D, 0x0A, 0x3B, 0x3A};
constexpr uint32_t kHashReadBlock = 0x7FFF;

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
        size_ = getU32(object, kPropBufferSize, 0);
        getBytes(object, kPropReadFunction, &read_, sizeof read_);
        getPointer(object, kPropReadUserData, &user_);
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
    return context && getPointer(context, kPropHashKit, &kit) ? kit : nullptr;
}

// Chains the object's hashing properties into `hash`, in property order.
bool chainHashingProperties(zern::GostHash* kit, DTNode* object, uint8_t hash[32]) {
    for (DTProperty* p = dt_node_value(object, nullptr); (p = dt_next_property(p)) != nullptr;) {
        if (zern::kindOf(dt_property_id(p)) != kKindHashingProperty ||
            DT_TYPE(dt_property_id(p)) != kDTBinary)
            continue;
        kit->start(hash);
        if (!kit->add(p->v.bin.data, p->v.bin.size) || !kit->finish(hash)) return false;
    }
    return true;
}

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
        if (i + kSignatureBlockSize > held) {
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

}  // namespace

namespace zern {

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

}  // namespace zern
