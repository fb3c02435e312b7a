// DownloadJob: brings one remote file version into its share folder.
//
// Steps of a run (each failure records its code and ends the run; codes in download_job.cpp):
//   parent folder ready (14) -> free space on the parent's file system (8) -> local state still as
//   decided (1) -> target not hidden, system or a link (4) -> temporary file recorded in
//   ActiveFileTransfers (6) -> transfer into it (9; 15 when the storage lost the transaction) ->
//   digest or size check (9) -> local state still as decided (1) -> conflict copy (10) -> the
//   temporary file gets its time (2) and attributes, then replaces the target in one durable rename
//   (7) -> commit (1).
// The target itself is never changed before that rename: a failed step leaves its content,
// attributes and mode as they were. A temporary file that fails the digest check stays recorded and
// is reused by name by the next attempt; a failed storage transfer deletes its partial file.
//
// Progress: the job counts in the progress tracker's queued download totals of its source and share
// from its construction to its destruction. Its tracked transfer (source, share, path, remote size)
// is handed to the storage transfer, whose streams report the bytes as they arrive; each attempt
// starts it over, a failed transfer takes it out of the running transfers, and the job's end sets
// its remaining bytes to 0.
//
// Threads: run on an executor worker; abort from any thread. The transfer lock guards the running
// query, which abort cuts; a query offered after the job was aborted or made obsolete is refused, so
// an abort is never missed by a transfer that starts later, and the query is let go after each
// request, so an abort never cuts a later request of the same pooled query.
// Locks: the job may be made and destroyed under its scheduler's lock; the tracked transfer's mutex
// and the progress tracker's lock come after it, never before.
#pragma once

#include <memory>
#include <mutex>

#include "engine/sync/progress_tracker.h"
#include "engine/sync/storage_transfer.h"
#include "engine/transfer/executor_job.h"
#include "webservice/http_caller.h"

class CFSHttpFormQuery;

// A download's state kept across runs: the temporary file and the running query.
class CFSFileTransfer;
class VirtualSocket;

struct DownloadTransfer {
    std::mutex lock;
    TJUXStringW tempPath;  // full path; empty when none
    CFSHttpFormQuery* query = nullptr;
    VirtualSocket* socket = nullptr;          // a peer transfer's socket while it runs
    CFSFileTransfer* fileTransfer = nullptr;  // and its transfer
};

class DownloadJob : public ExecutorJobBase, public IFSStorageDownloadJob, public IHTTPQueryController {
public:
    // Takes the change manager's record and joins the queued download totals.
    DownloadJob(const TransferServices& services, const ExecutorJob& record);
    // Its tracked transfer ends (remaining 0) and it leaves the queued download totals.
    ~DownloadJob() override;

    bool run() override;
    void abort(bool obsolete) override;
    void clearTransferState() override;

    // IHTTPQueryController: refused once the job is obsolete or aborted; null always taken.
    bool SetQuery(CFSHttpFormQuery* query) override;
    bool setHttpQuery(CFSHttpFormQuery* query) { return SetQuery(query); }

    // IFSStorageDownloadJob
    const FileState& remoteState() const override { return remote; }
    IHTTPQueryController* controller() override { return this; }
    IFSTrackedTransfer* trackedTransfer() override { return &m_tracked; }

    TJUXStringW tempPathForTesting();

protected:
    const JobFailureText* failureTable(size_t& count) const override;

private:
    // Steps of run.
    bool prepareTempFile(const FSSharePath& target, TJUXStringW& tempFull);
    bool transfer(const FSSharePath& target, const TJUXStringW& tempFull);
    // A peer's content: the receiver's digest, checked against the remote hash where there is one.
    bool verify(const FSSharePath& target, const TJUXStringW& tempFull, const uint8_t* receivedDigest = nullptr);
    bool peerTransfer(const FSSharePath& target, const TJUXStringW& tempFull);
    bool putInPlace(const FSSharePath& target, const TJUXStringW& tempFull);
    bool commit(const FSSharePath& target, bool newContent);
    // The target being absent: whether its folder holds its name in another spelling (see there).
    bool waitsForOtherSpelling(const FSSharePath& target) const;
    // Gives the item in place the remote's last name when only its case differs and nothing holds
    // that name; the local state then carries the spelling committed.
    void takeRemoteSpelling(const FSSharePath& target);
    // The target already holds the remote version: its size, time and digest.
    bool alreadyInPlace(const FSSharePath& target);
    // Without a content hash: the file in place has the remote's size and time, as this job's own final
    // move leaves it; only another computer's "same file" answer can prove its content.
    bool maybeInPlaceUnhashed(const FSSharePath& target) const;
    bool tempItem(const FSSharePath& target, const TJUXStringW& tempFull, FSSharePath& out) const;

    // Made with the job (abort may come before the first run) and kept across runs.
    std::unique_ptr<DownloadTransfer> m_transfer;
    TrackedTransfer m_tracked;
};
