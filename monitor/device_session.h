// DeviceSession: the daemon's side of an open monitor device. It holds the
// device descriptor, the handler table and the log of one session, reads
// records (one at a time: header, then payload; or every whole record the
// device hands out in one read), hands them to the codec's decoder and
// writes the daemon's answers, one record per write or, inside a batch,
// every answer of the batch in one write. A failed read comes back as a
// result: the session raises no signal and changes no signal disposition.
//
// Owned by the kernel-module session (Monitor_Module); single-threaded,
// used by the daemon's loop thread. Not copyable.
#ifndef QIV_MONITOR_DEVICE_SESSION_H
#define QIV_MONITOR_DEVICE_SESSION_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/device_record.h"

namespace qivdev {

enum class ReadResult {
    kDispatched,  // a whole record was read and handed to the dispatcher
    kRetry,       // interrupted or not ready (EINTR, EAGAIN): nothing read
    kShort,       // 1 to 3 header bytes or a short payload: the record is lost
    kEnd,         // the device has no more data (read returned 0)
    kError,       // the read failed for another reason
};

enum class PollResult {
    kGoOn,      // nothing ready, interrupted, or a record was served
    kTimedOut,  // a record arrived cut short: the device timed out on it
    kEnded,     // the device ended or failed, or the wait failed
};

class DeviceSession {
public:
    DeviceSession() = default;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Where the session's log lines go (drops, failed reads and writes).
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // The descriptor read and written (-1: none).
    void set_fd(int fd) { fd_ = fd; }
    int fd() const { return fd_; }
    // Replaces the whole table (all seven types); an empty function leaves
    // its type unhandled.
    void set_handlers(RecordHandlers handlers) { handlers_ = std::move(handlers); }

    // decode_record with the session's handlers; a malformed record is logged.
    int dispatch_record(const uint8_t* record, std::size_t size);
    // Reads one record from the descriptor (the header, then the payload
    // with a second read) and dispatches it.
    ReadResult read_record();
    // Waits at most 100 microseconds for the descriptor to become readable,
    // then reads and dispatches at most one record.
    PollResult poll_once();

    // One read of up to the largest record's size: the device hands out
    // every whole record waiting that fits (an older device one record, or
    // the rest of one), and each is dispatched in order. A record left cut
    // short at the end of the read is completed as the one-record reader
    // would: a lone header by one more read of its payload; anything shorter
    // or a payload cut short is lost (kShort, after the whole records
    // before it were dispatched). kDispatched when at least one record was.
    ReadResult read_records();
    // read_records, its result as a poll's; for a descriptor known to be
    // readable (no wait first).
    PollResult read_ready();
    // poll_once with read_records for the read.
    PollResult poll_records();

    // Between begin_batch and end_batch the answers are gathered, and
    // end_batch writes them all in one write (a device that takes one
    // record per write refuses it with EINVAL: the records then go one by
    // one, now and for the rest of the session). Batches do not nest: an
    // inner begin_batch is counted and only the outer end_batch writes.
    void begin_batch() { ++batch_depth_; }
    void end_batch();

    // Answers on the descriptor. A failed or short write is logged with the
    // queue or request id and reported by false.
    bool send_sign_answer(uint16_t id, int answer);  // the byte is 1 when answer is 1
    bool send_file_answer(uint16_t queue_id, int32_t verdict);
    bool send_record5(uint16_t id, uint8_t value);
    // Sends the type-6 record unless the descriptor is -1 (then true).
    bool send_unregister();

    // Whether several records per write are still tried.
    bool batch_writes() const { return batch_writes_; }

private:
    void log_line(const std::string& text) const;
    bool write_record(const std::vector<uint8_t>& record, const std::string& what);
    // Writes one record now; false (with a log line) when not whole.
    bool write_now(const uint8_t* data, std::size_t size, const std::string& what);
    // The wait of poll_once: kTimedOut stands for "readable" here.
    PollResult wait_readable();
    // Dispatches the whole records of buf_[0, size); how many bytes they took.
    std::size_t dispatch_whole(std::size_t size);

    int fd_ = -1;
    std::vector<uint8_t> buf_;
    int batch_depth_ = 0;
    bool batch_writes_ = true;
    // The batch's records, back to back, and what each one is.
    std::vector<uint8_t> out_;
    std::vector<std::pair<std::size_t, std::string>> out_what_;
    RecordHandlers handlers_;
    std::function<void(const std::string&)> log_;
};

}  // namespace qivdev

#endif  // QIV_MONITOR_DEVICE_SESSION_H
