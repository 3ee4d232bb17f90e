/*
 * Reads a date prefix with strptime and converts it with timegm, so the machine's time zone plays
 * no part; the check and the conversion share one parser.
 */
#include "support/update_date.h"

#include <time.h>

namespace VRUPD {

namespace {

constexpr const char* kUpdateDateFormat = "%d%m%Y %H%M";

bool parse(const STRING& text, struct tm& out) {
    out = {};
    return strptime(text.c_str(), kUpdateDateFormat, &out) != nullptr;
}

}  // namespace

bool isValidUpdateDate(const STRING& text) {
    struct tm parsed;
    return !text.empty() && parse(text, parsed);
}

time_t parseUpdateDate(const STRING& text) {
    struct tm parsed;
    if (!parse(text, parsed)) return 0;
    return timegm(&parsed);
}

}  // namespace VRUPD
