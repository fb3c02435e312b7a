// CFSEngineStateUpdater: the owner of the engine's status record (engine state, start-up result and the
// last storage quota), which the user interface copies whole.
//
// States, in the order a start and a stop move through them:
//   0 STARTING -> 2 WAITING FOR INITIALIZE SHARES -> 1 WAITING FOR NETWORK -> 3 STARTED
//   any -> 5 STOPPED with result 32 when the start fails (a late success report leaves it there)
//   4 STOPPING -> 5 STOPPED during the stop.
//
// Threads and lock: the engine host thread, the starter thread and the quota poller write; the user
// interface reads. One mutex makes every change and every copy whole. setQuota fires
// QuotaInfoUpdatedEvent while it still holds the lock (so listeners see quotas in the order they were
// set); the hub only queues copies for the listeners' own threads, so no listener runs under it.
#pragma once

#include <mutex>

#include "engine/framework/event_hub.h"
#include "engine/framework/result_codes.h"

class CFSEngineStateUpdater {
public:
    // Fires its quota events on `events` (the process's hub unless a test gives its own).
    explicit CFSEngineStateUpdater(EventManager* events = nullptr);

    void onStarting();           // result := 0; state := 0
    void onWaitingForShares();   // state := 2
    void onWaitingForNetwork();  // state := 1
    void onStarted();            // unless the state is 5: result := 0; state := 3
    void onStartFailed();        // state := 5; result := 32
    void onStopping();           // state := 4
    void onStopped();            // state := 5

    // The quota := quota, then QuotaInfoUpdatedEvent with a copy, under the lock.
    void setQuota(const QuotaInfo& quota);

    // A copy of the whole record.
    EngineStatus getStatus();

private:
    EventManager& Events();

    std::mutex m_lock;
    EngineStatus m_status;
    EventManager* m_events;
};
