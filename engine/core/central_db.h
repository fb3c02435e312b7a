// CentralDB: the engine's client of the service's central database, reached through the gateway by
// remote stored-procedure calls (transport/gateway/db_call.h). Five procedures: the share-name list, the
// membership list and the host list (incremental: the client sends the version it last stored and gets
// the rows changed since and the current version), the share-size report and the host's operating-system
// report.
//
// What it owns: the three saved list versions, kept in the state database's preferences ("VersHost",
// "VersNetworkMember", "VersNetworkName") and mirrored in atomics; the channel is the transport's.
//
// Threads: the stored-procedure threads, "APP_THREAD" and a share join call it; each call blocks its thread
// until the gateway answers (at most the channel's time limit). The saved versions are atomics, and a
// save writes the preference and the atomic under one small lock (a leaf: only the state database's own
// lock is taken inside it), so two savers never leave the two disagreeing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "engine/core/network_name_row.h"
#include "engine/framework/result_codes.h"
#include "runtime/text/ref_string.h"
#include "transport/gateway/db_call.h"

class DatabaseSerialization;

// One member of a share as the membership list names it.
struct NetworkMemberRow {
    uint64_t ClientId = 0;
    bool IsOwn = false;  // the client belongs to this account
    bool operator==(const NetworkMemberRow&) const = default;
};
using NetworkMemberRows = std::map<uint64_t, std::vector<NetworkMemberRow>>;  // share id -> members in answer order

// One computer of the account as the host list names it.
struct HostListRow {
    TJUXStringW Name;
    bool IsOnline = false;
};
using HostListRows = std::map<uint64_t, HostListRow>;  // client id -> host

// One share's size for the share-size report (16 bytes: the report's table rows point into these).
struct ShareSizeRow {
    uint64_t ShareId = 0;
    uint64_t Size = 0;
};
static_assert(sizeof(ShareSizeRow) == 16);

// The procedures.
extern const DbCallDescriptor kDbNetworkNameListFromHost;
extern const DbCallDescriptor kDbNetworksMemberList;
extern const DbCallDescriptor kDbGetHostList;
extern const DbCallDescriptor kDbShareTrackingSet;
extern const DbCallDescriptor kDbSetHostOSType;

// Error counters.
inline constexpr int32_t kErrorNameListCall = 0xC00;
inline constexpr int32_t kErrorNameListReturn = 0xC01;
inline constexpr int32_t kErrorMemberListCall = 0xC02;
inline constexpr int32_t kErrorMemberListReturn = 0xC03;
inline constexpr int32_t kErrorHostListCall = 0xC04;
inline constexpr int32_t kErrorHostListReturn = 0xC05;
inline constexpr int32_t kErrorShareTrackingCall = 0xC06;
inline constexpr int32_t kErrorShareTrackingReturn = 0xC07;
inline constexpr int32_t kErrorHostOSTypeCall = 0xC08;
inline constexpr int32_t kErrorHostOSTypeReturn = 0xC09;

// At most this many shares go into one share-size report.
inline constexpr size_t kShareTrackingMaxRows = 500;

// The text of a transport or gateway failure code (19500-19510; "CDB unknown error" otherwise).
const WCHAR* CentralDBErrorText(int32_t error);

// Which saved version saveVersions writes.
enum CentralDBVersionKind : int32_t { kVersHost = 1, kVersNetworkMember = 2, kVersNetworkName = 3 };

class CentralDB {
public:
    // channel: the transport's (null answers 19501 for every call); database: null is the process's.
    explicit CentralDB(DbCallChannel* channel, DatabaseSerialization* database = nullptr);
    CentralDB(const CentralDB&) = delete;
    CentralDB& operator=(const CentralDB&) = delete;

    // Sets the three versions to 0, then to the stored preferences that are present.
    void loadVersions();
    // Stores `version` as the saved version of `kind` (kVersHost, kVersNetworkMember, anything else the
    // name list) unless it is the saved one already.
    void saveVersions(int32_t kind, int64_t version);
    int64_t savedVersion(int32_t kind) const;

    // The list calls: 0 with the rows and the list's current version (0 when nothing changed since the
    // saved version: the same version back and no rows), or 7 (logged and counted; rows left empty).
    ResultCode GetNetworkNameList(int64_t& version, NetworkNameRows& rows);
    ResultCode GetNetworksMembersList(int64_t& version, NetworkMemberRows& rows);
    ResultCode GetHostList(int64_t& version, HostListRows& rows);
    // The share sizes (the first 500 when more): 0 (also without rows, then no call is made) or 7.
    ResultCode ShareTrackingSet(const std::vector<ShareSizeRow>& rows);
    // The two system version codes: 0 or 7.
    ResultCode SetHostOSType(uint32_t codeA, uint32_t codeB);

    // The procedure calls proper: the transport's result (0 or a failure code); on 0 the procedure's
    // return value in `returnValue` and, for the lists, the new version and the call's record.
    int32_t CallNetworkNameListFromHost(int64_t version, int64_t& newVersion, std::unique_ptr<DbCallResult>& record,
                                        int32_t& returnValue);
    int32_t CallNetworksMemberList(int64_t version, int64_t& newVersion, std::unique_ptr<DbCallResult>& record,
                                   int32_t& returnValue);
    int32_t CallGetHostList(int64_t version, int64_t& newVersion, std::unique_ptr<DbCallResult>& record,
                            int32_t& returnValue);
    int32_t CallShareTrackingSet(const ShareSizeRow* rows, uint32_t count, int32_t& returnValue);
    int32_t CallSetHostOSType(uint32_t codeA, uint32_t codeB, int32_t& returnValue);

private:
    int32_t CallList(const DbCallDescriptor& descriptor, int64_t version, int64_t& newVersion,
                     std::unique_ptr<DbCallResult>& record, int32_t& returnValue);
    DatabaseSerialization& database();

    DbCallChannel* m_channel;
    DatabaseSerialization* m_database;
    std::atomic<int64_t> m_versHost{0};
    std::atomic<int64_t> m_versNetworkMember{0};
    std::atomic<int64_t> m_versNetworkName{0};
    std::mutex m_saveLock;
};
