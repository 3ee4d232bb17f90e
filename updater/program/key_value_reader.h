// The updater's own reader of INI-style files (the install information and
// the main configuration): section and key names compared exactly, letter
// case included; a value used as written once trimmed (double quotes stay,
// nothing after it is a comment). A bad value is reported by throwing its
// message; the reader turns that into an error naming the line and stops.
// One thread.
#ifndef QIV_UPDATER_PROGRAM_KEY_VALUE_READER_H
#define QIV_UPDATER_PROGRAM_KEY_VALUE_READER_H

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace renewix {

// A bad value or key; what() is the message without the line.
class ValueError : public std::runtime_error {
public:
    explicit ValueError(const std::string& text) : std::runtime_error(text) {}
};

class KeyValueReader {
public:
    virtual ~KeyValueReader() = default;

    // Line being processed: 1 for the first line, every line counted.
    int32_t lineNumber = 0;
    // Message of the last failure; not cleared on success.
    std::string errorText;
    // The current key=value line, trimmed.
    std::string key;
    std::string value;

    // The value as a number within [minimum, maximum]; throws ValueError
    // "value V is not a valid integer number", "... is less than minimum
    // allowed value M" or "... is greater than maximum allowed value M"
    // (the minimum is tested first).
    int32_t intValue(int32_t minimum, int32_t maximum) const;
    // yes, true, y (any case) or "1"; no, false, n (any case) or "0"; throws
    // "value V is not a valid boolean value" otherwise.
    bool boolValue() const;
    // The value when it names an existing folder (links followed); throws
    // "path V is not an existing directory" otherwise.
    std::string directoryValue() const;
    // The value when the process may read it; throws "Could not read file V:
    // <system text>" otherwise.
    std::string readableFileValue() const;

protected:
    // Reads `path` line by line (a last line without a line feed counts):
    // skips blank and comment lines ("#", ";"), passes section lines to
    // onSection and key=value lines to onKey with `key` and `value` set. A
    // ValueError thrown from either ends the reading with errorText "Config
    // error in line N: <text>". A file that cannot be opened or read gives
    // the system's error text alone. True when the whole file was read.
    // `fileMode` receives the mode of the opened file.
    bool readFile(const std::string& path);
    virtual void onSection(const std::string& name) = 0;
    virtual void onKey() = 0;

    // The section of the last section line; empty before the first one and
    // after "[]".
    std::string section;
    mode_t fileMode = 0;
};

// Digits and "-" only, and either converting (strtol) to a number other than
// 0 or made of "0" and "-" only (the empty text counts as 0).
bool isIntegerText(const std::string& text);
// Removes blanks, tabs, carriage returns and line feeds at both ends.
void trim(std::string& text);
// The retired keys of section "updater.options".
bool isDeprecatedKey(const std::string& key);
// "host:port" with a port (strtol rules) other than 0: host and port
// written, true. Without ":" nothing is written; with a port of 0 only the
// port is written; false in both cases.
bool parseHostPort(const std::string& text, std::string& host, int32_t& port);

}  // namespace renewix

#endif
