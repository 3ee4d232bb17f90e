/*
 * Renders printf formats through one buffer of fixed size; formatString only gathers its
 * arguments, while vformatString does the work and uses up the va_list it is given.
 */
#include "program/format_string.h"

#include <cstdio>

namespace renewix {

std::string vformatString(const char* format, va_list args) {
    static_assert(kMaxFormatted + 1 == 32768);
    std::string text(kMaxFormatted + 1, '\0');
    const int n = std::vsnprintf(text.data(), text.size(), format, args);
    if (n < 0) return std::string();
    // vsnprintf returns the length the uncut text would have had, so 40000 becomes 32767 here.
    text.resize(static_cast<std::size_t>(n) < kMaxFormatted ? static_cast<std::size_t>(n)
                                                            : kMaxFormatted);
    return text;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(format, args);
    va_end(args);
    return text;
}

}  // namespace renewix
