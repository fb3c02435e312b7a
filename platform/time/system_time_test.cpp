/*
 * Checks the calendar conversions against fixed values, at the ends of their range, with refused
 * fields and on a day-by-day walk through a whole Gregorian cycle, then the time-zone record under
 * a fake UTC offset. The fixed values catch an error that both directions share, which a round
 * trip alone would miss.
 */
#include "platform/time/system_time.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/last_error.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::platform::FileTimeToUint64;
using vesku::platform::Uint64ToFileTime;

// SYSTEMTIME keeps the day of week between month and day, so {1970, 1, 4, 1, ...} is Thursday, 1
// January.
struct CalendarCase {
    SYSTEMTIME time;  // with the day of week that the conversion back reports
    uint64_t fileTime;
};

// Values checked against an independent proleptic-Gregorian calculation.
const CalendarCase kCalendar[] = {
    {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
    {{1900, 3, 4, 1, 0, 0, 0, 0}, 94405824000000000ull},  // 1900 is not a leap year
    {{1969, 12, 3, 31, 23, 59, 59, 999}, 116444735999990000ull},
    {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
    {{1994, 11, 0, 6, 8, 49, 37, 0}, 124285853770000000ull},
    {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},  // 2000 is a leap year
    {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000ull},
    {{2106, 2, 0, 7, 6, 28, 15, 0}, 159394408950000000ull},
    {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
};

TEST(SystemTimeConversion, CalendarToFileTimeAndBack) {
    for (const CalendarCase& c : kCalendar) {
        SCOPED_TRACE(c.time.wYear);
        SYSTEMTIME input = c.time;
        // No row falls on a Saturday, so 6 is wrong for each of them and a conversion that checked
        // it would fail here.
        input.wDayOfWeek = 6;  // ignored on the way in
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&input, &ft));
        EXPECT_EQ(c.fileTime, FileTimeToUint64(ft));

        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // Compares all eight 16-bit fields at once, day of week included; the record has no
        // padding to disturb this.
        EXPECT_EQ(0, memcmp(&c.time, &back, sizeof back))
            << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek << " " << back.wHour
            << ":" << back.wMinute << ":" << back.wSecond << "." << back.wMilliseconds;
    }
}

// Tested in one direction only: the instant lies in 30828, a year that SystemTimeToFileTime
// refuses. Its last 5807 ticks are less than a millisecond and are dropped, which leaves 477.
TEST(SystemTimeConversion, LargestFileTimeIsTheLastRepresentableInstant) {
    const FILETIME ft = Uint64ToFileTime(0x7FFFFFFFFFFFFFFFull);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    const SYSTEMTIME expected{30828, 9, 4, 14, 2, 48, 5, 477};
    EXPECT_EQ(0, memcmp(&expected, &st, sizeof st));

    const FILETIME tooLarge = Uint64ToFileTime(0x8000000000000000ull);
    // Clears the last error, so the code checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(SystemTimeConversion, RefusesFieldsOutOfRange) {
    // Each row breaks one rule and is valid otherwise, so a missing check cannot hide behind
    // another one.
    const SYSTEMTIME kInvalid[] = {
        {1600, 12, 0, 31, 23, 59, 59, 999},  // before the epoch
        {30828, 1, 0, 1, 0, 0, 0, 0},        // after the last full year
        {2001, 0, 0, 1, 0, 0, 0, 0},        {2001, 13, 0, 1, 0, 0, 0, 0}, {2001, 1, 0, 0, 0, 0, 0, 0},
        {2001, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
        {1900, 2, 0, 29, 0, 0, 0, 0},  // century rule
        {2001, 4, 0, 31, 0, 0, 0, 0},       {2001, 1, 0, 32, 0, 0, 0, 0}, {2001, 1, 0, 1, 24, 0, 0, 0},
        {2001, 1, 0, 1, 0, 60, 0, 0},       {2001, 1, 0, 1, 0, 0, 60, 0}, {2001, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : kInvalid) {
        SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":"
                                        << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
        FILETIME ft{123, 456};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // 2400 divides by 400, so its 29 February exists although that of 1900 does not.
    const SYSTEMTIME leapDay{2400, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leapDay, &ft));
}

TEST(SystemTimeConversion, EveryDayRoundTripsAcrossFourHundredYears) {
    // One whole Gregorian cycle catches any off-by-one in the month and leap-year arithmetic.
    SYSTEMTIME previous{};
    // 146097 is 400 * 365 + 97 leap days, which leads from 1601-01-01 to 2000-12-31.
    for (uint64_t day = 0; day < 146097; ++day) {
        const FILETIME ft = Uint64ToFileTime(day * 864000000000ull);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        ASSERT_EQ((day + 1) % 7, st.wDayOfWeek);
        // The day of the month either goes up by one or starts again at 1; day 0 has no
        // predecessor to compare with.
        if (day > 0 && st.wDay != previous.wDay + 1) {
            ASSERT_EQ(1, st.wDay);
        }
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        ASSERT_EQ(FileTimeToUint64(ft), FileTimeToUint64(back));
        previous = st;
    }
    EXPECT_EQ(2000, previous.wYear);
    EXPECT_EQ(12, previous.wMonth);
    EXPECT_EQ(31, previous.wDay);
}

}  // namespace

namespace {

TEST(TimeZone, BiasIsUtcMinusLocalInMinutes) {
    vesku::test::FakeClock clock;
    // Half-hour zones are included: 19800 seconds is +5:30 and gives -330.
    const std::pair<int32_t, LONG> kCases[] = {{0, 0}, {3600, -60}, {-5 * 3600, 300}, {19800, -330}, {-12600, 210}};
    for (const auto& [offsetSeconds, bias] : kCases) {
        clock.SetUtcOffsetSeconds(offsetSeconds);
        TIME_ZONE_INFORMATION info;
        // Fills the record with a non-zero pattern, so the zero checks below fail if a field is
        // left unwritten.
        memset(&info, 0x55, sizeof info);
        EXPECT_EQ(TIME_ZONE_ID_UNKNOWN, GetTimeZoneInformation(&info));
        EXPECT_EQ(bias, info.Bias) << offsetSeconds;
        EXPECT_EQ(0, info.StandardBias);
        EXPECT_EQ(0, info.DaylightBias);
    }
    EXPECT_EQ(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(nullptr));
}

}  // namespace
