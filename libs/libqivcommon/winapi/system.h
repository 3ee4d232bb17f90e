// Time and text utilities of the Windows-style layer. Plain functions; the
// calendar functions work in UTC with months 1 to 12.
#ifndef QIV_WINAPI_SYSTEM_H
#define QIV_WINAPI_SYSTEM_H

#include "winapi/files.h"

#include <cstdint>

struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;  // 1 to 12
    std::uint16_t wDayOfWeek;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;  // always 0
};

constexpr std::uint32_t kGuidBadText = 0x80070057;

// Fill the record from the current time (UTC); return the seconds field, 0
// when the time cannot be had.
DWORD GetSystemTime(SYSTEMTIME* t);
DWORD GetLocalTime(SYSTEMTIME* t);
// 1, or 0 when the value cannot be converted.
BOOL FileTimeToSystemTime(CompatTime value, SYSTEMTIME* t);
// Stores GetTickCount() in the low word and 0 in the high word; returns 0.
BOOL QueryPerformanceCounter(std::uint64_t* counter);
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into 16 bytes: 0, or
// kGuidBadText. A null or empty text gives the all-zero identifier and 0.
std::uint32_t GuidFromString(const char* text, std::uint8_t guid[16]);
// Writes the text and a line end to standard error.
void OutputDebugString(const char* text);

#endif
