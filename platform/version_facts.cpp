/*
 * Answers Windows version queries with fixed values, whatever process or metric is asked about:
 * professional edition, not WOW64, metrics 0, no MiniNT key; the two calls with an output pointer
 * refuse null.
 */
#include "platform/version_facts.h"

#include "platform/last_error.h"

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
    if (productType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *productType = PRODUCT_PROFESSIONAL;
    return TRUE;
}

BOOL IsWow64Process(HANDLE, BOOL* wow64) {
    if (wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

int GetSystemMetrics(int) { return 0; }

namespace vesku::platform {

bool HasMiniNTKey() { return false; }

const char* ProductTypeValue() { return "WinNT"; }

}  // namespace vesku::platform
