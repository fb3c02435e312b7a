// The digit generator and the exponent text on their own: the rounding and decimal-point rules that the
// %e/%f/%g forms are built on.
#include <gtest/gtest.h>

#include <string>

#include "runtime/text/format.h"

namespace {

TEST(FormatDoubleTest, GeneratesRoundedDigitsAndThePointPosition) {
    struct Case {
        double value;
        int digits;
        bool fixed;
        const char* expected;
        int point;
        bool negative;
    };
    const Case cases[] = {
        {12345.678, 7, false, "1234568", 5, false},
        {0.125, 2, true, "13", 0, false},    // half-up on the generated digits
        {9.996, 2, true, "1000", 2, false},  // the carry leaves the first digit: one more digit in fixed form
        {9.9996, 4, false, "1000", 2, false},
        {0.006, 2, true, "1", -1, false},
        {0.004, 2, true, "", -2, false},
        {0.0004, 2, true, "", -2, false},  // ends before the first digit: empty, point at -digits
        {0.00123, 3, false, "123", -2, false},
        {-2.5, 1, false, "3", 1, true},
        {1e15, 0, true, "1000000000000000", 16, false},
        {0.0, 3, false, "000", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " digits " << c.digits << (c.fixed ? " fixed" : " exponent"));
        char buffer[kJUXDoubleDigitsSize];
        int point = 99;
        bool negative = !c.negative;
        int length = JUXFormatDouble(buffer, c.digits, &point, c.fixed, c.value, &negative);
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(length, static_cast<int>(std::string(c.expected).size()));
        EXPECT_EQ(point, c.point);
        EXPECT_EQ(negative, c.negative);
    }
}

TEST(FormatDoubleTest, LongestFixedExpansionFitsTheDigitBuffer) {
    // The largest double has 309 digits before the point; 310 more after it must still fit.
    char buffer[kJUXDoubleDigitsSize];
    int point = 0;
    bool negative = false;
    EXPECT_EQ(JUXFormatDouble(buffer, 400, &point, true, 1.7976931348623157e308, &negative), 309 + 310);
    EXPECT_EQ(point, 309);
    EXPECT_EQ(std::string(buffer, 5), "17976");
}

TEST(FormatDoubleTest, ExponentHasSignAndAtLeastThreeDigits) {
    struct Case {
        int exponent;
        const char* expected;
    };
    const Case cases[] = {{5, "+005"}, {0, "+000"}, {-123, "-123"}, {-324, "-324"}, {1234, "+1234"}};
    for (const Case& c : cases) {
        char buffer[16];
        EXPECT_EQ(JUXFormatExponent(buffer, c.exponent, sizeof buffer),
                  static_cast<int>(std::string(c.expected).size()));
        EXPECT_STREQ(buffer, c.expected);
    }
    char small[4];
    EXPECT_EQ(JUXFormatExponent(small, 5, sizeof small), 5);
    EXPECT_STREQ(small, "+00");
    EXPECT_EQ(JUXFormatExponent(nullptr, -7, 0), 5);
}

TEST(FormatDoubleTest, CoreTextIsCutAt511Characters) {
    char field[kJUXFieldSize];
    int length = JUXFormatDoubleCore(310, false, false, false, false, -1e308, field);
    EXPECT_EQ(length, 511);
    EXPECT_EQ(field[0], '-');
    EXPECT_EQ(field[310], '.');
    EXPECT_EQ(field[511], '\0');
    EXPECT_EQ(JUXFormatDoubleCore(-1, true, false, true, false, 1e-10, field), 6);
    EXPECT_STREQ(field, "1E-010");
}

}  // namespace
