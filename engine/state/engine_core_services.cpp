#include "engine/state/engine_core_services.h"

#include <atomic>

namespace {
std::atomic<IFSEngineCoreServices*> g_services{nullptr};
}  // namespace

IFSEngineCoreServices* FSGetEngineCoreServices() { return g_services.load(std::memory_order_acquire); }

IFSEngineCoreServices* FSSetEngineCoreServices(IFSEngineCoreServices* services) {
    return g_services.exchange(services, std::memory_order_acq_rel);
}

bool FSGetShareFolder(uint64_t shareId, TJUXStringW& folder) {
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services != nullptr && services->GetShareFolder(shareId, folder);
}

TJUXStringA FSGetWebSiteAddress() {
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services == nullptr ? TJUXStringA() : services->GetWebSiteAddress();
}

TJUXStringW FSGetDatabaseFilePath() {
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services == nullptr ? TJUXStringW() : services->GetDatabaseFilePath();
}
