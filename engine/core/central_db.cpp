/*
 * Fetches the lists of share names, share members and hosts from the central database and reports
 * share sizes and the host's OS type to it, each through one stored procedure. A list call sends
 * the version last saved and turns the returned rows into a map; the new version goes back to the
 * caller and is not stored until saveVersions is called with it. The saved versions live in
 * atomics, backed by preferences in the local database, and loadVersions fills them. A failed call
 * is logged, counted and reported as ER_CentralDBError. Column layouts and the destinations that
 * read them match by position, so they have to change together.
 */
#include "engine/core/central_db.h"

#include <algorithm>
#include <cstring>

#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "runtime/log/logger.h"
#include "runtime/text/encoding.h"

namespace {

// One 64-bit value, used on both sides of a list call: the version sent and the version returned.
constexpr DbColumnType kVersion[] = {{kDbInt64, 0}};

// Each of these limits sizes both the column in the layout and the local buffer its text is read
// into, so the two cannot drift apart.
constexpr uint32_t kNameChars = 79;
constexpr uint32_t kEmailChars = 69;
constexpr uint32_t kPersonNameChars = 89;

// GetNetworkNameList lists its destinations in exactly this order. The three texts after Name are
// the inviter's email, first name and last name.
constexpr DbColumnType kNameListColumns[] = {
    {kDbInt64, 0},                                    // share id
    {kDbUInt8, 0},                                    // CentralDBID
    {kDbWideText, static_cast<int32_t>(kNameChars)},  // Name
    {kDbWideText, static_cast<int32_t>(kEmailChars)},
    {kDbWideText, static_cast<int32_t>(kPersonNameChars)},
    {kDbWideText, static_cast<int32_t>(kPersonNameChars)},
    {kDbUInt8, 0},   // IsMember
    {kDbUInt8, 0},   // HasStorage
    {kDbUInt8, 0},   // IsOwner
    {kDbUInt8, 0},   // spare
    {kDbUInt8, 0},   // HasInvitation
    {kDbUInt16, 0},  // ShardDBId
    {kDbUInt8, 0},   // IsHS
};
// Share id, client id and the flag for the host's own entry. A share appears once per member.
constexpr DbColumnType kMemberListColumns[] = {{kDbInt64, 0}, {kDbInt64, 0}, {kDbUInt8, 0}};
// Client id, name and the online flag.
constexpr DbColumnType kHostListColumns[] = {
    {kDbInt64, 0}, {kDbWideText, static_cast<int32_t>(kNameChars)}, {kDbUInt8, 0}};

// The columns of the table parameter: share id, then size. CallShareTrackingSet passes its column
// pointers in the same order.
constexpr DbColumnType kShareSizeLayout[] = {{kDbInt64, 0}, {kDbInt64, 0}};
constexpr std::span<const DbColumnType> kShareTrackingTables[] = {kShareSizeLayout};
// The size given for the table is that of a whole ShareSizeRow, while the column pointers name
// fields of the first row. Both depend on the struct, so a change to its fields has to be carried
// into the layout above.
constexpr DbColumnType kShareTrackingParams[] = {{kDbTable, static_cast<int32_t>(sizeof(ShareSizeRow))}};

// Four single bytes, which together make up codeA, followed by codeB as a whole.
constexpr DbColumnType kHostOSTypeParams[] = {
    {kDbUInt8, 0}, {kDbUInt8, 0}, {kDbUInt8, 0}, {kDbUInt8, 0}, {kDbInt32, 0}};

// Loaded anew for each message, so a logger installed later is picked up. The acquire order pairs
// with a releasing store, which makes the logger's contents visible along with the pointer.
JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// These names are the keys under which versions are kept between runs; after a rename loadVersions
// would find nothing and begin at 0. Any kind other than the first two counts as the name list, as
// it does in savedVersion and saveVersions.
const WCHAR* KeyOf(int32_t kind) {
    switch (kind) {
        case kVersHost:
            return u"VersHost";
        case kVersNetworkMember:
            return u"VersNetworkMember";
        default:
            return u"VersNetworkName";
    }
}

}  // namespace

// The parts are the procedure's name, its input, its output, the columns of its rows and the
// layouts of its table parameters. The three list procedures differ only in name and columns,
// which lets CallList serve them all.
const DbCallDescriptor kDbNetworkNameListFromHost{
    "sy_NetworkNameListFromHost", kVersion, kVersion, kNameListColumns, {}};
const DbCallDescriptor kDbNetworksMemberList{"sy_NetworksMemberList_v2", kVersion, kVersion, kMemberListColumns, {}};
const DbCallDescriptor kDbGetHostList{"sy_GetHostList", kVersion, kVersion, kHostListColumns, {}};
// The one procedure here with a table parameter. It yields neither output parameters nor rows, so
// its return value is the only answer.
const DbCallDescriptor kDbShareTrackingSet{"sy_ShareTrackingSet", kShareTrackingParams, {}, {}, kShareTrackingTables};
const DbCallDescriptor kDbSetHostOSType{"sy_SetHostOSType", kHostOSTypeParams, {}, {}, {}};

// Returns literals, so the caller frees nothing and may pass the text straight to a log call. The
// log lines print the number as well, which keeps a code outside 19500 to 19510 recognisable.
const WCHAR* CentralDBErrorText(int32_t error) {
    switch (error) {
        case 19500:
            return u"ERROR_DB_BASE";
        case 19501:
            return u"CDB is off line";
        case 19502:
            return u"Invalid stored procedure requested";
        case 19503:
            return u"The DoS filter of the SP locked the host out";
        case 19504:
            return u"Invalid request format";
        case 19505:
            return u"Invalid parameter supplied";
        case 19506:
            return u"DB queue full";
        case 19507:
            return u"Call timed out";
        case 19508:
            return u"Cancelled";
        case 19509:
            return u"SP call failed";
        case 19510:
            return u"SP call request is too long";
        default:
            return u"CDB unknown error";
    }
}

// Neither pointer is owned. A null database selects the process-wide instance.
CentralDB::CentralDB(DbCallChannel* channel, DatabaseSerialization* database)
    : m_channel(channel), m_database(database) {}

// The shared instance is looked up on each use and not in the constructor, so building a CentralDB
// without a database does not touch it yet.
DatabaseSerialization& CentralDB::database() {
    return m_database != nullptr ? *m_database : DatabaseSerialization::getInstance();
}

void CentralDB::loadVersions() {
    // Held across reading the preferences and storing the atomics. Without it a saveVersions in
    // between could be overwritten with the older value read before.
    std::lock_guard guard(m_saveLock);
    for (int32_t kind : {kVersHost, kVersNetworkMember, kVersNetworkName}) {
        int64_t version = 0;
        TJUXStringW text;
        // A missing preference leaves the version at 0, which is also what the next list call then
        // sends.
        if (database().getPreference(TJUXStringW(KeyOf(kind)), text)) version = JUXStrToInt64DecW(text.CStr());
        (kind == kVersHost            ? m_versHost
         : kind == kVersNetworkMember ? m_versNetworkMember
                                      : m_versNetworkName)
            .store(version);
    }
    JUXLog(MainLogger(), JUX_LOG_INFO, u"CentralDB", u"",
           u"Loaded DB versions: Network version: %I64d, Membership version: %I64d, Host version: %I64d",
           m_versNetworkName.load(), m_versNetworkMember.load(), m_versHost.load());
}

// Takes no lock, so it does not wait for a save in progress; until that save is complete it
// returns the former version.
int64_t CentralDB::savedVersion(int32_t kind) const {
    switch (kind) {
        case kVersHost:
            return m_versHost.load();
        case kVersNetworkMember:
            return m_versNetworkMember.load();
        default:
            return m_versNetworkName.load();
    }
}

void CentralDB::saveVersions(int32_t kind, int64_t version) {
    std::atomic<int64_t>& saved = kind == kVersHost            ? m_versHost
                                  : kind == kVersNetworkMember ? m_versNetworkMember
                                                               : m_versNetworkName;
    std::lock_guard guard(m_saveLock);
    // Checked under the lock, so an unchanged version costs no database write. Only equality
    // matters: with 12 saved, a call with 0 is written too and sets the version back.
    if (saved.load() == version) return;
    TJUXStringW text;
    text.Format(u"%I64d", version);
    // The preference is written before the atomic, so a version seen through savedVersion has
    // already been passed to the database.
    database().setPreference(TJUXStringW(KeyOf(kind)), text);
    saved.store(version);
}

// ---- The procedure calls ----

int32_t CentralDB::CallList(const DbCallDescriptor& descriptor, int64_t version, int64_t& newVersion,
                            std::unique_ptr<DbCallResult>& record, int32_t& returnValue) {
    // Both outputs are cleared first, so after a failed call the caller finds 0 and not a value
    // from an earlier one.
    newVersion = 0;
    returnValue = 0;
    const int32_t result =
        ExecuteDbCall(m_channel, descriptor, &record, false, {DbParam::Int64(version)}, {DbDest::Of(&newVersion)});
    // The record is touched only after a result of 0; on an error the pointer is not relied on,
    // and the return value stays 0.
    if (result == 0) returnValue = record->returnValue();
    return result;
}

int32_t CentralDB::CallNetworkNameListFromHost(int64_t version, int64_t& newVersion,
                                               std::unique_ptr<DbCallResult>& record, int32_t& returnValue) {
    return CallList(kDbNetworkNameListFromHost, version, newVersion, record, returnValue);
}

int32_t CentralDB::CallNetworksMemberList(int64_t version, int64_t& newVersion, std::unique_ptr<DbCallResult>& record,
                                          int32_t& returnValue) {
    return CallList(kDbNetworksMemberList, version, newVersion, record, returnValue);
}

int32_t CentralDB::CallGetHostList(int64_t version, int64_t& newVersion, std::unique_ptr<DbCallResult>& record,
                                   int32_t& returnValue) {
    return CallList(kDbGetHostList, version, newVersion, record, returnValue);
}

int32_t CentralDB::CallShareTrackingSet(const ShareSizeRow* rows, uint32_t count, int32_t& returnValue) {
    returnValue = 0;
    // With no rows there is no first element to take an address from, so the column pointers are
    // null. ShareTrackingSet does not get here with an empty list, but a direct caller may.
    const DbTableColumn columns[] = {{count > 0 ? &rows[0].ShareId : nullptr, nullptr},
                                     {count > 0 ? &rows[0].Size : nullptr, nullptr}};
    std::unique_ptr<DbCallResult> record;
    const int32_t result =
        ExecuteDbCall(m_channel, kDbShareTrackingSet, &record, false, {DbParam::Table(count, columns)});
    if (result == 0) returnValue = record->returnValue();
    return result;
}

int32_t CentralDB::CallSetHostOSType(uint32_t codeA, uint32_t codeB, int32_t& returnValue) {
    returnValue = 0;
    std::unique_ptr<DbCallResult> record;
    // codeA is sent byte by byte, lowest first: 0x0A0B0C0D becomes 13, 12, 11, 10. The masks keep
    // each value within the one-byte columns of the layout; the last shift needs none, since an
    // unsigned shift fills with zeros. The cast of codeB keeps its bits, so 0xFFFFFFFF travels as
    // -1.
    const int32_t result = ExecuteDbCall(
        m_channel, kDbSetHostOSType, &record, false,
        {DbParam::Int32(static_cast<int32_t>(codeA & 0xFF)), DbParam::Int32(static_cast<int32_t>(codeA >> 8 & 0xFF)),
         DbParam::Int32(static_cast<int32_t>(codeA >> 16 & 0xFF)), DbParam::Int32(static_cast<int32_t>(codeA >> 24)),
         DbParam::Int32(static_cast<int32_t>(codeB))});
    if (result == 0) returnValue = record->returnValue();
    return result;
}

// ---- The engine's calls ----

// A failed call (the transport's or the gateway's error) and a procedure that returned non-zero: each
// logged with its text and counted once; the result is 7. The log texts must stay literals.
#define VESKU_CENTRAL_DB_FAIL(text, error, counter)                                           \
    (JUXLog(MainLogger(), JUX_LOG_ERROR, u"CentralDB", u"", text u", error %d, %ls", (error), \
            CentralDBErrorText(error)),                                                       \
     FSAddError(counter), ER_CentralDBError)
// A comma expression: it logs, counts the error and then has the value ER_CentralDBError, so a
// caller can return it directly. The name is joined to the neighbouring literals at compile time.
#define VESKU_CENTRAL_DB_RETURNED(name, value, counter)                           \
    (JUXLog(MainLogger(), JUX_LOG_ERROR, u"CentralDB", u"",                       \
            u"Central DB returns an error when calling " name u": %d.", (value)), \
     FSAddError(counter), ER_CentralDBError)

// On any failure version holds the saved one and rows is empty, so a caller that saves the version
// regardless changes nothing.
ResultCode CentralDB::GetNetworkNameList(int64_t& version, NetworkNameRows& rows) {
    const int64_t saved = m_versNetworkName.load();
    version = saved;
    rows.clear();
    std::unique_ptr<DbCallResult> record;
    int64_t returned = 0;
    int32_t returnValue = 0;
    const int32_t error = CallNetworkNameListFromHost(saved, returned, record, returnValue);
    // The call's own error is tested before the procedure's return value, because the latter is
    // filled in only when the call went through.
    if (error != 0) return VESKU_CENTRAL_DB_FAIL(u"Couldn't get network name list", error, kErrorNameListCall);
    if (returnValue != 0) return VESKU_CENTRAL_DB_RETURNED(u"GetNetworkNameList", returnValue, kErrorNameListReturn);
    version = returned;
    for (uint32_t i = 0; i < record->rowCount(); ++i) {
        int64_t shareId = 0;
        WCHAR name[kNameChars];
        WCHAR email[kEmailChars];
        WCHAR first[kPersonNameChars];
        WCHAR last[kPersonNameChars];
        // Flags arrive as bytes and are turned into bool by comparing with 0, so any non-zero
        // value counts as true. Spare and ShardDBId keep their numbers and are read straight into
        // the row.
        uint8_t isMember = 0, hasStorage = 0, isOwner = 0, hasInvitation = 0, isHS = 0;
        NetworkNameRow row;
        GetDbCallResultRow(
            *record, i, false,
            {DbDest::Of(&shareId), DbDest::Of(&row.CentralDBID), DbDest::Wide(name, kNameChars),
             DbDest::Wide(email, kEmailChars), DbDest::Wide(first, kPersonNameChars),
             DbDest::Wide(last, kPersonNameChars), DbDest::Of(&isMember), DbDest::Of(&hasStorage), DbDest::Of(&isOwner),
             DbDest::Of(&row.Spare), DbDest::Of(&hasInvitation), DbDest::Of(&row.ShardDBId), DbDest::Of(&isHS)});
        row.Name = TJUXStringW(name);
        row.InviterEmail = TJUXStringW(email);
        row.InviterFirstName = TJUXStringW(first);
        row.InviterLastName = TJUXStringW(last);
        row.IsMember = isMember != 0;
        row.HasStorage = hasStorage != 0;
        row.IsOwner = isOwner != 0;
        row.HasInvitation = hasInvitation != 0;
        row.IsHS = isHS != 0;
        // The id is read as signed and used as an unsigned key. If a share came twice, the later
        // row would replace the earlier one.
        rows[static_cast<uint64_t>(shareId)] = std::move(row);
    }
    // A version of 0 tells the caller that nothing changed. With 41 saved: 41 and no rows gives 0,
    // 41 with rows gives 41, and 42 with no rows gives 42, since the list may have become empty.
    if (returned == saved && rows.empty()) version = 0;
    return ER_Success;
}

ResultCode CentralDB::GetNetworksMembersList(int64_t& version, NetworkMemberRows& rows) {
    const int64_t saved = m_versNetworkMember.load();
    version = saved;
    rows.clear();
    std::unique_ptr<DbCallResult> record;
    int64_t returned = 0;
    int32_t returnValue = 0;
    const int32_t error = CallNetworksMemberList(saved, returned, record, returnValue);
    if (error != 0) return VESKU_CENTRAL_DB_FAIL(u"Couldn't get network member list", error, kErrorMemberListCall);
    // Logged before the return value is judged, so the returned version is on record even when the
    // procedure reports an error.
    JUXLog(MainLogger(), JUX_LOG_DEBUG, u"CentralDB", u"",
           u"NetworksMemberList current version=%I64d, returned version=%I64d", saved, returned);
    if (returnValue != 0)
        return VESKU_CENTRAL_DB_RETURNED(u"GetNetworksMembersList", returnValue, kErrorMemberListReturn);
    version = returned;
    bool any = false;
    for (uint32_t i = 0; i < record->rowCount(); ++i) {
        uint64_t shareId = 0;
        uint64_t clientId = 0;
        uint8_t isOwn = 0;
        GetDbCallResultRow(*record, i, false, {DbDest::Of(&shareId), DbDest::Of(&clientId), DbDest::Of(&isOwn)});
        JUXLog(MainLogger(), JUX_LOG_DEBUG, u"CentralDB", u"",
               u"NetworksMemberList row=%u: networkID=%I64u, clientID=%I64u, isOwn=%ls", i, shareId, clientId,
               isOwn != 0 ? u"true" : u"false");
        // Rows are grouped by share, and the entry for a share is created by its first row. Rows
        // (5, 100), (5, 200), (6, 100) give share 5 two members and share 6 one, in the order
        // received; a repeated pair is kept twice.
        rows[shareId].push_back({clientId, isOwn != 0});
        any = true;
    }
    // Same signal as for the names: an unchanged version without a single row becomes 0, while a
    // new version without rows is passed on as it is.
    if (returned == saved && !any) version = 0;
    return ER_Success;
}

// Follows the pattern of the name list with its own version and error counters, so a failure here
// leaves the other two lists' versions alone.
ResultCode CentralDB::GetHostList(int64_t& version, HostListRows& rows) {
    const int64_t saved = m_versHost.load();
    version = saved;
    rows.clear();
    std::unique_ptr<DbCallResult> record;
    int64_t returned = 0;
    int32_t returnValue = 0;
    const int32_t error = CallGetHostList(saved, returned, record, returnValue);
    if (error != 0) return VESKU_CENTRAL_DB_FAIL(u"Couldn't get host list", error, kErrorHostListCall);
    if (returnValue != 0) return VESKU_CENTRAL_DB_RETURNED(u"GetHostList", returnValue, kErrorHostListReturn);
    version = returned;
    for (uint32_t i = 0; i < record->rowCount(); ++i) {
        uint64_t clientId = 0;
        WCHAR name[kNameChars];
        uint8_t isOnline = 0;
        GetDbCallResultRow(*record, i, false,
                           {DbDest::Of(&clientId), DbDest::Wide(name, kNameChars), DbDest::Of(&isOnline)});
        // Keyed by client id; the last row for a client decides its name and online state.
        rows[clientId] = {TJUXStringW(name), isOnline != 0};
    }
    if (returned == saved && rows.empty()) version = 0;
    return ER_Success;
}

ResultCode CentralDB::ShareTrackingSet(const std::vector<ShareSizeRow>& rows) {
    // Nothing to report counts as success and makes no call.
    if (rows.empty()) return ER_Success;
    size_t count = rows.size();
    if (count > kShareTrackingMaxRows) {
        JUXLog(MainLogger(), JUX_LOG_INFO, u"CentralDB", u"",
               u"Too many shares (%lu), only the first %lu will be reported.", static_cast<uint32_t>(count),
               static_cast<uint32_t>(kShareTrackingMaxRows));
        // Only the count is lowered; the vector stays as it is and its first rows are sent. With
        // three rows too many the last three are left out and the result can still be ER_Success,
        // so the log line is the only sign of it.
        count = kShareTrackingMaxRows;
    }
    int32_t returnValue = 0;
    const int32_t error = CallShareTrackingSet(rows.data(), static_cast<uint32_t>(count), returnValue);
    if (error != 0)
        return VESKU_CENTRAL_DB_FAIL(u"Couldn't update share tracking info", error, kErrorShareTrackingCall);
    if (returnValue != 0) return VESKU_CENTRAL_DB_RETURNED(u"ShareTrackingSet", returnValue, kErrorShareTrackingReturn);
    return ER_Success;
}

// Involves no saved version: each call sends the codes again, and it is up to the caller to avoid
// repeats.
ResultCode CentralDB::SetHostOSType(uint32_t codeA, uint32_t codeB) {
    int32_t returnValue = 0;
    const int32_t error = CallSetHostOSType(codeA, codeB, returnValue);
    if (error != 0) return VESKU_CENTRAL_DB_FAIL(u"Couldn't update host OS type", error, kErrorHostOSTypeCall);
    if (returnValue != 0) return VESKU_CENTRAL_DB_RETURNED(u"SetHostOSType", returnValue, kErrorHostOSTypeReturn);
    return ER_Success;
}
