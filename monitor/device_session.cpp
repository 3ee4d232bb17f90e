/*
 * Moves records between the device descriptor and the session's handlers. The poll functions wait
 * briefly and then read, either one record or as many as one read yields; each complete record
 * goes through dispatch_record to the decoder, and the read's result is turned into what the
 * daemon's loop should do next. Answers take the opposite path through write_record, which writes
 * at once or, inside a batch, gathers them until end_batch. Once the device refuses a joint write,
 * batch_writes_ stays false and later batches go out record by record.
 */
#include "monitor/device_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qivdev {

void DeviceSession::log_line(const std::string& text) const {
    if (log_) log_(text);
}

int DeviceSession::dispatch_record(const uint8_t* record, std::size_t size) {
    std::string why;
    const int r = decode_record(record, size, handlers_, &why);
    if (!why.empty()) log_line("Dropped " + why);
    return r;
}

ReadResult DeviceSession::read_record() {
    // The device hands out at most the rest of the current record per read,
    // so the header and the payload arrive in two reads.
    std::vector<uint8_t> record(kHeaderSize);
    const ssize_t n = ::read(fd_, record.data(), kHeaderSize);
    if (n < 0) {
        // Nothing has been consumed yet, so the next call still starts at a record boundary.
        if (errno == EINTR || errno == EAGAIN) return ReadResult::kRetry;
        log_line(std::string("Cannot read the device: ") + std::strerror(errno));
        return ReadResult::kError;
    }
    if (n == 0) return ReadResult::kEnd;
    if (static_cast<std::size_t>(n) < kHeaderSize) return ReadResult::kShort;
    uint16_t length = 0;
    std::memcpy(&length, record.data() + off::kLength, sizeof length);
    if (length != 0) {
        // Read whatever the header announces, even above the limit, so that
        // the next read starts at a record boundary; the dispatcher drops it.
        record.resize(kHeaderSize + length + 1);
        const ssize_t p = ::read(fd_, record.data() + kHeaderSize, length);
        // Unlike at the header, EINTR and EAGAIN are no retry here: the header is already
        // consumed, and a fresh call would take the payload for a header. They fall through to
        // kShort.
        if (p < 0 && errno != EINTR && errno != EAGAIN) {
            log_line(std::string("Cannot read the device: ") + std::strerror(errno));
            return ReadResult::kError;
        }
        if (p != static_cast<ssize_t>(length)) return ReadResult::kShort;
    }
    // The decoder's return value is not used, so a record it drops still counts as dispatched.
    dispatch_record(record.data(), kHeaderSize + length);
    return ReadResult::kDispatched;
}

std::size_t DeviceSession::dispatch_whole(std::size_t size) {
    std::size_t at = 0;
    // `at` never passes `size`, so the subtraction cannot wrap. With 20 bytes holding two 7-byte
    // records and the start of a 9-byte one, the loop stops at the third and returns 14.
    while (size - at >= kHeaderSize) {
        uint16_t length = 0;
        std::memcpy(&length, buf_.data() + at + off::kLength, sizeof length);
        const std::size_t whole = kHeaderSize + length;
        if (size - at < whole) break;
        dispatch_record(buf_.data() + at, whole);
        at += whole;
    }
    return at;
}

ReadResult DeviceSession::read_records() {
    // Room for the largest record the header can announce.
    constexpr std::size_t kLargest = kHeaderSize + 0xFFFF;
    // Grown once and then reused. Handlers receive texts that point into this buffer, so a handler
    // must not call read_records again: that would overwrite the record it is working on.
    if (buf_.size() < kLargest) buf_.resize(kLargest);
    const ssize_t n = ::read(fd_, buf_.data(), kLargest);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return ReadResult::kRetry;
        log_line(std::string("Cannot read the device: ") + std::strerror(errno));
        return ReadResult::kError;
    }
    if (n == 0) return ReadResult::kEnd;
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t used = dispatch_whole(size);
    const std::size_t tail = size - used;
    if (tail == 0) return ReadResult::kDispatched;
    // A header alone: its payload comes with the next read, as a device of
    // one record per read hands out whatever is asked for first.
    if (tail != kHeaderSize) return ReadResult::kShort;
    // The length is not 0 here, since dispatch_whole would have taken a header without payload as
    // a whole record.
    uint16_t length = 0;
    std::memcpy(&length, buf_.data() + used + off::kLength, sizeof length);
    // Moved to the front so that even a 65535-byte payload fits behind it. When the header came
    // alone, `used` is 0 and source and destination coincide, which memmove allows.
    std::memmove(buf_.data(), buf_.data() + used, kHeaderSize);
    const ssize_t p = ::read(fd_, buf_.data() + kHeaderSize, length);
    if (p < 0 && errno != EINTR && errno != EAGAIN) {
        log_line(std::string("Cannot read the device: ") + std::strerror(errno));
        return ReadResult::kError;
    }
    if (p != static_cast<ssize_t>(length)) return ReadResult::kShort;
    dispatch_record(buf_.data(), kHeaderSize + length);
    return ReadResult::kDispatched;
}

// What a read's result means to the daemon's loop: the device ended, a
// record arrived cut short (the device timed out on it), or go on.
static PollResult poll_result_of(ReadResult read) {
    switch (read) {
        case ReadResult::kEnd:
        case ReadResult::kError:
            return PollResult::kEnded;
        case ReadResult::kShort:
            return PollResult::kTimedOut;
        default:
            return PollResult::kGoOn;
    }
}

PollResult DeviceSession::read_ready() {
    return poll_result_of(read_records());
}

PollResult DeviceSession::wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    // ppoll takes nanoseconds: 100000 are the 100 microseconds, too short for poll's millisecond
    // timeout. With fd_ at -1 the entry is ignored and the wait just runs out.
    const timespec wait{0, 100000};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r == 0) return PollResult::kGoOn;
    if (r < 0) {
        if (errno == EINTR) return PollResult::kGoOn;
        log_line(std::string("Cannot wait for the device: ") + std::strerror(errno));
        return PollResult::kEnded;
    }
    if (p.revents & POLLNVAL) return PollResult::kEnded;
    // A hang-up or error counts as readable, so that the following read reports it as an end or an
    // error.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return PollResult::kGoOn;
    return PollResult::kTimedOut;  // here: readable
}

PollResult DeviceSession::poll_once() {
    const PollResult waited = wait_readable();
    // The borrowed kTimedOut is replaced by the read's own result here, so callers see it only for
    // a record cut short.
    return waited == PollResult::kTimedOut ? poll_result_of(read_record()) : waited;
}

PollResult DeviceSession::poll_records() {
    const PollResult waited = wait_readable();
    return waited == PollResult::kTimedOut ? read_ready() : waited;
}

bool DeviceSession::write_now(const uint8_t* data, std::size_t size, const std::string& what) {
    const ssize_t n = ::write(fd_, data, size);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0)
        log_line("Cannot write " + what + ": " + std::strerror(errno));
    else
        log_line("Cannot write " + what + ": " + std::to_string(n) + " of " + std::to_string(size) +
                 " bytes written");
    return false;
}

bool DeviceSession::write_record(const std::vector<uint8_t>& record, const std::string& what) {
    // Inside a batch, true means only that the record was gathered; if its write fails later, the
    // log alone tells.
    if (batch_depth_ == 0) return write_now(record.data(), record.size(), what);
    out_.insert(out_.end(), record.begin(), record.end());
    out_what_.emplace_back(record.size(), what);
    return true;
}

void DeviceSession::end_batch() {
    // An end without a begin does nothing, and an inner end only lowers the count.
    if (batch_depth_ == 0 || --batch_depth_ > 0) return;
    // Taken out first: a log line could lead back here.
    std::vector<uint8_t> out;
    out.swap(out_);
    std::vector<std::pair<std::size_t, std::string>> what;
    what.swap(out_what_);
    if (what.empty()) return;
    // A single record skips the joint write, so an EINVAL for it cannot switch batching off.
    if (what.size() > 1 && batch_writes_) {
        const ssize_t n = ::write(fd_, out.data(), out.size());
        if (n == static_cast<ssize_t>(out.size())) return;
        // EINVAL is taken to mean that nothing was accepted, so the records are sent again one by
        // one below. After another failure or a short write they are not, as some may already have
        // gone out. Each is logged with the batch's count: of three 10-byte answers with 20 bytes
        // written, all three lines say 20 of 30.
        if (n < 0 && errno == EINVAL) {
            batch_writes_ = false;  // a device of one record per write
        } else {
            for (const auto& w : what) {
                if (n < 0)
                    log_line("Cannot write " + w.second + ": " + std::strerror(errno));
                else
                    log_line("Cannot write " + w.second + ": " + std::to_string(n) + " of " +
                             std::to_string(out.size()) + " bytes of its batch written");
            }
            return;
        }
    }
    std::size_t at = 0;
    for (const auto& w : what) {
        // The stored sizes cut the joined bytes back into records. A failed one is logged and the
        // rest are still tried.
        write_now(out.data() + at, w.first, w.second);
        at += w.first;
    }
}

bool DeviceSession::send_sign_answer(uint16_t id, int answer) {
    // Anything but 1 is sent as 0, negative values included.
    return write_record(build_sign_answer(id, answer == 1 ? 1 : 0),
                        "the sign-check answer for request id " + std::to_string(id));
}

bool DeviceSession::send_file_answer(uint16_t queue_id, int32_t verdict) {
    return write_record(build_file_answer(queue_id, verdict, nullptr),
                        "the answer for queue id " + std::to_string(queue_id));
}

bool DeviceSession::send_record5(uint16_t id, uint8_t value) {
    return write_record(build_record5(id, value), "record 5 for id " + std::to_string(id));
}

bool DeviceSession::send_unregister() {
    // With no descriptor there is nothing to unregister from, so this counts as success; the other
    // senders make no such check.
    if (fd_ == -1) return true;
    return write_record(build_unregister(), "the unregister record");
}

}  // namespace qivdev
