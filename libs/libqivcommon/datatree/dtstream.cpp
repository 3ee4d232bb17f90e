/*
 * Rebuilds a data tree from its byte stream. load_data_tree() checks the ten header bytes,
 * dt_read_node() then descends recursively through the node records, and dt_read_value() fills
 * each value into its property's storage. Their bytes come through dt_reader_read(), which refills
 * the buffer by callback, runs a CRC register over the data and strips the check words between
 * blocks. One dt_stream_reader carries position, register, block count and depth through all these
 * calls, and dt_reader_finish() must come last to check the final partial block.
 */
#include "datatree/dtstream.h"

#include <cstring>

#include "datatree/dt_internal.h"
#include "datatree/file_source.h"

using namespace dtimpl;

namespace {

constexpr uint16_t kStreamMagic = 0xADAD;
constexpr uint32_t kStreamVersion = 1;
constexpr uint32_t kHeaderSize = 10;
// In force until load_data_tree() puts the header's own interval in its place; with its 4-byte
// check word such a block takes 1024 bytes of the stream.
constexpr uint32_t kDefaultInterval = 1020;

// Table for the reflected CRC-32 with polynomial 0xEDB88320, one entry per low byte of the
// register. A constructor fills it at start-up, so static initializers in other files can't rely
// on dt_crc_update().
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};

const CrcTable kCrc;

// Makes bytes available in the buffer; false when the input has ended or the
// callback failed.
bool refill(dt_stream_reader* s) {
    if (s->position < s->filled) return true;
    if (!s->read) return false;
    uint32_t got = 0;
    s->refilled = 1;
    // The old window is dropped before the callback runs, so after a failure the buffer counts as
    // empty and stale bytes are not read again.
    s->position = 0;
    s->filled = 0;
    if (!s->read(s->buffer, s->capacity, &got, s->context)) return false;
    // Zero bytes from a successful callback mean the end of the input. A count above the capacity
    // is refused because copy_out() would run past the buffer.
    if (got == 0 || got > s->capacity) return false;
    s->filled = got;
    return true;
}

// Copies bytes without looking at check words; the bytes pass through the
// register when `checked`.
uint32_t copy_out(dt_stream_reader* s, uint8_t* dst, uint32_t n, bool checked) {
    uint32_t done = 0;
    while (done < n) {
        if (!refill(s)) break;
        uint32_t k = s->filled - s->position;
        if (k > n - done) k = n - done;
        const uint8_t* src = s->buffer + s->position;
        if (checked && s->interval) {
            s->crc = dt_crc_update(k, src, s->crc);
            s->since_check += k;
        }
        // Without a destination the bytes are skipped, but they still pass through the register
        // and the counts.
        if (dst) std::memcpy(dst + done, src, k);
        s->position += k;
        s->total += k;
        done += k;
    }
    return done;
}

bool read_exact(dt_stream_reader* s, void* dst, uint32_t n) {
    return dt_reader_read(s, dst, n) == n;
}

bool read_u16(dt_stream_reader* s, uint16_t* v) {
    uint8_t b[2];
    if (!read_exact(s, b, 2)) return false;
    *v = get_u16(b);
    return true;
}

bool read_u32(dt_stream_reader* s, uint32_t* v) {
    uint8_t b[4];
    if (!read_exact(s, b, 4)) return false;
    *v = get_u32(b);
    return true;
}

}  // namespace

// Start with 0xFFFFFFFF and pass each result on: data fed in pieces gives the same register as in
// one call. The final inversion of the usual CRC-32 is not applied, so check words hold the raw
// register.
uint32_t dt_crc_update(uint32_t count, const void* bytes, uint32_t reg) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < count; ++i) reg = kCrc.t[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

void dt_reader_init(dt_stream_reader* s, void* buffer, uint32_t capacity, dt_read_callback read,
                    void* context) {
    std::memset(s, 0, sizeof *s);
    s->buffer = static_cast<uint8_t*>(buffer);
    s->capacity = capacity;
    s->crc = 0xFFFFFFFFu;
    s->interval = kDefaultInterval;
    s->read = read;
    s->context = context;
    // With a callback the buffer counts as used up, so the first read fills
    // it; without one it already holds the whole stream.
    s->filled = read ? 0 : capacity;
}

// Splits a read at block ends. With an interval of 1020 and 1018 bytes counted, a read of 4 copies
// 2 bytes, takes the check word, restarts the register and copies the other 2. The answer counts
// data bytes only and falls short of n when the input runs out.
uint32_t dt_reader_read(dt_stream_reader* s, void* destination, uint32_t n) {
    auto* dst = static_cast<uint8_t*>(destination);
    uint32_t done = 0;
    while (done < n) {
        // Equality counts too, so a read ending exactly on the block end takes the check word at
        // once; otherwise dt_reader_peek() would see a byte of that word instead of data. The
        // 64-bit sum can't wrap for a large n.
        if (s->interval && !s->suspended && uint64_t(s->since_check) + (n - done) >= s->interval) {
            // Complete the block, then its check word must follow.
            uint32_t k = s->interval > s->since_check ? s->interval - s->since_check : 0;
            s->suspended = 1;
            uint32_t got = copy_out(s, dst ? dst + done : nullptr, k, true);
            s->suspended = 0;
            done += got;
            if (got < k) return done;
            uint32_t expected = s->crc;
            uint8_t word[4];
            // The word is neither hashed nor counted towards the next block, though total includes
            // it.
            if (copy_out(s, word, 4, false) != 4 || get_u32(word) != expected) return done;
            s->crc = 0xFFFFFFFFu;
            s->since_check = 0;
            continue;
        }
        uint32_t got = copy_out(s, dst ? dst + done : nullptr, n - done, true);
        done += got;
        if (got == 0) break;
    }
    return done;
}

// The byte is neither consumed nor hashed, so the read that follows still accounts for it.
int dt_reader_peek(dt_stream_reader* s) {
    if (!refill(s)) return -1;
    return s->buffer[s->position];
}

// A block that filled the interval has had its word taken already and left since_check at 0. The
// shortest stream with check words has 10 header bytes, 9 for a record without value (flags, id,
// end marker) and 4 for the word read here, giving 23. The answer 0 means failure.
uint64_t dt_reader_finish(dt_stream_reader* s) {
    if (s->interval && s->since_check && s->crc != 0xFFFFFFFFu) {
        uint8_t word[4];
        if (copy_out(s, word, 4, false) != 4 || get_u32(word) != s->crc) return 0;
    }
    return s->total;
}

namespace {

bool read_string(dt_stream_reader* s, char** out) {
    uint16_t len;
    if (!read_u16(s, &len)) return false;
    *out = nullptr;
    // Length 0xFFFF stands for a null string, while length 0 gives an allocated empty one.
    if (len == 0xFFFF) return true;
    char* str = static_cast<char*>(tree_alloc(size_t(len) + 1));
    if (!str) return false;
    if (!read_exact(s, str, len)) {
        tree_free(str);
        return false;
    }
    str[len] = 0;
    *out = str;
    return true;
}

bool read_wstring(dt_stream_reader* s, uint16_t** out) {
    uint16_t len;
    if (!read_u16(s, &len)) return false;
    *out = nullptr;
    if (len == 0xFFFF) return true;
    auto* raw = static_cast<uint8_t*>(tree_alloc(size_t(len) + 2));
    if (!raw) return false;
    if (!read_exact(s, raw, len)) {
        tree_free(raw);
        return false;
    }
    // The length counts bytes, and the terminator overwrites an odd last one: length 5 allocates 7
    // bytes, keeps bytes 0 to 3 and puts zeros at 4 and 5.
    raw[(len / 2) * 2] = 0;
    raw[(len / 2) * 2 + 1] = 0;
    *out = reinterpret_cast<uint16_t*>(raw);
    return true;
}

bool read_binary(dt_stream_reader* s, DTBinaryValue* out) {
    uint16_t len;
    if (!read_u16(s, &len)) return false;
    out->size = 0;
    out->data = nullptr;
    if (len == 0) return true;
    auto* data = static_cast<uint8_t*>(tree_alloc(len));
    if (!data) return false;
    if (!read_exact(s, data, len)) {
        tree_free(data);
        return false;
    }
    out->size = len;
    out->data = data;
    return true;
}

// Reads one scalar, string or binary value of `kind` into `storage` (the
// layout of a property value or of one array element).
bool read_one(dt_stream_reader* s, ValueKind kind, uint8_t* storage) {
    uint8_t b[16];
    switch (kind) {
        case ValueKind::None:
            return true;
        case ValueKind::U8:
            if (!read_exact(s, b, 1)) return false;
            storage[0] = b[0];
            return true;
        case ValueKind::U16:
            if (!read_exact(s, storage, 2)) return false;
            return true;
        case ValueKind::U32:
            return read_exact(s, storage, 4);
        // One stream byte widens to 32 bits and keeps its value; it is not reduced to 0 or 1.
        case ValueKind::Bool: {
            if (!read_exact(s, b, 1)) return false;
            uint32_t v = b[0];
            std::memcpy(storage, &v, 4);
            return true;
        }
        case ValueKind::U64:
            return read_exact(s, storage, 8);
        case ValueKind::U128:
            return read_exact(s, storage, 16);
        case ValueKind::Str: {
            char* str;
            if (!read_string(s, &str)) return false;
            std::memcpy(storage, &str, sizeof str);
            return true;
        }
        case ValueKind::WStr: {
            uint16_t* w;
            if (!read_wstring(s, &w)) return false;
            std::memcpy(storage, &w, sizeof w);
            return true;
        }
        case ValueKind::Bin: {
            DTBinaryValue bin;
            if (!read_binary(s, &bin)) return false;
            std::memcpy(storage, &bin, sizeof bin);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// Expects a fresh property, since a string or buffer it already owned would be lost and array
// elements are appended at the current count. An array is stored as a 16-bit count, a 16-bit
// growth step and then the elements.
int dt_read_value(dt_stream_reader* s, DTProperty* p) {
    uint32_t type = DT_TYPE(p->id);
    ValueKind kind = kind_of(type);
    if (!DT_IS_ARRAY(p->id)) {
        if (kind == ValueKind::Invalid) return 0;
        // Scalars sit at the start of the value storage on this
        // little-endian host, so the 8- and 16-bit slots line up too.
        if (kind == ValueKind::U8) p->v.u16 = 0;
        return read_one(s, kind, reinterpret_cast<uint8_t*>(&p->v)) ? 1 : 0;
    }
    if (kind == ValueKind::Invalid || kind == ValueKind::None) return 0;
    uint16_t count, delta;
    if (!read_u16(s, &count) || !read_u16(s, &delta)) return 0;
    p->v.arr.delta = delta;
    if (count == 0) return 1;
    if (!dt_array_reserve(p, count)) return 0;
    DTArrayValue& a = p->v.arr;
    if (kind == ValueKind::Bool) {
        // Array booleans are packed eight to a byte, lowest bit first: 10 of them take 2 bytes,
        // and element 9 is bit 1 of the second. Up to 80 fit the local buffer.
        uint32_t nbytes = (uint32_t(count) + 7) / 8;
        uint8_t local[10];
        uint8_t* bits = nbytes > sizeof local ? static_cast<uint8_t*>(tree_alloc(nbytes)) : local;
        if (!bits) return 0;
        bool ok = read_exact(s, bits, nbytes);
        if (ok) {
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t v = (bits[i / 8] >> (i % 8)) & 1u;
                std::memcpy(a.items + size_t(i) * a.elem_size, &v, 4);
            }
            a.count = count;
        }
        if (bits != local) tree_free(bits);
        return ok ? 1 : 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!read_one(s, kind, a.items + size_t(a.count) * a.elem_size)) return 0;
        // Raised only after a complete element, so after a failure the count covers nothing half
        // read.
        ++a.count;
    }
    return 1;
}

// A record is a flag byte, an id, the own value (flag 1), properties up to the end marker, the
// first child (flag 2) and a list of following siblings (flag 4). The answer is the stream bytes
// used, check words included, or 0. On failure this node's subtree is freed, but siblings already
// read stay under the parent, which the calling level frees in turn.
uint32_t dt_read_node(dt_stream_reader* s, DTNode* parent, DTNode** out) {
    if (out) *out = nullptr;
    if (s->depth >= kDTMaxRecordDepth) return 0;
    ++s->depth;
    uint64_t start = s->total;
    DTNode* node = nullptr;
    bool ok = false;
    do {
        uint8_t flags;
        uint32_t id;
        if (!read_exact(s, &flags, 1) || flags > 7) break;
        if (!read_u32(s, &id)) break;
        // Fails when the parent already has a child with this id, so duplicate siblings make the
        // record fail; duplicate properties do the same below.
        node = dt_create_node(parent, nullptr, id & kDTIdMask, 0, 0);
        if (!node) break;
        if ((flags & 1) && !dt_read_value(s, &node->own.prop)) break;
        bool props_ok = true;
        for (;;) {
            uint32_t pid;
            if (!read_u32(s, &pid)) {
                props_ok = false;
                break;
            }
            // Bit 31 is masked off, so 0x89000001 also closes the list.
            if (((pid ^ kDTEndMarkerId) & kDTIdMask) == 0) break;
            DTProperty* p = dt_add_property(node, nullptr, pid, 0, 0);
            if (!p || !dt_read_value(s, p)) {
                props_ok = false;
                break;
            }
        }
        if (!props_ok) break;
        // Only the first child is read here; its brothers come from the sibling list in that
        // child's own record.
        if ((flags & 2) && !dt_read_node(s, node, nullptr)) break;
        if (flags & 4) {
            bool list_ok = true;
            for (;;) {
                int next = dt_reader_peek(s);
                if (next < 0) {
                    list_ok = false;
                    break;
                }
                // 0xFF can't begin a record, because flag bytes above 7 are refused.
                if (next == 0xFF) {
                    uint8_t end;
                    list_ok = read_exact(s, &end, 1);
                    break;
                }
                DTNode* sibling = nullptr;
                if (!dt_read_node(s, parent, &sibling)) {
                    list_ok = false;
                    break;
                }
                // Siblings of a root have nowhere to go: read and dropped.
                if (!parent) dt_free_node(sibling, nullptr);
            }
            if (!list_ok) break;
        }
        ok = true;
    } while (false);
    // Every failure above leaves through the loop's end, which keeps the depth count balanced.
    --s->depth;
    if (!ok) {
        if (node) dt_free_node(node, nullptr);
        return 0;
    }
    if (out) *out = node;
    uint64_t used = s->total - start;
    return used ? static_cast<uint32_t>(used > UINT32_MAX ? UINT32_MAX : used) : 1;
}

// With a read callback the buffer is only a window that gets refilled; without one it must hold
// the whole stream. The caller owns the returned root and releases it with dt_free_node().
DTNode* load_data_tree(dt_stream_descriptor* descriptor, void* buffer, uint32_t size,
                       uint32_t* consumed) {
    if (!buffer || size == 0) return nullptr;
    dt_stream_reader s;
    dt_reader_init(&s, buffer, size, descriptor ? descriptor->read : nullptr,
                   descriptor ? descriptor->context : nullptr);
    auto report = [&](uint64_t n) {
        if (consumed) *consumed = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    };
    uint8_t header[kHeaderSize];
    if (!read_exact(&s, header, kHeaderSize)) {
        report(s.total);
        return nullptr;
    }
    uint32_t version = get_u32(header + 2);
    if (descriptor) descriptor->version = version;
    uint32_t interval = get_u32(header + 6);
    // An interval not beyond the header would end a block before it began.
    if (get_u16(header) != kStreamMagic || version != kStreamVersion ||
        (interval != 0 && interval <= kHeaderSize)) {
        report(s.total);
        return nullptr;
    }
    s.interval = interval;
    // The header is taken out of the register but stays in since_check, so with an interval of
    // 1020 the first check word follows 1010 record bytes.
    s.crc = 0xFFFFFFFFu;
    DTNode* root = nullptr;
    uint64_t total = 0;
    if (dt_read_node(&s, nullptr, &root)) total = dt_reader_finish(&s);
    if (!root || total == 0) {
        if (root) dt_free_node(root, nullptr);
        report(s.total);
        return nullptr;
    }
    report(total);
    return root;
}

// A null buffer succeeds with a count of 0. Otherwise the context must point to a
// dt_context_record whose second member is the open file.
int LoadFromFileCallBack(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    if (!buffer) {
        if (count) *count = 0;
        return 1;
    }
    if (!context || !count) return 0;
    dt_file file = static_cast<dt_context_record*>(context)->second;
    uint32_t got = 0;
    if (!dt_file_read(file, buffer, capacity, &got)) return 0;
    *count = got;
    return 1;
}
