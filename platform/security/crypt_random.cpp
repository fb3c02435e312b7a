/*
 * Hands out numbered tickets for random bytes and checks them on use. Acquiring records a new
 * number in a process-wide set, generating looks it up before asking the system source, and
 * releasing removes it. The set and the counter share one mutex.
 */
#include "platform/security/crypt_random.h"

#include <mutex>
#include <unordered_set>

#include "platform/base/last_error.h"
#include "platform/security/random.h"

namespace {

struct Contexts {
    std::mutex mutex;
    std::unordered_set<HCRYPTPROV> live;
    HCRYPTPROV next = 0x100;
};

Contexts& State() {
    // Allocated once and not freed, so a call made while static objects are destroyed still finds
    // the mutex and the set.
    static auto* contexts = new Contexts;
    return *contexts;
}

bool IsLive(HCRYPTPROV provider) {
    Contexts& state = State();
    std::lock_guard lock(state.mutex);
    return state.live.count(provider) != 0;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR, DWORD, DWORD flags) {
    constexpr DWORD kAllowed = CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET;
    if (provider == nullptr || container != nullptr || (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT ||
        (flags & ~kAllowed) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Contexts& state = State();
    std::lock_guard lock(state.mutex);
    *provider = state.next;
    // Tickets run 0x100, 0x104, 0x108; releasing one does not step the counter back.
    state.next += 4;
    state.live.insert(*provider);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    if (!IsLive(provider)) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (length == 0) return TRUE;
    if (!vesku::platform::SystemRandomBytes(buffer, length)) {
        // A code the source has set is kept; the general one only replaces 0.
        if (GetLastError() == 0) SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    if (flags != 0) return Fail(ERROR_INVALID_PARAMETER);
    Contexts& state = State();
    std::lock_guard lock(state.mutex);
    if (state.live.erase(provider) == 0) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
