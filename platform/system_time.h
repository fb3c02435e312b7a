// Calendar conversions between SYSTEMTIME and FILETIME, and the local time-zone record.
//
// FILETIME counts 100-nanosecond intervals since 1601-01-01 00:00 UTC (the proleptic Gregorian
// calendar throughout). The conversions are pure arithmetic: no time-zone change, no locks, any
// thread. They validate as callers of the Windows interface expect, so a record that a caller
// filled badly is refused instead of silently normalised.
#pragma once

#include "platform/types.h"

// Converts a calendar record to a file time. The day of week is ignored. Fails (FALSE, last
// error 87) when a field is out of range: year 1601-30827, month 1-12, day within the month
// (leap years counted), hour 0-23, minute 0-59, second 0-59, milliseconds 0-999.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// Converts a file time to a calendar record, day of week included. Fails (FALSE, last error 87)
// for values with the top bit set, which the file-time scale does not represent.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

namespace vesku::platform {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (the Unix epoch).
inline constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

inline uint64_t FileTimeToU64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

inline FILETIME U64ToFileTime(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Whole days from 1601-01-01 to the given (valid) date; negative before it.
int64_t DaysSince1601(int64_t year, unsigned month, unsigned day);

}  // namespace vesku::platform
