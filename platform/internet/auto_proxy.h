// The automatic-proxy module ("jsproxy.dll" in the export tables): runs a proxy configuration
// script for a URL.
//
// Model: InternetInitializeAutoProxyDll takes a script (a buffer or a file) and the caller's lookup
// callbacks for the calling thread; InternetGetProxyInfo starts the evaluator program
// (vesku-proxy-eval, found beside the running executable) through CreateProcessW with pipes as its
// standard handles, hands it the time, the script, the URL and the host, answers its lookups with
// the callbacks, and returns the script's answer; InternetDeInitializeAutoProxyDll forgets the
// thread's script. Each evaluation is a fresh process that is killed when it runs longer than
// kProxyScriptTimeLimitMs on the platform clock; the evaluator caps its own memory. Messages:
// docs/formats/proxy-settings.md, "Evaluator messages".
//
// Threads: the script and callbacks belong to the calling thread, so threads evaluate side by side
// without seeing each other's scripts. The callbacks run on the calling thread. While the script
// runs, a reader thread of ours collects the evaluator's messages; the calling thread waits for
// them on the platform clock (a test's fake clock decides when the limit is reached).
#pragma once

#include "platform/base/last_error.h"
#include "platform/base/types.h"

struct AUTO_PROXY_SCRIPT_BUFFER {
    DWORD dwStructSize;
    LPSTR lpszScriptBuffer;
    DWORD dwScriptBufferSize;  // bytes, the terminating NUL included when there is one
};

// The lookups a script may ask for, answered by the caller. Results are 0 for success (or the
// yes/no value for the Is functions); texts go into buffer of *size bytes.
struct AutoProxyHelperVtbl {
    BOOL (*IsResolvable)(LPSTR host);
    DWORD (*GetIPAddress)(LPSTR buffer, DWORD* size);
    DWORD (*ResolveHostName)(LPSTR host, LPSTR buffer, DWORD* size);
    BOOL (*IsInNet)(LPSTR address, LPSTR destination, LPSTR mask);
    BOOL (*IsResolvableEx)(LPSTR host);
    DWORD (*GetIPAddressEx)(LPSTR buffer, DWORD* size);
    DWORD (*ResolveHostNameEx)(LPSTR host, LPSTR buffer, DWORD* size);
    BOOL (*IsInNetEx)(LPSTR address, LPSTR prefix);
    DWORD (*SortIpList)(LPSTR list, LPSTR buffer, DWORD* size);
};

struct AutoProxyHelperFunctions {
    const AutoProxyHelperVtbl* lpVtbl;
};

// Takes the script for the calling thread: from `scriptBuffer` when given, else read from the file
// `downloadedTempFile` (UTF-8 path). `version` must be 0 (the only one there is) and `mimeType` is
// ignored. `callbacks` must live until InternetDeInitializeAutoProxyDll; null means every lookup
// answers nothing. FALSE with ERROR_INVALID_PARAMETER (no script, another version), the file's
// error, or ERROR_FILE_TOO_LARGE for a script above 1 MiB.
BOOL InternetInitializeAutoProxyDll(DWORD version, LPSTR downloadedTempFile, LPSTR mimeType,
                                    AutoProxyHelperFunctions* callbacks, AUTO_PROXY_SCRIPT_BUFFER* scriptBuffer);

// Runs the thread's script for url (urlLength: bytes with the NUL; the text stops at the NUL) and
// hostName. TRUE with *proxyHostName a NUL-terminated copy of the answer (free it with LocalFree)
// and *proxyHostNameLength its size with the NUL. FALSE with the last error: ERROR_INVALID_PARAMETER
// (no script for this thread, missing arguments), the evaluator's start error (ERROR_FILE_NOT_FOUND
// when it is not beside the executable), ERROR_TIMEOUT (killed at the time limit) or
// ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT (the script failed or the evaluator ended without answer).
BOOL InternetGetProxyInfo(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength, LPSTR* proxyHostName,
                          DWORD* proxyHostNameLength);

// Forgets the calling thread's script and callbacks. Always TRUE.
BOOL InternetDeInitializeAutoProxyDll(LPSTR mimeType, DWORD reserved);

namespace vesku::platform {

// How long one script may run, in platform-clock milliseconds, before its evaluator is killed.
inline constexpr DWORD kProxyScriptTimeLimitMs = 5000;

// The evaluator program's file name, looked for in the folder of the running executable
// (GetModuleFileNameW; tests place it with SetExecutablePathOverride).
inline constexpr char kProxyEvaluatorName[] = "vesku-proxy-eval";

}  // namespace vesku::platform
