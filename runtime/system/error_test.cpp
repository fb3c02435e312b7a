/*
 * Checks the message table and the code mappings against lists written out again here, so a
 * changed row makes a test fail. The table test walks to the closing entry and looks up each code
 * on the way. The system mapping is checked for its listed errors and then for every other 16-bit
 * code, which must pass unchanged. The tests of the last error set it themselves and then read it
 * through the functions under test.
 */
#include "runtime/system/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"

namespace {

// A new code needs its group's count and the total changed below: 17 + 6 + 3 + 5 = 31.
TEST(ErrorCodes, RuntimeTableHoldsEachCodeOnceInOrderWithASentence) {
    size_t count = 0;
    size_t perGroup[4] = {};
    DWORD previous = 0;
    for (const JUXErrorMessage* entry = g_JUXRuntimeMessages; entry->code != 0; ++entry, ++count) {
        SCOPED_TRACE(testing::Message() << std::hex << entry->code);
        EXPECT_EQ(JUX_ERROR_FACILITY, entry->code & JUX_ERROR_FACILITY_MASK);
        // The comparison is strict and starts from 0, so the first row passes and a repeated or
        // misplaced code fails.
        EXPECT_GT(entry->code, previous) << "codes ascend, so none is listed twice";
        previous = entry->code;
        // The group is the high byte of the low half: 0x83FF0103 leaves 0x0103, and shifting by 8
        // gives 1, the streams.
        const DWORD group = (entry->code & 0xFFFF) >> 8;
        // Stops the test on failure, because the group is the index into perGroup on the next
        // line.
        ASSERT_LT(group, 4u) << "generic, streams, sockets or TLS";
        ++perGroup[group];
        // Also has to stop the test, since building a string from a null pointer is undefined.
        ASSERT_NE(nullptr, entry->text);
        const std::u16string text(entry->text);
        ASSERT_GT(text.size(), 1u);
        EXPECT_EQ(u'.', text.back()) << "stored with the final full stop";
        // Compares pointers, not characters: the lookup must return this very row's text, which
        // also shows that an earlier row or the fallback did not answer.
        EXPECT_EQ(entry->text, JUXFindErrorMessage(entry->code));
    }
    EXPECT_EQ(31u, count);
    // The loop left count at the index of the closing entry, whose text must be null.
    EXPECT_EQ(nullptr, g_JUXRuntimeMessages[count].text);
    EXPECT_EQ(17u, perGroup[0]);
    EXPECT_EQ(6u, perGroup[1]);
    EXPECT_EQ(3u, perGroup[2]);
    EXPECT_EQ(5u, perGroup[3]);
    EXPECT_EQ(g_JUXRuntimeMessages, g_JUXMessageTables[0]);
    EXPECT_EQ(nullptr, g_JUXMessageTables[1]);
}

TEST(ErrorCodes, TextsOthersRelyOn) {
    // Codes are written as numbers, so a macro whose value changes fails here even when the table
    // still uses that macro.
    const std::pair<DWORD, const char16_t*> kTexts[] = {
        {0x83FF0000, u"An unknown error occurred."},
        {0x83FF0003, u"Unexpected error occurred."},
        {0x83FF0006, u"Not enough memory available."},
        {0x83FF0007, u"Operation timed out."},
        {0x83FF0100, u"The stream has been closed."},
        {0x83FF0103, u"Filtered stream has not been set."},
        {0x83FF0202, u"The target machine actively refused the connection."},
        {0x83FF0304, u"Failed to decrypt message."},
    };
    for (const auto& [code, text] : kTexts) {
        EXPECT_EQ(std::u16string(text), std::u16string(JUXFindErrorMessage(code))) << std::hex << code;
    }
}

TEST(ErrorCodes, UnknownRuntimeCodeReadsTheUnknownText) {
    // The first two values lie just past the last generic and the last stream code. 0 matches the
    // closing entry's code, but the search ends before comparing it, so its null text is not
    // returned.
    for (DWORD code : {0x83FF0011u, 0x83FF0106u, 0x83FFFFFFu, 0u}) {
        EXPECT_EQ(std::u16string(u"An unknown error occurred."), std::u16string(JUXFindErrorMessage(code)));
    }
}

TEST(ErrorCodes, SystemErrorsFoldIntoTheRuntimeCodeOfTheirMeaning) {
    // Grouped by what they mean; every system error not listed passes unchanged.
    const std::pair<DWORD, std::set<DWORD>> kMeanings[] = {
        {JUX_E_NOT_FOUND, {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, 15 /* invalid drive */, 53 /* network path */}},
        {JUX_E_ACCESS_DENIED, {ERROR_ACCESS_DENIED}},
        {JUX_E_OUT_OF_MEMORY, {8 /* not enough memory */, 14 /* out of memory */}},
        {JUX_E_IN_USE, {16 /* current directory */, 32 /* sharing violation */}},
        {JUX_E_DISK_FULL, {39 /* handle disk full */, ERROR_DISK_FULL}},
        {JUX_E_ALREADY_EXISTS, {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}},
        {JUX_E_INVALID_PARAMETER,
         {ERROR_INVALID_PARAMETER, 123 /* invalid name */, 131 /* negative seek */, 267 /* directory name */,
          487 /* invalid address */, 998 /* no access to memory */}},
        {JUX_E_NOT_IMPLEMENTED, {120 /* call not implemented */}},
        {JUX_E_TIMEOUT, {121 /* semaphore time-out */, WAIT_TIMEOUT}},
        {JUX_E_BUFFER_TOO_SMALL, {ERROR_INSUFFICIENT_BUFFER}},
    };
    // Serves twice: a failed insert reveals an error listed under two meanings, and the finished
    // set tells the sweep below which codes to leave out.
    std::set<DWORD> mapped;
    for (const auto& [runtime, systemErrors] : kMeanings) {
        for (DWORD system : systemErrors) {
            EXPECT_EQ(runtime, JUXMapWin32Error(system)) << system;
            EXPECT_TRUE(mapped.insert(system).second) << system << " listed under two meanings";
        }
    }
    // Equals the number of rows in the system table, so a row added there needs an entry here.
    EXPECT_EQ(23u, mapped.size());
    // Everything else passes unchanged: every other system and socket error, success, other results.
    for (DWORD code = 0; code <= 0xFFFF; ++code) {
        if (mapped.count(code) == 0) {
            // Stops at the first mismatch, where an EXPECT could report thousands of lines.
            ASSERT_EQ(code, JUXMapWin32Error(code));
        }
    }
    // Values above the 16-bit sweep. The runtime codes among them show that mapping a result a
    // second time leaves it alone.
    for (DWORD code : {0x80004005u, JUX_E_TIMEOUT, JUX_E_NOT_FOUND, 0xFFFFFFFFu}) {
        EXPECT_EQ(code, JUXMapWin32Error(code));
    }
}

TEST(ErrorCodes, SocketErrorMapRowByRow) {
    // The last three rows are the cases outside the table: 0 becomes a real failure code, while
    // 10035 and 5 have no row and pass through.
    const std::pair<DWORD, DWORD> kRows[] = {
        {10022, JUX_E_INVALID_PARAMETER},
        {10048, JUX_E_ADDRESS_IN_USE},
        {10053, JUX_E_STREAM_ABORTED},
        {10054, JUX_E_STREAM_ABORTED_BY_PEER},
        {10060, JUX_E_TIMEOUT},
        {10061, JUX_E_CONNECTION_REFUSED},
        {0, JUX_E_UNEXPECTED},
        {10035, 10035},
        {5, 5},  // system errors are not folded here
    };
    for (const auto& [socketError, runtime] : kRows) {
        EXPECT_EQ(runtime, JUXMapSocketError(socketError)) << socketError;
    }
}

TEST(ErrorCodes, LastErrorIsMapped) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(JUX_E_ACCESS_DENIED, JUXGetLastError());
    // This error has no row in the system table, so it covers the unchanged path, after the mapped
    // one above.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(ERROR_INVALID_HANDLE, JUXGetLastError());
}

TEST(ErrorCodes, WaitResultToError) {
    SetLastError(ERROR_INVALID_HANDLE);
    // The last error is set to something else at this point, which shows that a time-out ignores
    // it.
    EXPECT_EQ(JUX_E_TIMEOUT, JUXWaitResultToError(WAIT_TIMEOUT));
    EXPECT_EQ(ERROR_INVALID_HANDLE, JUXWaitResultToError(WAIT_FAILED));
    SetLastError(ERROR_ACCESS_DENIED);  // raw, not mapped
    EXPECT_EQ(ERROR_ACCESS_DENIED, JUXWaitResultToError(WAIT_FAILED));
    SetLastError(0);
    EXPECT_EQ(JUX_E_UNEXPECTED, JUXWaitResultToError(WAIT_FAILED));
    // The last error is still 0 from above, and an abandoned wait takes the same path as a failed
    // one.
    EXPECT_EQ(JUX_E_UNEXPECTED, JUXWaitResultToError(WAIT_ABANDONED));
}

}  // namespace
