// The client's entry point. For now it prepares what every later part stands on (the system function
// tables, the locked heap for secrets and the default TLS context), reports what it did, and says plainly that it
// cannot sync yet.
#include <cstdio>

#include "engine/core/host_identity.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/openssl/default_context.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/system/runtime_init.h"
#include "runtime/system/system_api.h"

namespace {

void ReportModules() {
    std::printf("Loaded system modules:");
    int missing = 0;
    for (const JUXModuleInfo& module : JUXSystemApi.modules) {
        if (module.handle != nullptr) {
            std::printf(" %s", module.name);
        } else {
            ++missing;
        }
    }
    std::printf(" (%d others are not offered by this platform yet).\n", missing);
}

void ReportRuntimeEntries() {
    int bound = 0;
    int total = 0;
#define VESKU_COUNT_ENTRY(module, name) \
    ++total;                            \
    bound += JUXRuntimeApi.name != nullptr ? 1 : 0;
    JUX_RUNTIME_API_ENTRIES(VESKU_COUNT_ENTRY)
#undef VESKU_COUNT_ENTRY
    const OSVERSIONINFOEXW& version = JUXRuntimeApi.osVersion;
    std::printf("Runtime function table: %d of %d entries bound; system version %u.%u build %u.\n", bound, total,
                version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
}

// The engine's identity over the user's settings: the service addresses come from the "Debug"
// overrides (scripts/run writes the local fake service's) or the service's defaults.
void ReportServiceAddresses() {
    CJUXSettings settings(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    settings.Reload();
    JUXSetAppSettings(&settings);
    if (HostIdentity::getInstance()) {
        std::shared_ptr<const HostIdentityData> data = HostIdentity::instance()->snapshot();
        std::printf("Service addresses: web service %s, storage %s, gateway list %s; this computer is %s.\n",
                    data->WebServiceURL.CStr(), data->StorageURL.CStr(),
                    TJUXStringA::ConvertWideUtf8(data->GatewaySourceURL).CStr(),
                    HostIdentity::instance()->hasAccount() ? "registered" : "not registered");
        HostIdentity::destroyInstance();
    } else {
        std::printf("The settings could not be read; no service addresses.\n");
    }
    JUXSetAppSettings(nullptr);
}

}  // namespace

int main() {
    std::printf("Quorbel Vesku\n");
    JUXLoadSystemApi();
    ReportModules();
    if (!JUXLoadRuntimeApi()) {
        std::printf("The runtime function table could not read the system's version record; stopping.\n");
        return 1;
    }
    ReportRuntimeEntries();
    if (!JUXRuntimeInit()) {
        std::printf("The runtime start-up failed; stopping.\n");
        return 1;
    }
    TJUXStringA product;
    TJUXStringA version;
    product.AssignWideTextUtf8(JUXRuntimeInfo.productName[0].CStr(), -1);
    version.AssignWideTextUtf8(JUXRuntimeInfo.version.CStr(), -1);
    std::printf("Runtime started: %s %s; error texts, time bias and random pool ready; IPv6 %s.\n", product.CStr(),
                version.CStr(), JUXRuntimeApi.ipv6Supported.load() ? "available" : "not available");
    std::printf("Locked heap for secrets: %s.\n", CJUXLockedHeap::Init() ? "ready" : "could not be created");
    // Every TLS handshake given no context of its own verifies servers through this one.
    std::printf("Default TLS context over the user and machine certificate stores: %s.\n",
                JUXSSLCreateDefaultContext() ? "ready" : "could not be created");
    ReportServiceAddresses();
    std::printf(
        "The client cannot sync yet: the sync engine, the peer-to-peer transport and the user interface "
        "are still being built.\n");
    return 0;
}
