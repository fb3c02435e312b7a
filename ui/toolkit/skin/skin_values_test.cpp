/*
 * Drives the value parsers with accepted spellings and with near misses, such as one past a limit,
 * one space too many or a missing digit. The output variable holds a known value before each call
 * and is compared afterwards, so the tests check both the result code and that a refused text
 * leaves the output alone. The cases are independent of each other, and a new spelling needs just
 * another table row.
 */
#include "ui/toolkit/skin/skin_values.h"

#include <gtest/gtest.h>

#include <string>

namespace JUXGDI {
namespace {

// Also the starting value of the output in the unsigned and colour tests, so a single comparison
// proves that a failure wrote nothing. No successful case may expect this number.
constexpr uint32_t kFail = 0xDEADBEEF;  // expected value standing for E_FAIL

// Each limit is tried at its last valid value and one above it, as with 65534 and 65535. The
// 23-digit number does not fit in 64 bits either, so it would expose a sum that wraps back into
// range. "1A" fails because hexadecimal digits need a prefix.
TEST(SkinValueSyntax, UnsignedNumbers) {
    struct Case {
        const char* text;
        uint32_t maximum;
        uint32_t expected;
    } cases[] = {
        {"0", 0xFFFFFFFF, 0},
        {"42", 0xFFFFFFFF, 42},
        {"0x1F", 0xFFFFFFFF, 31},
        {"0X1f", 0xFFFFFFFF, 31},
        {"x1F", 0xFFFFFFFF, 31},
        {"XaB", 0xFFFFFFFF, 0xAB},
        {"00012", 0xFFFFFFFF, 12},
        {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
        {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
        {"2147483647", 0x7FFFFFFF, 0x7FFFFFFF},
        {"255", 255, 255},
        {"100", 100, 100},
        {"65534", 65534, 65534},
        {"65535", 65534, kFail},
        {"0xFFFE", 65534, 65534},
        {"4294967296", 0xFFFFFFFF, kFail},
        {"0x100000000", 0xFFFFFFFF, kFail},
        {"99999999999999999999999", 0xFFFFFFFF, kFail},
        {"2147483648", 0x7FFFFFFF, kFail},
        {"256", 255, kFail},
        {"101", 100, kFail},
        {"0x", 0xFFFFFFFF, kFail},
        {"x", 0xFFFFFFFF, kFail},
        {"", 0xFFFFFFFF, kFail},
        {"-1", 0xFFFFFFFF, kFail},
        {"+1", 0xFFFFFFFF, kFail},
        {"12 ", 0xFFFFFFFF, kFail},
        {"12a", 0xFFFFFFFF, kFail},
        {"0x1g", 0xFFFFFFFF, kFail},
        {"0xx1", 0xFFFFFFFF, kFail},
        {"1A", 0xFFFFFFFF, kFail},
    };
    for (const auto& c : cases) {
        // Names the failing row's text in the test output.
        SCOPED_TRACE(c.text);
        uint32_t value = kFail;
        HRESULT hr = ParseSkinUnsigned(c.text, c.maximum, &value);
        EXPECT_EQ(hr, c.expected == kFail ? E_FAIL : S_OK);
        EXPECT_EQ(value, c.expected);
    }
}

// Covers both ends of int32_t, where the negative side reaches one further, and narrower ranges
// such as 1 to 32767. "0x10" is refused because signed values are decimal only, and "--1" because
// one sign is removed and the second is no digit.
TEST(SkinValueSyntax, SignedNumbers) {
    struct Case {
        const char* text;
        int32_t minimum, maximum;
        bool ok;
        int32_t expected;
    } cases[] = {
        {"0", INT32_MIN, INT32_MAX, true, 0},
        {"-0", INT32_MIN, INT32_MAX, true, 0},
        {"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
        {"32767", 1, 32767, true, 32767},
        {"32768", 1, 32767, false, 0},
        {"0", 1, 32767, false, 0},
        {"1", 1, 32767, true, 1},
        {"-1", 0, 0x7FFFFFFF, false, 0},
        {"+1", INT32_MIN, INT32_MAX, false, 0},
        {"0x10", INT32_MIN, INT32_MAX, false, 0},
        {"-", INT32_MIN, INT32_MAX, false, 0},
        {"--1", INT32_MIN, INT32_MAX, false, 0},
        {"1-", INT32_MIN, INT32_MAX, false, 0},
        {"", INT32_MIN, INT32_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Differs from every expected value in the table, so a write on failure cannot go
        // unnoticed.
        int32_t value = 12345;
        EXPECT_EQ(ParseSkinSigned(c.text, c.minimum, c.maximum, &value), c.ok ? S_OK : E_FAIL);
        EXPECT_EQ(value, c.ok ? c.expected : 12345);
    }
}

// The accepted rows mix letter case, single spaces and number forms: "rgba ( 0x10 , x20, 0X30 ,
// 255 )" gives 0xFF102030. In the refused rows two spaces in a row, a seven-digit "#" form, a
// component of 256 or 0x100 and a wrong number of components each fail on their own.
TEST(SkinValueSyntax, Colours) {
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"#78809A", 0xFF78809A},
        {"#78809a80", 0x8078809A},
        {"#00000000", 0x00000000},
        {"RGB(255, 255, 255)", 0xFFFFFFFF},
        {"RGB( 255, 255, 255 )", 0xFFFFFFFF},
        {"RGB( 120, 128, 154 )", 0xFF78809A},
        {"rgb (1,2,3)", 0xFF010203},
        {"RgB(1 ,2 , 3)", 0xFF010203},
        {"RGBA(1, 2, 3, 4)", 0x04010203},
        {"rgba ( 0x10 , x20, 0X30 , 255 )", 0xFF102030},
        {"RGB(0xFF, 0, 0)", 0xFFFF0000},
        {"#78809", kFail},
        {"#78809A8", kFail},
        {"#78809A800", kFail},
        {"#GG809A", kFail},
        {"78809A", kFail},
        {"RGB(  255, 255, 255)", kFail},
        {"RGB(255,  255, 255)", kFail},
        {"RGB(255, 255, 255  )", kFail},
        {"RGB  (1, 2, 3)", kFail},
        {"RGB(256, 255, 255)", kFail},
        {"RGB(0x100, 0, 0)", kFail},
        {"RGB(1, 2)", kFail},
        {"RGB(1, 2, 3, 4)", kFail},
        {"RGBA(1, 2, 3)", kFail},
        {"RGB(1, 2, 3) ", kFail},
        {"RGB(1, 2, 3", kFail},
        {"RGB(1, -2, 3)", kFail},
        {"RGB(, 2, 3)", kFail},
        {"RGBX(1, 2, 3)", kFail},
        {"RG(1, 2)", kFail},
        {"", kFail},
        {"#", kFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = kFail;
        EXPECT_EQ(ParseSkinColor(c.text, &value), c.expected == kFail ? E_FAIL : S_OK);
        EXPECT_EQ(value, c.expected);
    }
}

TEST(SkinValueSyntax, YesNo) {
    // Starts as the opposite of the first answer, so "yes" has to store something to pass.
    bool value = false;
    EXPECT_EQ(ParseSkinYesNo("yes", &value), S_OK);
    EXPECT_TRUE(value);
    EXPECT_EQ(ParseSkinYesNo("no", &value), S_OK);
    EXPECT_FALSE(value);
    for (const char* bad : {"Yes", "NO", "yes ", "y", "", "true", "1"}) {
        // Set again for each bad text, so a parser that stores false for anything unknown would be
        // caught.
        value = true;
        EXPECT_EQ(ParseSkinYesNo(bad, &value), E_FAIL) << bad;
        EXPECT_TRUE(value);
    }
}

}  // namespace
}  // namespace JUXGDI
