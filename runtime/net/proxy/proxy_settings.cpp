/*
 * Turns the system's proxy settings into the state of a CJUXINetProxy. JUXReadSystemProxySettings
 * queries the system, falls back to environment variables when no settings are stored, and hands
 * the result to JUXApplySystemProxySettings, which picks manual, script URL, auto-detect or off,
 * in that order. Environment values are first rewritten as scheme=proxy text, so both sources pass
 * through JUXParseSystemProxyText. The last two functions serve automatic proxies: one makes the
 * cache key for a URL, the other reads the list a script answers with.
 */
#include "runtime/net/proxy/proxy_settings.h"

#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/last_error.h"
#include "platform/internet/internet_settings.h"
#include "platform/system/environment.h"
#include "runtime/log/logger.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/socket_address.h"
#include "runtime/system/error.h"

namespace {

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

TJUXStringA Text(std::string_view view) { return TJUXStringA::Create(view.data(), static_cast<int64_t>(view.size())); }

// The decimal number at the start of text; -1 when there is none or it exceeds 65535.
int32_t ParseDecimalPort(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
    int32_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // value is at most 65535 before this step, so the product cannot overflow. Reading ends at
        // the first other character: 3128/x gives 3128. 0 is returned as it is, and the callers
        // refuse it.
        value = value * 10 + (text[i] - '0');
        if (value > 65535) return -1;
    }
    return value;
}

// One token of a proxy text; false when it is to be skipped.
bool ParseProxyToken(std::string_view token, std::string_view* scheme, TJUXStringA* host, uint16_t* port) {
    *scheme = {};
    // An equals sign names a scheme when it comes before any of these characters. In http=p:80 it
    // stands at 4 and the colon at 6, so the scheme is http; after an earlier colon it is ordinary
    // text.
    const size_t stop = token.find_first_of(" \t:;[");
    const size_t equals = token.find('=');
    if (equals != std::string_view::npos && (stop == std::string_view::npos || equals < stop)) {
        *scheme = token.substr(0, equals);
        token.remove_prefix(equals + 1);
    }
    if (const size_t at = token.find("://"); at != std::string_view::npos) {
        if (!vesku::ascii::EqualNoCase(token.substr(0, at), "http")) return false;
        token.remove_prefix(at + 3);
    }
    std::string_view name;
    // An IPv6 address needs brackets, as its own colons would otherwise be taken for the port:
    // [::1]:3128 gives ::1 and 3128.
    if (!token.empty() && token[0] == '[') {
        const size_t close = token.find(']');
        if (close == std::string_view::npos) return false;
        name = token.substr(1, close - 1);
        token.remove_prefix(close + 1);
    } else {
        const size_t colon = token.find(':');
        name = token.substr(0, colon);
        token.remove_prefix(colon == std::string_view::npos ? token.size() : colon);
    }
    // The default holds when no colon follows the name. A colon without a usable number gives -1
    // or 0, and the token is skipped instead of falling back to 8080.
    int32_t value = 8080;
    if (!token.empty() && token[0] == ':') value = ParseDecimalPort(token.substr(1));
    if (name.empty() || value <= 0) return false;
    *host = Text(name);
    *port = static_cast<uint16_t>(value);
    return true;
}

// The value of an environment variable as UTF-8; false when it is not set or empty.
bool ReadVariable(const char16_t* name, TJUXStringA* value) {
    WCHAR small[1024];
    DWORD length = GetEnvironmentVariableW(name, small, 1024);
    if (length == 0) return false;
    // Below 1024 the result is the length without the NUL; otherwise it is the size needed, NUL
    // included, and the value is read again into a buffer of that size.
    if (length < 1024) {
        *value = TJUXStringA::FromWideUtf8(small, length);
        return true;
    }
    TJUXStringW large = TJUXStringW::Allocate(length);
    WCHAR* buffer = large.GetBuffer(length);
    if (buffer == nullptr) return false;
    length = GetEnvironmentVariableW(name, buffer, length);
    large.ReleaseBuffer(length);
    *value = TJUXStringA::FromWideUtf8(large.CStr(), large.GetLength());
    return length != 0;
}

// "[scheme://][user[:password]@]host[:port][/path]" without the user information and the path; the
// caller is told when credentials were dropped.
std::string ProxyFromVariable(std::string_view value, bool* hadCredentials) {
    *hadCredentials = false;
    std::string_view prefix;
    if (const size_t at = value.find("://"); at != std::string_view::npos) {
        prefix = value.substr(0, at + 3);
        value.remove_prefix(at + 3);
    }
    const size_t slash = value.find('/');
    if (slash != std::string_view::npos) value = value.substr(0, slash);
    // The last @ counts, because a password may hold one: u:a@b@h:3128 leaves h:3128. The path is
    // already cut, so an @ in it does not matter.
    if (const size_t at = value.rfind('@'); at != std::string_view::npos) {
        *hadCredentials = true;
        value.remove_prefix(at + 1);
    }
    return std::string(prefix) + std::string(value);
}

// no_proxy as bypass text; false when it asks for no proxy at all ("*").
bool BypassFromNoProxy(std::string_view value, std::string* bypass) {
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find_first_of(", \t;", start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view entry = value.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        // bypass may be partly filled by now; the caller drops it along with the proxies.
        if (entry == "*") return false;
        if (!bypass->empty()) bypass->push_back(';');
        JUXSocketAddress address{};
        const std::string hostPart(entry.substr(0, entry.find('/')));
        const bool isAddress = JUXParseAddressA(hostPart.c_str(), &address, true) || entry[0] == '[';
        // Three forms: .example.com becomes *.example.com; an address, a pattern or an entry with
        // a colon stays as it is; a plain example.com becomes example.com;*.example.com, which
        // also covers the names below it.
        if (entry[0] == '.') {
            bypass->push_back('*');
            bypass->append(entry);
        } else if (isAddress || entry.find_first_of("*?:") != std::string_view::npos) {
            *bypass += std::string(entry);
        } else {
            *bypass += std::string(entry) + ";*." + std::string(entry);
        }
    }
    return true;
}

}  // namespace

// The first entry found for a scheme wins, and an entry without a scheme fills whichever of the
// two is still empty. From http=a:1;b:2 the http proxy is a:1 and the https proxy b:2. oneEntry
// may be null.
void JUXParseSystemProxyText(const char* text, JUXProxyServer* http, JUXProxyServer* https, bool* oneEntry) {
    *http = JUXProxyServer();
    *https = JUXProxyServer();
    if (oneEntry != nullptr) *oneEntry = false;
    if (text == nullptr) return;
    const std::string_view all(text);
    size_t start = 0;
    while (start < all.size() && !(http->set && https->set)) {
        size_t end = all.find_first_of(" \t;", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view token = all.substr(start, end - start);
        start = end + 1;
        std::string_view scheme;
        TJUXStringA host;
        uint16_t port = 0;
        if (token.empty() || !ParseProxyToken(token, &scheme, &host, &port)) continue;
        JUXProxyServer found{host, port, true};
        if (scheme.empty()) {
            // Set when a single entry without a scheme fills both, as p:80 does; the caller then
            // logs one proxy.
            if (!http->set && !https->set && oneEntry != nullptr) *oneEntry = true;
            if (!http->set) *http = found;
            if (!https->set) *https = found;
        } else if (vesku::ascii::EqualNoCase(scheme, "http")) {
            if (!http->set) *http = found;
        } else if (vesku::ascii::EqualNoCase(scheme, "https")) {
            if (!https->set) *https = found;
        }
    }
}

JUXSystemProxySettings JUXProxySettingsFromEnvironment() {
    JUXSystemProxySettings settings;
    std::string proxyText;
    const struct {
        const char16_t* lower;
        const char16_t* upper;
        const char* scheme;
    } variables[] = {{u"http_proxy", u"HTTP_PROXY", "http"}, {u"https_proxy", u"HTTPS_PROXY", "https"}};
    for (const auto& v : variables) {
        TJUXStringA value;
        const bool lowerSet = ReadVariable(v.lower, &value);
        // The lower-case name goes first; an empty variable counts as not set, so the upper-case
        // one is tried.
        if (!lowerSet && !ReadVariable(v.upper, &value)) continue;
        bool hadCredentials = false;
        const std::string proxy =
            ProxyFromVariable({value.CStr(), static_cast<size_t>(value.GetLength())}, &hadCredentials);
        if (hadCredentials) {
            JUXLog(MainLogger(), JUX_LOG_WARNING, u"INetProxy", u"", u"Credentials in %s ignored.",
                   lowerSet ? v.lower : v.upper);
        }
        if (proxy.empty()) continue;
        if (!proxyText.empty()) proxyText.push_back(';');
        proxyText += std::string(v.scheme) + "=" + proxy;
    }
    TJUXStringA noProxy;
    std::string bypass;
    bool anyProxy = true;
    if (ReadVariable(u"no_proxy", &noProxy) || ReadVariable(u"NO_PROXY", &noProxy)) {
        anyProxy = BypassFromNoProxy({noProxy.CStr(), static_cast<size_t>(noProxy.GetLength())}, &bypass);
    }
    // A no_proxy of * drops the proxies found above, and settings goes back as it was constructed.
    if (anyProxy && !proxyText.empty()) {
        settings.flags |= kJUXProxyTypeProxy;
        settings.proxy = Text(proxyText);
        settings.bypass = Text(bypass);
    }
    return settings;
}

void JUXApplySystemProxySettings(CJUXINetProxy* proxy, const JUXSystemProxySettings& s) {
    if (proxy == nullptr) return;
    JUXLogger* logger = MainLogger();
    JUXLog(logger, 8, u"INetProxy", u"",
           u"InternetQueryOptionA returned flags: 0x%08X; proxy: \"%#S\"; bypass: \"%#S\"; config URL: \"%#S\".",
           s.flags, s.proxy.CStr(), s.bypass.CStr(), s.configUrl.CStr());
    if ((s.flags & kJUXProxyTypeProxy) != 0 && !s.proxy.IsEmpty()) {
        JUXProxyServer http, https;
        bool oneEntry = false;
        JUXParseSystemProxyText(s.proxy.CStr(), &http, &https, &oneEntry);
        // The https entry decides: with http=a:80 alone https.set stays false, and control goes on
        // to the automatic choices below.
        if (https.set) {
            proxy->SetEnabled(true);
            proxy->SetAutoConfig(nullptr, false);
            proxy->SetManualProxy(0, http.host.CStr(), http.port);
            proxy->SetManualProxy(1, https.host.CStr(), https.port);
            proxy->SetBypassList(s.bypass.CStr());
            if (oneEntry) {
                JUXLog(logger, JUX_LOG_DEBUG, u"INetProxy", u"", u"Manual - %#S:%u", https.host.CStr(),
                       unsigned{https.port});
            } else {
                JUXLog(logger, JUX_LOG_DEBUG, u"INetProxy", u"", u"Manual - HTTP %#S:%u; HTTPS %#S:%u",
                       http.host.CStr(), unsigned{http.port}, https.host.CStr(), unsigned{https.port});
            }
            return;
        }
    }
    // No manual proxy from here on, so the manual entries and bypass list of an earlier call are
    // cleared before an automatic mode or off is chosen.
    proxy->SetManualProxy(-1, nullptr, 0);
    proxy->SetBypassList(nullptr);
    // A script URL goes before auto-detect when both flags are set. Auto-detect is told apart by a
    // null URL with the switch on.
    if ((s.flags & kJUXProxyTypeAutoProxyUrl) != 0 && !s.configUrl.IsEmpty()) {
        proxy->SetEnabled(true);
        proxy->SetAutoConfig(s.configUrl.CStr(), true);
        JUXLog(logger, JUX_LOG_DEBUG, u"INetProxy", u"", u"Auto-config: %#S", s.configUrl.CStr());
    } else if ((s.flags & kJUXProxyTypeAutoDetect) != 0) {
        proxy->SetEnabled(true);
        proxy->SetAutoConfig(nullptr, true);
        JUXLog(logger, JUX_LOG_DEBUG, u"INetProxy", u"", u"Auto-detect.");
    } else {
        proxy->SetEnabled(false);
        proxy->SetAutoConfig(nullptr, false);
        if ((s.flags & kJUXProxyTypeDirect) != 0) {
            JUXLog(logger, JUX_LOG_DEBUG, u"INetProxy", u"", u"Disabled.");
        } else {
            JUXLog(logger, JUX_LOG_ERROR, u"INetProxy", u"", u"Invalid settings, disabled.");
        }
    }
}

DWORD JUXQuerySystemProxySettings(JUXSystemProxySettings* settings, DWORD* failedOption) {
    INTERNET_PER_CONN_OPTIONA options[5]{};
    // The results are read by position after the query, so this order is tied to the indices used
    // there.
    const DWORD ids[5] = {INTERNET_PER_CONN_FLAGS, INTERNET_PER_CONN_PROXY_SERVER, INTERNET_PER_CONN_PROXY_BYPASS,
                          INTERNET_PER_CONN_AUTOCONFIG_URL, INTERNET_PER_CONN_AUTODISCOVERY_FLAGS};
    for (int i = 0; i < 5; ++i) options[i].dwOption = ids[i];
    INTERNET_PER_CONN_OPTION_LISTA list{};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 5;
    list.pOptions = options;
    DWORD size = sizeof(list);
    *failedOption = 0;
    if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        *failedOption = list.dwOptionError;
        return GetLastError();
    }
    // InternetQueryOptionA allocates the string results, and the caller must release them with
    // GlobalFree. The pointer is cleared so the option does not keep an address already freed.
    const auto take = [](INTERNET_PER_CONN_OPTIONA& option) {
        TJUXStringA text = TJUXStringA::Create(option.Value.pszValue, -1);
        GlobalFree(option.Value.pszValue);
        option.Value.pszValue = nullptr;
        return text;
    };
    settings->flags = options[0].Value.dwValue;
    settings->proxy = take(options[1]);
    settings->bypass = take(options[2]);
    settings->configUrl = take(options[3]);
    settings->autoDiscoveryFlags = options[4].Value.dwValue;
    return 0;
}

bool JUXReadSystemProxySettings() {
    CJUXINetProxy* proxy = JUXGlobalProxy.load(std::memory_order_acquire);
    if (proxy == nullptr) return false;
    JUXSystemProxySettings settings;
    DWORD failedOption = 0;
    const DWORD error = JUXQuerySystemProxySettings(&settings, &failedOption);
    if (error == ERROR_FILE_NOT_FOUND) {
        // Nobody wrote the settings key: the user's environment is the system's setting here.
        settings = JUXProxySettingsFromEnvironment();
    } else if (error != 0) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"",
               u"InternetQueryOption(INTERNET_OPTION_PER_CONNETION_OPTION) failed at %u. %s", failedOption,
               JUXGetErrorText(error));
        // Flags 0 and empty texts reach the last branch of JUXApplySystemProxySettings, so a
        // failed query turns the proxy off instead of leaving earlier settings in force.
        JUXApplySystemProxySettings(proxy, JUXSystemProxySettings{0, {}, {}, {}, 0});
        return false;
    }
    JUXApplySystemProxySettings(proxy, settings);
    return true;
}

TJUXStringA JUXAutoProxyCacheKey(const char* urlText) {
    if (urlText == nullptr) return TJUXStringA();
    std::string_view url(urlText);
    const size_t slashes = url.find("//");
    if (slashes == std::string_view::npos) return TJUXStringA();
    std::string key(url.substr(0, slashes + 2));
    std::string_view rest = url.substr(slashes + 2);
    const bool bracketed = !rest.empty() && rest[0] == '[';
    if (bracketed) rest.remove_prefix(1);
    // Inside brackets a colon belongs to the address, so the host ends at the closing bracket. The
    // brackets do not enter the key: [::1]:8080 becomes ::1:8080.
    size_t hostEnd = bracketed ? rest.find_first_of("/]") : rest.find_first_of("/:");
    if (hostEnd == std::string_view::npos) hostEnd = rest.size();
    // The key takes at most 254 characters of the host, while the whole host is removed from rest,
    // so the port is still found.
    key += std::string(rest.substr(0, hostEnd < 254 ? hostEnd : 254));
    rest.remove_prefix(hostEnd);
    if (bracketed && !rest.empty() && rest[0] == ']') rest.remove_prefix(1);
    const std::string_view authorityRest = rest.substr(0, rest.find('/'));
    key += std::string(authorityRest);
    // Looks for a port after the host alone, so the colons of an IPv6 address do not count as one.
    if (authorityRest.find(':') == std::string_view::npos) {
        if (vesku::ascii::StartsWithNoCase(key, "http://")) key += ":80";
        if (vesku::ascii::StartsWithNoCase(key, "https://")) key += ":443";
    }
    if (key.size() > 511) key.resize(511);
    return Text(key);
}

bool JUXParseProxyList(const char* list, TJUXStringA* host, uint16_t* port) {
    *host = TJUXStringA();
    *port = 0;
    if (list == nullptr) return false;
    std::string_view rest(list);
    bool found = false;
    while (!rest.empty()) {
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        const size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (vesku::ascii::StartsWithNoCase(entry, "DIRECT")) {
            // DIRECT is noted and the search goes on, so DIRECT; PROXY p:80 still gives p:80. If
            // no usable proxy follows, the result is true with an empty host, which means a direct
            // connection.
            found = true;
        } else if (vesku::ascii::StartsWithNoCase(entry, "PROXY ")) {
            std::string_view target = entry.substr(6);
            while (!target.empty() && (target[0] == ' ' || target[0] == '\t')) target.remove_prefix(1);
            const size_t nameEnd = target.find_first_of(": \t\r\n");
            const std::string_view name = target.substr(0, nameEnd);
            int32_t value = 8080;
            if (nameEnd != std::string_view::npos && target[nameEnd] == ':') {
                value = ParseDecimalPort(target.substr(nameEnd + 1));
            }
            // A bad port skips this entry and not the list: PROXY p:0; PROXY q gives q with 8080.
            if (name.empty() || value <= 0) continue;
            *host = Text(name);
            *port = static_cast<uint16_t>(value);
            return true;
        }
    }
    return found;
}
