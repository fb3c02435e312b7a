// Storage transfer: one file version between a share folder and the cloud storage.
//
// - doUploadJob reads a file of a share (never past the size the database recorded), encrypts it on
//   the fly with the share's data key (engine_streams.h, docs/formats/cipher-stream.md) and posts it
//   to "UploadFileV3.aspx" for a transaction the service put into an upload queue; the answer's
//   status decides whether the job is done, re-queued or backs off.
// - doDownloadJob fetches "DownloadFileV3.aspx" into a temporary file, decrypting on the way; the
//   digest check and the move into place are the download job's.
//
// Model: StorageTransfer owns nothing but the pointers it was given. What it needs of the storage
// peer (the stopped flag and share set, re-queueing a change, the remote change the storage now
// holds, the global back-off) goes through IFSStorageTransferPeer, which the storage peer implements;
// the jobs above this library reach it through IFSStorageUploadJob / IFSStorageDownloadJob and call it
// through IFSStorageTransfers. Tests use recording fakes of each.
//
// Threads: both operations run on executor threads, many at a time; they hold no lock of their own
// and call the peer only for the checks at the start and for the back-off step, never during a
// transfer. A running transfer is aborted through the job's IHTTPQueryController from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/state/file_state.h"
#include "engine/state/share_item.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

class CFSShareCollection;
class CFSStorageOperations;
class DatabaseSerialization;
class EventManager;
class IHTTPQueryController;

// Error counters of the storage transfer (high byte 0x12: cloud sync).
inline constexpr int32_t kErrorDownloadKey = 0x1201;
inline constexpr int32_t kErrorUploadKey = 0x1202;
inline constexpr int32_t kErrorUploadHash = 0x1203;
inline constexpr int32_t kErrorDownloadTempFile = 0x1204;
inline constexpr int32_t kErrorDownloadCipher = 0x1205;

// Service statuses the upload answer is judged by.
inline constexpr DWORD kFSStatusAlreadyUploaded = 303;
inline constexpr DWORD kFSStatusQuotaExceeded = 1027;
inline constexpr DWORD kFSStatusContentRestored = 1036;
inline constexpr DWORD kFSStatusUnknownTransaction = 1058;

// The progress record of one running transfer, as the streams see it (the progress tracker's
// TrackedTransfer implements it). Jobs may have none: every caller accepts null.
class IFSTrackedTransfer {
public:
    virtual ~IFSTrackedTransfer() = default;
    // `bytes` more moved: plain bytes for an upload, body bytes (IV included) for a download.
    virtual void reportTransferred(uint64_t bytes) = 0;
};

// A share's data key in the clear: its bytes live in the locked heap and are wiped when freed or
// replaced. Not copyable.
class FSShareDataKey {
public:
    static constexpr size_t kMaxLength = 64;

    FSShareDataKey() = default;
    ~FSShareDataKey();
    FSShareDataKey(const FSShareDataKey&) = delete;
    FSShareDataKey& operator=(const FSShareDataKey&) = delete;

    // Replaces the key by `length` bytes; false (key empty) when length is 0 or above kMaxLength or
    // the locked heap has no room.
    bool Assign(const BYTE* bytes, size_t length);
    void Clear();
    const BYTE* Data() const { return m_bytes; }
    size_t Length() const { return m_length; }

private:
    BYTE* m_bytes = nullptr;
    size_t m_length = 0;
};

// Where a share's data key comes from: the application object opens the share's wrapped key
// (EncCDK) with the host storage key.
class IFSShareKeySource {
public:
    virtual ~IFSShareKeySource() = default;
    // False (and the thread's last runtime error set) when the share has no usable key.
    virtual bool GetShareDataKey(uint64_t shareId, FSShareDataKey& key) = 0;
};

// The storage upload job as the upload sees it.
class IFSStorageUploadJob {
public:
    virtual ~IFSStorageUploadJob() = default;
    // The version to upload: share, path, the service's transaction id, DB version, recorded size,
    // modification time, version vector, content hash (computed here when empty).
    virtual FileState& uploadState() = 0;
    virtual IHTTPQueryController* controller() = 0;
    virtual IFSTrackedTransfer* trackedTransfer() = 0;  // may be null
};

// The download job as the download sees it.
class IFSStorageDownloadJob {
public:
    virtual ~IFSStorageDownloadJob() = default;
    // The remote state to fetch; its transaction id is the service's.
    virtual const FileState& remoteState() const = 0;
    virtual IHTTPQueryController* controller() = 0;
    virtual IFSTrackedTransfer* trackedTransfer() = 0;  // may be null
};

// What the transfers need of the storage peer. Every call may come from any executor thread.
class IFSStorageTransferPeer {
public:
    virtual ~IFSStorageTransferPeer() = default;
    // Under the peer's lock: false when the peer is stopped or `shareId` is not in its share set;
    // otherwise true with the ids of the share set (for the request headers).
    virtual bool getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) = 0;
    // The storage lost the transaction (1058): the same version goes back to the pending changes,
    // quietly, so that the next pass sends a new transaction.
    virtual void requeueLocalChange(const FileState& entry) = 0;
    // The storage answered with another version vector than the job's: the change manager learns it
    // (ChangeManager::handleRemoteChange with the storage as source and job id 0).
    virtual void handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) = 0;
    // Quota exceeded (1027): under the peer's lock, suspend the share's uploads in the upload queue and
    // put the share into the global back-off set.
    virtual void enterGlobalBackoff(uint64_t shareId) = 0;
};

// The two transfers as the jobs above call them.
class IFSStorageTransfers {
public:
    virtual ~IFSStorageTransfers() = default;
    // True: the job is finished and must not be retried (uploaded, already there, restored by the
    // service, its transaction lost and the change re-queued, or its share gone). False: failed; the
    // job's own back-off applies. `globalBackoff` (set false on entry) tells that the share went into
    // global back-off (quota).
    virtual bool doUploadJob(IFSStorageUploadJob& job, bool* globalBackoff) = 0;
    // True when the whole body was received, decrypted and written to the share's item `temp`
    // (created, or truncated, here through the share's walk: a link on the way or at its name fails
    // the open) and the file closed cleanly. `status` gets the service's status (0 when the failure
    // came before the call).
    virtual bool doDownloadJob(IFSStorageDownloadJob& job, const FSSharePath& temp, DWORD* status) = 0;
    // For a job whose file no longer holds the version it was made for: true when the database already
    // holds a newer version of the path, which then goes back to the pending changes (its transaction
    // replaces the one the service waits for); the job is finished. False: the newer change is still
    // to be recorded and will replace the job then.
    virtual bool replacedByNewerVersion(const FileState& uploaded) {
        (void)uploaded;
        return false;
    }
};

// The services the transfers use; none owned, each outlives the StorageTransfer.
struct StorageTransferServices {
    IFSStorageTransferPeer* peer = nullptr;
    IFSShareKeySource* keys = nullptr;
    CFSStorageOperations* storage = nullptr;
    DatabaseSerialization* database = nullptr;  // marks uploaded entries OnStorage
    EventManager* events = nullptr;             // StorageQuotaExceededEvent
    CFSShareCollection* shares = nullptr;       // share names in the log; may be null
};

class StorageTransfer : public IFSStorageTransfers {
public:
    explicit StorageTransfer(const StorageTransferServices& services) : m_services(services) {}

    bool doUploadJob(IFSStorageUploadJob& job, bool* globalBackoff) override;
    bool doDownloadJob(IFSStorageDownloadJob& job, const FSSharePath& temp, DWORD* status) override;
    bool replacedByNewerVersion(const FileState& uploaded) override;

    // The remote change an upload hands to the change manager when the storage answered with another
    // vector than the job's: the uploaded version under the storage's vector, numbered as storage
    // changes are, by its transaction.
    static FileState LearnedVectorChange(const FileState& uploaded, const VersionVector& vector);

private:
    StorageTransferServices m_services;
};
