// The 10-byte header of a frame: the body's length in decimal, left-aligned
// and filled with blanks. Shared by the writer and both stream readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc {

inline constexpr std::size_t kFrameHeaderSize = 10;

// The longest body a reader accepts. A header announcing more is refused
// before any of the body is buffered: a local peer must not be able to make
// a reader hold gigabytes by naming a large length.
inline constexpr std::uint32_t kMaxBodySize = 16u * 1024u * 1024u;

// Header text for a body of size bytes. Throws ipc::Exception when size does
// not fit in the header (above 4294967295).
std::string frame_header(std::size_t size);

enum class HeaderStatus { kOk, kMalformed, kZero, kTooLarge };

struct FrameHeader {
    HeaderStatus status;
    std::uint32_t length;  // valid when status is kOk
};

// Reads the header at data (kFrameHeaderSize bytes): white space trimmed from
// both ends, then an unsigned 32-bit decimal number and nothing else (no sign,
// no inner blanks).
FrameHeader read_frame_header(const char* data);

}  // namespace ipc
