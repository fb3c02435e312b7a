// CFSApplication's website poller: the storage quota read on "Website Poller" with its cache and its
// 30 s timer, the share-list preview of start-up, and the small posting operations with which the
// application hands its own methods to its managed threads.
//
// The quota cache is touched only on "Website Poller" (one poll at a time), so it has no lock. The
// quota timer id is the only state StartPolling and StopPolling share; it changes by atomic exchange:
// 0 none, kArming while a StartPolling is arming, else the armed timer's id.
#include <algorithm>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/share_events.h"
#include "engine/framework/timer.h"
#include "platform/files/files.h"
#include "runtime/log/logger.h"
#include "runtime/text/text.h"
#include "webservice/host_service.h"

namespace {

constexpr int32_t kArming = -1;
constexpr uint64_t kQuotaPeriodMs = 30000;

bool IsDirectory(const TJUXStringW& path) {
    const DWORD attributes = GetFileAttributesW(path.CStr());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void CFSApplication::PostCall(ManagedThread* thread, void (CFSApplication::*method)()) {
    thread->post(MakeCallback([this, method] { (this->*method)(); }), false);
}

void CFSApplication::PostCallWithFlag(ManagedThread* thread, void (CFSApplication::*method)(bool), bool flag) {
    thread->post(MakeCallback([this, method, flag] { (this->*method)(flag); }), false);
}

int32_t CFSApplication::ArmTimer(ManagedThread* thread, void (CFSApplication::*method)()) {
    return StartTimer(*thread, kQuotaPeriodMs, 0, MakeCallableFunctor<void()>([this, method] { (this->*method)(); }));
}

void CFSApplication::StartPolling() {
    StartPollingThreads();
    if (!m_websitePoller->isRunning()) return;
    int32_t expected = 0;
    // Two callers at once: one wins the exchange and arms; the other finds the timer (being) armed.
    if (!m_quotaTimerId.compare_exchange_strong(expected, kArming)) return;
    PostCall(m_websitePoller, &CFSApplication::PollStorageQuota);
    const int32_t id = ArmTimer(m_websitePoller, &CFSApplication::PollStorageQuota);
    expected = kArming;
    // A StopPolling while we armed took kArming away: the new timer goes again.
    if (!m_quotaTimerId.compare_exchange_strong(expected, id)) CancelTimer(*m_websitePoller, id);
}

void CFSApplication::StopPolling() {
    StopPollingThreads();
    if (!m_websitePoller->isRunning()) return;
    const int32_t id = m_quotaTimerId.exchange(0);
    if (id > 0) CancelTimer(*m_websitePoller, id);
}

void CFSApplication::PollStorageQuota() {
    if (!m_engineStarted.load()) return;
    std::vector<uint64_t> ids;
    for (const ShareInfo& share : m_env.shares->CopySharesSortedByName()) ids.push_back(share.ShareId);
    QuotaInfo quota;
    DWORD status = 0;
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    if (caller != nullptr &&
        caller->GetStorageQuotaInformationV3(ids, &quota.TotalQuotaSize, &quota.FileSize, &quota.PreviousVersionsSize,
                                             &status) &&
        status == 0) {
        quota.Valid = true;
        if (!(m_quotaCache == quota)) {
            m_quotaCache = quota;
            StorageQuotaChangedEvent event;
            event.totalQuota = quota.TotalQuotaSize;
            event.usedFileSize = quota.FileSize;
            event.previousVersionsSize = quota.PreviousVersionsSize;
            m_env.events->fire(event);
        }
    } else {
        // A failed poll tells the user interface "unknown" but leaves the cache: the next good answer
        // equal to it is no change.
        quota = QuotaInfo();
    }
    m_stateUpdater.setQuota(quota);
}

void CFSApplication::PreloadShareNameList() {
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Application", "",
            "Preloaded Share Name List");
    std::vector<ShareInfo> shares = m_env.shares->CopySharesSortedByName();
    // The preview shows a share whose folder went away while the program was not running as joinable;
    // the registry keeps it joined until the share's own checks decide.
    for (ShareInfo& share : shares) {
        if (!IsDirectory(share.FolderName)) share.State = kShareJoinable;
    }
    ShareListPreviewEvent event;
    event.shares = std::move(shares);
    m_env.events->fire(event);
}
