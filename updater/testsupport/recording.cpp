/*
 * Formats printf-style trace calls, either straight to standard error or into one stored string
 * per call, and appends journal events to vectors in the order they arrive. Results are kept in a
 * separate vector per kind, so the order between different kinds is not recorded.
 */
#include "updtest/recording.h"

#include <cstdarg>
#include <cstdio>

namespace updtest {

void StderrLog::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("trace: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

void RecordingLog::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up `args`, so the formatting pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative n is a formatting error; it gives an empty line, which is still stored.
    std::string line(n > 0 ? size_t(n) : 0, '\0');
    // The extra byte is for the terminating NUL: "abc" gives n = 3 and a size of 4, and the NUL
    // lands on the string's own terminator.
    if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    lines_.push_back(line);
}

size_t RecordingLog::count(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : lines_)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

std::string RecordingLog::all() const {
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
}

void RecordingJournal::publishMessage(const int& code, const STRING& first, const STRING& second) {
    messages_.push_back({code, first.toString(), second.toString()});
}

void RecordingJournal::publishRetranslationResult(const int& code) {
    retranslation_results_.push_back(code);
}

void RecordingJournal::publishUpdateResult(const int& code) {
    update_results_.push_back(code);
}

void RecordingJournal::publishRollbackResult(const int& code) {
    rollback_results_.push_back(code);
}

void RecordingJournal::fileReplaced(const VRUPD::FileRecord&, int way, bool retranslation) {
    file_events_.push_back({false, way, retranslation});
}

void RecordingJournal::fileAdded(const VRUPD::FileRecord&, bool retranslation) {
    file_events_.push_back({true, -1, retranslation});
}

std::vector<RecordingJournal::Message> RecordingJournal::withCode(int code) const {
    std::vector<Message> found;
    for (const auto& m : messages_)
        if (m.code == code) found.push_back(m);
    return found;
}

}  // namespace updtest
