/*
 * Checks the finished texts as callers receive them: their source, the suffix, which thread owns
 * the buffer, and the system text written into a caller's own buffer. Wide results are narrowed so
 * that they can be compared with plain literals. The expected system sentences are English, so the
 * tests depend on English system messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/last_error.h"
#include "runtime/system/error.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

// The last two codes lie on either side of the switch from decimal to hexadecimal. They have no
// system text, so only the suffix with its leading space remains.
TEST(ErrorTextTest, TableOrSystemTextWithTheCodeAsSuffix) {
    struct Case {
        DWORD code;
        const char* text;
    } cases[] = {
        {JUX_E_TIMEOUT, "Operation timed out. (0x83FF0007)"},
        {0x83FF0011, "An unknown error occurred. (0x83FF0011)"},
        {ERROR_ACCESS_DENIED, "Access is denied. (5)"},
        {0xFFFF, " (65535)"},
        {0x10000, " (0x00010000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Narrow(JUXGetErrorText(c.code)), c.text);
        EXPECT_STREQ(JUXGetErrorTextA(c.code), c.text);
    }
}

TEST(ErrorTextTest, NextTextOfTheSameThreadOverwritesAndLastErrorIsRaw) {
    const WCHAR* first = JUXGetErrorText(ERROR_FILE_NOT_FOUND);
    JUXGetErrorText(ERROR_PATH_NOT_FOUND);
    // The first pointer now reads the second text, since both calls share one buffer. The two
    // texts are equally long, so the second needs no more room.
    EXPECT_EQ(Narrow(first), "The system cannot find the path specified. (3)");
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Narrow(JUXGetLastErrorText()), "The system cannot find the file specified. (2)");
}

TEST(ErrorTextConcurrentTest, EachThreadHasItsOwnBuffer) {
    std::string other;
    const WCHAR* mine = JUXGetErrorText(JUX_E_TIMEOUT);
    std::thread thread([&] { other = Narrow(JUXGetErrorText(ERROR_ACCESS_DENIED)); });
    // Joining first makes it safe to read the other thread's result, and means its text was
    // written before this thread's text is checked.
    thread.join();
    EXPECT_EQ(Narrow(mine), "Operation timed out. (0x83FF0007)");
    EXPECT_EQ(other, "Access is denied. (5)");
}

TEST(ErrorTextTest, SystemMessageIntoACallersBuffer) {
    EXPECT_EQ(JUXFormatSystemMessageW(nullptr, 0, 5), 512u);
    WCHAR buffer[8] = {u'x'};
    EXPECT_EQ(JUXFormatSystemMessageW(buffer, 8, 0xFFFF), 0u);
    EXPECT_EQ(buffer[0], 0);
    // Marked again, so that the emptying by the next call can be seen.
    buffer[0] = u'x';
    EXPECT_EQ(JUXFormatSystemMessageW(buffer, 8, 5), 0u) << "a text that does not fit is no text";
    EXPECT_EQ(buffer[0], 0);
    char narrow[64];
    // The 17 characters do not include the terminator; the same text was too long for the 8
    // characters above.
    EXPECT_EQ(JUXFormatSystemMessageA(narrow, 64, 5), 17u);
    EXPECT_STREQ(narrow, "Access is denied.");
}

}  // namespace
