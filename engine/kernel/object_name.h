// Composition of a finding's full name from the compressed names block of a
// base file.
//
// A name line may begin with up to 16 dots, each standing for one leading
// component of the lines before it; lines beginning with "#" are comments.
// After loading, the names block starts with a line feed and every line is
// ended by a NUL, so the line before any line can be found by walking back.
// Pure functions over the given block; not thread-safe only in that the
// block must not change meanwhile.
#pragma once

#include <cstddef>

namespace qivkernel {

// Size an output buffer of compose_object_name must have.
inline constexpr size_t kObjectNameBufferSize = 512;
// Longest name line (and composed name) the composition accepts.
inline constexpr size_t kMaxNameLine = 502;

// A names block as loaded: [begin, end), begin[0] is the inserted line feed.
struct NamesBlock {
    const char* begin = nullptr;
    const char* end = nullptr;
};

// The start of the line before `line` in `block`, or null for the first line.
const char* previous_name_line(const NamesBlock& block, const char* line);

// Composes the full name of `line` (a line start inside `block`) into
// `buffer` (kObjectNameBufferSize bytes) and returns the buffer. A null line,
// a line that is only preceded by comments up to the block start, or a line
// longer than kMaxNameLine characters gives the empty string.
char* compose_object_name(char* buffer, const NamesBlock& block, const char* line);

}  // namespace qivkernel
