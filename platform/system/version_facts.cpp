/*
 * Gives fixed answers about the emulated edition and forwards other metric queries to a
 * replaceable provider. The provider pointer is the only state here; the out-parameter calls check
 * for null before they write.
 */
#include "platform/system/version_facts.h"

#include <atomic>

#include "platform/base/last_error.h"

namespace {

constinit std::atomic<vesku::platform::SystemMetricsProvider> g_metricsProvider{nullptr};

}  // namespace

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
    if (productType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *productType = PRODUCT_PROFESSIONAL;
    return TRUE;
}

// The handle is not looked at, so a null one gets the same answer.
BOOL IsWow64Process(HANDLE, BOOL* wow64) {
    if (wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_TABLETPC:
        case SM_MEDIACENTER:
        case SM_STARTER:
        case SM_SERVERR2:
            return 0;  // the emulated edition has none of these, whoever answers the rest
        default:
            break;
    }
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread swaps the provider in between.
    const auto provider = g_metricsProvider.load(std::memory_order_acquire);
    return provider != nullptr ? provider(index) : 0;
}

namespace vesku::platform {

SystemMetricsProvider SetSystemMetricsProvider(SystemMetricsProvider provider) {
    return g_metricsProvider.exchange(provider, std::memory_order_acq_rel);
}

bool HasMiniNTKey() { return false; }

const char* ProductTypeValue() { return "WinNT"; }

}  // namespace vesku::platform
