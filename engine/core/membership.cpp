// CFSApplication's membership synchronisation with the central database: after each successful gateway
// login, and then every 30 s ("CallHostList", "CallNameList", while polling is on), the host list, the
// share-name list and the membership list are read and applied to the Clients and SharedFolderAccess
// tables and to the share collection; every hour ("CallHostReports") the share sizes (at most once a day),
// the operating system (once per change) and the error counters (once a day) are reported. Remote share
// actions (DbCommand) are applied here too.
//
// Locks: the application lock (OnGatewayAuthenticated holds it throughout; UpdateShareNameList takes it for
// the merge), then the CallSP lock (the three threads' slots and the polling flag). The CallSP lock is held
// only to take a thread out of its slot or put it in: stopping joins the thread, which may be waiting for the
// application lock whose holder may be waiting for the CallSP lock, so every join happens outside it.
// The saved list versions are stored only after their rows were applied, so a failed update is repeated in
// full at the next call.
#include <algorithm>
#include <set>

#include "engine/core/application.h"
#include "engine/core/call_sp_thread.h"
#include "engine/core/central_db.h"
#include "engine/core/share_collection.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/version_codes.h"

namespace {

constexpr uint32_t kListPeriodMs = 30000;
constexpr uint32_t kReportPeriodMs = 3600000;
// FILETIME counts in units of 100 ns, so a day is 24 * 3600 * 10,000,000 = 864,000,000,000 of
// them.
constexpr uint64_t kDayIn100ns = 864000000000ull;
constexpr int32_t kRightsMember = 2;
constexpr int32_t kRightsFormer = 1;
constexpr uint32_t kEngineStarted = 3;

// The pointer is loaded afresh at each use, and the acquire order makes what was written before it
// was published visible to the calling thread.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Placeholder for a client whose membership row arrives before its name does: id 77 becomes
// "Client ID: 77". For an own client the next host list that carries its name replaces it through
// SaveClient.
TJUXStringW TemporaryName(uint64_t clientId) {
    TJUXStringW name;
    name.Format(u"Client ID: %I64u", clientId);
    return name;
}

// The result is in the same 100 ns units as kDayIn100ns, so the two can be added and compared
// directly.
uint64_t FileTimeNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return vesku::platform::FileTimeToUint64(now);
}

}  // namespace

// The result may be null, so the callers test it, together with isConnected(), before they use it.
CentralDB* CFSApplication::centralDB() { return m_services.network->centralDB(); }

// ---- Gateway login and the threads ----

void CFSApplication::OnGatewayAuthenticated(bool success) {
    // A call from another thread is posted to the application thread and returns at once, so the
    // rest of the method runs on that thread only.
    if (!m_appThread->isCurrentThread()) {
        PostCallWithFlag(m_appThread, &CFSApplication::OnGatewayAuthenticated, success);
        return;
    }
    // UpdateShareNameList takes this same lock again on this thread, so the lock has to be
    // re-entrant.
    CJUXLockGuard guard(&m_applicationLock);
    // A failed login only tells the listeners: the lists stay as they are and no thread is made.
    if (!success) {
        GatewayAuthDoneEvent event;
        event.success = false;
        m_env.events->fire(event);
        return;
    }
    // The names come before the memberships because UpdateShareMemberShip walks the share
    // collection, which this merge brings up to date. If either step fails, this pass makes no
    // threads and fires no event.
    if (UpdateShareNameList(true) != ER_Success) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "Application", "", "UpdateShareNameList failed");
        return;
    }
    if (UpdateShareMemberShip() != ER_Success) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "Application", "", "UpdateShareMemberShip failed");
        return;
    }
    {
        // This inner scope releases the CallSP lock before the event below is fired, so a listener
        // that starts or stops polling does not meet it held here.
        CJUXLockGuard callSP(&m_callSPLock);
        // Once the engine has stopped the threads, a login that finishes late must not create them
        // again.
        if (!m_callSPStopped) {
            // Only an empty slot is filled, so a second login keeps the threads it finds. With
            // polling off the new thread is stored without being started, and StartPollingThreads
            // starts it later. The number 1 is the type that OnCallSPThread switches on.
            if (m_callHostList == nullptr) {
                m_callHostList = std::make_unique<CallSPThread>("CallHostList", this, 1, kListPeriodMs);
                if (m_polling) m_callHostList->Start();
            }
            if (m_callNameList == nullptr) {
                m_callNameList = std::make_unique<CallSPThread>("CallNameList", this, 2, kListPeriodMs);
                if (m_polling) m_callNameList->Start();
            }
            // The reports do not depend on m_polling: this thread starts as soon as it is made,
            // and StartPollingThreads and StopPollingThreads leave it alone.
            if (m_callHostReports == nullptr) {
                m_callHostReports = std::make_unique<CallSPThread>("CallHostReports", this, 3, kReportPeriodMs);
                m_callHostReports->Start();
            }
        }
    }
    GatewayAuthDoneEvent event;
    event.success = true;
    m_env.events->fire(event);
}

// Before the first login both slots are empty and only the flag is set; the login then reads it
// and starts the threads it makes. A thread that is already running is not started twice.
void CFSApplication::StartPollingThreads() {
    CJUXLockGuard guard(&m_callSPLock);
    for (IFSCallSPThread* thread : {m_callHostList.get(), m_callNameList.get()}) {
        if (thread != nullptr && !thread->IsRunning()) thread->Start();
    }
    m_polling = true;
}

// Works in three steps: take both threads out of their slots under the lock, stop them without it,
// then put them back under it. While they are being stopped the slots are empty, so a login may
// fill them and StartPollingThreads may set the flag again; the last step has to cope with both.
void CFSApplication::StopPollingThreads() {
    std::unique_ptr<IFSCallSPThread> hostList;
    std::unique_ptr<IFSCallSPThread> nameList;
    {
        CJUXLockGuard guard(&m_callSPLock);
        hostList = std::move(m_callHostList);
        nameList = std::move(m_callNameList);
        m_polling = false;
    }
    if (hostList != nullptr) hostList->Stop();
    if (nameList != nullptr) nameList->Stop();
    // Declared after hostList and nameList, so on return the lock is released first and any thread
    // object left in those two is destroyed outside it.
    CJUXLockGuard guard(&m_callSPLock);
    // Back into their slots unless the engine stopped or a login made new ones meanwhile; a StartPolling
    // that came meanwhile found the slots empty, so it is honoured here.
    if (!m_callSPStopped) {
        if (m_callHostList == nullptr) m_callHostList = std::move(hostList);
        if (m_callNameList == nullptr) m_callNameList = std::move(nameList);
        if (m_polling) {
            for (IFSCallSPThread* thread : {m_callHostList.get(), m_callNameList.get()}) {
                if (thread != nullptr && !thread->IsRunning()) thread->Start();
            }
        }
    }
    // Whatever did not go back is stopped already; it is freed as the holders go.
}

// Types 1 to 3 map to indexes 0 to 2. The answer is -1 for a type outside that range, an empty
// slot, a thread that is not a CallSPThread, or one that is not running. The raw pointers are good
// only while the lock keeps the slots from being emptied.
int64_t CFSApplication::CallSPIdlePassesForTesting(uint16_t type) {
    CJUXLockGuard guard(&m_callSPLock);
    IFSCallSPThread* slots[] = {m_callHostList.get(), m_callNameList.get(), m_callHostReports.get()};
    auto* thread = type >= 1 && type <= 3 ? dynamic_cast<CallSPThread*>(slots[type - 1]) : nullptr;
    return thread != nullptr && thread->IsRunning() ? thread->IdlePassesForTesting() : -1;
}

void CFSApplication::OnCallSPThread(uint16_t type) {
    // A pass that falls outside the started state does nothing; the next one checks again.
    if (GetEngineStatus().state != kEngineStarted) return;
    if (type == 1) {
        ResultCode result = UpdateHostList();
        // Memberships are read only after the host list was applied, so that own clients already
        // have their real names and need no temporary ones. Both steps share one result, so a
        // failure in either is logged and counted under the host list.
        if (result == ER_Success) result = UpdateShareMemberShip();
        if (result != ER_Success) {
            JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"CallSP for GetHostList: %ls (%d)",
                   ResultCodeName(result).CStr(), static_cast<int32_t>(result));
            FSAddError(kErrorCallHostList);
        }
    } else if (type == 2) {
        const ResultCode result = UpdateShareNameList(false);
        if (result != ER_Success) {
            JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"CallSP for UpdateShareNameList: %ls (%d)",
                   ResultCodeName(result).CStr(), static_cast<int32_t>(result));
            FSAddError(kErrorCallNameList);
        }
    } else if (type == 3) {
        // The results are not looked at: the first two reports store what was sent only on
        // success, so a failed one is tried again at the next hourly pass.
        ReportShareSizes();
        ReportHostOSType();
        ReportErrorCounters();
    }
}

// ---- The lists ----

void CFSApplication::SaveClient(const ClientInfo& client) {
    ClientInfo existing;
    if (!m_env.database->getClient(client.ID, existing)) {
        m_env.database->insertClient(client);
    } else if (!client.ClientName.IsEmpty()) {
        m_env.database->updateClient(client);
    }
}

ResultCode CFSApplication::UpdateHostList() {
    CentralDB* db = centralDB();
    if (!m_services.network->isConnected() || db == nullptr) return ER_GWDisconnected;
    int64_t version = 0;
    HostListRows hosts;
    const ResultCode listed = db->GetHostList(version, hosts);
    if (listed != ER_Success) return listed;
    // Version 0 without rows carries nothing to apply. Going on would be harmful: with no hosts
    // listed, the loop below would take each own client for a vanished one and delete it.
    if (version == 0 && hosts.empty()) return ER_Success;
    for (const auto& [clientId, host] : hosts) {
        ClientInfo client;
        // The stored row is read first so that fields the list does not carry keep their values;
        // for a new client the defaults stay.
        m_env.database->getClient(clientId, client);
        client.ID = clientId;
        client.ClientName = host.Name;
        client.IsOnline = host.IsOnline;
        client.IsOwn = true;
        SaveClient(client);
    }
    std::vector<ClientInfo> clients;
    m_env.database->getClients(clients);
    // Removes own clients that the list no longer names. With hosts {1, 2} and stored clients 1
    // (own), 3 (own) and 9 (not own), client 3 is deleted, while 9 stays because it is not an own
    // client.
    for (const ClientInfo& client : clients) {
        if (hosts.count(client.ID) != 0 || !client.IsOwn) continue;
        // The client's share rights are withdrawn before its row is deleted, and a client whose
        // rights could not be withdrawn is kept.
        if (LeaveAllJoinedSharesForClient(client.ID) != ER_Success) continue;
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"", u"Deleting client: %I64u", client.ID);
        m_env.database->deleteClient(client.ID);
    }
    // Rows that came with version 0 are applied as well, but they leave the saved version
    // untouched.
    if (version != 0) db->saveVersions(kVersHost, version);
    return ER_Success;
}

ResultCode CFSApplication::UpdateShareNameList(bool afterAuthentication) {
    if (!m_services.network->isConnected()) return ER_GWDisconnected;
    NetworkNameRows rows;
    uint64_t version = 0;
    // The service is asked before this method takes the application lock, so a slow answer on the
    // polling thread does not hold up other users of the lock. After a login the caller already
    // holds it.
    const ResultCode listed = m_services.network->getNetworkNameList(rows, version);
    if (listed != ER_Success) return listed;
    CJUXLockGuard guard(&m_applicationLock);
    ResultCode merged = ER_Success;
    bool pending = false;
    if (version != 0 || !rows.empty()) {
        std::vector<uint64_t> leave;
        // The merge only collects the ids of the shares to leave. The leaving is done in the loop
        // below, still under the application lock and whatever result the merge gave.
        merged = m_env.shares->MergeShareList(rows, leave, pending, afterAuthentication);
        for (uint64_t shareId : leave) {
            JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Leaving: %ls (UpdateShareNameList)",
                   ShareLogText(shareId).CStr());
            NetworkLeave(shareId);
        }
    }
    // While the merge reports something pending, the version is held back, so the next call gets
    // the same rows again and can finish the work.
    if (merged == ER_Success && version != 0 && !pending) {
        if (CentralDB* db = centralDB()) {
            db->saveVersions(kVersNetworkName, static_cast<int64_t>(version));
        } else {
            // The name list comes from the network service, not from CentralDB, so it can arrive
            // while there is no CentralDB object. The version then goes straight into the
            // preferences as decimal text, for example "42".
            TJUXStringW text;
            text.Format(u"%I64d", static_cast<int64_t>(version));
            m_env.database->setPreference(TJUXStringW(u"VersNetworkName"), text);
        }
    }
    return merged;
}

ResultCode CFSApplication::UpdateShareMemberShip() {
    CentralDB* db = centralDB();
    if (!m_services.network->isConnected() || db == nullptr) return ER_GWDisconnected;
    int64_t version = 0;
    NetworkMemberRows members;
    const ResultCode listed = db->GetNetworksMembersList(version, members);
    if (listed != ER_Success) return listed;
    // As with the host list, version 0 without rows means there is nothing to apply, and it must
    // not be read as "no share has members".
    if (version == 0 && members.empty()) return ER_Success;
    for (const auto& [shareId, rows] : members) UpdateOneShareMemberShipFromRows(shareId, rows);
    // Only an answer with a version is taken as the full list. If the collection holds shares A
    // and B and the rows name only A, then B has no members left and its stored ones lose their
    // rights. Rows with version 0 change just the shares they name.
    if (version != 0) {
        CFSShareCollection::ShareMap shares;
        // The loop runs over a copy, so the collection itself is not being walked while the
        // database is updated.
        m_env.shares->CopyShareMap(shares);
        for (const auto& [shareId, share] : shares) {
            if (members.count(shareId) == 0) UpdateOneShareMemberShip(shareId);
        }
        db->saveVersions(kVersNetworkMember, version);
    }
    return ER_Success;
}

// Purely diagnostic: the callers carry on for an unknown share. The level is tested first to save
// the lookup when debug lines are not wanted.
void CFSApplication::LogUnknownShare(uint64_t shareId, const char16_t* what) {
    if (!JUXLogWanted(Logger(), JUX_LOG_DEBUG)) return;
    ShareInfo share;
    if (!m_env.shares->GetShare(shareId, share))
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"", u"Share not found for update %ls membership: %I64u", what,
               shareId);
}

// Compares the stored members with the rows and writes only the differences. With members {1, 2}
// and rows {2, 3}, client 3 is granted kRightsMember, client 1 is set to kRightsFormer, and for
// client 2 only the client row is refreshed.
void CFSApplication::UpdateOneShareMemberShipFromRows(uint64_t shareId, const std::vector<NetworkMemberRow>& rows) {
    std::vector<uint64_t> members;
    m_env.database->getClientsOfShare(shareId, members);
    LogUnknownShare(shareId, u"share");
    std::vector<uint64_t> grants;
    std::set<uint64_t> listed;
    for (const NetworkMemberRow& row : rows) {
        // Recorded for old and new members alike, because the removal loop below treats any stored
        // member missing from this set as gone.
        listed.insert(row.ClientId);
        ClientInfo client;
        const bool exists = m_env.database->getClient(row.ClientId, client);
        if (std::find(members.begin(), members.end(), row.ClientId) != members.end()) {
            client.ID = row.ClientId;
            // The name was filled by getClient when the client exists. An own client without a row
            // gets the placeholder; another user's is inserted with an empty name.
            if (!exists && row.IsOwn) client.ClientName = TemporaryName(row.ClientId);
            client.IsOwn = row.IsOwn;
            SaveClient(client);
            continue;
        }
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
               u"UpdateOneShareMemberShip 2: adding client permission: %I64u for share: %I64u", row.ClientId, shareId);
        // `members` is not extended as the rows are read, so a client listed twice reaches this
        // point twice; the check keeps it in the grant once. Its second row also finds the client
        // already inserted below.
        if (std::find(grants.begin(), grants.end(), row.ClientId) == grants.end()) grants.push_back(row.ClientId);
        if (!exists) {
            JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
                   u"Client not found in local DB, creating temporary: %I64u", row.ClientId);
            m_env.database->insertClient({row.ClientId, TemporaryName(row.ClientId), false, row.IsOwn});
        }
    }
    // Runs after the loop, so each client granted here has a row in the client table by now.
    if (!grants.empty()) m_env.database->setShareAccessList(shareId, kRightsMember, grants);
    std::vector<uint64_t> removed;
    for (uint64_t clientId : members) {
        if (listed.count(clientId) != 0) continue;
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
               u"UpdateOneShareMemberShip 2: removing client permission: %I64u for share: %I64u", clientId, shareId);
        removed.push_back(clientId);
    }
    if (!removed.empty()) {
        m_env.database->setShareAccessList(shareId, kRightsFormer, removed);
        // A former member serves no more downloads of the share: its queued jobs there go.
        for (uint64_t clientId : removed) m_env.database->deleteJobsOfClientInShare(clientId, shareId);
    }
}

// For a share that a full list does not mention: with no rows to compare, each stored member
// becomes a former one and its queued jobs in the share are deleted.
void CFSApplication::UpdateOneShareMemberShip(uint64_t shareId) {
    std::vector<uint64_t> members;
    m_env.database->getClientsOfShare(shareId, members);
    LogUnknownShare(shareId, u"share");
    if (members.empty()) return;
    for (uint64_t clientId : members) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
               u"UpdateOneShareMemberShip 1: removing client permission: %I64u for share: %I64u", clientId, shareId);
    }
    m_env.database->setShareAccessList(shareId, kRightsFormer, members);
    for (uint64_t clientId : members) m_env.database->deleteJobsOfClientInShare(clientId, shareId);
}

// Changes the local database only. The access list is written per share, so a client in three
// shares takes three calls; a client in none takes no call and still gives ER_Success.
ResultCode CFSApplication::LeaveAllJoinedSharesForClient(uint64_t clientId) {
    std::vector<uint64_t> shares;
    m_env.database->getSharesOfClient(clientId, shares);
    for (uint64_t shareId : shares) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
               u"LeaveAllJoinedSharesForClient: removing client permission: %I64u for share: %I64u", clientId, shareId);
        m_env.database->setShareAccessList(shareId, kRightsFormer, {clientId});
    }
    return ER_Success;
}

ResultCode CFSApplication::UpdateClientMemberShipToOneShare(uint64_t shareId, uint64_t clientId, int32_t rights) {
    LogUnknownShare(shareId, u"client");
    ClientInfo client;
    // The client row is made before the rights that refer to it, even when the rights being set
    // are those of a former member. The new row is marked as not own; a later host or membership
    // list that says otherwise corrects it.
    if (!m_env.database->getClient(clientId, client)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"", u"Client not found in local DB, creating temporary: %I64u",
               clientId);
        m_env.database->insertClient({clientId, TemporaryName(clientId), false, false});
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"",
           u"UpdateClientMemberShipToOneShare: set client: %I64u permission: %d for share: %I64u", clientId, rights,
           shareId);
    m_env.database->setShareAccessList(shareId, rights, {clientId});
    return ER_Success;
}

// ---- Reports ----

ResultCode CFSApplication::ReportShareSizes() {
    // Stays 0 when no report time was stored, which makes the first report due at once.
    uint64_t last = 0;
    m_env.database->getLastReportedShareTime(last);
    const uint64_t now = FileTimeNow();
    // The day is added to `last` instead of subtracting `last` from `now`: the values are
    // unsigned, and if the clock was set back the difference would wrap to a huge number and look
    // overdue. With the last report 23 hours ago this returns; at 24 hours it goes on.
    if (now < last + kDayIn100ns) return ER_Success;
    std::map<uint64_t, uint64_t> sizes;
    m_env.database->getChangedShareSizes(sizes);
    // The report time is not moved when nothing changed, so a size that changes later is sent at
    // the next hourly pass without a further day's wait.
    if (sizes.empty()) return ER_Success;
    CentralDB* db = centralDB();
    if (!m_services.network->isConnected() || db == nullptr) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "Application", "", "Failed to report shares sizes to the central DB.");
        return ER_GWDisconnected;
    }
    std::vector<ShareSizeRow> rows;
    // The map is ordered by share id, so the rows are too, and cutting the map's tail after the
    // send keeps the entries that match the first rows.
    for (const auto& [shareId, size] : sizes) rows.push_back({shareId, size});
    const ResultCode result = db->ShareTrackingSet(rows);
    if (result != ER_Success) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "Application", "", "Failed to report shares sizes to the central DB.");
        return result;
    }
    JUXLogA(Logger(), JUX_LOG_DEBUG, "Application", "",
            "Shares sizes have been reported to the central DB successfully.");
    // Only what was sent counts as reported; shares past the report's limit go in the next one.
    if (sizes.size() > kShareTrackingMaxRows) sizes.erase(std::next(sizes.begin(), kShareTrackingMaxRows), sizes.end());
    // Storing `now` starts the next day's wait, also for shares cut off above. The failure paths
    // return before this line, so after them the report is still due at the next pass.
    m_env.database->setReportedShareSizes(sizes, now);
    return ER_Success;
}

ResultCode CFSApplication::ReportHostOSType() {
    DWORD codeA = 0;
    DWORD codeB = 0;
    JUXGetWindowsVersionCodes(&codeA, &codeB);
    uint32_t lastA = 0;
    uint32_t lastB = 0;
    m_env.database->getLastReportedOS(lastA, lastB);
    // Both codes must match; a change in either one triggers a new report.
    if (lastA == codeA && lastB == codeB) return ER_Success;
    CentralDB* db = centralDB();
    // The order of the conditions matters: the call is made only when connected and with a
    // non-null db. If any part fails, the stored codes stay old and the next hourly pass tries
    // again, although the method returns ER_Success either way.
    if (m_services.network->isConnected() && db != nullptr && db->SetHostOSType(codeA, codeB) == ER_Success) {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "Application", "",
                "Host OS type has been reported to the central DB successfully.");
        m_env.database->setLastReportedOS(codeA, codeB);
    } else {
        JUXLogA(Logger(), JUX_LOG_DEBUG, "Application", "", "Failed to report host OS type to the central DB.");
    }
    return ER_Success;
}

// ---- Remote share actions ----

bool CFSApplication::OnShareAction(const DbCommand& command) {
    // Both log texts are made before the action runs, since actions 5 and 6 remove the very share
    // or client that they describe.
    const TJUXStringW share = ShareLogText(command.shareId);
    const TJUXStringW peer = ClientIdToString(command.peerClientId, *m_env.database);
    ResultCode result = ER_Success;
    switch (command.action) {
        case 2:
            result = SetStorageState(command.shareId, command.storageFlag);
            if (result != ER_Success) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
                       u"Couldn't set cloud state to %ls for share %ls, error: %ls",
                       command.storageFlag ? u"true" : u"false", share.CStr(), ResultCodeName(result).CStr());
                FSAddError(kErrorRemoteSetCloud);
            }
            break;
        case 3: {
            ShareInfo known;
            // The rights are set only for a share in the collection. For an unknown one the error
            // is logged and counted, but `result` is still ER_Success, so the method returns true.
            if (!m_env.shares->GetShare(command.shareId, known)) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
                       u"Remotely joined share %ls was not in the list of shares.", share.CStr());
                FSAddError(kErrorRemoteJoinUnknown);
                break;
            }
            result = UpdateClientMemberShipToOneShare(command.shareId, command.peerClientId, kRightsMember);
            if (result != ER_Success) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
                       u"Couldn't join share %ls for client %ls, error: %ls", share.CStr(), peer.CStr(),
                       ResultCodeName(result).CStr());
                FSAddError(kErrorRemoteJoin);
            }
            break;
        }
        case 4:
            // Unlike a join, a leave is applied without requiring the share to be in the
            // collection.
            result = UpdateClientMemberShipToOneShare(command.shareId, command.peerClientId, kRightsFormer);
            if (result != ER_Success) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
                       u"Couldn't leave share %ls for client %ls, error: %ls", share.CStr(), peer.CStr(),
                       ResultCodeName(result).CStr());
                FSAddError(kErrorRemoteLeave);
            }
            break;
        case 5:
            result = RemoveShareLocally(command.shareId);
            if (result != ER_Success) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Couldn't delete share %ls, error: %ls",
                       share.CStr(), ResultCodeName(result).CStr());
                FSAddError(kErrorRemoteDelete);
            }
            break;
        case 6: {
            // The peer's rights in its shares are withdrawn first and its row is deleted after
            // that; a failure in the first step keeps the row.
            result = LeaveAllJoinedSharesForClient(command.peerClientId);
            if (result != ER_Success) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
                       u"Couldn't leave all shares for client %ls, error: %ls", peer.CStr(),
                       ResultCodeName(result).CStr());
                FSAddError(kErrorRemoteUninstall);
                break;
            }
            ClientInfo client;
            // If the command comes again after the client is gone, nothing is found or deleted and
            // the action still succeeds.
            if (m_env.database->getClient(command.peerClientId, client)) {
                JUXLog(Logger(), JUX_LOG_DEBUG, u"Application", u"", u"HostUninstall, deleting client: %I64u",
                       command.peerClientId);
                m_env.database->deleteClient(command.peerClientId);
            }
            break;
        }
        // Other action codes are ignored and reported as success.
        default:
            break;
    }
    return result == ER_Success;
}
