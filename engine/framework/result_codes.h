// The engine's result codes, engine states and HTTP statuses with their log names, and the engine
// status record that keeps the current state and the start-up result.
//
// Names are wide texts for log lines only (the user sees catalogue texts chosen by code). Each name
// function returns a new reference to a constant text built once per process; any thread may call them.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

enum ResultCode : int32_t {
    ER_Success = 0,
    ER_Algorithm = 1,
    ER_DB_Operation = 2,
    ER_No_such_share = 3,
    ER_No_such_file = 4,
    ER_No_AuthCode_in_registry = 5,
    ER_General = 6,
    ER_CentralDBError = 7,
    ER_SocketReadFailed = 8,
    ER_ComMismatchPacket = 9,
    ER_FileOpen = 10,
    ER_FileRead = 11,
    ER_FileWrite = 12,
    ER_FileDelete = 13,
    ER_SocketWriteFailed = 14,
    ER_FileNotAvailable = 15,
    ER_Log_Initialize = 16,
    ER_SocketConnectFailed = 17,
    ER_GWAuthenticationFailed = 18,
    ER_SettingWrite = 19,
    ER_SendVVWindow = 20,
    ER_PathIsAlreadyShared = 21,
    ER_ProblemWithFolderToShare = 22,
    ER_GWDisconnected = 23,
    ER_TimeOut = 24,  // logged as "time out"
    ER_ClientIsNotJoinedToShare = 25,
    ER_PathHasAVesku = 26,
    ER_PathIsUnderAVesku = 27,
    ER_Same_file = 28,
    ER_BeforeStartPeer = 29,
    ER_SendDbVersion = 30,
    ER_CommProtocol = 31,
    ER_EngineFailedToStart = 32,
    ER_ShareAlreadyJoined = 33,
    ER_WSSPCallFailed = 34,
};

// The engine's states, in the order it passes through them.
enum EngineState : uint32_t {
    ENGINE_STARTING = 0,
    ENGINE_WAITING_FOR_NETWORK = 1,
    ENGINE_WAITING_FOR_INITIALIZE_SHARES = 2,
    ENGINE_STARTED = 3,
    ENGINE_STOPPING = 4,
    ENGINE_STOPPED = 5,
};

// "ER_Success" .. "ER_WSSPCallFailed", "time out" for 24; "Unknown error" for any other value.
TJUXStringW ResultCodeName(int32_t code);

// "JUX_HTTPST_FAILED" for 0, "JUX_HTTPST_<reason phrase>" for each HTTP/1.1 status; "Unknown error" else.
TJUXStringW HttpStatusName(int32_t status);

// "STARTING" .. "STOPPED"; "???" for any other value.
TJUXStringW EngineStateName(uint32_t state);

// Whether the engine is past its wait for the network: every state but starting and waiting for network.
bool IsEngineStateNetworkReady(uint32_t state);

// The last storage quota the service reported: Valid is true when that query succeeded.
struct QuotaInfo {
    bool Valid = false;
    uint64_t TotalQuotaSize = 0;
    uint64_t FileSize = 0;
    uint64_t PreviousVersionsSize = 0;

    bool operator==(const QuotaInfo&) const = default;
};

// The engine's status record, which the user interface copies. Its owner guards it
// (CFSEngineStateUpdater, engine_state_updater.h); the setters log the change at Debug level (tag
// "Vesku", sub-tag "debug").
struct EngineStatus {
    uint32_t state = ENGINE_STARTING;
    ResultCode startupResult = ER_Success;
    QuotaInfo quota;

    void setState(uint32_t newState);
    void setStartupResult(ResultCode code);
};
