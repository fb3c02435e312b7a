#include "engine/transfer/storage_upload_job.h"

#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/version_vector.h"
#include "engine/sync/backoff.h"
#include "platform/files/files.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "webservice/form_query.h"

namespace {

constexpr const WCHAR* kTag = u"StorageUploadJob";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

StorageUploadJob::StorageUploadJob(const StorageUploadJobServices& services, const FileState& state, uint64_t jobId)
    : UploadJob(services.tracker, VersionVector::kStorageClientId, state), m_services(services), m_jobId(jobId) {}

StorageUploadJob::~StorageUploadJob() { fireProcessed(); }

bool StorageUploadJob::run() {
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Storage upload job started for file %ls",
           m_state.toString(false).CStr());
    // Every attempt sends the whole file again.
    m_transfer.restart();
    const TJUXStringW fullPath = m_state.getFullPath();
    // A file that cannot be read (gone, or its share unknown) reads as every attribute set.
    const DWORD attributes = fullPath.IsEmpty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(fullPath.CStr());
    if (!fullPath.IsEmpty() && attributes == INVALID_FILE_ATTRIBUTES) {
        // Gone since its change was recorded: that is a newer change of the file, which replaces this
        // job when it is recorded, or which the database already holds. Until then the job waits like
        // a failed one: dropped, the service would wait for its transaction for ever and hold back every
        // later change of the share.
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"File upload failed, the file is gone: %ls", fullPath.CStr());
        fireProcessed();
        if (m_services.transfers->replacedByNewerVersion(m_state)) {
            setNextTryTime(0);
            return true;
        }
        return backOff(false);
    }
    if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
        // A name the share may not hold has no full path: the log names it as the share knows it.
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"File upload failed due to file being hidden or system: %ls",
               (fullPath.IsEmpty() ? m_state.path : fullPath).CStr());
        setNextTryTime(0);
        return false;
    }
    bool globalBackoff = false;
    const bool ok = m_services.transfers->doUploadJob(*this, &globalBackoff);
    setNextTryTime(0);
    fireProcessed();
    if (aborted() || ok) return true;
    return backOff(globalBackoff);
}

bool StorageUploadJob::backOff(bool globalBackoff) {
    m_transfer.remove();
    ++m_retryCount;
    const uint32_t wait = StorageBackoffDelay(m_retryCount);
    setNextTryTime(GetTickCount64() + wait);
    // The quota refusal has its own log lines; it is not a back-off of this upload.
    if (!globalBackoff) {
        JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Backoff time: Type: %ls, RetryCount: %u SleepTime: %u",
               BackoffTypeName(kBackoffWebsiteCall).CStr(), m_retryCount, wait);
    }
    return false;
}

void StorageUploadJob::abort() {
    std::lock_guard lock(m_controllerLock);
    if (m_query != nullptr && !m_aborted) m_query->AbortConnection();
    m_aborted = true;
}

bool StorageUploadJob::SetQuery(CFSHttpFormQuery* query) {
    std::lock_guard lock(m_controllerLock);
    if (query == nullptr) {
        m_query = nullptr;
        return true;
    }
    if (m_aborted) return false;
    m_query = query;
    return true;
}

bool StorageUploadJob::aborted() {
    std::lock_guard lock(m_controllerLock);
    return m_aborted;
}

void StorageUploadJob::fireProcessed() {
    if (m_services.events == nullptr) return;
    StorageTransactionProcessedEvent event;
    event.kind = StorageTransactionProcessedEvent::kUpload;
    event.shareId = m_state.shareId;
    event.transactionId = m_state.transactionId;
    m_services.events->fire(event);
}
