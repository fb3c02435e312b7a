// The engine interface of the user interface (gui_interface.h): the guard, the share-lifecycle
// operations with their log lines and counters, the folder checks and the share data key.
#include <openssl/crypto.h>

#include <algorithm>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/state/fs_file.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/envelope.h"
#include "runtime/text/text.h"

namespace {

// Error counts of the share-lifecycle operations.
constexpr int32_t kErrorListVersionZero = 516;
constexpr int32_t kErrorShareNotInList = 517;
// Counted on its own: CreateShare and JoinShare return right after it, so neither 519 nor 522 is
// added for the same failure.
constexpr int32_t kErrorVirtualClientIdZero = 518;
constexpr int32_t kErrorCreateShare = 519;
// Comes on top of 522, since JoinShare counts the unknown share first and then runs into its
// general failure branch.
constexpr int32_t kErrorJoinUnknownShare = 520;
constexpr int32_t kErrorJoinShare = 522;
// Counted by SetStorageState for the local step and by SetShareCloudState for the whole operation,
// so a failed local step adds it twice.
constexpr int32_t kErrorCloudState = 523;
constexpr int32_t kErrorLeaveShare = 524;
constexpr int32_t kErrorDeleteShare = 525;
constexpr int32_t kErrorRenameShare = 526;

// How many parents GetShareByPath climbs at most.
constexpr int kMaxPathDepth = 260;

// The pointer is loaded afresh for each line rather than kept, so a logger installed later is
// picked up. The acquire order pairs with a release store, letting this thread see the logger's
// contents as well as its address.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// The result's name for a log line (one per line: each call reuses the thread's slot).
const WCHAR* NameOf(ResultCode result) {
    // Static storage keeps the returned pointer valid after the return, and one slot per thread
    // keeps two threads from overwriting each other's name. A second call in the same log
    // statement would change the first one's text.
    thread_local TJUXStringW name;
    name = ResultCodeName(static_cast<int32_t>(result));
    return name.CStr();
}

// Clears the whole capacity and not just the length, because a buffer that was shortened can still
// hold key bytes past its end. OPENSSL_cleanse is used since a plain memset before the buffer dies
// may be optimised away. A buffer without storage just gets length 0.
void Wipe(TJUXByteBuffer& key) {
    if (key.GetData() != nullptr) OPENSSL_cleanse(key.GetData(), static_cast<size_t>(key.GetCapacity()));
    key.SetLength(0);
}

// The reason CheckFolderForSharing answers for a folder check's result.
int32_t SharingReason(ResultCode result, bool exists) {
    // With exists false the result belongs to the parent of the asked path, which shifts its
    // meaning. A parent that is itself a share puts the missing child inside that share, so
    // ER_PathIsAlreadyShared gives 5 there but kFolderIsShare for an existing folder. A parent
    // that contains a share gives the same reason either way.
    switch (result) {
        case ER_Success:
            return exists ? kFolderNoObjection : kFolderReasonNone;
        case ER_PathIsAlreadyShared:
            return exists ? kFolderIsShare : 5;
        case ER_PathHasAVesku:
            return kFolderContainsShare;
        case ER_PathIsUnderAVesku:
            return exists ? kFolderInsideShare : 5;
        default:
            return kFolderReasonNone;
    }
}

}  // namespace

// Run by the guarded operations before they take the application lock or call the service, so a
// refused call changes nothing. Some of them write their opening log line first.
ResultCode CFSApplication::EngineGuard() {
    // A failed start is told apart from one still on its way: the flag stays clear after either.
    if (m_stateUpdater.getStatus().startupResult != ER_Success) return ER_EngineFailedToStart;
    if (!m_engineStarted.load()) return ER_TimeOut;
    return ER_Success;
}

// Looks the share up at the moment of the call, so the text follows the collection: after a rename
// it shows the new name, and after a removal the id alone. Examples are [Id 4294967306 - Docs] and
// [Id 4294967306].
TJUXStringW CFSApplication::ShareLogText(uint64_t shareId) {
    ShareInfo share;
    TJUXStringW text;
    if (m_env.shares->GetShare(shareId, share)) {
        text.Format(u"[Id %I64u - %ls]", shareId, share.Name.CStr());
    } else {
        text.Format(u"[Id %I64u]", shareId);
    }
    return text;
}

// The common ending of a failed join, leave, delete or rename: one error line and one count. The
// verb is set into the sentence as it stands, so it must be a bare infinitive such as "leave".
void CFSApplication::LogShareFailure(const char16_t* verb, uint64_t shareId, ResultCode result, int32_t counter) {
    JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Failed to %ls share %ls, error: %ls (%d)", verb,
           ShareLogText(shareId).CStr(), NameOf(result), static_cast<int32_t>(result));
    FSAddError(counter);
}

bool CFSApplication::IsOnline() {
    // Tested first, so a session that is already connected does not count as online before the
    // start has succeeded.
    if (!m_engineStarted.load()) return false;
    return m_services.network->isConnected() || IsPaused();
}

void CFSApplication::GetUserBaseFolder(TJUXStringW& folder) { folder = CFSFileImpl::GetDefaultShareFolder(); }

// The guard is asked before the collection, so a known id also gives the guard's code until the
// engine has started.
ResultCode CFSApplication::GetShare(uint64_t shareId, ShareInfo& share) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    return m_env.shares->GetShare(shareId, share) ? ER_Success : ER_No_such_share;
}

// Works without the guard and on a copy, so the list can be read before the start and changing it
// leaves the collection alone. The folders come back in the shell's form; a record taken from here
// needs ToEnginePath before its folder is compared or stored, which CreateShare and JoinShareAt do
// themselves.
ResultCode CFSApplication::GetShares(std::vector<ShareInfo>& shares) {
    shares = m_env.shares->CopySharesSortedByName();
    for (ShareInfo& share : shares) share.FolderName = ToWindowsPath(share.FolderName, false);
    return ER_Success;
}

// Has two stages: an existing path that is not a directory is refused at once, and the rest is
// left to the collection's folder rules. A path that does not exist passes the first stage. For a
// file, conflict is not written, so callers hand in an empty string.
ResultCode CFSApplication::CheckJoinFolder(const TJUXStringW& folder, int32_t& reason, TJUXStringW& conflict) {
    if (FileExists(folder) && !IsDirectory(folder)) {
        reason = kFolderIsFile;
        return ER_ProblemWithFolderToShare;
    }
    // CreateShare and CheckShareJoinable already hold this lock when they get here, which works
    // because it is recursive.
    CJUXLockGuard guard(&m_applicationLock);
    return m_env.shares->CanFolderBeShared(folder, reason, conflict);
}

namespace {

// Callers may pass no record, in which case nothing is reported beyond the result and the reason.
// The conflict is the name of the share in the way and stays empty when the folder is a file.
void FillShareError(ShareErrorInfo* error, int32_t kind, ResultCode result, int32_t reason,
                    const TJUXStringW& conflict) {
    if (error == nullptr) return;
    error->Kind = kind;
    error->Result = result;
    error->Reason = reason;
    error->TextArgs[0] = conflict;
}

}  // namespace

// Wraps the clear data key under the host storage key and stores the envelope with the share. Both
// callers store the share's record first, so when the seal fails the record stays behind without a
// key. The clear key remains the caller's to wipe.
ResultCode CFSApplication::SealShareKey(uint64_t shareId, const TJUXByteBuffer& dataKey) {
    // Without a clear host storage key (one that did not open, or a reload between) nothing is sealed:
    // a seal under a missing key would store a share key nobody can open again.
    std::shared_ptr<const HostIdentityData> data = m_identity != nullptr ? m_identity->snapshot() : nullptr;
    // The snapshot is held until the return, so an identity reload on another thread cannot take
    // away the data whose key is in use here.
    if (data == nullptr || data->storageKey == nullptr || !data->storageKey->Valid()) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"No host storage key to seal the key of share %ls.",
               ShareLogText(shareId).CStr());
        return ER_Algorithm;
    }
    TJUXByteBuffer sealed;
    if (!JUXSealEnvelope(data->storageKey->Data(), &sealed, dataKey.GetData(),
                         static_cast<size_t>(dataKey.GetLength()))) {
        return ER_Algorithm;
    }
    m_env.shares->SetShareKey(shareId, sealed);
    return ER_Success;
}

// The reverse of SealShareKey. On success the buffer holds the clear data key, and wiping it is up
// to the caller.
bool CFSApplication::GetShareDataKey(uint64_t shareId, TJUXByteBuffer& key) {
    TJUXByteBuffer wrapped;
    // An unknown share and a share without a sealed key both give false with no log line; the
    // error line below is kept for a missing host storage key.
    if (!m_env.shares->GetShareKey(shareId, wrapped) || wrapped.GetLength() == 0) return false;
    std::shared_ptr<const HostIdentityData> data = m_identity != nullptr ? m_identity->snapshot() : nullptr;
    if (data == nullptr || data->storageKey == nullptr || !data->storageKey->Valid()) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"No host storage key to open the key of share %ls.",
               ShareLogText(shareId).CStr());
        return false;
    }
    return JUXOpenEnvelope(data->storageKey->Data(), wrapped.GetData(), &key, static_cast<size_t>(wrapped.GetLength()));
}

// The order is folder check, creation on the service, reading the service's share list, local
// record, sealed key. The record is input and output: name, folder and cloud flag go in, and the
// list's row overwrites the name, inviter, owner and database fields.
ResultCode CFSApplication::CreateShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Create share: %ls", share.Name.CStr());
    // Stored folders are compared exactly, for example by GetShareByPath, so the path must be in
    // the engine's form before it is checked or stored.
    share.FolderName = ToEnginePath(share.FolderName);
    // Held from the folder check to the stored record, service calls included, so no other
    // operation under this lock can take the folder in between.
    CJUXLockGuard guard(&m_applicationLock);
    TJUXStringW conflict;
    ResultCode result = CheckJoinFolder(share.FolderName, reason, conflict);
    // A folder conflict ends here, before the service is called, and adds neither an error line
    // nor a count; the caller learns of it through the result, the reason and the error record.
    if (result != ER_Success) {
        FillShareError(error, ShareErrorInfo::kCreate, result, reason, conflict);
        return result;
    }

    TJUXByteBuffer dataKey;
    uint64_t shareId = 0;
    uint64_t virtualClientId = 0;
    uint8_t centralDBId = 0;
    uint16_t shardDBId = 0;
    // Fills dataKey with the clear key, so each return from here on has to pass through a Wipe.
    result = NetworkAdd(share.Name, share.HasStorage, shareId, centralDBId, shardDBId, virtualClientId, dataKey);
    if (result == ER_Success) {
        NetworkNameRows rows;
        uint64_t version = 0;
        const ResultCode listed = m_services.network->getNetworkNameList(rows, version);
        auto row = rows.find(shareId);
        // Tested before the list call's own result, so a version of 0 is reported as ER_Algorithm
        // with 516 even when the call failed too.
        if (version == 0) {
            JUXLogA(Logger(), JUX_LOG_ERROR, "Application", "", "%hs", "Central DB returned with 0 DB version.");
            FSAddError(kErrorListVersionZero);
            result = ER_Algorithm;
        } else if (listed != ER_Success) {
            result = listed;
        } else if (row == rows.end()) {
            TJUXStringW id;
            id.Format(u"%I64u", shareId);
            JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Central DB has no information about share %ls.",
                   id.CStr());
            FSAddError(kErrorShareNotInList);
            result = ER_Algorithm;
        } else {
            // The service's values win over what the caller passed. The folder and the cloud flag
            // are not touched and stay the caller's.
            const NetworkNameRow& listedShare = row->second;
            share.Name = listedShare.Name;
            share.InviterEmail = listedShare.InviterEmail;
            share.InviterFirstName = listedShare.InviterFirstName;
            share.InviterLastName = listedShare.InviterLastName;
            share.IsOwner = listedShare.IsOwner;
            share.ShardDBID = listedShare.ShardDBId;
            share.CentralDBID = listedShare.CentralDBID;
            share.HasInvitation = listedShare.HasInvitation;
            share.IsHS = listedShare.IsHS;
        }
    }
    if (result == ER_Success) {
        // Reached only when the list step succeeded, so a list failure takes precedence over a
        // zero client id. The early return skips the common ending, which is why the key is wiped
        // here and 519 is not counted.
        if (virtualClientId == 0) {
            JUXLogA(Logger(), JUX_LOG_ERROR, "Application", "", "%hs", "Virtual client ID is null.");
            FSAddError(kErrorVirtualClientIdZero);
            Wipe(dataKey);
            return ER_Algorithm;
        }
        share.ShareId = shareId;
        share.LocalClientId = virtualClientId;
        share.State = kShareUpToDate;
        result = m_env.shares->CreateShare(share);
    }
    // The record has to exist before its key can be attached, hence the seal after CreateShare.
    if (result == ER_Success) result = SealShareKey(shareId, dataKey);
    // Runs after success and failure alike; the clear key is not needed once the seal has been
    // tried.
    Wipe(dataKey);
    if (result == ER_Success) {
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Share %ls created successfully.",
               ShareLogText(shareId).CStr());
    } else {
        // Uses the record's name and not ShareLogText, because after most failures the collection
        // has no share to look up and the id may still be 0.
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Couldn't add share %ls, error: %ls (%d).",
               share.Name.CStr(), NameOf(result), static_cast<int32_t>(result));
        FSAddError(kErrorCreateShare);
    }
    return result;
}

// Answers unknown, already joined or a folder conflict, in that order. The error record is filled
// for the folder conflict alone.
ResultCode CFSApplication::CheckShareJoinable(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) {
    CJUXLockGuard guard(&m_applicationLock);
    ShareInfo stored;
    if (!m_env.shares->GetShare(share.ShareId, stored)) return ER_No_such_share;
    // Comes before the folder check, so a joined share is recognised whatever folder the caller
    // proposes.
    if (stored.IsJoinedLocally()) return ER_ShareAlreadyJoined;
    // The caller's record may hold a stale or default flag; JoinShare later passes this record to
    // the collection, so the stored flag is copied in.
    share.HasStorage = stored.HasStorage;
    TJUXStringW conflict;
    ResultCode result = CheckJoinFolder(share.FolderName, reason, conflict);
    if (result != ER_Success) FillShareError(error, ShareErrorInfo::kJoin, result, reason, conflict);
    return result;
}

ResultCode CFSApplication::JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    // Tested before the share is looked up, so an empty folder gives ER_General even for a share
    // that is already joined.
    if (share.FolderName.IsEmpty()) return ER_General;
    share.FolderName = ToEnginePath(share.FolderName);
    const ResultCode result = CheckShareJoinable(share, reason, error);
    return result == ER_ShareAlreadyJoined ? ER_Success : result;
}

// Has no guard of its own: JoinShareAt asks it, and its answer then goes through the failure
// branch here. A join before the start therefore returns 24, logs two lines and counts 522.
ResultCode CFSApplication::JoinShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error, bool skipMembership) {
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Joining to share: %ls", ShareLogText(share.ShareId).CStr());
    ResultCode result = JoinShareAt(share, reason, error);
    if (result == ER_Success) {
        CJUXLockGuard guard(&m_applicationLock);
        TJUXByteBuffer dataKey;
        uint64_t virtualClientId = 0;
        result = NetworkJoin(share.ShareId, virtualClientId, dataKey);
        // The service accepted the join but gave no client id. Nothing has been stored locally
        // yet, and 518 is counted without 522.
        if (result == ER_Success && virtualClientId == 0) {
            JUXLogA(Logger(), JUX_LOG_ERROR, "Application", "", "%hs", "Virtual client ID is null.");
            FSAddError(kErrorVirtualClientIdZero);
            Wipe(dataKey);
            return ER_Algorithm;
        }
        if (result == ER_Success) {
            share.LocalClientId = virtualClientId;
            result = m_env.shares->JoinShare(share);
        }
        if (result == ER_Success) result = SealShareKey(share.ShareId, dataKey);
        // Placed before the membership update, so the clear key is not kept in memory during that
        // call.
        Wipe(dataKey);
        // Last on purpose of order: a failed update gives the caller its code and counts 522, but
        // the local join and the sealed key are kept.
        if (result == ER_Success && !skipMembership) result = m_services.membership->UpdateShareMemberShip();
    }
    // Adds a line and 520 for this one cause; the general failure line and 522 follow below.
    if (result == ER_No_such_share) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Trying to join to a non-existing share : %ls",
               ShareLogText(share.ShareId).CStr());
        FSAddError(kErrorJoinUnknownShare);
    }
    if (result == ER_Success) {
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Share joined successfully: %ls.",
               ShareLogText(share.ShareId).CStr());
    } else {
        LogShareFailure(u"join", share.ShareId, result, kErrorJoinShare);
    }
    return result;
}

ResultCode CFSApplication::LeaveShare(uint64_t shareId) {
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Leaving share: %ls", ShareLogText(shareId).CStr());
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    CJUXLockGuard guard(&m_applicationLock);
    ShareInfo share;
    // A share that is known but not joined on this computer is answered like an unknown one, since
    // there is nothing to leave.
    ResultCode result =
        m_env.shares->GetShare(shareId, share) && share.IsJoinedLocally() ? ER_Success : ER_No_such_share;
    // The service goes first and the collection second, so a refused call leaves the local share
    // as it was. Delete, rename and the cloud state keep the same order.
    if (result == ER_Success) result = NetworkLeave(shareId);
    if (result == ER_Success) result = m_env.shares->LeaveShare(shareId);
    if (result == ER_Success) {
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Share left successfully: %ls.",
               ShareLogText(shareId).CStr());
    } else {
        LogShareFailure(u"leave", shareId, result, kErrorLeaveShare);
    }
    return result;
}

// The local half of a deletion: no guard and no service call. DeleteShare calls it with the lock
// already held.
ResultCode CFSApplication::RemoveShareLocally(uint64_t shareId) {
    CJUXLockGuard guard(&m_applicationLock);
    return m_env.shares->RemoveShare(shareId);
}

ResultCode CFSApplication::DeleteShare(uint64_t shareId) {
    // The name is gone once the share is, so the success line is made first.
    const TJUXStringW text = ShareLogText(shareId);
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Deleting share: %ls", text.CStr());
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    CJUXLockGuard guard(&m_applicationLock);
    ShareInfo share;
    // Being known is enough here; unlike a leave, a deletion does not ask whether the share is
    // joined.
    ResultCode result = m_env.shares->GetShare(shareId, share) ? ER_Success : ER_No_such_share;
    // The second argument tells the service that a guest is deleting: an owner sends IsGuest as
    // false.
    if (result == ER_Success) result = NetworkDelete(shareId, !share.IsOwner);
    if (result == ER_Success) result = RemoveShareLocally(shareId);
    if (result == ER_Success) {
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Share deleted successfully: %ls.", text.CStr());
    } else {
        LogShareFailure(u"delete", shareId, result, kErrorDeleteShare);
    }
    return result;
}

ResultCode CFSApplication::RenameShare(uint64_t shareId, const TJUXStringW& name) {
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Renaming share: %ls to %ls", ShareLogText(shareId).CStr(),
           name.CStr());
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    CJUXLockGuard guard(&m_applicationLock);
    ShareInfo share;
    ResultCode result = m_env.shares->GetShare(shareId, share) ? ER_Success : ER_No_such_share;
    // The request carries the cloud flag along with the name, so the stored flag is passed to keep
    // it unchanged.
    if (result == ER_Success) result = NetworkSetName(shareId, name, share.HasStorage);
    if (result == ER_Success) result = m_env.shares->SetShareName(shareId, name);
    if (result == ER_Success) {
        // Looks the share up again, so this line shows the new name while the opening line showed
        // the old one.
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Share renamed successfully: %ls.",
               ShareLogText(shareId).CStr());
    } else {
        LogShareFailure(u"rename", shareId, result, kErrorRenameShare);
    }
    return result;
}

// The local half of a cloud-state change. It takes the application lock itself, because
// SetShareCloudState does not hold it, and logs and counts its own failure.
ResultCode CFSApplication::SetStorageState(uint64_t shareId, bool hasStorage) {
    CJUXLockGuard guard(&m_applicationLock);
    const ResultCode result = m_env.shares->SetHasStorage(shareId, hasStorage);
    if (result != ER_Success) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"", u"Can't set storage state to %u for %ls, error: %ls.",
               static_cast<uint32_t>(hasStorage), ShareLogText(shareId).CStr(), NameOf(result));
        FSAddError(kErrorCloudState);
    }
    return result;
}

ResultCode CFSApplication::SetShareCloudState(uint64_t shareId, bool enable) {
    JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Set cloud state to %ls for share: %ls",
           enable ? u"enable" : u"disable", ShareLogText(shareId).CStr());
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    // A copy taken before the service call. The share can disappear while that call runs, in which
    // case SetStorageState answers ER_No_such_share.
    ShareInfo share;
    ResultCode result = m_env.shares->GetShare(shareId, share) ? ER_Success : ER_No_such_share;
    // The last argument asks for the neighbours too. It is true for switching off an owned share
    // that has invitations; with any of the three missing, the flag change is sent alone.
    if (result == ER_Success)
        result = NetworkSetCloud(shareId, enable, !enable && share.IsOwner && share.HasInvitation);
    if (result == ER_Success) result = SetStorageState(shareId, enable);
    if (result == ER_Success) {
        JUXLog(Logger(), JUX_LOG_INFO, u"Application", u"", u"Set cloud state successfully for share: %ls.",
               ShareLogText(shareId).CStr());
    } else {
        // Has its own line instead of LogShareFailure's because it also names the flag that was
        // asked for.
        JUXLog(Logger(), JUX_LOG_ERROR, u"Application", u"",
               u"Failed to set cloud state (flag=%u) for share %ls, error: %ls (%d)", static_cast<uint32_t>(enable),
               ShareLogText(shareId).CStr(), NameOf(result), static_cast<int32_t>(result));
        FSAddError(kErrorCloudState);
    }
    return result;
}

// Appends to the caller's list without clearing it. If none of the account's computers belongs to
// the share, they are still listed, each with IsMember false, and the result is ER_Success.
ResultCode CFSApplication::GetShareClients(uint64_t shareId, std::vector<ShareClientInfo>& clients) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    std::vector<ClientInfo> all;
    m_env.database->getClients(all);
    std::vector<uint64_t> members;
    m_env.database->getClientsOfShare(shareId, members);
    for (const ClientInfo& client : all) {
        if (!client.IsOwn) continue;
        ShareClientInfo info;
        info.ClientId = client.ID;
        info.ClientName = client.ClientName;
        info.IsMember = std::find(members.begin(), members.end(), client.ID) != members.end();
        info.IsOnline = client.IsOnline;
        info.IsOwn = client.IsOwn;
        clients.push_back(std::move(info));
    }
    return ER_Success;
}

ResultCode CFSApplication::SetUpDefaultShare() {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    // Held over the search and the join or create that follows, so two calls at once cannot both
    // find the share missing and create it twice.
    CJUXLockGuard guard(&m_applicationLock);
    TJUXStringW folder;
    GetUserBaseFolder(folder);
    if (folder.IsEmpty()) return ER_No_such_file;
    std::vector<ShareInfo> shares;
    GetShares(shares);
    const TJUXStringW defaultName(kFSDefaultShareName);
    // Both conditions are needed: a share of the same name owned by someone else is passed over,
    // and so is an owned one whose name differs in case.
    auto found = std::find_if(shares.begin(), shares.end(),
                              [&](const ShareInfo& share) { return share.IsOwner && share.Name.Equals(defaultName); });
    // A failure here shows up in the join or the create that follows.
    if (!FileExists(folder)) CreateDirectoryOnce(folder);
    int32_t reason = 0;
    if (found != shares.end()) {
        // Replaces the folder that GetShares put into the shell's form.
        found->FolderName = folder;
        // No error record is wanted, and true skips the membership update.
        return JoinShare(*found, reason, nullptr, true);
    }
    // The id is 0 because the service assigns it; CreateShare writes it back.
    ShareInfo share(0, defaultName, folder, kShareUpToDate, true, false);
    return CreateShare(share, reason, nullptr);
}

// 0 stands for no identity.
uint64_t CFSApplication::GetHostId() {
    return m_identity != nullptr ? static_cast<uint64_t>(m_identity->snapshot()->HostID) : 0;
}

// A path that is not an existing directory, a file included, is judged by its parent. For
// docs/missing with docs a share, the folder becomes docs, the check gives ER_PathIsAlreadyShared,
// and exists being false turns it into 5.
ResultCode CFSApplication::CheckFolderForSharing(const TJUXStringW& path, int32_t& reason) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    TJUXStringW folder = ToEnginePath(path);
    const bool exists = IsDirectory(folder);
    if (!exists) {
        TJUXStringW parent;
        if (!GetParentPath(folder, parent)) {
            reason = kFolderReasonNone;
            return ER_Success;
        }
        folder = parent;
    }
    TJUXStringW conflict;
    int32_t ruleReason = 0;
    // The rule's own reason and the conflict name are dropped: the answer is built from the result
    // code and whether the folder exists.
    reason = SharingReason(CheckJoinFolder(folder, ruleReason, conflict), exists);
    return ER_Success;
}

// Climbs from the path to its parents and compares each level with every share's folder, so the
// nearest share wins. Whole paths are compared, so Work2x is not taken for a folder inside Work2.
ResultCode CFSApplication::GetShareByPath(const TJUXStringW& path, ShareInfo& share) {
    if (ResultCode guard = EngineGuard(); guard != ER_Success) return guard;
    // A share's local folder is matched exactly, case included: /home/ann/work is not in /home/ann/Work.
    std::vector<ShareInfo> joined;
    m_env.shares->GetShares(joined);
    TJUXStringW current = ToEnginePath(path);
    // The test for an empty path also keeps a share without a folder from matching, and the depth
    // limit ends the climb whatever GetParentPath returns.
    for (int depth = 0; depth < kMaxPathDepth && !current.IsEmpty(); ++depth) {
        for (const ShareInfo& candidate : joined) {
            if (candidate.FolderName.Equals(current)) {
                share.ShareId = candidate.ShareId;
                return ER_Success;
            }
        }
        TJUXStringW parent;
        if (!GetParentPath(current, parent)) break;
        current = parent;
    }
    return ER_No_such_share;
}

void CFSApplication::GetRecentChanges(std::vector<RecentChangeInfo>& changes, uint32_t count) {
    // There is no collector before a start; the list is then left as it came.
    if (m_changeCollector != nullptr) m_changeCollector->getRecentChanges(changes, count);
}

void CFSApplication::SetDriveWarningFolder(const TJUXStringW& path) { m_services.watchDog->SetCheckFolder(path); }
