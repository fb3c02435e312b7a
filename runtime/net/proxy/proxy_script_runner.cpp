/*
 * Runs an automatic-proxy script through jsproxy.dll and returns its answer list.
 * JUXRunProxyScript loads the library, binds its functions, initialises it with the script and the
 * callback table, asks for the proxy, shuts the script down and frees the answer, in that order.
 * The script's lookups come back through kCallbackTable into thin adapters over the IPv4 helpers.
 * Module owns the library handle, so each return path unloads it.
 */
#include "runtime/net/proxy/proxy_script_runner.h"

#include <cstring>

#include "platform/memory/local_memory.h"
#include "platform/process/modules.h"
#include "runtime/log/logger.h"
#include "runtime/net/proxy/proxy_script_helpers.h"
#include "runtime/system/error.h"

namespace {

using InitializeFunction = BOOL (*)(DWORD, LPSTR, LPSTR, AutoProxyHelperFunctions*, AUTO_PROXY_SCRIPT_BUFFER*);
using GetProxyInfoFunction = BOOL (*)(LPCSTR, DWORD, LPSTR, DWORD, LPSTR*, DWORD*);
using DeInitializeFunction = BOOL (*)(LPSTR, DWORD);

// Logs "<what> <error text>", as "LoadLibrary failed. The specified module could not be found.".
void LogFailure(const WCHAR* what, DWORD error) {
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, u"INetProxy", u"", u"%s %s", what,
           JUXGetErrorText(error));
}

// The adapters turn the helpers' bool into BOOL and take the non-const LPSTR parameters of the
// callback table.
BOOL IsResolvable(LPSTR host) { return JUXProxyIsResolvable(host) ? TRUE : FALSE; }
DWORD GetIPAddress(LPSTR buffer, DWORD* size) { return JUXProxyGetIPAddress(buffer, size); }
DWORD ResolveHostName(LPSTR host, LPSTR buffer, DWORD* size) { return JUXProxyResolveHostName(host, buffer, size); }
BOOL IsInNet(LPSTR address, LPSTR destination, LPSTR mask) {
    return JUXProxyIsInNet(address, destination, mask) ? TRUE : FALSE;
}

// The IPv6-aware lookups: outputs cleared, answer 0.
void ClearText(LPSTR buffer, DWORD* size) {
    // The capacity is read before it is set to 0; a buffer of size 0 gets no NUL.
    if (buffer != nullptr && size != nullptr && *size > 0) buffer[0] = 0;
    if (size != nullptr) *size = 0;
}
BOOL IsResolvableEx(LPSTR) { return FALSE; }
DWORD GetIPAddressEx(LPSTR buffer, DWORD* size) {
    ClearText(buffer, size);
    return 0;
}
DWORD ResolveHostNameEx(LPSTR, LPSTR buffer, DWORD* size) {
    ClearText(buffer, size);
    return 0;
}
BOOL IsInNetEx(LPSTR, LPSTR) { return FALSE; }
DWORD SortIpList(LPSTR, LPSTR buffer, DWORD* size) {
    ClearText(buffer, size);
    return 0;
}

// Filled by position, so the order must match the fields of AutoProxyHelperVtbl; swapping two
// entries with the same signature would still compile.
const AutoProxyHelperVtbl kCallbacks = {
    IsResolvable,   GetIPAddress,      ResolveHostName, IsInNet,    IsResolvableEx,
    GetIPAddressEx, ResolveHostNameEx, IsInNetEx,       SortIpList,
};
const AutoProxyHelperFunctions kCallbackTable{&kCallbacks};

// The module's three functions, bound for one evaluation.
struct Module {
    HMODULE handle = nullptr;
    InitializeFunction initialize = nullptr;
    GetProxyInfoFunction getProxyInfo = nullptr;
    DeInitializeFunction deInitialize = nullptr;

    ~Module() {
        if (handle != nullptr) FreeLibrary(handle);
    }

    bool Bind() {
        handle = LoadLibraryA("jsproxy.dll");
        if (handle == nullptr) {
            LogFailure(u"LoadLibrary failed.", GetLastError());
            return false;
        }
        initialize = reinterpret_cast<InitializeFunction>(GetProcAddress(handle, "InternetInitializeAutoProxyDll"));
        deInitialize =
            reinterpret_cast<DeInitializeFunction>(GetProcAddress(handle, "InternetDeInitializeAutoProxyDll"));
        getProxyInfo = reinterpret_cast<GetProxyInfoFunction>(GetProcAddress(handle, "InternetGetProxyInfo"));
        // All three are required up front, so a script is not initialised without the function
        // that ends it.
        if (initialize == nullptr || deInitialize == nullptr || getProxyInfo == nullptr) {
            LogFailure(u"GetProcAddress failed.", GetLastError());
            return false;
        }
        return true;
    }
};

}  // namespace

const AutoProxyHelperFunctions& JUXProxyScriptCallbacks() { return kCallbackTable; }

bool JUXRunProxyScript(const TJUXStringA& script, const char* url, const char* host, TJUXStringA* list) {
    Module module;
    if (!module.Bind()) return false;
    // The size counts the script's terminating NUL: a script of 10 characters is passed as 11.
    AUTO_PROXY_SCRIPT_BUFFER buffer{sizeof(AUTO_PROXY_SCRIPT_BUFFER), const_cast<char*>(script.CStr()),
                                    static_cast<DWORD>(script.GetLength() + 1)};
    if (!module.initialize(0, nullptr, nullptr, const_cast<AutoProxyHelperFunctions*>(&kCallbackTable), &buffer)) {
        LogFailure(u"InternetInitializeAutoProxyDll failed.", GetLastError());
        return false;
    }
    // The host goes in a buffer of 256 bytes, cut to fit.
    char hostBuffer[256] = {};
    // The array starts zeroed and at most 255 characters are copied, so a cut name still ends in
    // NUL. A null host becomes empty text.
    std::strncpy(hostBuffer, host != nullptr ? host : "", sizeof hostBuffer - 1);
    LPSTR answer = nullptr;
    DWORD answerLength = 0;
    const BOOL found = module.getProxyInfo(url, static_cast<DWORD>(std::strlen(url) + 1), hostBuffer, sizeof hostBuffer,
                                           &answer, &answerLength);
    // Saved at once, since deInitialize may change the thread's last error before it is logged.
    const DWORD error = GetLastError();
    module.deInitialize(nullptr, 0);
    if (!found) {
        LogFailure(u"InternetGetProxyInfo failed.", error);
        return false;
    }
    *list = TJUXStringA::Create(answer, -1);
    // The module allocates the answer and the caller frees it, after the list has been made from
    // it.
    LocalFree(answer);
    return true;
}
