/*
 * Checks the name lookups value by value and the status record's setters through the log lines
 * they produce. The lookup tests walk tables of inputs and expected texts written out by hand, so
 * a name shifted or changed in the implementation shows up as a mismatch. The setter tests put a
 * CaptureLog in place before they call a setter, then compare both the stored fields and the
 * captured lines, once with Debug lines let through and once with the default threshold.
 */
#include "engine/framework/result_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/capture_log.h"

namespace {

// Copies the characters into a standard string so that EXPECT_EQ compares contents, not addresses.
std::u16string Text(const TJUXStringW& s) { return std::u16string(s.CStr(), s.GetLength()); }

TEST(ResultCodeNames, EveryCodeAndTheUnknownOnes) {
    // Besides the 35 listed codes, 35 is the first value past the end, and -1 and INT32_MIN try
    // the lower bound.
    const std::vector<std::pair<int32_t, std::u16string>> cases = {
        {0, u"ER_Success"},
        {1, u"ER_Algorithm"},
        {2, u"ER_DB_Operation"},
        {3, u"ER_No_such_share"},
        {4, u"ER_No_such_file"},
        {5, u"ER_No_AuthCode_in_registry"},
        {6, u"ER_General"},
        {7, u"ER_CentralDBError"},
        {8, u"ER_SocketReadFailed"},
        {9, u"ER_ComMismatchPacket"},
        {10, u"ER_FileOpen"},
        {11, u"ER_FileRead"},
        {12, u"ER_FileWrite"},
        {13, u"ER_FileDelete"},
        {14, u"ER_SocketWriteFailed"},
        {15, u"ER_FileNotAvailable"},
        {16, u"ER_Log_Initialize"},
        {17, u"ER_SocketConnectFailed"},
        {18, u"ER_GWAuthenticationFailed"},
        {19, u"ER_SettingWrite"},
        {20, u"ER_SendVVWindow"},
        {21, u"ER_PathIsAlreadyShared"},
        {22, u"ER_ProblemWithFolderToShare"},
        {23, u"ER_GWDisconnected"},
        {24, u"time out"},
        {25, u"ER_ClientIsNotJoinedToShare"},
        {26, u"ER_PathHasAVesku"},
        {27, u"ER_PathIsUnderAVesku"},
        {28, u"ER_Same_file"},
        {29, u"ER_BeforeStartPeer"},
        {30, u"ER_SendDbVersion"},
        {31, u"ER_CommProtocol"},
        {32, u"ER_EngineFailedToStart"},
        {33, u"ER_ShareAlreadyJoined"},
        {34, u"ER_WSSPCallFailed"},
        {35, u"Unknown error"},
        {-1, u"Unknown error"},
        {INT32_MIN, u"Unknown error"},
    };
    for (const auto& [code, name] : cases) {
        // The code is streamed into the failure message because all rows share this line; without
        // it a failure would not tell which code was asked for.
        EXPECT_EQ(Text(ResultCodeName(code)), name) << code;
    }
    // The rows above use bare numbers, so these two lines tie the enum to them: the last code, and
    // the one whose text differs from its constant's name.
    EXPECT_EQ(ER_WSSPCallFailed, 34);
    EXPECT_EQ(ER_TimeOut, 24);
}

TEST(ResultCodeNames, EngineStatesAndNetworkReadiness) {
    // The flag turns true between 1 and 2 and stays true to the end, even for 6 and UINT32_MAX,
    // which have no name. A change of the readiness test into a range check would fail on those
    // last rows.
    const std::vector<std::tuple<uint32_t, std::u16string, bool>> cases = {
        {0, u"STARTING", false},
        {1, u"WAITING FOR NETWORK", false},
        {2, u"WAITING FOR INITIALIZE SHARES", true},
        {3, u"STARTED", true},
        {4, u"STOPPING", true},
        {5, u"STOPPED", true},
        {6, u"???", true},
        {UINT32_MAX, u"???", true},
    };
    for (const auto& [state, name, ready] : cases) {
        EXPECT_EQ(Text(EngineStateName(state)), name) << state;
        EXPECT_EQ(IsEngineStateNetworkReady(state), ready) << state;
    }
}

TEST(ResultCodeNames, HttpStatusesOfTheStandardAndOthers) {
    // The last four rows are numbers without an entry: 306 lies in the gap between 305 and 307,
    // 418 follows the last 4xx entry, and -1 and 1 are the neighbours of 0, which does have a
    // name.
    const std::vector<std::pair<int32_t, std::u16string>> cases = {
        {0, u"JUX_HTTPST_FAILED"},
        {100, u"JUX_HTTPST_CONTINUE"},
        {101, u"JUX_HTTPST_SWITCHING_PROTOCOLS"},
        {200, u"JUX_HTTPST_OK"},
        {201, u"JUX_HTTPST_CREATED"},
        {202, u"JUX_HTTPST_ACCEPTED"},
        {203, u"JUX_HTTPST_NON_AUTHORITATIVE_INFORMATION"},
        {204, u"JUX_HTTPST_NO_CONTENT"},
        {205, u"JUX_HTTPST_RESET_CONTENT"},
        {206, u"JUX_HTTPST_PARTIAL_CONTENT"},
        {300, u"JUX_HTTPST_MULTIPLE_CHOICES"},
        {301, u"JUX_HTTPST_MOVED_PERMANENTLY"},
        {302, u"JUX_HTTPST_FOUND"},
        {303, u"JUX_HTTPST_SEE_OTHER"},
        {304, u"JUX_HTTPST_NOT_MODIFIED"},
        {305, u"JUX_HTTPST_USE_PROXY"},
        {307, u"JUX_HTTPST_TEMPORARY_REDIRECT"},
        {400, u"JUX_HTTPST_BAD_REQUEST"},
        {401, u"JUX_HTTPST_UNAUTHORIZED"},
        {402, u"JUX_HTTPST_PAYMENT_REQUIRED"},
        {403, u"JUX_HTTPST_FORBIDDEN"},
        {404, u"JUX_HTTPST_NOT_FOUND"},
        {405, u"JUX_HTTPST_METHOD_NOT_ALLOWED"},
        {406, u"JUX_HTTPST_NOT_ACCEPTABLE"},
        {407, u"JUX_HTTPST_PROXY_AUTHENTICATION_REQUIRED"},
        {408, u"JUX_HTTPST_REQUEST_TIME_OUT"},
        {409, u"JUX_HTTPST_CONFLICT"},
        {410, u"JUX_HTTPST_GONE"},
        {411, u"JUX_HTTPST_LENGTH_REQUIRED"},
        {412, u"JUX_HTTPST_PRECONDITION_FAILED"},
        {413, u"JUX_HTTPST_REQUEST_ENTITY_TOO_LARGE"},
        {414, u"JUX_HTTPST_REQUEST_URI_TOO_LARGE"},
        {415, u"JUX_HTTPST_UNSUPPORTED_MEDIA_TYPE"},
        {416, u"JUX_HTTPST_REQUESTED_RANGE_NOT_SATISFIABLE"},
        {417, u"JUX_HTTPST_EXPECTATION_FAILED"},
        {500, u"JUX_HTTPST_INTERNAL_SERVER_ERROR"},
        {501, u"JUX_HTTPST_NOT_IMPLEMENTED"},
        {502, u"JUX_HTTPST_BAD_GATEWAY"},
        {503, u"JUX_HTTPST_SERVICE_UNAVAILABLE"},
        {504, u"JUX_HTTPST_GATEWAY_TIME_OUT"},
        {505, u"JUX_HTTPST_HTTP_VERSION_NOT_SUPPORTED"},
        {306, u"Unknown error"},
        {418, u"Unknown error"},
        {-1, u"Unknown error"},
        {1, u"Unknown error"},
    };
    for (const auto& [status, name] : cases) {
        EXPECT_EQ(Text(HttpStatusName(status)), name) << status;
    }
}

// Compares the two pointers, not the characters. Both returned strings are alive during the
// comparison, so separate buffers could not have the same address; equality shows that one text is
// shared.
TEST(ResultCodeNames, NamesShareOneConstantText) { EXPECT_EQ(ResultCodeName(3).CStr(), ResultCodeName(3).CStr()); }

TEST(EngineStatus, SettersStoreAndLogAtDebugLevel) {
    // Debug must be asked for, since the setters log at that level and the default threshold would
    // drop their lines.
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    EngineStatus status;
    status.setState(2);
    status.setStartupResult(ER_EngineFailedToStart);
    EXPECT_EQ(status.state, 2u);
    // Compared with the bare number, which also pins the value of ER_EngineFailedToStart.
    EXPECT_EQ(status.startupResult, 32);

    const auto lines = log.Captured();
    // ASSERT ends the test here when the count is wrong, so the indexing of lines[0] and lines[1]
    // below stays within the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, JUX_LOG_DEBUG);
    EXPECT_EQ(lines[0].tag, "Vesku");
    EXPECT_EQ(lines[0].subTag, "debug");
    // State 2 appears as name and number. The setters were called in this order, so the state line
    // comes first and the start-up result second.
    EXPECT_EQ(lines[0].message, "Engine's state changed to : WAITING FOR INITIALIZE SHARES(2)");
    EXPECT_EQ(lines[1].message, "Engine's startup result is ER_EngineFailedToStart : (32)");
}

TEST(EngineStatus, SettersAreSilentAboveTheThreshold) {
    vesku::test::CaptureLog log;  // default threshold: Info
    EngineStatus status;
    status.setState(ENGINE_STARTED);
    // The field must change even though no line is captured: storing does not depend on the log
    // level.
    EXPECT_EQ(status.state, 3u);
    EXPECT_TRUE(log.Captured().empty());
}

}  // namespace
