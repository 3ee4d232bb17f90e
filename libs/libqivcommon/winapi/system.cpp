/*
 * Converts times to calendar fields, parses identifier text and writes debug lines. The time
 * functions share one helper, fill, which works in UTC, so GetLocalTime gives the same result as
 * GetSystemTime.
 */
#include "winapi/system.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

BOOL fill(time_t secs, SYSTEMTIME* t) {
    struct tm tm {};
    if (!gmtime_r(&secs, &tm)) return 0;
    // The C library counts years from 1900 and months from 0: 123 and 10 become 2023 and 11.
    t->wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
    t->wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
    t->wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    t->wDay = static_cast<std::uint16_t>(tm.tm_mday);
    t->wHour = static_cast<std::uint16_t>(tm.tm_hour);
    t->wMinute = static_cast<std::uint16_t>(tm.tm_min);
    t->wSecond = static_cast<std::uint16_t>(tm.tm_sec);
    t->wMilliseconds = 0;
    return 1;
}

}  // namespace

DWORD GetSystemTime(SYSTEMTIME* t) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1) || !fill(now, t)) return 0;
    return t->wSecond;
}

DWORD GetLocalTime(SYSTEMTIME* t) {
    return GetSystemTime(t);
}

BOOL FileTimeToSystemTime(CompatTime value, SYSTEMTIME* t) {
    // The value holds 10000 units to the second; the fraction is dropped.
    return fill(static_cast<time_t>(value / 10000), t);
}

BOOL QueryPerformanceCounter(std::uint64_t* counter) {
    *counter = GetTickCount();
    return 0;
}

std::uint32_t GuidFromString(const char* text, std::uint8_t guid[16]) {
    if (!text || !*text) {
        std::memset(guid, 0, 16);
        return 0;
    }
    // 32 hex digits and 4 hyphens. The check is needed because sscanf accepts shorter fields and
    // ignores trailing text.
    if (std::strlen(text) != 36) return kGuidBadText;
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    int n = std::sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                        &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != 11) return kGuidBadText;
    // The first three fields are stored low byte first, so 7FC28940 becomes 40 89 C2 7F; the last
    // eight bytes keep their text order.
    for (int i = 0; i < 4; ++i) guid[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
    guid[4] = static_cast<std::uint8_t>(d2);
    guid[5] = static_cast<std::uint8_t>(d2 >> 8);
    guid[6] = static_cast<std::uint8_t>(d3);
    guid[7] = static_cast<std::uint8_t>(d3 >> 8);
    for (int i = 0; i < 8; ++i) guid[8 + i] = static_cast<std::uint8_t>(b[i]);
    return 0;
}

void OutputDebugString(const char* text) {
    std::fprintf(stderr, "%s\n", text ? text : "");
}
