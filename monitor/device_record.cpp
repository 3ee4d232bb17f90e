/*
 * Packs device records into byte vectors, sends them with a single write, and checks and unpacks
 * received ones. A build function gets a zero-filled record with its header already set and copies
 * its fields in at the offsets of `off`; the matching send function hands that vector to one write
 * call. In the other direction decode_record checks the announced length and the type's fixed part
 * against the bytes at hand before it reads a payload field or calls a handler. Nothing is kept
 * between calls.
 */
#include "monitor/device_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qivdev {

namespace {

template <class T>
void put(std::vector<uint8_t>& r, std::size_t at, T value) {
    // Copied bytewise because fields sit at unaligned offsets, such as the queue id at 17. The
    // width written is that of T, so callers spell the type out, and the record must already be
    // long enough.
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
    // The zero fill matters: record_with_text copies no terminator and relies on the last byte
    // being 0 already.
    std::vector<uint8_t> r(kHeaderSize + payload, 0);
    make_record_header(r.data(), static_cast<uint16_t>(payload), type);
    return r;
}

// The text cut so that `fixed` payload bytes, the text and its NUL fit in a
// u16 length.
std::size_t text_room(const std::string& text, std::size_t fixed) {
    // With 17 fixed bytes the room is 65535 - 17 - 1 = 65517. Text after an embedded NUL is cut as
    // well, since a reader would stop there.
    const std::size_t room = 0xFFFF - fixed - 1;
    const std::size_t n = ::strnlen(text.c_str(), text.size());
    return n < room ? n : room;
}

std::vector<uint8_t> record_with_text(uint8_t type, std::size_t fixed, const std::string& text) {
    const std::size_t n = text_room(text, fixed);
    // For "/a" behind 2 fixed bytes, n is 2, the payload 5 and the record 9 bytes: the text lies
    // at 6 and 7, its NUL at 8.
    std::vector<uint8_t> r = new_record(type, fixed + n + 1);
    std::memcpy(r.data() + kHeaderSize + fixed, text.data(), n);
    return r;
}

// Whether [from, end) holds a NUL; a text field must end inside the record.
bool has_nul(const uint8_t* record, std::size_t from, std::size_t end) {
    // The comparison comes first because end - from is unsigned and would wrap for a record that
    // stops before its text.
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
    // 17 is uid, pid and reserved (4 each), op (1), queue id (2) and path size (2), so the path
    // starts at 4 + 17 = 21, off::kPath. This number and the offsets must change together.
    std::vector<uint8_t> r = record_with_text(kFileRequest, 17, path);
    put<uint32_t>(r, off::kUid, uid);
    put<uint32_t>(r, off::kPid, pid);
    put<uint32_t>(r, off::kReserved, reserved);
    r[off::kOp] = op;
    put<uint16_t>(r, off::kQueueId, queue_id);
    // Counts the path with its NUL: "/a" makes a 24-byte record and a size of 3.
    put<uint16_t>(r, off::kPathSize, static_cast<uint16_t>(r.size() - off::kPath));
    return r;
}

std::vector<uint8_t> build_file_answer(uint16_t queue_id, int32_t verdict, const char* name) {
    // A null name and an empty one stay distinct: the payload is 6 bytes for null and 7 for "",
    // and decode_record tells them apart by that length.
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
    // The table is indexed by the Operation value, so its order must follow the enum.
    return op <= kRename ? kNames[op] : "UNKNOWN";
}

int decode_record(const uint8_t* record, std::size_t size, const RecordHandlers& h,
                  std::string* why) {
    // Cleared up front so that a silent drop leaves it empty; DeviceSession::dispatch_record logs
    // only when it is not.
    if (why != nullptr) why->clear();
    auto drop = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return 0;
    };
    if (size < kHeaderSize) return drop("device record shorter than its header");
    const uint8_t type = record[off::kType];
    const std::size_t length = get<uint16_t>(record, off::kLength);
    const std::size_t end = kHeaderSize + length;
    // Bytes beyond `end` are ignored, but missing ones drop the record. A length of 10 in a
    // 12-byte read gives end 14, and the message says only 8 were read.
    if (end > size)
        return drop(type_text(type) + ": payload of " + std::to_string(length) + " bytes, only " +
                    std::to_string(size - kHeaderSize) + " read");
    if (length > kMaxRecordPayload)
        return drop(type_text(type) + ": payload of " + std::to_string(length) +
                    " bytes is above the limit");
    // The fixed part and, for a text, its NUL inside the payload.
    auto malformed = [&](std::size_t fixed_end, std::size_t text_at) {
        // fixed_end is one past the last byte that must exist. A text_at of 0 means the type has
        // no text to check, as offset 0 is the type byte.
        if (end < fixed_end) return true;
        return text_at != 0 && !has_nul(record, text_at, end);
    };
    auto bad = [&]() {
        return drop(type_text(type) + ": payload of " + std::to_string(length) +
                    " bytes is malformed");
    };
    switch (type) {
        case kSignRequest:
            // Here and in the other cases the handler is looked up before the shape is checked, so
            // a type nobody handles raises no complaint about its fixed part or text.
            if (!h.sign_request) return 0;
            if (malformed(off::kSignPath + 1, off::kSignPath)) return bad();
            h.sign_request(get<uint16_t>(record, off::kSignId),
                           reinterpret_cast<const char*>(record + off::kSignPath));
            return 0;
        case kSignAnswer:
        case kRecord5: {
            // Both types carry a u16 at 4 and a byte at 6, so the sign-answer offsets serve for
            // record 5 too. If either layout changes, the cases must be split.
            const auto& handler = type == kSignAnswer ? h.sign_answer : h.record5;
            if (!handler) return 0;
            if (malformed(off::kSignAnswer + 1, 0)) return bad();
            handler(get<uint16_t>(record, off::kSignId), record[off::kSignAnswer]);
            return 0;
        }
        case kFileRequest:
            if (!h.file_request || length == 0) return 0;
            // Checked in two steps: the fixed part first, so that the op byte may be read, and the
            // path's NUL only once the op is known. An unknown op is thus dropped silently even
            // when its path is unterminated.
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
            // Payload 6 passes a null name to the handler; from 7 on there is a name, which must
            // end inside the payload.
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

ssize_t device_write_record(int fd, const std::vector<uint8_t>& record) {
    return ::write(fd, record.data(), record.size());
}

namespace {

bool write_whole(int fd, const std::vector<uint8_t>& record) {
    // Compared as signed values so that the -1 of a failed write cannot pass for a large count. A
    // short write is not continued.
    return device_write_record(fd, record) == static_cast<ssize_t>(record.size());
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

}  // namespace qivdev
