// Dates, times and the local-time bias of the runtime.
//
// JUXDateTime has the SYSTEMTIME layout (conversions copy it field for field); a record that
// failed to convert or parse is all zeros. File times count 100-ns intervals since 1601-01-01 UTC;
// zero stands for no time. Conversions, formatters and parsers keep no state and run on any
// thread. The local-time bias is cached process-wide under its own lock and recomputed at most
// once a minute of the platform clock, because every log line converts to local time.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

struct JUXDateTime {
    WORD year;
    WORD month;      // 1-12
    WORD dayOfWeek;  // 0 = Sunday
    WORD day;        // 1-31
    WORD hour;       // 0-23
    WORD minute;
    WORD second;
    WORD milliseconds;  // 0-999
};
static_assert(sizeof(JUXDateTime) == sizeof(SYSTEMTIME));

// The record as a file time (no time-zone change); 0 when a field is out of range.
void JUXSystemTimeToFileTime(FILETIME* fileTime, const JUXDateTime& dateTime);

// The file time as a record (no time-zone change); false and a zero record when it has none.
bool JUXFileTimeToSystemTime(JUXDateTime* dateTime, const FILETIME& fileTime);

// Whole seconds since 1970-01-01 UTC: 0 for that instant and everything earlier, 0xFFFFFFFF for
// times that do not fit in 32 bits (after 2106-02-07 06:28:15).
DWORD JUXFileTimeToUnixTime(const FILETIME& fileTime);

// Whether a is earlier than b.
bool JUXFileTimeLess(const FILETIME& a, const FILETIME& b);

// Parses "YYYY-MM-DD hh:mm:ss" optionally followed by ".mmm" (milliseconds) or "'cc"
// (centiseconds), then the end of the text or white space. Leading white space is skipped; each
// number may be preceded by white space and a sign, as the runtime's decimal reader allows, but
// must have at least one digit. Ranges: year 1601-9999, month 1-12, day 1-31, hour 0-23,
// minute and second 0-59. The day of week is left 0. On failure false and a zero record.
bool JUXParseDateTime(const char* text, JUXDateTime* dateTime);

// JUXParseDateTime, then the record as a file time; false and 0 when either fails.
bool JUXParseDateTimeToFileTime(FILETIME* fileTime, const char* text);

// Parses an HTTP date in any of its three forms, day of week from its name, milliseconds 0:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (RFC 1123; blanks or '-' around the month)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (RFC 850; years below 70 are 20xx, others 19xx)
//   "Sun Nov  6 08:49:37 1994"        (asctime; the day may be padded with a blank)
// Names are case-sensitive. Trailing white space is allowed. On failure false and a zero record.
bool JUXParseHttpDate(JUXDateTime* dateTime, const char* text);

// Formats "2012-03-04 05:06:07.089", or with `centiseconds` "2012-03-04 05:06:07'08", into
// `buffer` of `capacity` characters; returns the length of the complete text (the output
// conventions of the format engine: no buffer measures).
int JUXFormatDateTimeA(const JUXDateTime& dateTime, char* buffer, int capacity, bool centiseconds);
int JUXFormatDateTimeW(const JUXDateTime& dateTime, WCHAR* buffer, int capacity, bool centiseconds);

// The file time as text in the style above (no time-zone change), into `text`.
template <class Char, class Heap>
class TJUXString;
class CJUXMemHeap;
void JUXFileTimeToText(const FILETIME& fileTime, TJUXString<char, CJUXMemHeap>& text, bool centiseconds);

// Marks the bias cache stale so the next JUXGetTimeBias computes. Called once by start-up.
bool JUXTimeBiasInit();

// UTC minus local time in 100-ns units (local file time = UTC file time - bias), from a cache
// that is refreshed when the platform tick count has moved 60,000 ms or more (signed difference,
// so the 32-bit tick wrap does not freeze it).
int64_t JUXGetTimeBias();
