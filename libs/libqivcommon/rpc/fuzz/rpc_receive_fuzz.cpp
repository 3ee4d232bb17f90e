// Feeds arbitrary bytes to the receiving side (headers and bodies read from
// a pipe) and to the decoders.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "rpc/rpc.h"

namespace {

// Reads one instruction per plan byte: the remainder by 5 picks the codec and the top five bits
// the count. Byte 26, for example, reads three 16-bit words. Counts stop at 31, so even 64-bit
// words (248 bytes) fit into the 32 slots.
void decode_all(RpcBuffer* b, const RpcDecoder* d, const uint8_t* plan, size_t plan_size) {
    for (size_t i = 0; i < plan_size && b->offset < b->size; ++i) {
        uint32_t count = plan[i] >> 3;
        uint64_t words[32];
        char* text = nullptr;
        switch (plan[i] % 5) {
            case 0:
                d->get32(b, reinterpret_cast<uint32_t*>(words), count);
                break;
            case 1:
                d->get16(b, reinterpret_cast<uint16_t*>(words), count);
                break;
            case 2:
                d->get64(b, words, count);
                break;
            case 3:
                d->get_bytes(b, words, count);
                break;
            default:
                if (d->get_string(b, &text) && text) rpc_free(text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        rpc_init();
        rpc_set_max_body(1 << 16);
        return true;
    }();
    (void)ready;
    if (size > 60000) return 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 0;
    // Input is written before anything reads the pipe, so its capacity must exceed the 60000-byte
    // limit or the write could block forever.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 16);
    if (write(p[1], data, size) != static_cast<ssize_t>(size)) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    // With the write end closed, the receive loop meets end of data instead of waiting.
    close(p[1]);
    RpcHandle h{RPC_TRANSPORT_PIPE, RPC_STATE_CONNECTED, p[0], -1, nullptr};
    const RpcDecoder* d = rpc_decoder(&h);
    for (;;) {
        // Taking the service from the first header's offset 12 makes that message match; method 0
        // accepts any.
        uint32_t service = size >= 16 ? 0 : 1, method = 0;
        if (size >= 16) std::memcpy(&service, data + 12, 4);
        RpcBuffer* body = nullptr;
        if (rpc_receive(&h, &service, &method, &body) != RPC_OK) break;
        decode_all(body, d, data, size < 64 ? size : 64);
        rpc_buffer_free(body);
    }
    close(p[0]);
    RpcBuffer raw{const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0, 0};
    decode_all(&raw, d, data, size < 256 ? size : 256);
    return 0;
}
