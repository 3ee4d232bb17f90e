// The marshalling buffer and the five codecs.
#include <cstring>

#include "rpc/rpc_internal.h"

namespace {

// Smallest growth step in bytes, so that a run of short puts does not reallocate each time.
constexpr uint32_t kMinGrowth = 50;

// Appends n bytes at offset, growing the storage first if needed. Failure is sticky: the data is
// freed, failed is set and later puts return at once, so one check after a run of puts is enough.
void put_raw(RpcBuffer* b, const void* src, uint64_t n) {
    if (!b || b->failed) return;
    if (n > UINT32_MAX - b->offset) {
        rpc_free(b->data);
        b->data = nullptr;
        b->failed = 1;
        return;
    }
    uint32_t room = b->size - b->offset;
    if (room < n) {
        // Example: an empty buffer given 4 bytes has room 0, so growth rises from 4 to 50, 51
        // bytes are allocated and size becomes 50. The extra byte past size is kept zero.
        uint64_t growth = n - room;
        if (growth < kMinGrowth) growth = kMinGrowth;
        uint64_t capacity = b->size + growth;
        void* grown = capacity + 1 > UINT32_MAX ? nullptr : rpc_realloc(b->data, capacity + 1);
        if (!grown) {
            rpc_free(b->data);
            b->data = nullptr;
            b->failed = 1;
            return;
        }
        b->data = static_cast<unsigned char*>(grown);
        std::memset(b->data + b->size, 0, growth + 1);
        b->size = static_cast<uint32_t>(capacity);
    }
    if (n) std::memcpy(b->data + b->offset, src, n);
    b->offset += static_cast<uint32_t>(n);
}

// A null buffer reads as zeros and succeeds. Otherwise a read past size fails and leaves offset
// alone. After a failed put, size can be nonzero with data null, hence the separate test.
int get_raw(RpcBuffer* b, void* dst, uint64_t n) {
    if (!b) {
        if (n) std::memset(dst, 0, n);
        return 1;
    }
    if (b->offset + n > b->size || (n && !b->data)) return 0;
    if (n) std::memcpy(dst, b->data + b->offset, n);
    b->offset += static_cast<uint32_t>(n);
    return 1;
}

// The count is widened before multiplying, so put_raw sees the true length even beyond 32 bits.
void put32(RpcBuffer* b, const uint32_t* w, uint32_t n) {
    put_raw(b, w, uint64_t{n} * 4);
}
void put16(RpcBuffer* b, const uint16_t* w, uint32_t n) {
    put_raw(b, w, uint64_t{n} * 2);
}
void put64(RpcBuffer* b, const uint64_t* w, uint32_t n) {
    put_raw(b, w, uint64_t{n} * 8);
}
void put_bytes(RpcBuffer* b, const void* p, uint32_t n) {
    put_raw(b, p, n);
}
// Null is written like an empty string, as one zero byte; get_string gives null back for both.
void put_string(RpcBuffer* b, const char* s) {
    if (!s) s = "";
    put_raw(b, s, std::strlen(s) + 1);
}

int get32(RpcBuffer* b, uint32_t* w, uint32_t n) {
    return get_raw(b, w, uint64_t{n} * 4);
}
int get16(RpcBuffer* b, uint16_t* w, uint32_t n) {
    return get_raw(b, w, uint64_t{n} * 2);
}
int get64(RpcBuffer* b, uint64_t* w, uint32_t n) {
    return get_raw(b, w, uint64_t{n} * 8);
}
int get_bytes(RpcBuffer* b, void* p, uint32_t n) {
    return get_raw(b, p, n);
}

int get_string(RpcBuffer* b, char** out) {
    if (!b) {
        *out = nullptr;
        return 1;
    }
    if (!b->data || b->offset >= b->size) return 0;
    const unsigned char* start = b->data + b->offset;
    const void* end = std::memchr(start, 0, b->size - b->offset);
    if (!end) {
        *out = nullptr;
        return 0;
    }
    size_t length = static_cast<const unsigned char*>(end) - start;
    if (length == 0) {
        *out = nullptr;
        b->offset += 1;
        return 1;
    }
    // The copy ends in two zero bytes, the one from the buffer and one more, and belongs to the
    // caller.
    char* copy = static_cast<char*>(rpc_malloc(length + 2));
    if (!copy) return 0;
    std::memcpy(copy, start, length + 1);
    copy[length + 1] = 0;
    *out = copy;
    b->offset += static_cast<uint32_t>(length + 1);
    return 1;
}

}  // namespace

const RpcEncoder kRpcEncoder = {put32, put16, put64, put_bytes, put_string};
const RpcDecoder kRpcDecoder = {get32, get16, get64, get_bytes, get_string};
// Type 3 has its own pair of tables, with the same codecs: bodies are never swapped.
const RpcEncoder kRpcSwappedEncoder = {put32, put16, put64, put_bytes, put_string};
const RpcDecoder kRpcSwappedDecoder = {get32, get16, get64, get_bytes, get_string};

RpcBuffer* rpc_buffer_new() {
    auto* b = static_cast<RpcBuffer*>(rpc_malloc(sizeof(RpcBuffer)));
    if (b) std::memset(b, 0, sizeof *b);
    return b;
}

void rpc_buffer_free(RpcBuffer* b) {
    if (!b) return;
    rpc_free(b->data);
    rpc_free(b);
}

// Writing and reading share one offset, so a filled buffer must be rewound before it is read back.
void rpc_buffer_rewind(RpcBuffer* b) {
    if (b) b->offset = 0;
}
