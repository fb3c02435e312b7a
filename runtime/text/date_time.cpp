/*
 * Converts between file times, calendar records and text, and caches the offset of local time. The
 * parsers move one pointer through small readers chained with &&, so the first mismatch ends the
 * parse; fields gather in a local record that reaches the caller only on success, while Fail
 * zeroes the caller's record otherwise. File-time parsing goes through the record and lets the
 * system conversion judge the calendar. The bias cache at the end is the only state that changes
 * between calls, and its lock guards it.
 */
#include "runtime/text/date_time.h"

#include <cstring>

#include "platform/time/clock.h"
#include "platform/time/system_time.h"
#include "runtime/system/lock.h"
#include "runtime/text/encoding.h"
#include "runtime/text/format.h"
#include "runtime/text/ref_string.h"

namespace {

using vesku::platform::FileTimeToUint64;
using vesku::platform::Uint64ToFileTime;

constexpr uint64_t kUnixEpoch = vesku::platform::kFileTimeUnixEpoch;
constexpr uint64_t kTicksPerSecond = 10000000;

const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The terminator is
// not among them, so SkipSpace stops at the end of the text.
bool IsSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) {
        ++p;
    }
    return p;
}

// Returns false so that a parser can clear the caller's record and leave in one statement.
bool Fail(JUXDateTime* dateTime) {
    *dateTime = JUXDateTime{};
    return false;
}

// A number as the runtime's decimal reader takes it (blanks, a sign, digits), held to [low, high]; "no
// digits" is a mismatch, and so is a number too large for the field: the reader's wrap-around could
// otherwise bring it back into range.
bool ReadDecimal(const char*& p, int32_t low, int32_t high, WORD* out) {
    // Only the end position is taken from the reader; its value is dropped and the digits are
    // added up again below.
    const char* end = nullptr;
    (void)JUXStrToLongA(10, p, &end);
    const char* digits = SkipSpace(p);
    const bool negative = *digits == '-';
    if (*digits == '+' || *digits == '-') {
        ++digits;
    }
    if (end == nullptr || end == digits) {
        return false;
    }
    // The limit is checked after each digit, so the sum cannot overflow however long the number
    // is. For a month, "4294967297" stops at 42, above 12, although it would wrap to 1 in 32 bits.
    int64_t magnitude = 0;
    for (const char* d = digits; d < end; ++d) {
        magnitude = magnitude * 10 + (*d - '0');
        if (magnitude > high) {
            return false;
        }
    }
    // "-0" gives 0 and passes where low is 0; "-5" falls below low. No caller passes a negative
    // low, so the cast to WORD loses nothing.
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < low) {
        return false;
    }
    p = end;
    *out = static_cast<WORD>(value);
    return true;
}

// Leaves the pointer in place on a mismatch, so a caller can try another character at the same
// position.
bool Expect(const char*& p, char c) {
    if (*p != c) {
        return false;
    }
    ++p;
    return true;
}

// 1 to `maxDigits` plain digits (HTTP dates carry no signs or blanks inside numbers).
bool ReadDigits(const char*& p, int maxDigits, int low, int high, WORD* out) {
    // Stops after maxDigits without looking further: of "123" with a limit of 2 it takes 12, and
    // the 3 is left for the next reader to refuse.
    int value = 0;
    int count = 0;
    while (count < maxDigits && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        ++count;
    }
    if (count == 0 || value < low || value > high) {
        return false;
    }
    *out = static_cast<WORD>(value);
    return true;
}

// Compares three letters only, so "Sunday" matches on "Sun" and the pointer stops before "day".
// The index counts from 0, also for months.
bool ReadName(const char*& p, const char* const* names, int count, WORD* index) {
    for (int i = 0; i < count; ++i) {
        if (strncmp(p, names[i], 3) == 0) {
            *index = static_cast<WORD>(i);
            p += 3;
            return true;
        }
    }
    return false;
}

bool ReadClock(const char*& p, JUXDateTime* t) {
    return ReadDigits(p, 2, 0, 23, &t->hour) && Expect(p, ':') && ReadDigits(p, 2, 0, 59, &t->minute) &&
           Expect(p, ':') && ReadDigits(p, 2, 0, 59, &t->second);
}

// Does not move the pointer, so it has to be the last step of a parse.
bool ReadGmtAndEnd(const char*& p) {
    if (strncmp(p, " GMT", 4) != 0) {
        return false;
    }
    return *SkipSpace(p + 4) == '\0';
}

// Starts at the comma after the day name. The two separators around the month are chosen
// independently, so "06-Nov 1994" passes too.
bool ParseRfc1123(const char* p, JUXDateTime* t) {
    auto blankOrDash = [&p] { return Expect(p, ' ') || Expect(p, '-'); };
    return Expect(p, ',') && Expect(p, ' ') && ReadDigits(p, 2, 1, 31, &t->day) && blankOrDash() &&
           ReadName(p, kMonthNames, 12, &t->month) && blankOrDash() && ReadDigits(p, 4, 1601, 9999, &t->year) &&
           Expect(p, ' ') && ReadClock(p, t) && ReadGmtAndEnd(p);
}

bool ParseAsctime(const char* p, JUXDateTime* t) {
    if (!Expect(p, ' ') || !ReadName(p, kMonthNames, 12, &t->month) || !Expect(p, ' ')) {
        return false;
    }
    // Takes the padding of a one-digit day: in "Nov  6" the first blank is consumed above and the
    // second here.
    while (*p == ' ') {
        ++p;
    }
    return ReadDigits(p, 2, 1, 31, &t->day) && Expect(p, ' ') && ReadClock(p, t) && Expect(p, ' ') &&
           ReadDigits(p, 4, 1601, 9999, &t->year) && *SkipSpace(p) == '\0';
}

bool ParseRfc850(const char* p, JUXDateTime* t) {
    // The three letters already matched; the rest of the full name must follow.
    const char* rest = kDayNames[t->dayOfWeek] + 3;
    if (strncmp(p, rest, strlen(rest)) != 0) {
        return false;
    }
    p += strlen(rest);
    // Read into a local because the century is still missing. A four-digit "1994" fails: 19 is
    // taken and the next character is not a blank.
    WORD year = 0;
    if (!(Expect(p, ',') && Expect(p, ' ') && ReadDigits(p, 2, 1, 31, &t->day) && Expect(p, '-') &&
          ReadName(p, kMonthNames, 12, &t->month) && Expect(p, '-') && ReadDigits(p, 2, 0, 99, &year) &&
          Expect(p, ' ') && ReadClock(p, t) && ReadGmtAndEnd(p))) {
        return false;
    }
    // 69 becomes 2069 and 70 becomes 1970.
    t->year = static_cast<WORD>(year < 70 ? 2000 + year : 1900 + year);
    return true;
}

}  // namespace

void JUXSystemTimeToFileTime(FILETIME* fileTime, const JUXDateTime& dateTime) {
    SYSTEMTIME st;
    memcpy(&st, &dateTime, sizeof st);
    if (!SystemTimeToFileTime(&st, fileTime)) {
        *fileTime = FILETIME{0, 0};
    }
}

bool JUXFileTimeToSystemTime(JUXDateTime* dateTime, const FILETIME& fileTime) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&fileTime, &st)) {
        *dateTime = JUXDateTime{};
        return false;
    }
    memcpy(dateTime, &st, sizeof st);
    return true;
}

DWORD JUXFileTimeToUnixTime(const FILETIME& fileTime) {
    const uint64_t value = FileTimeToUint64(fileTime);
    // Must come before the subtraction, which is unsigned and would wrap to a huge value for
    // earlier times.
    if (value <= kUnixEpoch) {
        return 0;
    }
    // The division drops the fraction: 19,999,999 ticks after the epoch give 1 second.
    const uint64_t seconds = (value - kUnixEpoch) / kTicksPerSecond;
    return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(seconds);
}

bool JUXFileTimeLess(const FILETIME& a, const FILETIME& b) { return FileTimeToUint64(a) < FileTimeToUint64(b); }

bool JUXParseDateTime(const char* text, JUXDateTime* dateTime) {
    JUXDateTime t{};
    const char* p = SkipSpace(text != nullptr ? text : "");
    // The order follows the text. Expect takes exactly one separator, and further blanks before a
    // number are left to ReadDecimal.
    if (!(ReadDecimal(p, 1601, 9999, &t.year) && Expect(p, '-') && ReadDecimal(p, 1, 12, &t.month) && Expect(p, '-') &&
          ReadDecimal(p, 1, 31, &t.day) && Expect(p, ' ') && ReadDecimal(p, 0, 23, &t.hour) && Expect(p, ':') &&
          ReadDecimal(p, 0, 59, &t.minute) && Expect(p, ':') && ReadDecimal(p, 0, 59, &t.second))) {
        return Fail(dateTime);
    }
    // The digits are read as a whole number, not as a decimal fraction: ".5" means 5 milliseconds
    // and "'5" means 50.
    if (*p == '.') {
        ++p;
        if (!ReadDecimal(p, 0, 999, &t.milliseconds)) {
            return Fail(dateTime);
        }
    } else if (*p == '\'') {
        ++p;
        WORD centiseconds = 0;
        if (!ReadDecimal(p, 0, 99, &centiseconds)) {
            return Fail(dateTime);
        }
        t.milliseconds = static_cast<WORD>(centiseconds * 10);
    } else if (*p != '\0' && !IsSpace(*p)) {
        return Fail(dateTime);
    }
    *dateTime = t;
    return true;
}

bool JUXParseDateTimeToFileTime(FILETIME* fileTime, const char* text) {
    JUXDateTime t;
    *fileTime = FILETIME{0, 0};
    if (!JUXParseDateTime(text, &t)) {
        return false;
    }
    // The parser holds the day only to 1-31, so 2023-02-30 gets this far; the system conversion
    // refuses it and the result stays 0.
    JUXSystemTimeToFileTime(fileTime, t);
    return FileTimeToUint64(*fileTime) != 0;
}

bool JUXParseHttpDate(JUXDateTime* dateTime, const char* text) {
    JUXDateTime t{};
    const char* p = SkipSpace(text != nullptr ? text : "");
    if (!ReadName(p, kDayNames, 7, &t.dayOfWeek)) {
        return Fail(dateTime);
    }
    bool ok;
    // ReadName has consumed three letters, so the next character tells the forms apart: a comma, a
    // blank, or the rest of a full day name.
    if (*p == ',') {
        ok = ParseRfc1123(p, &t);
    } else if (*p == ' ') {
        ok = ParseAsctime(p, &t);
    } else {
        ok = ParseRfc850(p, &t);
    }
    if (!ok) {
        return Fail(dateTime);
    }
    // Turns the table index into 1-12 for all three forms at once: "Nov" is index 10 and becomes
    // 11.
    t.month = static_cast<WORD>(t.month + 1);
    *dateTime = t;
    return true;
}

// --- Texts ----------------------------------------------------------------------------------------

int JUXFormatDateTimeA(const JUXDateTime& t, char* buffer, int capacity, bool centiseconds) {
    const unsigned y = t.year, mo = t.month, d = t.day, h = t.hour, mi = t.minute, s = t.second;
    // The division cuts rather than rounds: 89 milliseconds print as '08, which parses back as 80.
    return centiseconds ? JUXFormatA(buffer, capacity, "%04u-%02u-%02u %02u:%02u:%02u'%02u", y, mo, d, h, mi, s,
                                     static_cast<unsigned>(t.milliseconds / 10))
                        : JUXFormatA(buffer, capacity, "%04u-%02u-%02u %02u:%02u:%02u.%03u", y, mo, d, h, mi, s,
                                     static_cast<unsigned>(t.milliseconds));
}

// Must stay in step with the narrow version, whose format strings it repeats.
int JUXFormatDateTimeW(const JUXDateTime& t, WCHAR* buffer, int capacity, bool centiseconds) {
    const unsigned y = t.year, mo = t.month, d = t.day, h = t.hour, mi = t.minute, s = t.second;
    return centiseconds ? JUXFormatW(buffer, capacity, u"%04u-%02u-%02u %02u:%02u:%02u'%02u", y, mo, d, h, mi, s,
                                     static_cast<unsigned>(t.milliseconds / 10))
                        : JUXFormatW(buffer, capacity, u"%04u-%02u-%02u %02u:%02u:%02u.%03u", y, mo, d, h, mi, s,
                                     static_cast<unsigned>(t.milliseconds));
}

void JUXFileTimeToText(const FILETIME& fileTime, TJUXStringA& text, bool centiseconds) {
    JUXDateTime t;
    // The result can be ignored: a file time that does not convert leaves the zero record, which
    // is then formatted.
    JUXFileTimeToSystemTime(&t, fileTime);
    text.FromDateTime(t, centiseconds);
}

// --- Local-time bias ------------------------------------------------------------------------------

namespace {

constexpr int32_t kBiasRefreshMs = 60000;
constexpr int64_t kTicksPerMinute = 600000000;

struct BiasCache {
    CJUXCriticalSection lock;
    // Needed besides the tick: shortly after system start the count is below 60,000, and the
    // initial value 0 would pass for a fresh one.
    bool valid = false;
    DWORD tick = 0;
    int64_t value = 0;
};

BiasCache& Bias() {
    // Created on first use, once even if several threads arrive together, and never destroyed, so
    // it stays usable while the process exits.
    static auto* cache = new BiasCache;
    return *cache;
}

// The zone's biases are in minutes. A base of -60 with a daylight bias of -60 gives -120 minutes,
// or -72,000,000,000 units.
int64_t ComputeBias() {
    TIME_ZONE_INFORMATION zone;
    const DWORD id = GetTimeZoneInformation(&zone);
    if (id == TIME_ZONE_ID_INVALID) {
        // On failure local time equals UTC; the caller caches this 0 like any other result.
        return 0;
    }
    const LONG extra = id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias;
    return (static_cast<int64_t>(zone.Bias) + extra) * kTicksPerMinute;
}

}  // namespace

bool JUXTimeBiasInit() {
    BiasCache& cache = Bias();
    CJUXLockGuard guard(&cache.lock);
    cache.valid = false;
    return true;
}

int64_t JUXGetTimeBias() {
    BiasCache& cache = Bias();
    CJUXLockGuard guard(&cache.lock);
    const DWORD now = GetTickCount();
    // Signed difference of the 32-bit ticks: right across their wrap every 49.7 days.
    if (!cache.valid || static_cast<int32_t>(now - cache.tick) >= kBiasRefreshMs) {
        cache.value = ComputeBias();
        cache.tick = now;
        cache.valid = true;
    }
    return cache.value;
}
