// The runnable executor jobs and what they share.
//
// Each job carries out one remote change on the local disk: DownloadJob (download_job.h) brings a
// file version in, DeleteJob removes a local file, DirectoryExecutorJob creates or removes a folder.
// The change manager's decision (isExecutionNeeded) fills the job's local state and conflict flag
// before its run; every run ends by handing the new state to the change manager's commit. While a
// job changes the disk its path is on the directory checker's exclude list (ExcludedPath), so the
// change is not taken for a local edit.
//
// Every file operation goes through the share-item forms (engine/state/fs_file.h): nothing is
// reached through a symbolic link, and nothing is written outside the share.
//
// Job states (the state code, ExecutorJob::state): 0 new or done; 1..14 the last failure (tables in
// the sources); 15 obsolete; 16 aborted. 15 always replaces the state; no other code replaces 15 or
// 16. A job whose share lost its folder (its full path is empty) ends as obsolete, disk untouched.
//
// Threads: run on an executor worker; abort and clearTransferState from other threads (the
// scheduler's stop, pause, peer removal). One process-wide lock serialises the preparation of parent
// folders, so two jobs never create the same folder at once.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sync/sync_seams.h"
#include "engine/transfer/transfer_seams.h"
#include "runtime/text/ref_string.h"

struct FSSharePath;

// Holds (share, lower-case path) on the directory checker's exclude list for its lifetime.
class ExcludedPath {
public:
    ExcludedPath(IFSExcludedPathSink* sink, uint64_t shareId, const TJUXStringW& lowCasePath);
    ~ExcludedPath();
    ExcludedPath(const ExcludedPath&) = delete;
    ExcludedPath& operator=(const ExcludedPath&) = delete;

private:
    IFSExcludedPathSink* m_sink;
    uint64_t m_shareId;
    TJUXStringW m_path;
};

// What one look at a share's item tells: the questions a job asks of an item together are answered
// from one walk from the share's folder and one attribute read, not a walk each. An item the walk
// refuses (a link on the way) reads as missing, as each question on its own answers it.
struct ShareItemLook {
    bool exists = false;
    bool directory = false;
    bool hiddenOrSystem = true;  // also for a missing item
    bool reparsePoint = true;    // also for a missing item
};
ShareItemLook LookAtShareItem(const FSSharePath& path);

// One row of a job kind's failure table.
struct JobFailureText {
    int32_t code;
    const WCHAR* text;  // "%ls" is the job's full path; null: recorded without a line
    int32_t counter;    // error counter; 0: none
};

// What the three job kinds share: the services, the failure handler over a table, and the
// preparation of parent folders and conflict copies.
class ExecutorJobBase : public ExecutorJob {
public:
    explicit ExecutorJobBase(const TransferServices& services) : m_services(services) {}

    // Takes the change manager's record: kind, remote and local states, source, conflict flag, row id.
    void assignRecord(const ExecutorJob& record);

    // Logs the code's text (Debug when the same code repeats; else Info for 1, 15 and 16, Error for the
    // rest), counts its counter, records the code; false.
    bool setFailure(int32_t code) override;
    // Aborts name the job by its remote state: the worker writes the local one (the decision, the
    // commit) under no lock an abort takes, and the remote one only ever in its hash.
    void abort(bool obsolete) override;

    // Both parents (relative and full) of the local state, under the process-wide lock.
    bool prepareParentDirectory();
    // The folder `relative` of the job's share, created when the database knows it as deleted with a
    // version (then a recursive check of it is queued); false when it cannot be made ready.
    bool prepareDirectory(const TJUXStringW& root, const TJUXStringW& relative);
    // With the conflict flag and a live local state: moves the local item to the first free conflict
    // name (into `movedTo`, when given) and queues a check of its folder. False when a move fails other
    // than on an existing name.
    bool conflictRename(FSSharePath* movedTo = nullptr);

    // The local state's full path; empty when its share has no folder here.
    TJUXStringW fullPath() const;

protected:
    virtual const JobFailureText* failureTable(size_t& count) const = 0;
    // setFailure with the path the line names.
    bool setFailureNamed(int32_t code, TJUXStringW path);
    void queueCheck(const TJUXStringW& relative, int32_t type);

    const TransferServices& m_services;
};

class DeleteJob : public ExecutorJobBase {
public:
    using ExecutorJobBase::ExecutorJobBase;
    bool run() override;
    // Discards the job's temporary file and transfer row (a download of the same entry left them).
    void clearTransferState() override;

protected:
    const JobFailureText* failureTable(size_t& count) const override;
};

class DirectoryExecutorJob : public ExecutorJobBase {
public:
    using ExecutorJobBase::ExecutorJobBase;
    bool run() override;

protected:
    const JobFailureText* failureTable(size_t& count) const override;
};

// Removes the entry's ActiveFileTransfers row and its temporary file (when it lies inside the share);
// true when there was a row.
bool RemoveActiveFileTransfer(const TransferServices& services, const FileState& local);

// Turns the change manager's job records into the runnable jobs of their kind.
class TransferJobMaker : public IFSExecutorJobMaker {
public:
    explicit TransferJobMaker(const TransferServices& services) : m_services(services) {}
    std::unique_ptr<ExecutorJob> makeJob(std::unique_ptr<ExecutorJob> record) override;

private:
    TransferServices m_services;
};
