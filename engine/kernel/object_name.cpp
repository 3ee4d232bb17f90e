/*
 * Builds a full name by replacing each leading dot of a line with a component from an earlier
 * line. The name grows from right to left in a local buffer, so components can be put in front
 * without moving what is there. compose_object_name walks back with previous_content_line, which
 * passes over comments with the help of previous_name_line; nothing is kept between calls.
 */
#include "kernel/object_name.h"

#include <cstring>

namespace qivkernel {

namespace {

constexpr int kWorkSize = 520;
constexpr int kWorkEnd = 502;
constexpr int kMaxLevel = 16;
constexpr int kMaxComponent = 128;
constexpr size_t kFindLimit = 512;

bool is_line_break(char c) {
    return c == '\0' || c == '\n';
}

// Length of the line at `line`, at most limit + 1 (so "too long" shows).
size_t line_length(const NamesBlock& block, const char* line, size_t limit) {
    size_t n = 0;
    while (line + n < block.end && !is_line_break(line[n]) && n <= limit) ++n;
    return n;
}

// The previous line that is not a comment, or null.
const char* previous_content_line(const NamesBlock& block, const char* line) {
    do {
        line = previous_name_line(block, line);
    } while (line != nullptr && *line == '#');
    return line;
}

}  // namespace

const char* previous_name_line(const NamesBlock& block, const char* line) {
    if (line == nullptr || block.begin == nullptr || line <= block.begin || line > block.end) {
        return nullptr;
    }
    // The inserted line feed is no line of its own, so the line right after it is the first.
    if (line == block.begin + 1 && block.begin[0] == '\n') return nullptr;
    const char* p = line - 2;  // line[-1] ends the line before
    while (p >= block.begin && !is_line_break(*p)) --p;
    return p + 1;
}

char* compose_object_name(char* buffer, const NamesBlock& block, const char* line) {
    buffer[0] = '\0';
    if (line == nullptr) return buffer;
    while (line != nullptr && *line == '#') line = previous_name_line(block, line);
    if (line == nullptr) return buffer;
    const size_t length = line_length(block, line, kMaxNameLine);
    if (length > kMaxNameLine) return buffer;

    char work[kWorkSize];
    // Right-aligned: the NUL sits at 502, so a line of 502 characters starts at 0 and one of 11 at
    // 491.
    int start = kWorkEnd - static_cast<int>(length);
    std::memcpy(work + start, line, length);
    work[kWorkEnd] = '\0';
    int level = 0;
    while (level < kMaxLevel && work[start] == '.') {
        ++level;
        ++start;
    }

    const char* source = line;
    bool step_back = true;
    // For "..x" after "A.B.C", level 2 fetches B and level 1 then fetches A from the same line,
    // giving "A.B.x". When no earlier line is left, the name stays without its missing front.
    while (level != 0) {
        if (step_back) {
            source = previous_content_line(block, source);
            if (source == nullptr) break;
        }
        step_back = true;
        // Skip level - 1 components of that line; a missing dot leaves nothing.
        const size_t source_length = line_length(block, source, kFindLimit);
        const char* p = source;
        const char* source_end = source + source_length;
        for (int skip = level - 1; skip > 0 && p < source_end; --skip) {
            const char* dot = static_cast<const char*>(std::memchr(p, '.', source_end - p));
            p = dot != nullptr ? dot + 1 : source_end;
        }
        if (p < source_end && *p == '.') continue;  // that line inherits it too
        const char* dot = static_cast<const char*>(std::memchr(p, '.', source_end - p));
        int component = static_cast<int>((dot != nullptr ? dot : source_end) - p);
        if (component > kMaxComponent) component = kMaxComponent;
        // Keeps start at 2 or above while components are added: a long one loses its tail, and
        // with start at 2 nothing more goes in.
        if (start - 1 >= 2) {
            work[--start] = '.';
            if (component > start - 2) component = start - 2;
            start -= component;
            std::memcpy(work + start, p, component);
        }
        --level;
        step_back = false;
    }
    std::memcpy(buffer, work + start, kWorkEnd - start + 1);
    return buffer;
}

}  // namespace qivkernel
