// StorageUploadJob: one file version uploaded to the cloud storage for a transaction the service put
// into an upload queue. The storage peer makes it from the pass's answer and queues it on its upload
// queue; its run calls the storage transfer (doUploadJob, with the job as the request's controller),
// backs off on failure, and reports the transaction processed so that the storage peer frees the
// share for its next transactions.
//
// Steps of a run:
//   start log -> hidden, system or unreadable file: dropped (no request) -> doUploadJob ->
//   StorageTransactionProcessedEvent -> aborted meanwhile or done: finished -> failed: the transfer
//   leaves the tracker, retry count + 1, next-try time = now + the storage back-off table's delay
//   for the new count (60 s, 5, 10, then 30 min), logged unless the cloud quota refused it.
// The event is fired once more when the job is destroyed, whatever its end.
//
// Threads: run on an executor worker; abort from any thread. The controller lock guards the running
// request and the aborted flag: an abort either cuts the registered request or refuses the next one.
// Time: next-try times on the monotonic clock (upload_job.h).
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/sync/storage_transfer.h"
#include "engine/transfer/upload_job.h"
#include "webservice/http_caller.h"

class CFSHttpFormQuery;
class EventManager;

// What storage upload jobs work with; not owned, each outlives the jobs.
struct StorageUploadJobServices {
    IFSStorageTransfers* transfers = nullptr;  // the storage peer's content transfer
    EventManager* events = nullptr;            // StorageTransactionProcessedEvent
    ProgressTracker* tracker = nullptr;        // may be null
};

class StorageUploadJob : public UploadJob, public IFSStorageUploadJob, public IHTTPQueryController {
public:
    StorageUploadJob(const StorageUploadJobServices& services, const FileState& state, uint64_t jobId);
    // Reports the transaction processed once more.
    ~StorageUploadJob() override;

    // IFSUploadJob. The result tells done (true) or backed off (false); the queue reads the next-try
    // time instead.
    bool run() override;
    // Cuts the registered request (if any) and refuses every later one.
    void abort() override;

    // IHTTPQueryController: a request is refused once the job was aborted; null (the request ended)
    // is always taken, so an abort never reaches a query that served an earlier request.
    bool SetQuery(CFSHttpFormQuery* query) override;
    bool setHttpQuery(CFSHttpFormQuery* query) { return SetQuery(query); }

    // IFSStorageUploadJob
    FileState& uploadState() override { return m_state; }
    IHTTPQueryController* controller() override { return this; }
    IFSTrackedTransfer* trackedTransfer() override { return &m_transfer; }

    uint64_t jobId() const { return m_jobId; }

private:
    bool aborted();
    void fireProcessed();
    // A failed attempt: the next try after the back-off of the new retry count; false.
    bool backOff(bool globalBackoff);

    const StorageUploadJobServices m_services;
    const uint64_t m_jobId;
    std::mutex m_controllerLock;
    CFSHttpFormQuery* m_query = nullptr;  // under m_controllerLock
    bool m_aborted = false;               // under m_controllerLock
};

// Makes the storage peer's upload jobs (IFSStorageUploadJobFactory).
class StorageUploadJobFactory : public IFSStorageUploadJobFactory {
public:
    explicit StorageUploadJobFactory(const StorageUploadJobServices& services) : m_services(services) {}
    std::unique_ptr<IFSUploadJob> createStorageUploadJob(const FileState& state, uint64_t jobId) override {
        return std::make_unique<StorageUploadJob>(m_services, state, jobId);
    }

private:
    StorageUploadJobServices m_services;
};
