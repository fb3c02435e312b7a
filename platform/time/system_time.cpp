/*
 * Converts between calendar fields and 100-nanosecond ticks by way of a day count. Going in, a
 * validated record becomes whole days since 1601 plus the milliseconds of the day; going out, the
 * ticks are split the same way and the days turned back into a date. Both directions rest on a
 * pair of inverse day-number functions with an earlier origin, so the distance to 1601-01-01 is
 * subtracted or added back.
 */
#include "platform/time/system_time.h"

#include "platform/base/last_error.h"
#include "platform/time/clock.h"

namespace vesku::platform {
namespace {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerDay = 86400ull * 1000 * kTicksPerMillisecond;
constexpr WORD kMaxYear = 30827;
// 1601-01-01 was a Monday.
constexpr unsigned kWeekdayOf1601 = 1;

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 0000-03-01 in the proleptic Gregorian calendar: years are counted from March so the
// leap day falls at the end of a counted year, which keeps the arithmetic free of month tables.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the counted year before: 1601-01-01 has y = 1600, is day 306
    // of that year and gets day number 584694.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: year -1
    // is year 399 of era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February 11; (153 * month + 2) / 5 is the number of days before
    // that month, 31 for April and 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe);
}

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate CivilFromDays(int64_t z) {
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last day of a cycle, 146096, becomes
    // 146096 - 100 + 4 - 1 = 145999 and stays in year 399; without the last term it would reach
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsValid(const SYSTEMTIME& st) {
    // The month is tested before DaysInMonth runs, because that indexes its table with month - 1.
    return st.wYear >= 1601 && st.wYear <= kMaxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 &&
           st.wMilliseconds <= 999;
}

}  // namespace

int64_t DaysSince1601(int64_t year, unsigned month, unsigned day) {
    return DaysFromCivil(year, month, day) - DaysFromCivil(1601, 1, 1);
}

}  // namespace vesku::platform

using namespace vesku::platform;

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr || !IsValid(*systemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *systemTime;
    const auto days = static_cast<uint64_t>(DaysSince1601(st.wYear, st.wMonth, st.wDay));
    const uint64_t ms = ((st.wHour * 60ull + st.wMinute) * 60ull + st.wSecond) * 1000ull + st.wMilliseconds;
    *fileTime = Uint64ToFileTime(days * kTicksPerDay + ms * kTicksPerMillisecond);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr || (fileTime->dwHighDateTime & 0x80000000u) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t value = FileTimeToUint64(*fileTime);
    const uint64_t days = value / kTicksPerDay;
    // Ticks below a millisecond are dropped, so a value that has them does not convert back to
    // itself.
    uint64_t ms = (value % kTicksPerDay) / kTicksPerMillisecond;
    const CivilDate date = CivilFromDays(static_cast<int64_t>(days) + DaysFromCivil(1601, 1, 1));
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(date.year);
    st.wMonth = static_cast<WORD>(date.month);
    st.wDay = static_cast<WORD>(date.day);
    st.wDayOfWeek = static_cast<WORD>((days + kWeekdayOf1601) % 7);
    st.wMilliseconds = static_cast<WORD>(ms % 1000);
    ms /= 1000;
    st.wSecond = static_cast<WORD>(ms % 60);
    ms /= 60;
    st.wMinute = static_cast<WORD>(ms % 60);
    st.wHour = static_cast<WORD>(ms / 60);
    *systemTime = st;
    return TRUE;
}

// Clears the whole record before setting Bias, so names, dates and extra biases are zero whatever
// the caller's memory held.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    *info = TIME_ZONE_INFORMATION{};
    // Offsets are whole minutes everywhere this program runs; truncation keeps the sign right.
    info->Bias = -vesku::platform::GetUtcOffsetSeconds() / 60;
    return TIME_ZONE_ID_UNKNOWN;
}
