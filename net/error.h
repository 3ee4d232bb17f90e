// Net::Error: the exception of the event loop and networking library.
//
// The library reports ordinary I/O failures as Net::IoStatus results and
// keeps their text in the descriptor object; it throws Net::Error only for
// misuse ("Invalid poll type mask", "Invalid fd number", "Write operation in
// progress", ...) and for a failing poll. The code is an errno value, or 0
// where no system call failed. Thrown by value.
#pragma once

#include <stdexcept>
#include <string>

namespace Net {

class Error : public std::exception {
public:
    explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    int code() const noexcept { return code_; }

private:
    std::string text_;
    int code_;
};

// Texts of the library's misuse errors, spelled as the rest of the system expects them.
namespace text {
inline constexpr const char* kInvalidMask = "Invalid poll type mask";
inline constexpr const char* kInvalidFd = "Invalid fd number";
inline constexpr const char* kWriteInProgress = "Write operation in progress";
inline constexpr const char* kWrongDescriptor = "remove_empty() : Wrong descriptor";
inline constexpr const char* kAddEventAfterShutdown = "AddEvent after shutdown call";
inline constexpr const char* kConnectorPollIn = "Connector: poll_in()";
inline constexpr const char* kDataEof = "Data EOF";
}  // namespace text

// The system's text for an errno value (strerror), safe to call from any thread.
std::string sys_text(int err);

}  // namespace Net
