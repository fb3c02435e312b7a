/*
 * Finds the proxy for a URL by means of an auto-configuration script. JUXEvaluateAutoProxy first
 * asks the proxy object's cache; on a miss RunScript locates the script, downloads it and passes
 * it to the installed runner, whose proxy list is parsed into a host and port. Only successful
 * answers are cached, so a failed lookup is repeated in full the next time. Until
 * JUXSetProxyScriptRunner has installed a runner, any lookup the cache cannot answer fails.
 */
#include "runtime/proxy_auto.h"

#include <atomic>
#include <string_view>

#include "platform/internet_settings.h"
#include "platform/last_error.h"
#include "runtime/error.h"
#include "runtime/http_query.h"
#include "runtime/inet_proxy.h"
#include "runtime/logger.h"
#include "runtime/proxy_settings.h"

namespace {

// Null until a runner is installed. The release on exchange and the acquire on load let a thread
// that sees the pointer also see what was written before it was set.
std::atomic<JUXProxyScriptRunner> g_runner{nullptr};

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool EndsWithIns(const TJUXStringA& location) {
    const std::string_view text(location.CStr(), static_cast<size_t>(location.GetLength()));
    // The text must be longer than the suffix, so a bare ".ins" does not count.
    return text.size() > 4 && EqualNoCase(text.substr(text.size() - 4), ".INS");
}

bool Download(const TJUXStringA& location, TJUXStringA* script) {
    JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"Proxy config script location: %#S", location.CStr());
    const DWORD error = JUXDownloadProxyScript(location.CStr(), script);
    if (error == 0) return true;
    JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"DownloadURLToFile failed. Error 0x%08X.", error);
    return false;
}

// Steps after the cache: the script's answer for urlText, or false.
bool RunScript(CJUXINetProxy* proxy, const char* urlText, const TJUXStringA& key, TJUXStringA* host, uint16_t* port) {
    TJUXStringA location = proxy->GetScriptUrl();
    // The same limit as the detection buffer below: 1023 characters and a NUL.
    if (location.GetLength() > 1023) location = TJUXStringA::Create(location.CStr(), 1023);
    // Loaded once and before any network work: without a runner nothing is downloaded, and a
    // runner swapped meanwhile does not affect this call.
    const JUXProxyScriptRunner runner = g_runner.load(std::memory_order_acquire);
    if (runner == nullptr) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"LoadLibrary failed. No script evaluator.");
        return false;
    }
    if (location.IsEmpty()) {
        char detected[1024];
        if (!DetectAutoProxyUrl(detected, sizeof(detected),
                                PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A)) {
            JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Could not detect proxy config script location. %s",
                   JUXGetErrorText(GetLastError()));
            return false;
        }
        location = TJUXStringA::Create(detected, -1);
    }
    TJUXStringA script;
    if (!Download(location, &script)) return false;
    // An .INS file is not the script but an ini text that may name it. If the entry is absent or
    // empty, the downloaded text itself goes to the runner.
    if (EndsWithIns(location)) {
        TJUXStringA next;
        if (JUXReadIniValue(script, "URL", "AutoConfigJSURL", &next) && !Download(next, &script)) return false;
    }
    // The script sees the host as the cache key holds it.
    const std::string_view keyView(key.CStr(), static_cast<size_t>(key.GetLength()));
    std::string_view hostView = keyView.substr(keyView.find("//") + 2);
    hostView = hostView.substr(0, hostView.rfind(':'));
    const TJUXStringA scriptHost = TJUXStringA::Create(hostView.data(), static_cast<int64_t>(hostView.size()));
    TJUXStringA list;
    if (!runner(script, urlText, scriptHost.CStr(), &list)) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"InternetGetProxyInfo failed.");
        return false;
    }
    JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"InternetGetProxyInfo returned proxy list: %#S",
           list.CStr());
    return JUXParseProxyList(list.CStr(), host, port);
}

}  // namespace

JUXProxyScriptRunner JUXSetProxyScriptRunner(JUXProxyScriptRunner runner) {
    // Hands back the previous runner, so a caller can restore it.
    return g_runner.exchange(runner, std::memory_order_acq_rel);
}

bool JUXEvaluateAutoProxy(TJUXStringA* host, uint16_t* port, CJUXINetProxy* proxy, const char* urlText) {
    if (proxy == nullptr || urlText == nullptr || std::string_view(urlText).find("//") == std::string_view::npos) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Invalid URL: \"%#S\".", urlText);
        return false;
    }
    const TJUXStringA key = JUXAutoProxyCacheKey(urlText);
    if (proxy->GetProxyForHost(key, host, port)) return true;
    // The script's answer is collected in locals, so a failing script leaves the caller's host and
    // port untouched.
    TJUXStringA foundHost;
    uint16_t foundPort = 0;
    if (!RunScript(proxy, urlText, key, &foundHost, &foundPort)) return false;
    proxy->CacheProxyForHost(key, foundHost, foundPort);
    *host = foundHost;
    *port = foundPort;
    return true;
}

DWORD JUXDownloadProxyScript(const char* url, TJUXStringA* text) {
    CJUXPlainHTTPQuery query;
    query.GetSettings().textBodyLimit = kJUXProxyScriptLimit;
    const DWORD status = query.Get(url);
    if (status != 200) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Proxy config script download gave status %u.",
               unsigned{status});
        // A status of 0 passes on the query's own error if it has one. Everything else, such as a
        // 404, becomes JUX_E_UNEXPECTED, so a failure is not reported as 0.
        return status == 0 && query.QueryError() != 0 ? query.QueryError() : JUX_E_UNEXPECTED;
    }
    *text = query.TextBody();
    return 0;
}

bool JUXReadIniValue(const TJUXStringA& text, const char* section, const char* key, TJUXStringA* value) {
    std::string_view rest(text.CStr(), static_cast<size_t>(text.GetLength()));
    bool inSection = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // The last line may lack a newline: end is then npos, substr takes all that remains, and
        // the next step empties rest, which ends the loop.
        const std::string_view line = Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.front() == '[') {
            const size_t close = line.find(']');
            // For "[URL]" the bracket closes at 4 and the three characters from 1 are the name. A
            // header without a closing bracket ends the current section.
            inSection = close != std::string_view::npos && EqualNoCase(Trim(line.substr(1, close - 1)), section);
        } else if (inSection) {
            const size_t equals = line.find('=');
            if (equals != std::string_view::npos && EqualNoCase(Trim(line.substr(0, equals)), key)) {
                const std::string_view found = Trim(line.substr(equals + 1));
                *value = TJUXStringA::Create(found.data(), static_cast<int64_t>(found.size()));
                // The first matching key settles the result: an empty value is stored but reported
                // as false, and later entries are not read.
                return !found.empty();
            }
        }
    }
    return false;
}
