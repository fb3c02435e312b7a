// Automatic proxy configuration: the answer of a configuration script for one URL, cached per scheme,
// host and port in the proxy object.
//
// Model: for a URL whose key (JUXAutoProxyCacheKey) is not cached, the script is fetched from the
// proxy's script URL (http or https with the runtime's query, never through a proxy, or a file:// copy)
// into a temporary file of the per-user temp folder (platform/files/temp_files.h), deleted after the
// evaluation; a location ending in ".INS" is a settings file whose [URL] AutoConfigJSURL
// (GetPrivateProfileStringA) names the script, fetched into the same file. The script runner (replaceable;
// by default JUXRunProxyScript, which runs it in the evaluator process) gives the answer list, which is parsed and
// cached; a direct answer is cached with an empty host. Failures are logged and not cached. Without
// a script URL the location is detected (DetectAutoProxyUrl,
// platform/internet/internet_settings.h), which succeeds only when the system's settings key asks for it.
//
// A download answered with any status other than 200 fails with JUX_E_UNEXPECTED and its status in the
// log, so an error page is never run as a script.
//
// Threads: runs on the asking thread; the proxy's lock is held only to copy the script URL and to use
// the cache, so two threads may evaluate one key at once and both store an answer.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

class CJUXINetProxy;

// Runs script for url (host: the URL's host) and gives the answer list ("PROXY p:80; DIRECT"). False,
// logged by the runner, when the script could not be run or gave nothing.
using JUXProxyScriptRunner = bool (*)(const TJUXStringA& script, const char* url, const char* host, TJUXStringA* list);

// Installs the script runner (null: none, so no script runs) and returns the previous one.
JUXProxyScriptRunner JUXSetProxyScriptRunner(JUXProxyScriptRunner runner);

// The largest script accepted.
inline constexpr uint32_t kJUXProxyScriptLimit = 1u << 20;

// True with the answer (empty host: direct) from the cache or the script; false, nothing cached, when
// none was found.
bool JUXEvaluateAutoProxy(TJUXStringA* host, uint16_t* port, CJUXINetProxy* proxy, const char* urlText);

// Copies a "file://" URL (the rest percent-decoded, an absolute path, optionally after "localhost")
// or downloads an "http"/"https" URL, never through a proxy, into the file fileName (created or
// replaced; at most kJUXProxyScriptLimit bytes are downloaded). 0, or the error code:
// JUX_E_INVALID_PARAMETER for a file URL that is empty, relative or holds a NUL, JUX_E_UNEXPECTED for
// a status other than 200, else the file's or the query's error.
DWORD DownloadURLToFile(const char* url, const char* fileName);

// DownloadURLToFile through a temporary file of the per-user temp folder, read back into text.
DWORD JUXDownloadProxyScript(const char* url, TJUXStringA* text);

// The value of key in section of an INI text (names compared without regard to case); false when absent.
bool JUXReadIniValue(const TJUXStringA& text, const char* section, const char* key, TJUXStringA* value);
