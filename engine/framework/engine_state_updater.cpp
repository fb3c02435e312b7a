/*
 * Updates the status record under one mutex, with a method for each step of a start or stop. Apart
 * from onStarted, the methods do not look at the current state, so the order of steps is up to the
 * callers.
 */
#include "engine/framework/engine_state_updater.h"

#include "engine/framework/engine_events.h"

CFSEngineStateUpdater::CFSEngineStateUpdater(EventManager* events) : m_events(events) {}

// The hub is looked up at each use, so without a given hub the process's own is not requested
// before the first quota is set.
EventManager& CFSEngineStateUpdater::Events() { return m_events != nullptr ? *m_events : EventManager::getInstance(); }

void CFSEngineStateUpdater::onStarting() {
    std::lock_guard lock(m_lock);
    // Clears the result of an earlier failed start. Leaving the stopped state also lets a later
    // onStarted take effect again.
    m_status.setStartupResult(ER_Success);
    m_status.setState(ENGINE_STARTING);
}

void CFSEngineStateUpdater::onWaitingForShares() {
    std::lock_guard lock(m_lock);
    m_status.setState(ENGINE_WAITING_FOR_INITIALIZE_SHARES);
}

void CFSEngineStateUpdater::onWaitingForNetwork() {
    std::lock_guard lock(m_lock);
    m_status.setState(ENGINE_WAITING_FOR_NETWORK);
}

void CFSEngineStateUpdater::onStarted() {
    std::lock_guard lock(m_lock);
    // A start already reported as failed stays failed: the user interface has shown it so.
    if (m_status.state == ENGINE_STOPPED) return;
    m_status.setStartupResult(ER_Success);
    m_status.setState(ENGINE_STARTED);
}

void CFSEngineStateUpdater::onStartFailed() {
    std::lock_guard lock(m_lock);
    m_status.setState(ENGINE_STOPPED);
    m_status.setStartupResult(ER_EngineFailedToStart);
}

void CFSEngineStateUpdater::onStopping() {
    std::lock_guard lock(m_lock);
    m_status.setState(ENGINE_STOPPING);
}

void CFSEngineStateUpdater::onStopped() {
    std::lock_guard lock(m_lock);
    m_status.setState(ENGINE_STOPPED);
}

void CFSEngineStateUpdater::setQuota(const QuotaInfo& quota) {
    std::lock_guard lock(m_lock);
    m_status.quota = quota;
    QuotaInfoUpdatedEvent event;
    event.valid = quota.Valid;
    event.totalQuota = quota.TotalQuotaSize;
    event.usedFileSize = quota.FileSize;
    event.previousVersionsSize = quota.PreviousVersionsSize;
    Events().fire(event);
}

EngineStatus CFSEngineStateUpdater::getStatus() {
    std::lock_guard lock(m_lock);
    // The returned copy is complete before the lock is released.
    return m_status;
}
