/*
 * Fills the empty slots of a service registry with one do-nothing object, so the application can
 * call each service without null checks. Operations that report a missing service do so through a
 * flag, which keeps repeated calls from filling the log.
 */
#include "engine/core/engine_services.h"

#include "runtime/log/logger.h"

namespace {

class StandInCollector : public IFSChangeCollector {
public:
    void start() override {}
    void stop() override {}
};

}  // namespace

// exchange returns the old value, so of several threads arriving together just one sees false and
// logs.
void FSStandInServices::Once(std::atomic<bool>& said, const char* what) {
    if (said.exchange(true)) return;
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Application", "", "%hs", what);
}

// Works on a copy and returns it. The filled slots point at this object, so it must outlive their
// user.
FSEngineServices FSStandInServices::Fill(FSEngineServices services) {
    if (services.changeManager == nullptr) services.changeManager = this;
    if (services.storagePeer == nullptr) services.storagePeer = this;
    if (services.progressTracker == nullptr) services.progressTracker = this;
    if (services.dirChecker == nullptr) services.dirChecker = this;
    if (services.network == nullptr) services.network = this;
    if (services.changeCollectors == nullptr) services.changeCollectors = this;
    if (services.watchDog == nullptr) services.watchDog = this;
    if (services.tunnelLibrary == nullptr) services.tunnelLibrary = this;
    if (services.crashFilter == nullptr) services.crashFilter = this;
    if (services.membership == nullptr) services.membership = this;
    return services;
}

// One override serves the change manager, the storage peer and the directory checker, so starting
// all three logs one line.
void FSStandInServices::start() {
    Once(m_saidServices, "Change detection, cloud sync and the directory checker are not built in: nothing is synced.");
}

void FSStandInServices::stop() {}

bool FSStandInServices::StartConnectivity() {
    Once(m_saidNetwork, "The peer network is not built in: started, never connected.");
    // False would end the start-up as failed.
    return true;
}

std::unique_ptr<IFSChangeCollector> FSStandInServices::CreateChangeCollector(IFSGUIChangesNotifier*) {
    Once(m_saidCollector, "The change collector is not built in: no change notices.");
    return std::make_unique<StandInCollector>();
}

void FSStandInServices::Start() { Once(m_saidWatchDog, "The watchdog is not built in."); }

void FSStandInServices::Install() { Once(m_saidCrash, "The crash reporter is not built in."); }
