// The script runner JUXEvaluateAutoProxy uses by default: the system's automatic-proxy module
// ("jsproxy.dll", bound by name on each use) runs the script, and the script's lookups are answered
// by the callbacks of runtime/net/proxy/proxy_script_helpers.h (IPv4; the IPv6-aware "Ex" lookups answer
// nothing).
//
// Threads: any thread; the module keeps each thread's script apart.
#pragma once

#include "platform/internet/auto_proxy.h"
#include "runtime/text/ref_string.h"

// Runs script for url and host and gives its answer list. False, logged with the tag "INetProxy",
// when the module or one of its functions is missing ("LoadLibrary failed. %s", "GetProcAddress
// failed. %s"), or when the script could not be taken ("InternetInitializeAutoProxyDll failed. %s")
// or gave no answer ("InternetGetProxyInfo failed. %s": it failed, ran out of time or memory).
bool JUXRunProxyScript(const TJUXStringA& script, const char* url, const char* host, TJUXStringA* list);

// The lookup callbacks handed to the module, in the order of its callback table.
const AutoProxyHelperFunctions& JUXProxyScriptCallbacks();
