/*
 * Writes and reads the fixed-width decimal length of a message body. The writer pads the number
 * with spaces; the reader trims white space, checks the digits and sorts the value into a status.
 */
#include "ipc/frame.h"

#include "ipc/exception.h"

namespace ipc {
namespace {

bool is_header_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string frame_header(std::size_t size) {
    if (size > UINT32_MAX) throw Exception("Message body too large to frame");
    std::string header = std::to_string(size);
    header.resize(kFrameHeaderSize, ' ');
    return header;
}

// Reads up to kFrameHeaderSize characters and looks for no terminator, so the caller must supply
// that many. "12" padded with spaces gives 12; "1 2" is malformed.
FrameHeader read_frame_header(const char* data) {
    std::size_t begin = 0;
    std::size_t end = kFrameHeaderSize;
    while (begin < end && is_header_space(data[begin])) ++begin;
    while (end > begin && is_header_space(data[end - 1])) --end;
    if (begin == end) return {HeaderStatus::kMalformed, 0};
    std::uint64_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = data[i];
        if (c < '0' || c > '9') return {HeaderStatus::kMalformed, 0};
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // At most 10 digits, so n cannot overflow 64 bits.
    if (n > UINT32_MAX) return {HeaderStatus::kMalformed, 0};
    if (n == 0) return {HeaderStatus::kZero, 0};
    if (n > kMaxBodySize) return {HeaderStatus::kTooLarge, 0};
    return {HeaderStatus::kOk, static_cast<std::uint32_t>(n)};
}

}  // namespace ipc
