// Records of the monitor's device: the 4-byte header (type, protocol
// version, payload length) and the packed payload of each record type, in
// host byte order. This codec builds, writes and decodes them; it holds no
// state (the daemon's reading session is DeviceSession, device_session.h).
// Handlers run inside decode_record, one record at a time. Text arguments
// point into the received record and are valid only during the handler
// call.
//
// Every received record is hostile input: a record shorter than its fixed
// part, a text without its NUL inside the payload, or a payload above
// kMaxRecordPayload is dropped with a log line, and no byte outside the
// received record is ever read.
#ifndef QIV_MONITOR_DEVICE_RECORD_H
#define QIV_MONITOR_DEVICE_RECORD_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr uint8_t MODULE_PROTOCOL_VERSION = 14;

namespace qivdev {

constexpr std::size_t kHeaderSize = 4;
// Longest payload the daemon accepts: a file request for the longest path
// the kernel hands out (4096 bytes with its NUL) fits with room to spare.
constexpr std::size_t kMaxRecordPayload = 8192;

enum RecordType : uint8_t {
    kSignRequest = 0,
    kSignAnswer = 1,
    kFileRequest = 2,
    kFileAnswer = 3,
    kRecord4 = 4,
    kRecord5 = 5,
    kUnregister = 6,
};

enum Operation : uint8_t { kOpen = 0, kClose = 1, kExec = 2, kUnlink = 3, kRename = 4 };

// Fixed offsets from the start of the record (header included).
namespace off {
constexpr std::size_t kType = 0, kVersion = 1, kLength = 2;
constexpr std::size_t kSignId = 4, kSignPath = 6, kSignAnswer = 6;
constexpr std::size_t kUid = 4, kPid = 8, kReserved = 12, kOp = 16, kQueueId = 17, kPathSize = 19,
                      kPath = 21;
constexpr std::size_t kAnswerQueueId = 4, kVerdict = 6, kAnswerName = 10;
constexpr std::size_t kR4First = 4, kR4Second = 8, kR4Third = 12, kR4Fourth = 14, kR4Text = 15;
constexpr std::size_t kR5Id = 4, kR5Value = 6;
}  // namespace off

struct RecordHandlers {
    std::function<void(uint16_t id, const char* path)> sign_request;  // type 0
    std::function<void(uint16_t id, uint8_t answer)> sign_answer;     // type 1
    std::function<void(uint32_t uid, uint32_t pid, uint16_t queue_id, const char* path, uint8_t op,
                       uint32_t reserved)>
        file_request;  // type 2
    std::function<void(uint16_t queue_id, int32_t verdict, const char* name)> file_answer;  // 3
    std::function<void(uint32_t first, uint32_t second, uint16_t third, uint8_t fourth,
                       const char* text)>
        record4;                                              // type 4
    std::function<void(uint16_t id, uint8_t value)> record5;  // type 5
    std::function<void()> unregister;                         // type 6
};

// Writes type, MODULE_PROTOCOL_VERSION and length into the first four bytes
// of record (which must hold at least four).
void make_record_header(uint8_t* record, uint16_t length, uint8_t type);

// Builders: the whole record, header included. Wider integers are cut to
// the field's width; a text longer than the payload can carry is cut so
// that the record stays well formed.
std::vector<uint8_t> build_sign_request(uint16_t id, const std::string& path);
std::vector<uint8_t> build_sign_answer(uint16_t id, uint8_t answer);
std::vector<uint8_t> build_file_request(uint32_t uid, uint32_t pid, uint16_t queue_id,
                                        const std::string& path, uint8_t op, uint32_t reserved);
// name null: the record without a name (payload 6).
std::vector<uint8_t> build_file_answer(uint16_t queue_id, int32_t verdict, const char* name);
std::vector<uint8_t> build_record4(uint32_t first, uint32_t second, uint16_t third, uint8_t fourth,
                                   const std::string& text);
std::vector<uint8_t> build_record5(uint16_t id, uint8_t value);
std::vector<uint8_t> build_unregister();

// "OPEN", "CLOSE", "EXEC", "UNLINK", "RENAME"; "UNKNOWN" for any other op.
const char* operation_name(uint8_t op);

// Hands one received record (size bytes at record) to the handler of its
// type in handlers. Returns 1 only when a type-6 record reached an installed
// handler, else 0. A record without a handler is dropped silently; a
// malformed one (see the header comment; also a type-2 record with an empty
// payload or an op above 4, silently) is dropped and, when why is given,
// *why says what was wrong (empty for silent drops).
int decode_record(const uint8_t* record, std::size_t size, const RecordHandlers& handlers,
                  std::string* why = nullptr);

// One write of the whole record; the count written, or -1 with errno set.
ssize_t device_write_record(int fd, const std::vector<uint8_t>& record);

// Writers: build, write, and report whether the whole record went out.
bool send_sign_request(int fd, uint16_t id, const std::string& path);
bool send_sign_answer(int fd, uint16_t id, uint8_t answer);
bool send_file_request(int fd, uint32_t uid, uint32_t pid, uint16_t queue_id,
                       const std::string& path, uint8_t op, uint32_t reserved);
bool send_file_answer(int fd, uint16_t queue_id, int32_t verdict, const char* name);
bool send_record4(int fd, uint32_t first, uint32_t second, uint16_t third, uint8_t fourth,
                  const std::string& text);
bool send_record5(int fd, uint16_t id, uint8_t value);
bool send_unregister(int fd);

}  // namespace qivdev

#endif  // QIV_MONITOR_DEVICE_RECORD_H
