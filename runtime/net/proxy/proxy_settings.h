// The system's proxy settings, applied to the proxy object, and the texts of automatic configuration.
//
// Model: the settings are five values of the default connection (flags, proxy text, bypass text,
// configuration script URL, auto-discovery flags). They come from the system's settings key when the
// user wrote one, otherwise from the user's environment (http_proxy, https_proxy, no_proxy, in either
// case), mapped as docs/formats/proxy-settings.md describes; JUXApplySystemProxySettings then makes the proxy object
// manual, automatic or disabled. The environment never sets a script URL or auto-detection.
//
// Proxy texts are lists of tokens "[scheme=][url-scheme://]host[:port]" separated by blanks, tabs and
// ";"; the first token for each of "http" and "https" wins, a token without scheme fills whichever is
// still unset, the port defaults to 8080, and tokens with an empty host, port 0 or a URL scheme other
// than "http" are skipped.
//
// Threads: the functions keep no state; the proxy object is changed through its locked setters.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

class CJUXINetProxy;

inline constexpr uint32_t kJUXProxyTypeDirect = 1;
inline constexpr uint32_t kJUXProxyTypeProxy = 2;
inline constexpr uint32_t kJUXProxyTypeAutoProxyUrl = 4;
inline constexpr uint32_t kJUXProxyTypeAutoDetect = 8;

struct JUXSystemProxySettings {
    uint32_t flags = kJUXProxyTypeDirect;
    TJUXStringA proxy;
    TJUXStringA bypass;
    TJUXStringA configUrl;
    uint32_t autoDiscoveryFlags = 0;
};

// One scheme's result of a proxy text.
struct JUXProxyServer {
    TJUXStringA host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
    bool set = false;
};

// Parses a proxy text into the "http" and "https" proxies. oneEntry (may be null): true when a single
// token without scheme served both.
void JUXParseSystemProxyText(const char* text, JUXProxyServer* http, JUXProxyServer* https, bool* oneEntry);

// The settings the environment gives: http_proxy and https_proxy (lower case first, then upper case)
// become "http=<proxy>" and "https=<proxy>" entries without path or user information (credentials
// found in a variable are dropped and logged without their text); no_proxy becomes bypass text ("d" ->
// "d;*.d", ".d" -> "*.d", addresses, CIDR and patterns kept), and "*" there means no proxy at all.
JUXSystemProxySettings JUXProxySettingsFromEnvironment();

// Makes proxy manual (when the proxy text yields an "https" proxy), automatic with the script URL,
// automatic by detection, or disabled, as the flags say; logs the outcome.
void JUXApplySystemProxySettings(CJUXINetProxy* proxy, const JUXSystemProxySettings& settings);

// The settings of the system's settings key (InternetQueryOptionA, platform/internet/internet_settings.h): 0,
// ERROR_FILE_NOT_FOUND when none were written, or the failure's code with the failing option's index.
DWORD JUXQuerySystemProxySettings(JUXSystemProxySettings* settings, DWORD* failedOption);

// Reads the system's settings into JUXGlobalProxy: the settings key when one was written, otherwise
// the environment. False when there is no global proxy object or the key could not be read (the proxy
// is then disabled, with a log line naming the failing option).
bool JUXReadSystemProxySettings();

// The key under which an automatic answer for urlText is cached: the URL up to its "//", the host (at
// most 254 characters; a "[" after "//" left out), the rest of the authority; ":80" or ":443" added for
// "http://" and "https://" keys without a port. At most 511 characters. Empty when the URL has no "//".
TJUXStringA JUXAutoProxyCacheKey(const char* urlText);

// Parses a script's answer list: "DIRECT" marks an answer and the scan goes on; "PROXY host[:port]"
// (port 8080 without one) ends it; other entries are skipped. True when an answer was found; host is
// empty for a direct connection.
bool JUXParseProxyList(const char* list, TJUXStringA* host, uint16_t* port);
