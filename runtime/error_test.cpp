/*
 * Pins the runtime's error codes: the text of each code, the folding of system and socket errors
 * into runtime codes, and the helpers that read the calling thread's last error. The expected rows
 * are written out here, so a change to a table or mapping shows up as a failing row. Two separate
 * maps are tested, and the same number can give different results in them. The last two tests set
 * the last error before calling the helpers, because it is an input that does not appear among the
 * arguments.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/handle.h"
#include "platform/last_error.h"

namespace {

TEST(ErrorCodes, RuntimeTableHoldsEveryCodeOnceWithItsText) {
    struct Expected {
        DWORD code;
        const char16_t* text;
    };
    // Codes are given as numbers and not as JUX_E_ constants, so a renumbered constant can't
    // change both sides at once. The order counts too, as rows are compared by index.
    const Expected kExpected[] = {
        {0x83FF0000, u"An unknown error occurred."},
        {0x83FF0001, u"A parameter is incorrect."},
        {0x83FF0002, u"Object cannot be found."},
        {0x83FF0003, u"Unexpected error occurred."},
        {0x83FF0004, u"The function is not implemented."},
        {0x83FF0005, u"Access is denied."},
        {0x83FF0006, u"Not enough memory available."},
        {0x83FF0007, u"Operation timed out."},
        {0x83FF0008, u"Object has been abandoned by the owning thread."},
        {0x83FF0009, u"Object has already been initialized."},
        {0x83FF000A, u"The requested operation is not supported on the object."},
        {0x83FF000B, u"The object cannot be accessed because it is in use."},
        {0x83FF000C, u"The disk is full."},
        {0x83FF000D, u"Object already exists."},
        {0x83FF000E, u"System reboot is required to complete the operation."},
        {0x83FF000F, u"The buffer is too small."},
        {0x83FF0010, u"Result has been truncated."},
        {0x83FF0100, u"The stream has been closed."},
        {0x83FF0101, u"The stream has been aborted."},
        {0x83FF0102, u"The stream has been aborted by the peer."},
        {0x83FF0103, u"Filtered stream has not been set."},
        {0x83FF0104, u"The stream has already been shut down."},
        {0x83FF0105, u"The stream has already an operation in progress."},
        {0x83FF0200, u"Cannot resolve address."},
        {0x83FF0201, u"Socket address is already in use."},
        {0x83FF0202, u"The target machine actively refused the connection."},
        {0x83FF0300, u"SSL library error."},
        {0x83FF0301, u"SSL transport failure."},
        {0x83FF0302, u"Certificate not trusted."},
        {0x83FF0303, u"Certificate name mismatch."},
        {0x83FF0304, u"Failed to decrypt message."},
    };
    // The table ends with an entry whose code is 0, which is not counted.
    size_t count = 0;
    while (g_JUXRuntimeMessages[count].code != 0) {
        ++count;
    }
    // Must stop the test on a mismatch: the loop below indexes kExpected up to count, and a longer
    // table would take it past the end.
    ASSERT_EQ(std::size(kExpected), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(kExpected[i].code, g_JUXRuntimeMessages[i].code) << i;
        // Looks the text up by code as well, and compares contents, since comparing the raw
        // pointers would only compare addresses.
        EXPECT_EQ(std::u16string(kExpected[i].text), std::u16string(JUXFindErrorMessage(kExpected[i].code)));
    }
    // The first slot points to the runtime table itself, not to a copy, and the null after it
    // shows that no second table is listed.
    EXPECT_EQ(g_JUXRuntimeMessages, g_JUXMessageTables[0]);
    EXPECT_EQ(nullptr, g_JUXMessageTables[1]);
}

TEST(ErrorCodes, UnknownRuntimeCodeReadsTheUnknownText) {
    // 0x83FF0011 and 0x83FF0106 lie just past the last code of their groups. 0 is the code of the
    // table's end entry, which must not be taken for a match.
    for (DWORD code : {0x83FF0011u, 0x83FF0106u, 0x83FFFFFFu, 0u}) {
        EXPECT_EQ(std::u16string(u"An unknown error occurred."), std::u16string(JUXFindErrorMessage(code)));
    }
}

TEST(ErrorCodes, SystemErrorMapRowByRow) {
    // Several system errors share one runtime code, so the original number can't be recovered from
    // the result. A runtime code such as JUX_E_TIMEOUT maps to itself, so mapping it twice does no
    // harm.
    const std::pair<DWORD, DWORD> kRows[] = {
        {2, JUX_E_NOT_FOUND},
        {3, JUX_E_NOT_FOUND},
        {5, JUX_E_ACCESS_DENIED},
        {8, JUX_E_OUT_OF_MEMORY},
        {14, JUX_E_OUT_OF_MEMORY},
        {15, JUX_E_NOT_FOUND},
        {16, JUX_E_IN_USE},
        {32, JUX_E_IN_USE},
        {39, JUX_E_DISK_FULL},
        {53, JUX_E_NOT_FOUND},
        {80, JUX_E_ALREADY_EXISTS},
        {87, JUX_E_INVALID_PARAMETER},
        {112, JUX_E_DISK_FULL},
        {120, JUX_E_NOT_IMPLEMENTED},
        {121, JUX_E_TIMEOUT},
        {123, JUX_E_INVALID_PARAMETER},
        {131, JUX_E_INVALID_PARAMETER},
        {183, JUX_E_ALREADY_EXISTS},
        {258, JUX_E_TIMEOUT},
        {267, JUX_E_INVALID_PARAMETER},
        {487, JUX_E_INVALID_PARAMETER},
        {998, JUX_E_INVALID_PARAMETER},
        {122, JUX_E_BUFFER_TOO_SMALL},
        // Everything else passes unchanged, socket errors included.
        {0, 0},
        {1, 1},
        {6, 6},
        {10054, 10054},
        {0x80004005, 0x80004005},
        {JUX_E_TIMEOUT, JUX_E_TIMEOUT},
    };
    for (const auto& [system, runtime] : kRows) {
        EXPECT_EQ(runtime, JUXMapWin32Error(system)) << system;
    }
}

TEST(ErrorCodes, SocketErrorMapRowByRow) {
    // Unlike in the system map, 0 becomes JUX_E_UNEXPECTED here, and 10054 is translated instead
    // of passing unchanged. A caller therefore has to pick the map by where the error came from.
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
    // Has no row in the system map, so it comes back as it is.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(ERROR_INVALID_HANDLE, JUXGetLastError());
}

TEST(ErrorCodes, WaitResultToError) {
    // Set once for two checks: a timeout must be reported whatever the last error says, and that
    // call must leave the value in place for the WAIT_FAILED check after it.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(JUX_E_TIMEOUT, JUXWaitResultToError(WAIT_TIMEOUT));
    EXPECT_EQ(ERROR_INVALID_HANDLE, JUXWaitResultToError(WAIT_FAILED));
    SetLastError(ERROR_ACCESS_DENIED);  // raw, not mapped
    EXPECT_EQ(ERROR_ACCESS_DENIED, JUXWaitResultToError(WAIT_FAILED));
    // A failed wait must not come out as 0, which would read as success, so an empty last error
    // turns into JUX_E_UNEXPECTED.
    SetLastError(0);
    EXPECT_EQ(JUX_E_UNEXPECTED, JUXWaitResultToError(WAIT_FAILED));
    EXPECT_EQ(JUX_E_UNEXPECTED, JUXWaitResultToError(WAIT_ABANDONED));
}

}  // namespace
