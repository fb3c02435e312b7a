// ShareInfo, the engine's record of one share (a synchronised folder), and InvitationInfo, one
// invitation to a share as the service lists them.
//
// Both are plain values: copies share their reference-counted strings and copy the wrapped key's
// bytes, so a copy may travel to another thread (events, the UI's model) and be changed there
// without touching the original. A record belongs to one thread at a time, or to the lock of its
// holder; nothing here locks.
#pragma once

#include <cstdint>

#include "runtime/containers/buffer.h"
#include "runtime/text/ref_string.h"

// The share's state as the engine keeps it.
enum ShareState : int32_t {
    kShareInvalid = 0,
    kShareJoinable = 1,
    kShareSyncing = 2,
    kShareUpToDate = 3,
    kShareDeleted = 4,
};

class ShareInfo {
public:
    uint64_t ShareId = 0;
    TJUXStringW Name;
    TJUXStringW FolderName;  // the local folder's full engine path where the share is joined
    int32_t State = kShareInvalid;
    bool HasStorage = false;
    uint64_t LocalClientId = 0;  // this computer's id within the share, for version vectors
    uint8_t CentralDBID = 0;
    bool IsOwner = false;
    bool HasInvitation = false;
    bool HasPublicLinks = false;
    TJUXStringW InviterEmail;
    TJUXStringW InviterFirstName;
    TJUXStringW InviterLastName;
    TJUXByteBuffer EncCDK;  // the share's content key, wrapped for this host
    uint16_t ShardDBID = 0;
    bool IsHS = false;

    // Every number 0, every flag false, texts and the key empty.
    ShareInfo() = default;
    // The given fields; everything else as a default record.
    ShareInfo(uint64_t shareId, const TJUXStringW& name, const TJUXStringW& folderName, int32_t state, bool hasStorage,
              bool isHS);
    ShareInfo(const ShareInfo& other);
    ShareInfo& operator=(const ShareInfo& other);
    ShareInfo(ShareInfo&&) = default;
    ShareInfo& operator=(ShareInfo&&) = default;
    ~ShareInfo() = default;

    // Whether what the user sees of the share is the same: every field but LocalClientId,
    // CentralDBID, EncCDK and ShardDBID; texts ordinally (an absent text equals an empty one).
    bool operator==(const ShareInfo& other) const;
    bool operator!=(const ShareInfo& other) const { return !(*this == other); }

    TJUXStringW GetName() const { return Name; }
    TJUXStringW GetPath() const { return FolderName; }
    TJUXStringW GetInviterEmail() const { return InviterEmail; }
    TJUXStringW GetInviterFirstName() const { return InviterFirstName; }
    TJUXStringW GetInviterLastName() const { return InviterLastName; }
    void SetPath(const TJUXStringW& path) { FolderName = path; }

    // Replaces the wrapped key by length bytes (zeros when bytes is null); when the buffer cannot
    // grow the key ends up empty.
    void setEncCDK(const BYTE* bytes, int32_t length);

    // The share has a folder on this computer: Syncing or UpToDate.
    bool IsJoinedLocally() const { return State == kShareSyncing || State == kShareUpToDate; }

    // One line for the log:
    // "[Vesku name: N, Path: P, Id: I, State: S, LocalClientId: L, Cloud: YES|NO, CDBId: C,
    //  has invitation: YES|NO, E, isOwner: YES|NO]".
    TJUXStringW Describe() const;

    // Where the service's web site shows the share: the web-site address (from the engine core),
    // "/browse/", shard, '_', share id, '_', central database id, '/', and the name percent-encoded
    // as UTF-8 (nothing after the last '/' for an empty name).
    TJUXStringW GetBrowseUrl() const;
};

// One invitation of the service's list, as the UI's invitation list keeps it.
class InvitationInfo {
public:
    uint32_t Status = 0;
    TJUXStringW Inviter;
    TJUXStringW Email;
    TJUXStringW Name;
    TJUXStringW NetworkName;
    int64_t GuestLoginUserId = 0;
    // The invited share's id in full: a cut id could name another share when the invitation is acted on.
    uint64_t NetworkId = 0;
    uint32_t NetworkDBId = 0;  // the share's central database id, zero-extended

    InvitationInfo() = default;
    InvitationInfo(uint32_t status, const TJUXStringW& inviter, const TJUXStringW& email, const TJUXStringW& name,
                   const TJUXStringW& networkName, int64_t guestLoginUserId, uint64_t networkId, uint8_t networkDBId)
        : Status(status),
          Inviter(inviter),
          Email(email),
          Name(name),
          NetworkName(networkName),
          GuestLoginUserId(guestLoginUserId),
          NetworkId(networkId),
          NetworkDBId(networkDBId) {}
};
