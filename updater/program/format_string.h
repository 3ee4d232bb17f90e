// printf-style formatting into a standard string. Safe from any thread.
#ifndef QIV_UPDATER_PROGRAM_FORMAT_STRING_H
#define QIV_UPDATER_PROGRAM_FORMAT_STRING_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace renewix {

// Longest text formatString gives; the rest is cut.
inline constexpr std::size_t kMaxFormatted = 32767;

// The formatted text, cut at kMaxFormatted characters. Never fails (an
// encoding error gives the empty text).
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformatString(const char* format, va_list args);

}  // namespace renewix

#endif
