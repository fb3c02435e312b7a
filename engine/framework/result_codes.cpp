/*
 * Turns result codes, HTTP statuses and engine states into names for the log, and logs what is set
 * in the engine's status record. The first lookup builds one NameTables object from the constant
 * tables, and every listed value is then answered with the string at its index there. Result codes
 * and engine states are themselves the index, after a range check, while HTTP statuses have gaps
 * and are searched for. The EngineStatus setters store the value first and then log it through the
 * same lookups.
 */
#include "engine/framework/result_codes.h"

#include <array>
#include <iterator>
#include <utility>

#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kUnknownError = u"Unknown error";

// The position is the code, so an entry added or removed in the middle shifts every name after it:
// index 24 must stay "time out" to match ER_TimeOut. The size is written out, and a list shorter
// than 35 would still compile, with null pointers at its end.
constexpr std::array<const WCHAR*, 35> kResultCodeNames = {
    u"ER_Success",
    u"ER_Algorithm",
    u"ER_DB_Operation",
    u"ER_No_such_share",
    u"ER_No_such_file",
    u"ER_No_AuthCode_in_registry",
    u"ER_General",
    u"ER_CentralDBError",
    u"ER_SocketReadFailed",
    u"ER_ComMismatchPacket",
    u"ER_FileOpen",
    u"ER_FileRead",
    u"ER_FileWrite",
    u"ER_FileDelete",
    u"ER_SocketWriteFailed",
    u"ER_FileNotAvailable",
    u"ER_Log_Initialize",
    u"ER_SocketConnectFailed",
    u"ER_GWAuthenticationFailed",
    u"ER_SettingWrite",
    u"ER_SendVVWindow",
    u"ER_PathIsAlreadyShared",
    u"ER_ProblemWithFolderToShare",
    u"ER_GWDisconnected",
    u"time out",
    u"ER_ClientIsNotJoinedToShare",
    u"ER_PathHasAVesku",
    u"ER_PathIsUnderAVesku",
    u"ER_Same_file",
    u"ER_BeforeStartPeer",
    u"ER_SendDbVersion",
    u"ER_CommProtocol",
    u"ER_EngineFailedToStart",
    u"ER_ShareAlreadyJoined",
    u"ER_WSSPCallFailed",
};

// Indexed by the EngineState value, so the order must follow that enum: 3 gives "STARTED".
constexpr std::array<const WCHAR*, 6> kEngineStateNames = {
    u"STARTING", u"WAITING FOR NETWORK", u"WAITING FOR INITIALIZE SHARES", u"STARTED", u"STOPPING", u"STOPPED",
};

// Here the number stands beside its name, so the order is free. A status without a row, such as
// 306, has no name of its own.
constexpr std::pair<int32_t, const WCHAR*> kHttpStatusNames[] = {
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
};

// Every name as one shared string, made on first use, so each name call only adds a reference. Left at
// exit on purpose: names may still be asked while threads end.
struct NameTables {
    // Each loop keeps the index of its constant table, which lets a position found in
    // kHttpStatusNames be used directly in http.
    NameTables() {
        for (size_t i = 0; i < kResultCodeNames.size(); ++i) results[i] = TJUXStringW(kResultCodeNames[i]);
        for (size_t i = 0; i < kEngineStateNames.size(); ++i) states[i] = TJUXStringW(kEngineStateNames[i]);
        for (size_t i = 0; i < std::size(kHttpStatusNames); ++i) http[i] = TJUXStringW(kHttpStatusNames[i].second);
    }
    TJUXStringW results[kResultCodeNames.size()];
    TJUXStringW states[kEngineStateNames.size()];
    TJUXStringW http[std::size(kHttpStatusNames)];
    TJUXStringW unknownError{kUnknownError};
    TJUXStringW unknownState{u"???"};
};

const NameTables& Names() {
    // The language runs this initialiser once even when several threads make the first call
    // together; the others wait until the object is complete.
    static const NameTables* names = new NameTables;
    return *names;
}

}  // namespace

TJUXStringW ResultCodeName(int32_t code) {
    // The code is signed, so both ends are tested: 34 is the last valid index, while -1 and 35 get
    // the fallback.
    if (code < 0 || code >= static_cast<int32_t>(kResultCodeNames.size())) {
        return Names().unknownError;
    }
    return Names().results[code];
}

TJUXStringW HttpStatusName(int32_t status) {
    // For 404 the scan stops at i = 21 and returns http[21].
    for (size_t i = 0; i < std::size(kHttpStatusNames); ++i) {
        if (kHttpStatusNames[i].first == status) {
            return Names().http[i];
        }
    }
    return Names().unknownError;
}

TJUXStringW EngineStateName(uint32_t state) {
    // One test is enough for an unsigned value: a negative number converted to uint32_t becomes
    // huge and lands here too.
    if (state >= kEngineStateNames.size()) {
        return Names().unknownState;
    }
    return Names().states[state];
}

bool IsEngineStateNetworkReady(uint32_t state) {
    // Tested by exclusion, so stopping, stopped and values outside the enum also count as ready.
    return state != ENGINE_STARTING && state != ENGINE_WAITING_FOR_NETWORK;
}

void EngineStatus::setState(uint32_t newState) {
    // Any value is accepted, with no check of the order of states and no lock taken here.
    state = newState;
    // The string returned by EngineStateName lives until the end of this statement, so the pointer
    // from CStr() holds for the whole log call.
    JUXLog(JUXMainLogger.load(), JUX_LOG_DEBUG, u"Vesku", u"debug", u"Engine's state changed to : %ls(%u)",
           EngineStateName(newState).CStr(), newState);
}

void EngineStatus::setStartupResult(ResultCode code) {
    startupResult = code;
    JUXLog(JUXMainLogger.load(), JUX_LOG_DEBUG, u"Vesku", u"debug", u"Engine's startup result is %ls : (%d)",
           ResultCodeName(code).CStr(), static_cast<int32_t>(code));
}
