// Internet settings: the proxy configuration of the default connection and the detection of a proxy
// configuration script, as the system's internet library offers them.
//
// Model: the settings live in one key of the registry emulation, kInternetSettingsKey under
// HKEY_CURRENT_USER (values and meaning: docs/formats/proxy-settings.md). The key counts only when it
// holds its "Flags" value, written by the user or a test; without it InternetQueryOptionA fails with
// ERROR_FILE_NOT_FOUND and the caller uses its own default (the runtime maps the environment).
//
// Detection trusts no one it need not: DetectAutoProxyUrl looks only when the key's flags ask for
// auto-detection, and then only at http://wpad.<search domain>/wpad.dat for the resolver's own search
// domain (first "search" entry, or "domain", of the resolver configuration), and only when that domain
// has at least two labels. It never walks up to a parent domain, whose "wpad" host may belong to
// someone else, and never asks DHCP (a user process cannot read its answer here).
//
// Threads: every function may be called from any thread. The resolver-configuration path is replaced
// only by tests, while no other thread detects.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/memory/global_memory.h"

using HINTERNET = void*;
using HGLOBAL = void*;

#define INTERNET_OPTION_PER_CONNECTION_OPTION 75u

#define INTERNET_PER_CONN_FLAGS 1u
#define INTERNET_PER_CONN_PROXY_SERVER 2u
#define INTERNET_PER_CONN_PROXY_BYPASS 3u
#define INTERNET_PER_CONN_AUTOCONFIG_URL 4u
#define INTERNET_PER_CONN_AUTODISCOVERY_FLAGS 5u

#define PROXY_TYPE_DIRECT 0x1u
#define PROXY_TYPE_PROXY 0x2u
#define PROXY_TYPE_AUTO_PROXY_URL 0x4u
#define PROXY_TYPE_AUTO_DETECT 0x8u

#define PROXY_AUTO_DETECT_TYPE_DHCP 0x1u
#define PROXY_AUTO_DETECT_TYPE_DNS_A 0x2u

struct INTERNET_PER_CONN_OPTIONA {
    DWORD dwOption;
    union {
        DWORD dwValue;
        LPSTR pszValue;
        FILETIME ftValue;
    } Value;
};

struct INTERNET_PER_CONN_OPTION_LISTA {
    DWORD dwSize;         // sizeof(INTERNET_PER_CONN_OPTION_LISTA)
    LPSTR pszConnection;  // null: the default connection, the only one there is
    DWORD dwOptionCount;
    DWORD dwOptionError;  // index of the option that failed
    INTERNET_PER_CONN_OPTIONA* pOptions;
};

// The texts of InternetQueryOptionA are fixed global blocks (platform/memory/global_memory.h): GlobalFree
// wipes and frees them.

// Only INTERNET_OPTION_PER_CONNECTION_OPTION, with no handle and buffer pointing at an option list
// (*bufferLength at least its size): fills each option of the list from the settings key. Texts
// (proxy, bypass, script URL) are UTF-8 in blocks the caller frees with GlobalFree, or null when the
// key holds none; flags and auto-discovery flags are numbers (0 when absent). FALSE with
// ERROR_FILE_NOT_FOUND when no settings were written; ERROR_INVALID_PARAMETER for another option, a
// malformed list, a named connection or an unknown per-connection option (dwOptionError names it;
// texts already handed out are freed); ERROR_INVALID_HANDLE for a handle; ERROR_NOT_ENOUGH_MEMORY.
BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* bufferLength);

// Writes the script URL found by detection, NUL-terminated, into url (length bytes). Only the DNS
// form (PROXY_AUTO_DETECT_TYPE_DNS_A in flags) is tried, and only when the settings key sets
// PROXY_TYPE_AUTO_DETECT: FALSE with ERROR_NOT_SUPPORTED otherwise; ERROR_NOT_FOUND without a search
// domain of two or more labels; WSAHOST_NOT_FOUND when wpad.<domain> does not resolve;
// ERROR_INSUFFICIENT_BUFFER when the URL does not fit.
BOOL DetectAutoProxyUrl(LPSTR url, DWORD length, DWORD flags);

namespace vesku::platform {

// The settings key below HKEY_CURRENT_USER.
inline constexpr char16_t kInternetSettingsKey[] = u"Software\\Vesku Platform\\Internet Settings";

// The resolver's own search domain from the configuration text (resolv.conf syntax: the last
// "domain" or "search" line wins; of a search list, the first entry), without a trailing dot; empty
// when there is none or it has fewer than two labels or is not a host name.
std::string SearchDomainFromResolverConfig(const std::string& text);

// The resolver configuration file detection reads ("/etc/resolv.conf"); tests point it elsewhere.
// Returns the previous path.
std::string SetResolverConfigPathForTesting(std::string path);

}  // namespace vesku::platform
