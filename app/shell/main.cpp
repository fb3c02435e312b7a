// The client's entry point. For now it prepares what every later part stands on (the system function
// tables, the locked heap for secrets and the default TLS context), reports what it did, and says plainly that it
// cannot sync yet.
#include <cstdio>

#include "runtime/locked_heap.h"
#include "runtime/openssl/default_context.h"
#include "runtime/runtime_init.h"
#include "runtime/system_api.h"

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
    std::printf(
        "The client cannot sync yet: the sync engine, the peer-to-peer transport and the user interface "
        "are still being built.\n");
    return 0;
}
