// Calendar conversions between SYSTEMTIME and FILETIME, and the local time-zone record.
//
// FILETIME counts 100-nanosecond intervals since 1601-01-01 00:00 UTC (the proleptic Gregorian
// calendar throughout). The conversions are pure arithmetic: no time-zone change, no locks, any
// thread. They validate as callers of the Windows interface expect, so a record that a caller
// filled badly is refused instead of silently normalised.
#pragma once

#include "platform/base/types.h"

// Converts a calendar record to a file time. The day of week is ignored. Fails (FALSE, last
// error 87) when a field is out of range: year 1601-30827, month 1-12, day within the month
// (leap years counted), hour 0-23, minute 0-59, second 0-59, milliseconds 0-999.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// Converts a file time to a calendar record, day of week included. Fails (FALSE, last error 87)
// for values with the top bit set, which the file-time scale does not represent.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

namespace vesku::platform {

// Whole days from 1601-01-01 to the given (valid) date; negative before it.
int64_t DaysSince1601(int64_t year, unsigned month, unsigned day);

}  // namespace vesku::platform

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

struct TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes: UTC = local time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

// The local time zone as the clock's current UTC offset: Bias = UTC - local in minutes (so UTC+1
// gives -60), both extra biases 0, no transition dates; daylight saving time is already in the
// offset, so the answer is TIME_ZONE_ID_UNKNOWN. TIME_ZONE_ID_INVALID (last error 87) for null.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);
