#include "monitor/device_record.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qivdev {

namespace {

int g_fd = -1;
RecordHandlers g_handlers;
std::function<void(const std::string&)> g_log;

void log_line(const std::string& text) {
    if (g_log) g_log(text);
}

template <class T>
void put(std::vector<uint8_t>& r, std::size_t at, T value) {
    std::memcpy(r.data() + at, &value, sizeof value);
}

template <class T>
T get(const uint8_t* r, std::size_t at) {
    T value;
    std::memcpy(&value, r + at, sizeof value);
    return value;
}

// A record of the given type with room for `payload` bytes.
std::vector<uint8_t> new_record(uint8_t type, std::size_t payload) {
    std::vector<uint8_t> r(kHeaderSize + payload, 0);
    make_record_header(r.data(), static_cast<uint16_t>(payload), type);
    return r;
}

// The text cut so that `fixed` payload bytes, the text and its NUL fit in a
// u16 length.
std::size_t text_room(const std::string& text, std::size_t fixed) {
    const std::size_t room = 0xFFFF - fixed - 1;
    const std::size_t n = ::strnlen(text.c_str(), text.size());
    return n < room ? n : room;
}

std::vector<uint8_t> record_with_text(uint8_t type, std::size_t fixed, const std::string& text) {
    const std::size_t n = text_room(text, fixed);
    std::vector<uint8_t> r = new_record(type, fixed + n + 1);
    std::memcpy(r.data() + kHeaderSize + fixed, text.data(), n);
    return r;
}

// Whether [from, end) holds a NUL; a text field must end inside the record.
bool has_nul(const uint8_t* record, std::size_t from, std::size_t end) {
    return from < end && std::memchr(record + from, 0, end - from) != nullptr;
}

std::string type_text(uint8_t type) {
    return "device record type " + std::to_string(type);
}

}  // namespace

void make_record_header(uint8_t* record, uint16_t length, uint8_t type) {
    record[off::kType] = type;
    record[off::kVersion] = MODULE_PROTOCOL_VERSION;
    std::memcpy(record + off::kLength, &length, sizeof length);
}

std::vector<uint8_t> build_sign_request(uint16_t id, const std::string& path) {
    std::vector<uint8_t> r = record_with_text(kSignRequest, 2, path);
    put<uint16_t>(r, off::kSignId, id);
    return r;
}

std::vector<uint8_t> build_sign_answer(uint16_t id, uint8_t answer) {
    std::vector<uint8_t> r = new_record(kSignAnswer, 3);
    put<uint16_t>(r, off::kSignId, id);
    r[off::kSignAnswer] = answer;
    return r;
}

std::vector<uint8_t> build_file_request(uint32_t uid, uint32_t pid, uint16_t queue_id,
                                        const std::string& path, uint8_t op, uint32_t reserved) {
    std::vector<uint8_t> r = record_with_text(kFileRequest, 17, path);
    put<uint32_t>(r, off::kUid, uid);
    put<uint32_t>(r, off::kPid, pid);
    put<uint32_t>(r, off::kReserved, reserved);
    r[off::kOp] = op;
    put<uint16_t>(r, off::kQueueId, queue_id);
    put<uint16_t>(r, off::kPathSize, static_cast<uint16_t>(r.size() - off::kPath));
    return r;
}

std::vector<uint8_t> build_file_answer(uint16_t queue_id, int32_t verdict, const char* name) {
    std::vector<uint8_t> r =
        name == nullptr ? new_record(kFileAnswer, 6) : record_with_text(kFileAnswer, 6, name);
    put<uint16_t>(r, off::kAnswerQueueId, queue_id);
    put<int32_t>(r, off::kVerdict, verdict);
    return r;
}

std::vector<uint8_t> build_record4(uint32_t first, uint32_t second, uint16_t third, uint8_t fourth,
                                   const std::string& text) {
    std::vector<uint8_t> r = record_with_text(kRecord4, 11, text);
    put<uint32_t>(r, off::kR4First, first);
    put<uint32_t>(r, off::kR4Second, second);
    put<uint16_t>(r, off::kR4Third, third);
    r[off::kR4Fourth] = fourth;
    return r;
}

std::vector<uint8_t> build_record5(uint16_t id, uint8_t value) {
    std::vector<uint8_t> r = new_record(kRecord5, 3);
    put<uint16_t>(r, off::kR5Id, id);
    r[off::kR5Value] = value;
    return r;
}

std::vector<uint8_t> build_unregister() {
    return new_record(kUnregister, 0);
}

const char* operation_name(uint8_t op) {
    static constexpr const char* kNames[] = {"OPEN", "CLOSE", "EXEC", "UNLINK", "RENAME"};
    return op <= kRename ? kNames[op] : "UNKNOWN";
}

int decode_record(const uint8_t* record, std::size_t size, const RecordHandlers& h,
                  std::string* why) {
    if (why != nullptr) why->clear();
    auto drop = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return 0;
    };
    if (size < kHeaderSize) return drop("device record shorter than its header");
    const uint8_t type = record[off::kType];
    const std::size_t length = get<uint16_t>(record, off::kLength);
    const std::size_t end = kHeaderSize + length;
    if (end > size)
        return drop(type_text(type) + ": payload of " + std::to_string(length) + " bytes, only " +
                    std::to_string(size - kHeaderSize) + " read");
    if (length > kMaxRecordPayload)
        return drop(type_text(type) + ": payload of " + std::to_string(length) +
                    " bytes is above the limit");
    // The fixed part and, for a text, its NUL inside the payload.
    auto malformed = [&](std::size_t fixed_end, std::size_t text_at) {
        if (end < fixed_end) return true;
        return text_at != 0 && !has_nul(record, text_at, end);
    };
    auto bad = [&]() {
        return drop(type_text(type) + ": payload of " + std::to_string(length) +
                    " bytes is malformed");
    };
    switch (type) {
        case kSignRequest:
            if (!h.sign_request) return 0;
            if (malformed(off::kSignPath + 1, off::kSignPath)) return bad();
            h.sign_request(get<uint16_t>(record, off::kSignId),
                           reinterpret_cast<const char*>(record + off::kSignPath));
            return 0;
        case kSignAnswer:
        case kRecord5: {
            const auto& handler = type == kSignAnswer ? h.sign_answer : h.record5;
            if (!handler) return 0;
            if (malformed(off::kSignAnswer + 1, 0)) return bad();
            handler(get<uint16_t>(record, off::kSignId), record[off::kSignAnswer]);
            return 0;
        }
        case kFileRequest:
            if (!h.file_request || length == 0) return 0;
            if (malformed(off::kPath + 1, 0)) return bad();
            if (record[off::kOp] > kRename) return 0;
            if (malformed(off::kPath + 1, off::kPath)) return bad();
            h.file_request(get<uint32_t>(record, off::kUid), get<uint32_t>(record, off::kPid),
                           get<uint16_t>(record, off::kQueueId),
                           reinterpret_cast<const char*>(record + off::kPath), record[off::kOp],
                           get<uint32_t>(record, off::kReserved));
            return 0;
        case kFileAnswer: {
            if (!h.file_answer) return 0;
            if (malformed(off::kAnswerName, 0)) return bad();
            const bool named = length >= 7;
            if (named && malformed(off::kAnswerName, off::kAnswerName)) return bad();
            h.file_answer(
                get<uint16_t>(record, off::kAnswerQueueId), get<int32_t>(record, off::kVerdict),
                named ? reinterpret_cast<const char*>(record + off::kAnswerName) : nullptr);
            return 0;
        }
        case kRecord4:
            if (!h.record4) return 0;
            if (malformed(off::kR4Text + 1, off::kR4Text)) return bad();
            h.record4(get<uint32_t>(record, off::kR4First), get<uint32_t>(record, off::kR4Second),
                      get<uint16_t>(record, off::kR4Third), record[off::kR4Fourth],
                      reinterpret_cast<const char*>(record + off::kR4Text));
            return 0;
        case kUnregister:
            if (!h.unregister) return 0;
            h.unregister();
            return 1;
        default:
            return 0;
    }
}

void device_set_log(std::function<void(const std::string&)> log) {
    g_log = std::move(log);
}

void device_set_fd(int fd) {
    g_fd = fd;
}

int device_fd() {
    return g_fd;
}

void device_set_callbacks(decltype(RecordHandlers::file_request) file_request,
                          decltype(RecordHandlers::unregister) unregister,
                          decltype(RecordHandlers::sign_request) sign_request,
                          decltype(RecordHandlers::record4) record4) {
    RecordHandlers h;
    h.file_request = std::move(file_request);
    h.unregister = std::move(unregister);
    h.sign_request = std::move(sign_request);
    h.record4 = std::move(record4);
    g_handlers = std::move(h);
    ::signal(SIGCHLD, SIG_IGN);
}

void device_set_handlers(RecordHandlers handlers) {
    g_handlers = std::move(handlers);
}

int device_dispatch_record(const uint8_t* record, std::size_t size) {
    std::string why;
    const int r = decode_record(record, size, g_handlers, &why);
    if (!why.empty()) log_line("Dropped " + why);
    return r;
}

void invoke_file_request_handler(uint32_t uid, uint32_t pid, uint16_t queue_id, const char* path,
                                 uint8_t op, uint32_t reserved) {
    if (g_handlers.file_request) g_handlers.file_request(uid, pid, queue_id, path, op, reserved);
}

ReadResult device_read_record() {
    // The device hands out at most the rest of the current record per read,
    // so the header and the payload arrive in two reads.
    std::vector<uint8_t> record(kHeaderSize);
    const ssize_t n = ::read(g_fd, record.data(), kHeaderSize);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return ReadResult::kRetry;
        log_line(std::string("Cannot read the device: ") + std::strerror(errno));
        return ReadResult::kError;
    }
    if (n == 0) return ReadResult::kEnd;
    if (static_cast<std::size_t>(n) < kHeaderSize) {
        ::raise(SIGALRM);
        return ReadResult::kShort;
    }
    const std::size_t length = get<uint16_t>(record.data(), off::kLength);
    if (length != 0) {
        // Read whatever the header announces, even above the limit, so that
        // the next read starts at a record boundary; the dispatcher drops it.
        record.resize(kHeaderSize + length + 1);
        const ssize_t p = ::read(g_fd, record.data() + kHeaderSize, length);
        if (p < 0 && errno != EINTR && errno != EAGAIN) {
            log_line(std::string("Cannot read the device: ") + std::strerror(errno));
            return ReadResult::kError;
        }
        if (p != static_cast<ssize_t>(length)) {
            ::raise(SIGALRM);
            return ReadResult::kShort;
        }
    }
    device_dispatch_record(record.data(), kHeaderSize + length);
    return ReadResult::kDispatched;
}

int device_poll_once() {
    pollfd p{g_fd, POLLIN, 0};
    const timespec wait{0, 100000};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r == 0) return 1;
    if (r < 0) {
        if (errno == EINTR) return 1;
        ::raise(SIGTERM);
        return 0;
    }
    if (p.revents & POLLNVAL) return 0;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 1;
    switch (device_read_record()) {
        case ReadResult::kEnd:
        case ReadResult::kError:
            return 0;
        default:
            return 1;
    }
}

ssize_t device_write_record(int fd, const std::vector<uint8_t>& record) {
    return ::write(fd, record.data(), record.size());
}

namespace {

bool write_whole(int fd, const std::vector<uint8_t>& record) {
    return device_write_record(fd, record) == static_cast<ssize_t>(record.size());
}

// Writes on the stored descriptor; a failure is logged with what was sent.
bool write_stored(const std::vector<uint8_t>& record, const std::string& what) {
    const ssize_t n = device_write_record(g_fd, record);
    if (n == static_cast<ssize_t>(record.size())) return true;
    if (n < 0)
        log_line("Cannot write " + what + ": " + std::strerror(errno));
    else
        log_line("Cannot write " + what + ": " + std::to_string(n) + " of " +
                 std::to_string(record.size()) + " bytes written");
    return false;
}

}  // namespace

bool send_sign_request(int fd, uint16_t id, const std::string& path) {
    return write_whole(fd, build_sign_request(id, path));
}
bool send_sign_answer(int fd, uint16_t id, uint8_t answer) {
    return write_whole(fd, build_sign_answer(id, answer));
}
bool send_file_request(int fd, uint32_t uid, uint32_t pid, uint16_t queue_id,
                       const std::string& path, uint8_t op, uint32_t reserved) {
    return write_whole(fd, build_file_request(uid, pid, queue_id, path, op, reserved));
}
bool send_file_answer(int fd, uint16_t queue_id, int32_t verdict, const char* name) {
    return write_whole(fd, build_file_answer(queue_id, verdict, name));
}
bool send_record4(int fd, uint32_t first, uint32_t second, uint16_t third, uint8_t fourth,
                  const std::string& text) {
    return write_whole(fd, build_record4(first, second, third, fourth, text));
}
bool send_record5(int fd, uint16_t id, uint8_t value) {
    return write_whole(fd, build_record5(id, value));
}
bool send_unregister(int fd) {
    return write_whole(fd, build_unregister());
}

bool device_send_sign_answer(uint16_t id, int answer) {
    return write_stored(build_sign_answer(id, answer == 1 ? 1 : 0),
                        "the sign-check answer for request id " + std::to_string(id));
}

bool device_send_file_answer(uint16_t queue_id, int32_t verdict) {
    return write_stored(build_file_answer(queue_id, verdict, nullptr),
                        "the answer for queue id " + std::to_string(queue_id));
}

bool device_send_record5(uint16_t id, uint8_t value) {
    return write_stored(build_record5(id, value), "record 5 for id " + std::to_string(id));
}

bool device_send_unregister() {
    if (g_fd == -1) return true;
    return write_stored(build_unregister(), "the unregister record");
}

}  // namespace qivdev
