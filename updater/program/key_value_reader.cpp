/*
 * Parses INI-style text for derived classes. readFile loads the whole file into memory, cuts it
 * into lines and passes sections and keys to the virtual onSection and onKey. These can call the
 * conversion methods, which work on the current `value` and throw ValueError; readFile catches it,
 * adds the line number and stops. Entries handled before a bad line stay with the derived object.
 */
#include "program/key_value_reader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "program/texts.h"

namespace renewix {

namespace {

bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The whole content of an open descriptor; false with errno on failure.
bool readAll(int fd, std::string& content) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

bool isIntegerText(const std::string& text) {
    if (text.find_first_not_of("0123456789-") != std::string::npos) return false;
    // "-7" and "007" pass by this conversion and "000" by the test below; "--5" converts to 0 but
    // holds a 5, so it fails both.
    if (std::strtol(text.c_str(), nullptr, 10) != 0) return true;
    return text.find_first_not_of("0-") == std::string::npos;
}

void trim(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isTrimmed(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && isTrimmed(text[begin])) ++begin;
    text = text.substr(begin, end - begin);
}

bool isDeprecatedKey(const std::string& key) {
    for (const char* retired : text::kDeprecatedKeys)
        if (key == retired) return true;
    return false;
}

bool parseHostPort(const std::string& text, std::string& host, int32_t& port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    // The number starts after the first colon and ends where strtol stops: "proxy:8080/x" gives
    // 8080, while "proxy:" gives 0 and is refused.
    port = static_cast<int32_t>(std::strtol(text.c_str() + colon + 1, nullptr, 10));
    if (port == 0) return false;
    host = text.substr(0, colon);
    return true;
}

int32_t KeyValueReader::intValue(int32_t minimum, int32_t maximum) const {
    if (!isIntegerText(value)) throw ValueError("value " + value + text::kNotInteger);
    const long number = std::strtol(value.c_str(), nullptr, 10);
    // The range is tested on the long, before the narrowing: with a 64-bit long, 4294967297 is
    // reported as too large instead of wrapping to 1.
    if (number < minimum)
        throw ValueError("value " + value + text::kBelowMinimum + std::to_string(minimum));
    if (number > maximum)
        throw ValueError("value " + value + text::kAboveMaximum + std::to_string(maximum));
    return static_cast<int32_t>(number);
}

bool KeyValueReader::boolValue() const {
    const char* v = value.c_str();
    if (!strcasecmp(v, "yes") || !strcasecmp(v, "true") || !strcasecmp(v, "y") || value == "1")
        return true;
    if (!strcasecmp(v, "no") || !strcasecmp(v, "false") || !strcasecmp(v, "n") || value == "0")
        return false;
    throw ValueError("value " + value + text::kNotBoolean);
}

std::string KeyValueReader::directoryValue() const {
    struct stat st {};
    if (stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ValueError("path " + value + text::kNotDirectory);
    return value;
}

std::string KeyValueReader::readableFileValue() const {
    // access tests with the real user and group ids, not the effective ones.
    if (access(value.c_str(), R_OK) != 0)
        throw ValueError(text::kCannotReadFile + value + ": " + std::strerror(errno));
    return value;
}

bool KeyValueReader::readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return false;
    }
    std::string content;
    struct stat st {};
    const bool read = fstat(fd, &st) == 0 && readAll(fd, content);
    // Kept before close, which may overwrite errno.
    const int readErrno = errno;
    ::close(fd);
    if (!read) {
        errorText = std::strerror(readErrno);
        return false;
    }
    // Taken from the open descriptor, so the mode belongs to the file that was read even if the
    // path has been replaced since.
    fileMode = st.st_mode;
    section.clear();

    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        // Moved on before the `continue` statements below, so skipped lines advance too. For a
        // last line without a line feed this goes past the size and ends the loop.
        start = end + 1;
        ++lineNumber;
        trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        try {
            // Text after the first "]" is dropped: "[main] x" gives "main". A "[" line without "]"
            // is treated as a key line.
            const size_t close = line[0] == '[' ? line.find(']') : std::string::npos;
            if (close != std::string::npos) {
                section = line.substr(1, close - 1);
                onSection(section);
                continue;
            }
            const size_t equals = line.find('=');
            // The first "=" splits, so "a=b=c" has the value "b=c". The line is already trimmed,
            // so an "=" past position 0 leaves a key that is not empty.
            if (equals == std::string::npos || equals == 0) throw ValueError(text::kNotKeyValue);
            key = line.substr(0, equals);
            value = line.substr(equals + 1);
            trim(key);
            trim(value);
            if (section.empty()) throw ValueError("key " + key + text::kNoSection);
            onKey();
        } catch (const ValueError& e) {
            errorText = text::kLineErrorPrefix + std::to_string(lineNumber) + ": " + e.what();
            return false;
        }
    }
    return true;
}

}  // namespace renewix
