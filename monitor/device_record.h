// Records of the monitor's device: the 4-byte header (type, protocol
// version, payload length) and the packed payload of each record type, in
// host byte order. This library builds, writes, reads and dispatches them,
// and runs the one-shot poll the daemon calls when the device is readable.
//
// The device descriptor and the handler table are process-wide and belong
// to the daemon's single loop thread; handlers run inside device_poll_once,
// one record at a time. Text arguments point into the received record and
// are valid only during the handler call.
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

// --- Process-wide state of the daemon ---

// Where the library's log lines go (drops, failed writes). Default: none.
void device_set_log(std::function<void(const std::string&)> log);

// Stores the descriptor used by the poll, the reader and the wrappers.
void device_set_fd(int fd);
int device_fd();

// Installs the daemon's handlers (file request, unregister, sign-check
// request, type 4; an empty function leaves its type unhandled), empties
// the entries of types 1, 3 and 5, and sets SIGCHLD to ignored.
void device_set_callbacks(decltype(RecordHandlers::file_request) file_request,
                          decltype(RecordHandlers::unregister) unregister,
                          decltype(RecordHandlers::sign_request) sign_request,
                          decltype(RecordHandlers::record4) record4);
// Replaces the whole table (all seven types), touching no signal.
void device_set_handlers(RecordHandlers handlers);

// decode_record with the installed handlers; a malformed record is logged.
int device_dispatch_record(const uint8_t* record, std::size_t size);

// Calls the installed type-2 handler, if any, with the given fields.
void invoke_file_request_handler(uint32_t uid, uint32_t pid, uint16_t queue_id, const char* path,
                                 uint8_t op, uint32_t reserved);

enum class ReadResult {
    kDispatched,  // a whole record was read and handed to the dispatcher
    kRetry,       // interrupted or not ready (EINTR, EAGAIN): nothing read
    kShort,       // 1 to 3 header bytes or a short payload: SIGALRM was raised
    kEnd,         // the device has no more data (read returned 0)
    kError,       // the read failed for another reason
};

// Reads one record from the stored descriptor (the header, then the payload
// with a second read) and dispatches it.
ReadResult device_read_record();

// Waits at most 100 microseconds for the stored descriptor to become
// readable and then reads and dispatches at most one record. Returns 0 when
// the device ended or failed (end of data, a read error other than EINTR and
// EAGAIN) or the wait failed (other than EINTR; SIGTERM is then raised in
// this process), else 1.
int device_poll_once();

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

// Wrappers on the stored descriptor. A failed or short write is logged with
// the queue or request id and reported by false.
bool device_send_sign_answer(uint16_t id, int answer);  // the byte is 1 when answer is 1
bool device_send_file_answer(uint16_t queue_id, int32_t verdict);
bool device_send_record5(uint16_t id, uint8_t value);
// Sends the type-6 record unless the stored descriptor is -1 (then true).
bool device_send_unregister();

}  // namespace qivdev

#endif  // QIV_MONITOR_DEVICE_RECORD_H
