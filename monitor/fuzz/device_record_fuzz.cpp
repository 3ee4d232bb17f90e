// Arbitrary bytes as the device's output: the reader cuts them into records
// through a pipe (one record per read, then every whole record of a read)
// and the dispatcher decodes each with every handler installed; a second
// pass hands the bytes to the dispatcher as one record.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "monitor/device_record.h"
#include "monitor/device_session.h"

namespace {

volatile std::size_t g_sink = 0;

qivdev::RecordHandlers all_handlers() {
    qivdev::RecordHandlers h;
    h.sign_request = [](uint16_t id, const char* p) { g_sink = g_sink + (id + std::strlen(p)); };
    h.sign_answer = [](uint16_t id, uint8_t a) { g_sink = g_sink + (id + a); };
    h.file_request = [](uint32_t u, uint32_t p, uint16_t q, const char* path, uint8_t op,
                        uint32_t r) { g_sink = g_sink + (u + p + q + op + r + std::strlen(path)); };
    h.file_answer = [](uint16_t q, int32_t v, const char* n) {
        g_sink = g_sink + (q + v + (n != nullptr ? std::strlen(n) : 0));
    };
    h.record4 = [](uint32_t a, uint32_t b, uint16_t c, uint8_t d, const char* t) {
        g_sink = g_sink + (a + b + c + d + std::strlen(t));
    };
    h.record5 = [](uint16_t id, uint8_t v) { g_sink = g_sink + (id + v); };
    h.unregister = [] { g_sink = g_sink + 1; };
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const qivdev::RecordHandlers handlers = all_handlers();
    qivdev::decode_record(data, size, handlers);

    if (size > 60000) return 0;  // stays within the pipe's buffer
    for (const bool whole_records : {false, true}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
        const ssize_t w = ::write(fds[1], data, size);
        ::close(fds[1]);
        if (w == static_cast<ssize_t>(size)) {
            qivdev::DeviceSession session;
            session.set_handlers(handlers);
            session.set_fd(fds[0]);
            auto read = [&] {
                return whole_records ? session.read_records() : session.read_record();
            };
            while (read() == qivdev::ReadResult::kDispatched) {
            }
        }
        ::close(fds[0]);
    }
    return 0;
}
