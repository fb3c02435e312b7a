/*
 * Pins down how date and time records convert to and from 64-bit file times, Unix seconds, date
 * text and HTTP dates, and how the local time bias is cached. The tables pair an input with its
 * exact result, and rows that must fail expect a cleared output. Outputs are seeded with nonzero
 * values where clearing matters, so a call that left its output untouched would be caught. The
 * bias test drives a fake clock and depends on its order: set the offset, initialise, then
 * advance.
 */
#include "runtime/text/date_time.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/time/clock.h"
#include "platform/time/system_time.h"

namespace {

using vesku::platform::FileTimeToUint64;
using vesku::platform::Uint64ToFileTime;

// Comparing bytes takes in every field, so each expected record must also spell out the day of
// week that the tested function leaves behind.
bool Same(const JUXDateTime& a, const JUXDateTime& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Day is printed before day of week, while the tables' initialisers put day of week third and day
// fourth: {2012, 3, 0, 4, 5, 6, 7, 89} shows as 2012-3-4 (dow 0) 5:6:7.89.
std::string Show(const JUXDateTime& t) {
    char text[80];
    snprintf(text, sizeof text, "%u-%u-%u (dow %u) %u:%u:%u.%u", t.year, t.month, t.day, t.dayOfWeek, t.hour, t.minute,
             t.second, t.milliseconds);
    return text;
}

// File times count 100-nanosecond units from 1601-01-01, so this is 11644473600 seconds times
// 10000000.
constexpr uint64_t kEpoch1970 = 116444736000000000ull;
constexpr uint64_t kSecond = 10000000ull;

TEST(DateTimeConversion, RecordsAndFileTimes) {
    struct Case {
        JUXDateTime time;
        uint64_t fileTime;
    };
    // Rows are converted there and back, so their day of week must match the calendar: 2012-02-29
    // was a Wednesday, hence 3.
    const Case kCases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, kEpoch1970},
        {{2012, 2, 3, 29, 23, 59, 59, 999}, 129750335999990000ull},
        {{2012, 3, 0, 4, 5, 6, 7, 89}, 129753111670890000ull},
    };
    for (const Case& c : kCases) {
        FILETIME ft{};
        JUXSystemTimeToFileTime(&ft, c.time);
        EXPECT_EQ(c.fileTime, FileTimeToUint64(ft)) << Show(c.time);
        JUXDateTime back{};
        EXPECT_TRUE(JUXFileTimeToSystemTime(&back, ft));
        EXPECT_TRUE(Same(c.time, back)) << Show(back);
    }
}

TEST(DateTimeConversion, FailuresGiveZero) {
    // One broken rule per row: a year before 1601, 29 February in a common year, month 13, and
    // 1000 milliseconds.
    const JUXDateTime kInvalid[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0},
        {2011, 2, 0, 29, 0, 0, 0, 0},
        {2012, 13, 0, 1, 0, 0, 0, 0},
        {2012, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const JUXDateTime& t : kInvalid) {
        FILETIME ft{1, 1};
        JUXSystemTimeToFileTime(&ft, t);
        EXPECT_EQ(0u, FileTimeToUint64(ft)) << Show(t);
    }
    JUXDateTime t{2000, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(JUXFileTimeToSystemTime(&t, Uint64ToFileTime(0x8000000000000000ull)));
    EXPECT_TRUE(Same(JUXDateTime{}, t));
}

TEST(DateTimeConversion, UnixTime) {
    // Seconds are rounded down and clamped at both ends: one unit short of a full second still
    // gives 0, a time before 1970 gives 0, and 0x100000000 seconds stays at 0xFFFFFFFF instead of
    // wrapping to 0.
    const std::pair<uint64_t, DWORD> kCases[] = {
        {0, 0},
        {kEpoch1970 - 1, 0},
        {kEpoch1970, 0},
        {kEpoch1970 + kSecond - 1, 0},
        {kEpoch1970 + kSecond, 1},
        {kEpoch1970 + 0xFFFFFFFEull * kSecond, 0xFFFFFFFE},
        {kEpoch1970 + 0xFFFFFFFFull * kSecond, 0xFFFFFFFF},  // 2106-02-07 06:28:15
        {kEpoch1970 + 0x100000000ull * kSecond, 0xFFFFFFFF},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
    };
    for (const auto& [fileTime, seconds] : kCases) {
        EXPECT_EQ(seconds, JUXFileTimeToUnixTime(Uint64ToFileTime(fileTime))) << fileTime;
    }
}

TEST(DateTimeConversion, LessComparesAllSixtyFourBits) {
    // The low halves alone would order these the other way.
    const FILETIME earlier = Uint64ToFileTime(0x00000001FFFFFFFFull);
    const FILETIME later = Uint64ToFileTime(0x0000000200000000ull);
    EXPECT_TRUE(JUXFileTimeLess(earlier, later));
    EXPECT_FALSE(JUXFileTimeLess(later, earlier));
    EXPECT_FALSE(JUXFileTimeLess(later, later));
    // Guards against a signed comparison, in which the value with the top bit set would count as
    // negative and come first.
    EXPECT_TRUE(JUXFileTimeLess(Uint64ToFileTime(0x7FFFFFFFFFFFFFFFull), Uint64ToFileTime(0x8000000000000000ull)));
}

TEST(DateTimeParse, Table) {
    struct Case {
        const char* text;
        bool ok;
        JUXDateTime time;
    };
    // A dot introduces milliseconds and an apostrophe hundredths, so '5 means 50 ms and '08 means
    // 80 ms. Day of week stays 0 whatever the date: 1601-01-01 was a Monday, yet its row expects
    // 0. Several oversized numbers are 2^32 plus a valid value, such as 4294969297 for 2001, which
    // wrapping 32-bit arithmetic would accept.
    const Case kCases[] = {
        {"2012-03-04 05:06:07", true, {2012, 3, 0, 4, 5, 6, 7, 0}},
        {"2012-03-04 05:06:07.089", true, {2012, 3, 0, 4, 5, 6, 7, 89}},
        {"2012-03-04 05:06:07.999", true, {2012, 3, 0, 4, 5, 6, 7, 999}},
        {"2012-03-04 05:06:07'5", true, {2012, 3, 0, 4, 5, 6, 7, 50}},
        {"2012-03-04 05:06:07'08", true, {2012, 3, 0, 4, 5, 6, 7, 80}},
        {" \t\n2012-03-04 05:06:07 trailing", true, {2012, 3, 0, 4, 5, 6, 7, 0}},
        {"1601-01-01 00:00:00", true, {1601, 1, 0, 1, 0, 0, 0, 0}},
        {"9999-12-31 23:59:59.999", true, {9999, 12, 0, 31, 23, 59, 59, 999}},
        {"2012-02-31 00:00:00", true, {2012, 2, 0, 31, 0, 0, 0, 0}},  // no calendar check here
        {"1600-12-31 23:59:59", false, {}},
        {"10000-01-01 00:00:00", false, {}},
        {"2012-13-04 05:06:07", false, {}},
        {"2012-00-04 05:06:07", false, {}},
        {"2012-03-32 05:06:07", false, {}},
        {"2012-03-04 24:06:07", false, {}},
        {"2012-03-04 05:60:07", false, {}},
        {"2012-03-04 05:06:60", false, {}},
        {"2012-03-04 05:06:07.1000", false, {}},
        {"2012-03-04 05:06:07'100", false, {}},
        {"2012-03-04 05:06:07.", false, {}},
        {"2012-03-04 05:06:07x", false, {}},
        {"2012-03-04T05:06:07", false, {}},
        {"2012/03/04 05:06:07", false, {}},
        {"2012-03-04 05::07", false, {}},  // a missing number is not a zero
        // A number too large for its field is a mismatch, also where it would wrap into range.
        {"4294969297-01-01 00:00:00", false, {}},
        {"2012-4294967299-04 05:06:07", false, {}},
        {"2012-03-04 05:06:4294967303", false, {}},
        {"2012-03-04 05:06:07.4294968295", false, {}},
        {"2012-03-04 05:06:07'4294967306", false, {}},
        {"2012-03-04 05:06:99999999999999999999999999", false, {}},
        {"2012-03-04 -4294967291:06:07", false, {}},
        {"2012-03-04 +05:000000000000006:07", true, {2012, 3, 0, 4, 5, 6, 7, 0}},
        {"2012-03-04 05:06", false, {}},
        {"", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : kCases) {
        JUXDateTime t{1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(c.ok, JUXParseDateTime(c.text, &t)) << (c.text ? c.text : "(null)");
        EXPECT_TRUE(Same(c.time, t)) << (c.text ? c.text : "(null)") << " -> " << Show(t);
    }
}

TEST(DateTimeParse, ToFileTime) {
    FILETIME ft{};
    EXPECT_TRUE(JUXParseDateTimeToFileTime(&ft, "2012-03-04 05:06:07.089"));
    EXPECT_EQ(129753111670890000ull, FileTimeToUint64(ft));
    ft = FILETIME{1, 1};
    // Month 13 fails in the parser itself, the later 29 February 2011 only in the step from record
    // to file time, and both must leave zero.
    EXPECT_FALSE(JUXParseDateTimeToFileTime(&ft, "2012-13-04 05:06:07"));
    EXPECT_EQ(0u, FileTimeToUint64(ft));
    ft = FILETIME{1, 1};
    EXPECT_FALSE(JUXParseDateTimeToFileTime(&ft, "2011-02-29 05:06:07"));  // parses, but no such day
    EXPECT_EQ(0u, FileTimeToUint64(ft));
}

TEST(HttpDateParse, Table) {
    const JUXDateTime kNov6{1994, 11, 0, 6, 8, 49, 37, 0};
    struct Case {
        const char* text;
        bool ok;
        JUXDateTime time;
    };
    // Rows cover the three HTTP date layouts: RFC 1123, RFC 850 with a two-digit year, and asctime
    // without a zone. Year 69 gives 2069 and 70 gives 1970. Day of week comes from the name in the
    // text, not from the date: 1 January 2070 is a Wednesday, yet the row saying Thu expects 4.
    const Case kCases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, kNov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, kNov6},
        {"Sun Nov  6 08:49:37 1994", true, kNov6},
        {"  Sun, 06-Nov-1994 08:49:37 GMT  ", true, kNov6},
        {"Sun Nov 6 08:49:37 1994", true, kNov6},
        {"Thu, 01 Jan 2070 00:00:00 GMT", true, {2070, 1, 4, 1, 0, 0, 0, 0}},
        {"Wednesday, 09-Jun-69 10:18:14 GMT", true, {2069, 6, 3, 9, 10, 18, 14, 0}},
        {"Thursday, 01-Jan-70 00:00:00 GMT", true, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {"Friday, 31-Dec-99 23:59:59 GMT", true, {1999, 12, 5, 31, 23, 59, 59, 0}},
        {"Saturday, 01-Jan-00 00:00:00 GMT", true, {2000, 1, 6, 1, 0, 0, 0, 0}},
        {"Sun, 06 Nov 1994 08:49:37", false, {}},      // no zone
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, {}},  // another zone
        {"Sun, 06 Nov 1994 08:49:37 GMTx", false, {}},
        {"sun, 06 Nov 1994 08:49:37 GMT", false, {}},  // names are case-sensitive
        {"Sun, 06 nov 1994 08:49:37 GMT", false, {}},
        {"Sun, 32 Nov 1994 08:49:37 GMT", false, {}},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false, {}},
        {"Sun, 06 Nov 1600 08:49:37 GMT", false, {}},
        {"Sun, 06 Nov 1994 24:49:37 GMT", false, {}},
        {"Sun, 06 Nov 1994 08:60:37 GMT", false, {}},
        {"Sun, 06 Nov 1994 08:49:60 GMT", false, {}},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", false, {}},
        {"Sunny, 06-Nov-94 08:49:37 GMT", false, {}},
        {"Sunday, 06 Nov 94 08:49:37 GMT", false, {}},
        {"Sun Nov  6 08:49:37 1994 GMT", false, {}},
        {"Sun Nov  6 08:49:37", false, {}},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", false, {}},
        {"", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : kCases) {
        JUXDateTime t{1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(c.ok, JUXParseHttpDate(&t, c.text)) << (c.text ? c.text : "(null)");
        EXPECT_TRUE(Same(c.time, t)) << (c.text ? c.text : "(null)") << " -> " << Show(t);
    }
}

}  // namespace

#include "platform/time/clock.h"
#include "runtime/text/ref_string.h"
#include "tests/support/fake_clock.h"

namespace {

// With 89 ms the three-digit style needs a leading zero, and the hundredths style shows that the
// value is cut to 08, not rounded to 09.
const JUXDateTime kExample{2012, 3, 0, 4, 5, 6, 7, 89};

TEST(DateTimeText, BothStylesInBothWidths) {
    char narrow[32];
    EXPECT_EQ(23, JUXFormatDateTimeA(kExample, narrow, sizeof narrow, false));
    EXPECT_STREQ("2012-03-04 05:06:07.089", narrow);
    EXPECT_EQ(22, JUXFormatDateTimeA(kExample, narrow, sizeof narrow, true));
    EXPECT_STREQ("2012-03-04 05:06:07'08", narrow);
    EXPECT_EQ(24, JUXFormatDateTimeA(kExample, nullptr, 0, false));  // measures, terminator included

    WCHAR wide[32];
    EXPECT_EQ(23, JUXFormatDateTimeW(kExample, wide, 32, false));
    EXPECT_EQ(std::u16string(u"2012-03-04 05:06:07.089"), wide);
}

TEST(DateTimeText, StringsReplaceAndAppend) {
    TJUXStringA narrow("old text");
    narrow.FromDateTime(kExample, true);
    EXPECT_STREQ("2012-03-04 05:06:07'08", narrow.CStr());
    TJUXStringW wide(u"at ");
    // Appending keeps the existing "at " in front, while FromDateTime discards what the string
    // held; both write milliseconds when no style is given.
    EXPECT_TRUE(wide.AppendDateTime(kExample));
    EXPECT_EQ(std::u16string(u"at 2012-03-04 05:06:07.089"), wide.CStr());
    wide.FromDateTime(kExample);
    EXPECT_EQ(std::u16string(u"2012-03-04 05:06:07.089"), wide.CStr());

    TJUXStringA fromFileTime;
    JUXFileTimeToText(Uint64ToFileTime(129753111670890000ull), fromFileTime, false);
    EXPECT_STREQ("2012-03-04 05:06:07.089", fromFileTime.CStr());
}

// One minute in 100-nanosecond units; signed, since zones east of UTC have a negative bias.
constexpr int64_t kMinute = 600000000;

TEST(TimeBias, CachedForUnderAMinuteOfTicks) {
    vesku::test::FakeClock clock;
    struct Case {
        const char* name;
        uint64_t startTicks;
    };
    // The second case straddles the wrap of the 32-bit tick count.
    const Case kCases[] = {{"ordinary", vesku::test::FakeClock::kStartTicks}, {"across the wrap", 0xFFFFFFFFull - 100}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // From 0xFFFFFFFF - 100, advancing 59999 ms carries the 32-bit count past zero to 59898,
        // so elapsed time must be a difference modulo 2^32 to come out as 59999.
        clock.SetTicks(c.startTicks);
        clock.SetUtcOffsetSeconds(3600);  // UTC+1: local time is UTC minus the bias
        ASSERT_TRUE(JUXTimeBiasInit());
        EXPECT_EQ(-60 * kMinute, JUXGetTimeBias());

        // The zone changes at once, but the reading follows only after a full minute: at 59999 ms
        // the old -60 minutes still stand, one millisecond later UTC-5 shows as +300.
        clock.SetUtcOffsetSeconds(-5 * 3600);
        clock.Advance(59999);
        EXPECT_EQ(-60 * kMinute, JUXGetTimeBias());
        clock.Advance(1);
        EXPECT_EQ(300 * kMinute, JUXGetTimeBias());
    }
}

}  // namespace
