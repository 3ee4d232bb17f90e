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
        if (p < 0 && errno != EINTR && errno != EAGAIN) {
            log_line(std::string("Cannot read the device: ") + std::strerror(errno));
            return ReadResult::kError;
        }
        if (p != static_cast<ssize_t>(length)) return ReadResult::kShort;
    }
    dispatch_record(record.data(), kHeaderSize + length);
    return ReadResult::kDispatched;
}

PollResult DeviceSession::poll_once() {
    pollfd p{fd_, POLLIN, 0};
    const timespec wait{0, 100000};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r == 0) return PollResult::kGoOn;
    if (r < 0) {
        if (errno == EINTR) return PollResult::kGoOn;
        log_line(std::string("Cannot wait for the device: ") + std::strerror(errno));
        return PollResult::kEnded;
    }
    if (p.revents & POLLNVAL) return PollResult::kEnded;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return PollResult::kGoOn;
    switch (read_record()) {
        case ReadResult::kEnd:
        case ReadResult::kError:
            return PollResult::kEnded;
        case ReadResult::kShort:
            return PollResult::kTimedOut;
        default:
            return PollResult::kGoOn;
    }
}

bool DeviceSession::write_record(const std::vector<uint8_t>& record, const std::string& what) {
    const ssize_t n = device_write_record(fd_, record);
    if (n == static_cast<ssize_t>(record.size())) return true;
    if (n < 0)
        log_line("Cannot write " + what + ": " + std::strerror(errno));
    else
        log_line("Cannot write " + what + ": " + std::to_string(n) + " of " +
                 std::to_string(record.size()) + " bytes written");
    return false;
}

bool DeviceSession::send_sign_answer(uint16_t id, int answer) {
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
    if (fd_ == -1) return true;
    return write_record(build_unregister(), "the unregister record");
}

}  // namespace qivdev
