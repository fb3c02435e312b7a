// The formatting engine through both widths: one table of (format, arguments, buffer size, expected
// text, result), each row run through the narrow and the wide engine, plus the measure-and-retry
// properties every row must have.
#include "runtime/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <class C>
constexpr const C* Pick(const char* narrow, const WCHAR* wide) {
    if constexpr (sizeof(C) == 1) {
        return narrow;
    } else {
        return wide;
    }
}

// Inside a row: C is the engine's character type, O the other one.
#define OWN(s) Pick<C>(s, u"" s)
#define OTHER(s) Pick<O>(s, u"" s)
#define OTHER_TEXT(narrow, wide) Pick<O>(narrow, wide)
#define OWN_TEXT(narrow, wide) Pick<C>(narrow, wide)
#define PER_WIDTH(narrow, wide) (sizeof(C) == 1 ? (narrow) : (wide))

using NarrowCall = int (*)(char*, int);
using WideCall = int (*)(WCHAR*, int);

struct Row {
    const char* format;  // for the failure message
    int size;            // buffer size in characters
    int result;
    std::string_view expectedA;
    std::u16string_view expectedW;
    NarrowCall narrow;
    WideCall wide;
};

constexpr int kBig = 1200;

template <size_t N>
constexpr std::string_view View(const char (&text)[N]) {
    return {text, N - 1};
}
template <size_t N>
constexpr std::u16string_view View(const char16_t (&text)[N]) {
    return {text, N - 1};
}

#define CALLS(front, format, ...)                                         \
    [](char* b, int n) {                                                  \
        using C [[maybe_unused]] = char;                                  \
        using O [[maybe_unused]] = WCHAR;                                 \
        return front##A(b, n, format __VA_OPT__(, ) __VA_ARGS__);         \
    },                                                                    \
        [](WCHAR* b, int n) {                                             \
            using C [[maybe_unused]] = WCHAR;                             \
            using O [[maybe_unused]] = char;                              \
            return front##W(b, n, u"" format __VA_OPT__(, ) __VA_ARGS__); \
        }

// A row whose text is the same in both widths, written in full into a large buffer.
#define SAME(expected, format, ...)                                                                \
    Row {                                                                                          \
        format, kBig, static_cast<int>(View(expected).size()), View(expected), View(u"" expected), \
            CALLS(JUXFormat, format, __VA_ARGS__)                                                  \
    }
// A row whose texts differ per width.
#define SPLIT(expectedA, expectedW, format, ...) \
    Row { format, kBig, -1, View(expectedA), View(expectedW), CALLS(JUXFormat, format, __VA_ARGS__) }
// A row with a given buffer size and result.
#define SIZED(size, result, expected, format, ...) \
    Row { format, size, result, View(expected), View(u"" expected), CALLS(JUXFormat, format, __VA_ARGS__) }
#define SIZED_SPLIT(size, result, expectedA, expectedW, format, ...) \
    Row { format, size, result, View(expectedA), View(expectedW), CALLS(JUXFormat, format, __VA_ARGS__) }
// A format the checked front refuses (invalid or unfinished), through the unchecked call.
#define UNCHECKED(expected, format, ...)                                                           \
    Row {                                                                                          \
        format, kBig, static_cast<int>(View(expected).size()), View(expected), View(u"" expected), \
            CALLS(JUXFormatUnchecked, format, __VA_ARGS__)                                         \
    }

template <class C>
void Run(const Row& row, int (*call)(C*, int), std::basic_string_view<C> expected) {
    SCOPED_TRACE(::testing::Message() << "format \"" << row.format << "\", " << sizeof(C) * 8 << "-bit characters");
    const int expectedResult = row.result >= 0 ? row.result : static_cast<int>(expected.size());
    // The output's full length: a result below the size is the length, otherwise the length plus one.
    const int fullLength = expectedResult < row.size ? expectedResult : expectedResult - 1;

    std::vector<C> buffer(static_cast<size_t>(row.size) + 8, C(0x7E));
    EXPECT_EQ(call(buffer.data(), row.size), expectedResult);
    const size_t written = expectedResult < row.size ? static_cast<size_t>(expectedResult)
                                                     : std::basic_string_view<C>(buffer.data()).size();
    EXPECT_EQ(std::basic_string_view<C>(buffer.data(), written), expected);
    EXPECT_EQ(buffer[written], C(0));
    for (size_t i = static_cast<size_t>(row.size); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], C(0x7E)) << i;

    // Measuring (no buffer, or size 0) gives the size needed; that size fits exactly; one less does not.
    EXPECT_EQ(call(nullptr, 0), fullLength + 1);
    EXPECT_EQ(call(buffer.data(), 0), fullLength + 1);
    if (fullLength < kBig) {
        std::vector<C> exact(static_cast<size_t>(fullLength) + 1);
        EXPECT_EQ(call(exact.data(), fullLength + 1), fullLength);
        if (fullLength > 0) {
            std::vector<C> shortBy1(static_cast<size_t>(fullLength));
            EXPECT_EQ(call(shortBy1.data(), fullLength), fullLength + 1);
            EXPECT_EQ(shortBy1.back(), C(0));
        }
    }
}

void RunAll(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        Run<char>(row, row.narrow, row.expectedA);
        Run<WCHAR>(row, row.wide, row.expectedW);
    }
}

enum class Colour : uint8_t { kBlue = 7 };

TEST(FormatTest, FlagsWidthAndPrecisionOfIntegers) {
    RunAll({
        SAME("42    |", "%-6d|", 42),
        SAME("-00042", "%06d", -42),
        SAME("+5", "%+d", 5),
        SAME(" 42", "% d", 42),
        SAME(" 0042", "% 05d", 42),
        SAME("42   |", "%-05d|", 42),
        SAME("5", "%+u", 5u),
        SAME("0", "%#x", 0),
        SAME("0xff", "%#x", 255),
        SAME("0XFF", "%#X", 255),
        SAME("010", "%#o", 8),
        SAME("0", "%#o", 0),
        SAME("0017", "%#.4o", 15),
        SAME("ffffffff", "%x", -1),
        SAME("", "%.0d", 0),
        SAME("+", "%+.0d", 0),
        SAME("007", "%.3d", 7),
        SAME("   007", "%06.3d", 7),  // a precision turns zero padding off
        SAME("-2147483648", "%d", INT32_MIN),
        SAME("4294967295", "%u", UINT32_MAX),
        SAME("7 65535 1", "%d %u %d", Colour::kBlue, uint16_t{65535}, true),
        SAME("100%", "100%%"),
        SAME("a%b", "a%%b"),
    });
}

TEST(FormatTest, SixtyFourBitBuildWidths) {
    RunAll({
        SAME("123456789ABCDEF0", "%p", uintptr_t{0x123456789ABCDEF0}), SAME("00001A2B", "%p", uintptr_t{0x1A2B}),
        SAME("18446744073709551615", "%llu", UINT64_MAX), SAME("-9223372036854775808", "%I64d", INT64_MIN),
        SAME("ffffffffffffffff", "%llx", int64_t{-1}), SAME("4294967295", "%I32u", UINT32_MAX),
        SAME("-7", "%llI32d", -7),                                   // I32 takes back the 64 bits of ll
        SAME("4294967295 -1", "%lu %ld", UINT32_MAX, -1),            // l stays 32-bit
        SAME("-5 ff", "%Id %Ix", -5, 255),                           // a lone I before a conversion means 32 bits
        SAME("Iq", "%Iq"),                                           // before anything else it is a letter
        SAME("-32768", "%hd", 0x18000),                              // sign-extended from 16 bits
        SAME("65535", "%hu", -1),                                    // zero-extended from 16 bits
        SAME("2345", "%hx", 0x12345), SAME("1.500000", "%Lf", 1.5),  // F, L and N are accepted and ignored
    });
}

TEST(FormatTest, StarTakesWidthAndPrecisionFromArguments) {
    RunAll({
        SAME("   42", "%*d", 5, 42),
        SAME("42   |", "%*d|", -5, 42),  // a negative width left-justifies
        SAME("007", "%.*d", 3, 7),
        SAME("7", "%.*d", -1, 7),  // a negative precision is absent
        SAME("    3.14", "%*.*f", 8, 2, 3.14159),
        SAME("ab", "%.*s", 2, OWN("abc")),
        SAME("3.141590", "%.*f", -3, 3.14159),
    });
}

TEST(FormatTest, FloatingPointForms) {
    RunAll({
        SAME(" 3.14", "%5.2f", 3.14159),
        SAME("1.234568e+004", "%e", 12345.678),
        SAME("1.000000e+005", "%e", 100000.0),
        SAME("0.0001", "%g", 0.0001),
        SAME("1e-005", "%g", 0.00001),
        SAME("1.23457e+006", "%g", 1234567.0),
        SAME("100", "%g", 100.0),
        SAME("123456", "%g", 123456.0),
        SAME("1e+006", "%g", 999999.5),  // rounding decides the form
        SAME("0.000123", "%.3g", 0.0001234),
        SAME("1.5", "%#g", 1.5),  // trailing zeros go also in the alternate form
        SAME("1E-010", "%G", 1e-10),
        SAME("0.13", "%.2f", 0.125),  // half-up on the generated digits
        SAME("3", "%.0f", 2.5),
        SAME("10.00", "%.2f", 9.996),
        SAME("0.01", "%.2f", 0.006),
        SAME("0.00", "%.2f", 0.004),
        SAME("0.00", "%.2f", 0.0004),
        SAME("-0.0", "%.1f", -0.04),
        SAME("2e+001", "%.0e", 15.0),
        SAME("3.", "%#.0f", 3.0),
        SAME("3.e+000", "%#.0e", 3.0),
        SAME("-003.142", "%08.3f", -3.14159),
        SAME("+1.500000", "%+f", 1.5),
        SAME(" 2", "% g", 2.0),
        SAME("1.500000", "%a", 1.5),
        SAME("1000000000000000.000000", "%f", 1e15),
        SAME("0.000000 0.000000e+000 0", "%f %e %g", 0.0, 0.0, 0.0),
        SAME("0.1", "%.15g", 0.1),
        SAME("-inf", "%f", -std::numeric_limits<double>::infinity()),
        SAME("INF", "%A", std::numeric_limits<double>::infinity()),
        SAME("NAN", "%E", std::numeric_limits<double>::quiet_NaN()),
        SAME("nan", "%f", std::numeric_limits<double>::quiet_NaN()),
        SAME("  inf", "%5g", std::numeric_limits<double>::infinity()),
        SAME("2.5", "%g", 2.5f),
    });
}

TEST(FormatTest, OwnWidthTextAndCountedStrings) {
    static constexpr char kUnterminated[3] = {'a', 'b', 'c'};
    static constexpr WCHAR kUnterminatedW[3] = {u'a', u'b', u'c'};
    static constexpr JUXCountedStringA kCountedA{3, 8, "abcdef"};
    static constexpr JUXCountedStringW kCountedW{4, 8, u"xyz"};
    static constexpr JUXCountedStringA kNoBuffer{5, 5, nullptr};
    RunAll({
        SAME("[abc]", "[%s]", OWN("abc")),
        SAME("[  abc]", "[%5s]", OWN("abc")),
        SAME("[abc  ]", "[%-5s]", OWN("abc")),
        SAME("[00abc]", "[%05s]", OWN("abc")),
        SAME("[ab]", "[%.2s]", OWN("abcdef")),
        SAME("[abc]", "[%.3s]", OWN_TEXT(kUnterminated, kUnterminatedW)),  // precision bounds the read
        SAME("[     ]", "[%5s]", static_cast<const C*>(nullptr)),
        SAME("[]", "[%s]", nullptr),
        SAME("[abc]", "[%hs]", "abc"),
        SAME("[abc]", "[%ls]", u"abc"),
        SAME("[abc]", "[%Z]", &kCountedA),
        SAME("[ab]", "[%.2Z]", &kCountedA),
        SAME("[xy]", "[%wZ]", &kCountedW),
        SAME("[   ]", "[%3Z]", static_cast<const JUXCountedStringA*>(nullptr)),
        SAME("[]", "[%wZ]", static_cast<const JUXCountedStringW*>(nullptr)),
        SAME("[]", "[%Z]", &kNoBuffer),
    });
}

TEST(FormatTest, OtherWidthTextConvertsThroughUtf8) {
    static constexpr JUXCountedStringW kWide{6, 6, u"\u00E9t\u00E9"};
    static constexpr JUXCountedStringA kNarrow{5, 5, "\xC3\xA9t\xC3\xA9"};
    RunAll({
        SAME("[abc]", "[%S]", OTHER("abc")),
        SPLIT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", "%S", OTHER_TEXT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9")),
        SPLIT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", "%#S", OTHER_TEXT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9")),
        SPLIT("\xF0\x9F\x98\x80", u"\U0001F600", "%S", OTHER_TEXT("\xF0\x9F\x98\x80", u"\U0001F600")),
        // Invalid input: the code-page conversion puts U+FFFD, the UTF-8 conversion a question mark.
        SPLIT("a\xEF\xBF\xBD"
              "b",
              u"a\uFFFDb", "%S",
              OTHER_TEXT("a\xFF"
                         "b",
                         u"a\xD800"
                         "b")),
        SPLIT("a?b", u"a?b", "%#S",
              OTHER_TEXT("a\xFF"
                         "b",
                         u"a\xD800"
                         "b")),
        SPLIT("[  \xC3\xA9t\xC3\xA9]", u"[    \u00E9t\u00E9]", "[%7S]",
              OTHER_TEXT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9")),
        // A precision counts characters of the output and never splits one.
        SPLIT("[\xC3\xA9]", u"[\u00E9t]", "[%.2S]", OTHER_TEXT("\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9")),
        SPLIT("[\xC3\xA9t]", u"[\u00E9t\u00E9]", "[%.4ws]", u"\u00E9t\u00E9"),
        SAME("[]", "[%S]", nullptr),
        SAME("[  ]", "[%2S]", static_cast<const O*>(nullptr)),
        SPLIT("\xC3\xA9t\xC3\xA9|\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9|\u00E9t\u00E9", "%wZ|%Z", &kWide, &kNarrow),
    });
}

TEST(FormatTest, CharactersOfBothWidths) {
    RunAll({
        SAME("A", "%c", 'A'),
        SAME("[  A]", "[%3c]", 'A'),
        SAME("[A]", "[%.0c]", 'A'),  // a precision does not apply to characters
        SAME("A|B", "%hc|%lc", 'A', u'B'),
        SPLIT("\xC3\xA9", u"\u00E9", "%lc", u'\u00E9'),
        SPLIT("\xE2\x82\xAC", u"\u20AC", "%wc", u'\u20AC'),
        SPLIT("\xC3\xA9|A", u"A|A", "%C|%hC", PER_WIDTH(0xE9, 'A'), 'A'),
        SPLIT("\xEF\xBF\xBD", u"\uFFFD", "%C", PER_WIDTH(0xD800, 0xFF)),  // no such character
        SAME("a\0b", "a%cb", 0),
        SAME("a\0b", "a%Cb", 0),
    });
}

TEST(FormatTest, InvalidConversionsEndTheOutput) {
    RunAll({
        UNCHECKED("abc", "abc%qdef"),
        UNCHECKED("abc", "abc%"),
        UNCHECKED("x", "x%5-d", 42),  // a flag after the width
        UNCHECKED("x", "x%n", 42),    // n is not a conversion
        UNCHECKED("", "%**d", 1, 2, 3),
        // Digits after '*' are refused, not appended to the argument's value.
        UNCHECKED("x", "x%*5d", -42, 7),
        UNCHECKED("x", "x%*5d", 42, 7),
        UNCHECKED("x", "x%.*66666666666d", -1, 7),
        UNCHECKED("x", "x%.*3f", 2, 1.5),
        UNCHECKED("x", "x%*0d", 3, 7),
        UNCHECKED("", "%.5.3d", 7),
        UNCHECKED("", "%h5d", 7),
        UNCHECKED("", "%5%"),
        UNCHECKED("1 ", "%d %", 1),
        UNCHECKED("1 ", "%d %l", 1),
    });
}

TEST(FormatTest, MultiByteCharactersStayWhole) {
    RunAll({
        // A lead byte without its continuation bytes is one character: the '%' after it still counts.
        SPLIT("\xC3\xA9"
              "5|\xE2"
              "5",
              u"\u00C3\u00A95|\u00E25", "\xC3\xA9%d|\xE2%d", 5, 5),
        // A character that does not fit the buffer is left out whole.
        SIZED(3, 4, "a", "a%s", OWN_TEXT("\xC3\xA9", u"\U0001F600")),
        SIZED_SPLIT(4, 5, "\xC3\xA9", u"\u00C3\u00A9\u00C3", "\xC3\xA9\xC3\xA9"),
    });
}

TEST(FormatTest, ResultReportsTheSizeNeeded) {
    RunAll({
        SIZED(4, 7, "abc", "abcdef"),
        SIZED(7, 6, "abcdef", "abcdef"),
        SIZED(6, 7, "abcde", "abcdef"),
        SIZED(1, 7, "", "abcdef"),
        SIZED(1, 0, "", ""),
        SIZED(5, 9, "    ", "%8d", -42),
        SIZED(3, 4, "ab", "%S", OTHER("abc")),
    });
}

TEST(FormatTest, FieldsAreCapped) {
    const std::string zeros511(511, '0');
    char narrow[kBig];
    WCHAR wide[kBig];
    // Integer precision is capped at 512 digits.
    EXPECT_EQ(JUXFormatA(narrow, kBig, "%.600d", 7), 512);
    EXPECT_EQ(std::string(narrow), zeros511 + "7");
    EXPECT_EQ(JUXFormatW(wide, kBig, u"%.600d", 7), 512);
    EXPECT_EQ(std::u16string(wide), std::u16string(zeros511.begin(), zeros511.end()) + u"7");
    EXPECT_EQ(JUXFormatA(narrow, kBig, "%#.600x", 255), 514);
    // Floating-point precision is capped at 310 digits.
    EXPECT_EQ(JUXFormatA(narrow, kBig, "%.400f", 0.5), 312);
    EXPECT_EQ(std::string(narrow), "0.5" + std::string(309, '0'));
    EXPECT_EQ(JUXFormatW(wide, kBig, u"%.400e", 0.5), 317);
    // A floating-point field is cut at 511 characters: 309 digits, the point and 201 of 310 decimals.
    EXPECT_EQ(JUXFormatA(narrow, kBig, "%.310f", 1e308), 511);
    EXPECT_EQ(narrow[0], '1');
    EXPECT_EQ(narrow[309], '.');
    EXPECT_EQ(JUXFormatW(wide, kBig, u"%-600.310f|", -1e308), 601);
    EXPECT_EQ(wide[0], u'-');
    EXPECT_EQ(wide[512], u' ');
    EXPECT_EQ(wide[600], u'|');
}

TEST(FormatTest, WidthAndPrecisionDigitsSaturate) {
    char narrow[16];
    // The width saturates at the largest int; the needed size is then reported as that largest int.
    EXPECT_EQ(JUXFormatA(narrow, 16, "%99999999999d", 1), INT32_MAX);
    EXPECT_EQ(std::string(narrow), std::string(15, ' '));
    EXPECT_EQ(JUXFormatA(nullptr, 0, "%*d", INT32_MIN, 1), INT32_MAX);
    EXPECT_EQ(JUXFormatA(narrow, 16, "%.99999999999d|", 1), 514);
}

TEST(FormatTest, UncheckedCallsStopAtAMissingOrMisfitArgument) {
    char narrow[64];
    WCHAR wide[64];
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, "a%db%sc", 5), 3);
    EXPECT_STREQ(narrow, "a5b");
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, "x%sy", 5), 1);  // an integer where text is read
    EXPECT_STREQ(narrow, "x");
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, "%lld|%d", 5, 6), 0);  // 32 bits where 64 are read
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, "%*d|%d", 3, 1), 4);   // '*' reads an argument too
    EXPECT_STREQ(narrow, "  1|");
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, "%d %d", 1, 2, 3), 3);  // extra arguments are not read
    EXPECT_STREQ(narrow, "1 2");
    EXPECT_EQ(JUXFormatUncheckedA(narrow, 64, nullptr, 1), 0);
    EXPECT_STREQ(narrow, "");
    EXPECT_EQ(JUXFormatUncheckedW(wide, 64, u"%s=%llu", u"n", uint64_t{9}), 3);
    EXPECT_EQ(std::u16string(wide), u"n=9");
    EXPECT_EQ(JUXFormatUncheckedW(wide, 64, u"%s=%d", "n", 9), 0);  // narrow text under the wide %s
}

TEST(FormatTest, VaListEnginesAndGenericFront) {
    auto narrow = [](char* buffer, int size, const char* format, ...) {
        va_list args;
        va_start(args, format);
        int result = JUXVFormatA(format, buffer, size, args);
        va_end(args);
        return result;
    };
    char buffer[32];
    EXPECT_EQ(narrow(buffer, 32, "%s=%5.1f", "pi", 3.14159), 8);
    EXPECT_STREQ(buffer, "pi=  3.1");
    EXPECT_EQ(narrow(nullptr, 0, nullptr), 1);

    // The engine reads a copy of the list, so one list serves the measuring and the writing pass.
    auto twoPasses = [](std::string& out, const WCHAR* format, ...) {
        va_list args;
        va_start(args, format);
        const int needed = JUXVFormatW(format, nullptr, 0, args);
        std::u16string text(static_cast<size_t>(needed), u'\0');
        const int written = JUXVFormatW(format, text.data(), needed, args);
        va_end(args);
        out.assign(text.begin(), text.begin() + written);
        return needed;
    };
    std::string twice;
    EXPECT_EQ(twoPasses(twice, u"%s-%d-%.1f", u"ab", 42, 2.25), 10);
    EXPECT_EQ(twice, "ab-42-2.3");

    WCHAR wide[32];
    EXPECT_EQ(JUXFormat(wide, 32, u"%s:%u", u"n", 5u), 3);
    EXPECT_EQ(std::u16string(wide), u"n:5");
    EXPECT_EQ(JUXFormat<char>(nullptr, 0, "%d", 12345), 6);
}

}  // namespace

namespace {

// Long texts of the other width are converted in pieces; no character may be split between two pieces,
// and widths and precisions count the whole converted text.
TEST(FormatTest, LongOtherWidthTextConvertsAcrossPieces) {
    for (size_t lead : {126u, 127u, 128u, 255u, 256u, 383u}) {
        SCOPED_TRACE(testing::Message() << lead << " ASCII characters first");
        const std::u16string wide = std::u16string(lead, u'a') + u"\U0001F600\u00E9" + std::u16string(300, u'b');
        const std::string narrow = std::string(lead, 'a') + "\xF0\x9F\x98\x80\xC3\xA9" + std::string(300, 'b');

        std::vector<char> outA(2048);
        EXPECT_EQ(JUXFormatA(outA.data(), 2048, "%S", wide.c_str()), static_cast<int>(narrow.size()));
        EXPECT_EQ(std::string(outA.data()), narrow);
        EXPECT_EQ(JUXFormatA(outA.data(), 2048, "%#1000S|", wide.c_str()), 1001);
        EXPECT_EQ(std::string(outA.data()), std::string(1000 - narrow.size(), ' ') + narrow + "|");
        // A precision ending inside the four bytes of the emoji leaves the emoji out.
        EXPECT_EQ(JUXFormatA(outA.data(), 2048, "%.*S", static_cast<int>(lead) + 2, wide.c_str()),
                  static_cast<int>(lead));

        std::vector<WCHAR> outW(2048);
        EXPECT_EQ(JUXFormatW(outW.data(), 2048, u"%S", narrow.c_str()), static_cast<int>(wide.size()));
        EXPECT_EQ(std::u16string(outW.data()), wide);
        EXPECT_EQ(JUXFormatW(outW.data(), 2048, u"%-#1000S|", narrow.c_str()), 1001);
        EXPECT_EQ(std::u16string(outW.data()), wide + std::u16string(1000 - wide.size(), u' ') + u"|");
        // A precision ending between the two units of the pair leaves the pair out.
        EXPECT_EQ(JUXFormatW(outW.data(), 2048, u"%.*S", static_cast<int>(lead) + 1, narrow.c_str()),
                  static_cast<int>(lead));
    }
}

}  // namespace
