/*
 * Checks the error tables in two ways: chosen inputs against the codes they must give, and walks
 * over the whole errno and text tables for rules that each row must keep. The walks also cover
 * rows added later, so a new errno whose code has no text fails here. One test uses a second
 * thread to show that the last error is kept per thread.
 */
#include "platform/base/error_table.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <set>
#include <thread>

namespace vesku::platform {
namespace {

// The codes expected after fallback, not the raw columns: ENOENT expects ERROR_FILE_NOT_FOUND
// twice, though its socket column is empty.
struct ErrnoCase {
    int err;
    DWORD system;
    DWORD socket;
};

TEST(ErrnoTable, MapsEachErrnoToItsSystemAndSocketCode) {
    const ErrnoCase cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
        {EBUSY, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
        {EAGAIN, ERROR_NOT_ENOUGH_QUOTA, WSAEWOULDBLOCK},
        {EWOULDBLOCK, ERROR_NOT_ENOUGH_QUOTA, WSAEWOULDBLOCK},
        {EINTR, ERROR_OPERATION_ABORTED, WSAEINTR},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
        {ECONNRESET, ERROR_NETNAME_DELETED, WSAECONNRESET},
        {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
        {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
        {ECONNABORTED, ERROR_CONNECTION_ABORTED, WSAECONNABORTED},
        {EHOSTUNREACH, ERROR_HOST_UNREACHABLE, WSAEHOSTUNREACH},
        // Socket-only errnos read the same through either column.
        {ENOTCONN, WSAENOTCONN, WSAENOTCONN},
        {EINPROGRESS, WSAEINPROGRESS, WSAEINPROGRESS},
        {EADDRINUSE, WSAEADDRINUSE, WSAEADDRINUSE},
        {EOPNOTSUPP, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
        {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    };
    for (const ErrnoCase& c : cases) {
        EXPECT_EQ(c.system, ErrnoToError(c.err)) << "errno " << c.err;
        EXPECT_EQ(c.socket, ErrnoToSocketError(c.err)) << "errno " << c.err;
    }
}

TEST(ErrnoTable, UnknownErrnoMapsToGeneralFailureNeverSuccess) {
    // Zero is in the list because a failure path may run with errno unset; it must still give a
    // failure code.
    for (int err : {0, -1, 4095, EKEYREVOKED, ENOTRECOVERABLE}) {
        EXPECT_EQ(ERROR_GEN_FAILURE, ErrnoToError(err)) << "errno " << err;
        EXPECT_EQ(ERROR_GEN_FAILURE, ErrnoToSocketError(err)) << "errno " << err;
    }
}

TEST(ErrnoTable, EveryRowIsReachableAndEveryCodeItGivesHasText) {
    // A repeated errno makes insert return false; its later row could never be reached, since the
    // lookup stops at the first match.
    std::set<int> seen;
    for (const ErrnoRow& row : ErrnoRows()) {
        EXPECT_TRUE(seen.insert(row.err).second) << "errno " << row.err << " has a second row that is never read";
        EXPECT_TRUE(row.system != 0 || row.socket != 0) << "errno " << row.err;
        // Uses the converters rather than the row's columns, so an empty column is checked through
        // its fallback and not looked up as code 0.
        for (DWORD code : {ErrnoToError(row.err), ErrnoToSocketError(row.err)}) {
            EXPECT_NE(0u, code);
            EXPECT_NE(nullptr, ErrorMessageText(code)) << "code " << code << " has no text";
        }
    }
}

TEST(ErrorTexts, HoldOneSentencePerCode) {
    std::set<DWORD> seen;
    for (const ErrorTextRow& row : ErrorTextRows()) {
        EXPECT_TRUE(seen.insert(row.code).second) << "code " << row.code << " twice";
        std::string_view text(row.text);
        // Stops the test on an empty text, because calling back() on an empty view is undefined.
        ASSERT_FALSE(text.empty()) << "code " << row.code;
        EXPECT_EQ('.', text.back()) << "code " << row.code;
        EXPECT_EQ(std::string_view::npos, text.find_first_of("\r\n")) << "code " << row.code;
    }
    EXPECT_STREQ("The system cannot find the file specified.", ErrorMessageText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(nullptr, ErrorMessageText(0xDEADu));
}

// EINVAL suits this test because its two columns differ, so a setter that used the wrong column
// would show.
TEST(ErrnoTableConcurrent, SetsTheCallingThreadsLastErrorFromTheRightColumn) {
    SetLastErrorFromErrno(EINVAL);
    DWORD other = 0;
    std::thread thread([&] {
        SetLastSocketErrorFromErrno(EINVAL);
        other = GetLastError();
    });
    // The join makes it valid to read other here, and ensures that the second thread's store came
    // after this thread's. A last error shared between threads would then read WSAEINVAL in the
    // final check.
    thread.join();
    EXPECT_EQ(WSAEINVAL, other);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(ResolverTable, MapsEachLookupResultToItsSocketCodeWithText) {
    const struct {
        int result;
        int err;
        DWORD code;
    } cases[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, WSAHOST_NOT_FOUND},
        {EAI_AGAIN, 0, WSATRY_AGAIN},
        {EAI_FAIL, 0, WSANO_RECOVERY},
        {EAI_NODATA, 0, WSANO_DATA},
        {EAI_OVERFLOW, 0, ERROR_INSUFFICIENT_BUFFER},
        {EAI_SYSTEM, ECONNREFUSED, WSAECONNREFUSED},
        {EAI_SYSTEM, 0, ERROR_GEN_FAILURE},
        {-12345, 0, ERROR_GEN_FAILURE},
    };
    // The two EAI_SYSTEM cases differ only in err, which shows that it decides the code there; the
    // last case has no row at all.
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, ResolverErrorToSocketError(c.result, c.err)) << c.result;
        if (c.code != 0) {
            EXPECT_NE(nullptr, ErrorMessageText(c.code)) << c.result;
        }
    }
}

}  // namespace
}  // namespace vesku::platform
