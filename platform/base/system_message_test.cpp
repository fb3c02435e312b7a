/*
 * Runs the wide and the narrow formatter side by side over the whole error table and over a set of
 * failing calls. The table rows supply the expected texts, so a row added there is covered without
 * a change here. The failing calls must return 0 and leave the exact error code.
 */
#include "platform/base/system_message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"

namespace {

constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | 0xFF;

TEST(SystemMessages, EveryCodeOfTheErrorTableHasItsTextInBothWidths) {
    for (const auto& row : vesku::platform::ErrorTextRows()) {
        SCOPED_TRACE(row.code);
        char narrow[512];
        const DWORD length = FormatMessageA(kFromSystem, nullptr, row.code, 0x400, narrow, sizeof narrow, nullptr);
        ASSERT_GT(length, 0u);
        EXPECT_EQ(std::string(row.text), std::string(narrow, length));
        // Built without a length, this string ends at the terminator, so the check relies on the
        // formatter having written one.
        EXPECT_EQ(std::string::npos, std::string(narrow).find('\n'));

        WCHAR wide[512];
        ASSERT_EQ(length, FormatMessageW(kFromSystem, nullptr, row.code, 0x400, wide, 512, nullptr));
        // The texts are ASCII, so the wide text widens unit by unit.
        EXPECT_EQ(std::u16string(row.text, row.text + length), std::u16string(wide, length));
    }
}

TEST(SystemMessages, Failures) {
    struct Case {
        const char* name;
        DWORD flags;
        DWORD code;
        DWORD size;
        DWORD error;
    };
    // The allocated-buffer row keeps the system flag, so the unserved flag alone must make the
    // call fail.
    const Case kCases[] = {
        {"unknown code", kFromSystem, 0x12345678, 512, ERROR_MR_MID_NOT_FOUND},
        {"too small", kFromSystem, ERROR_ACCESS_DENIED, 3, ERROR_INSUFFICIENT_BUFFER},
        {"no buffer room", kFromSystem, ERROR_ACCESS_DENIED, 0, ERROR_INSUFFICIENT_BUFFER},
        {"not from the system", FORMAT_MESSAGE_FROM_STRING, ERROR_ACCESS_DENIED, 512, ERROR_INVALID_PARAMETER},
        {"allocated buffer", kFromSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, ERROR_ACCESS_DENIED, 512,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WCHAR wide[512] = {u'x'};
        // Cleared before each call, so that an error left by the preceding one cannot pass for
        // this one's.
        SetLastError(0);
        EXPECT_EQ(0u, FormatMessageW(c.flags, nullptr, c.code, 0, wide, c.size, nullptr));
        EXPECT_EQ(c.error, GetLastError());
        char narrow[512] = {'x'};
        SetLastError(0);
        EXPECT_EQ(0u, FormatMessageA(c.flags, nullptr, c.code, 0, narrow, c.size, nullptr));
        EXPECT_EQ(c.error, GetLastError());
    }
}

}  // namespace
