/*
 * Finds the proxy for a URL by running a configuration script, unless the proxy object already
 * holds an answer for the same key. JUXEvaluateAutoProxy asks that cache first; on a miss
 * RunScript settles the script's location, FetchScript brings the text in through a temporary
 * file, the installed runner turns it into an answer list, and the parsed result is cached. The
 * lower helpers return error codes, with 0 for success, while the steps above them log a failure
 * and return false. The runner pointer is shared by all threads, so it is atomic.
 */
#include "runtime/net/proxy/proxy_auto.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/last_error.h"
#include "platform/files/temp_files.h"
#include "platform/internet/internet_settings.h"
#include "runtime/io/counting_sink.h"
#include "runtime/io/file.h"
#include "runtime/log/logger.h"
#include "runtime/net/http_body.h"
#include "runtime/net/http_query.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_script_runner.h"
#include "runtime/net/proxy/proxy_settings.h"
#include "runtime/system/error.h"

namespace {

std::atomic<JUXProxyScriptRunner> g_runner{&JUXRunProxyScript};

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

bool EndsWithIns(const TJUXStringA& location) {
    const std::string_view text(location.CStr(), static_cast<size_t>(location.GetLength()));
    // The size test is strict, so a bare ".INS" does not count. Text after the extension, as in
    // "/a.ins?x=1", also makes this false.
    return text.size() > 4 && vesku::ascii::EqualNoCase(text.substr(text.size() - 4), ".INS");
}

// Percent-decodes a file URL's path; false for a NUL or a path that is not absolute.
bool DecodeFilePath(std::string_view encoded, std::string* path) {
    if (encoded.substr(0, 9) == "localhost") encoded.remove_prefix(9);
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    path->clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        // An escape needs two hex digits after it: "%20" gives 2 * 16 + 0 = 32, a space, while an
        // incomplete or malformed one such as "%4" or "%zz" is kept as written.
        if (c == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
            c = static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
            i += 2;
        }
        // The path is later passed on as a C string, where a NUL would cut it short: "/a%00b"
        // would name "/a".
        if (c == '\0') return false;
        path->push_back(c);
    }
    return !path->empty() && path->front() == '/';
}

// Copies what source gives, to its end, into destination.
DWORD CopyStream(CJUXStream* source, CJUXStream* destination) {
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (!source->Read(buffer, sizeof(buffer), &count)) {
            const DWORD error = source->GetLastError();
            // A stream may report its end as a failed read with this code or as a read of 0 bytes;
            // both count as success.
            return error == JUX_E_STREAM_CLOSED ? 0 : error;
        }
        if (count == 0) return 0;
        if (!destination->WriteAll(buffer, count)) return destination->GetLastError();
    }
}

// The file's bytes, at most kJUXProxyScriptLimit (more fails).
DWORD ReadScriptFile(const char* fileName, TJUXStringA* text) {
    CJUXFile file;
    if (!file.Open(TJUXStringW::FromUtf8(fileName, -1).CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
        return file.GetLastError();
    }
    CJUXStringWriterStream sink(text, kJUXProxyScriptLimit);
    return CopyStream(&file, &sink);
}

bool Download(const TJUXStringA& location, const char* fileName) {
    JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"Proxy config script location: %#S", location.CStr());
    const DWORD error = DownloadURLToFile(location.CStr(), fileName);
    if (error == 0) return true;
    JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"DownloadURLToFile failed. %s", JUXGetErrorText(error));
    return false;
}

// A temporary file in the per-user temp folder, deleted with this object.
class TempScriptFile {
public:
    TempScriptFile() {
        char folder[MAX_PATH];
        const DWORD length = GetTempPathA(MAX_PATH, folder);
        // An empty name records failure, and both Made and the destructor go by it. A length of
        // MAX_PATH or more means the folder did not fit the buffer.
        if (length == 0 || length >= MAX_PATH || GetTempFileNameA(folder, "tmp", 0, m_name) == 0) m_name[0] = '\0';
    }
    ~TempScriptFile() {
        if (m_name[0] != '\0') unlink(m_name);
    }
    TempScriptFile(const TempScriptFile&) = delete;
    TempScriptFile& operator=(const TempScriptFile&) = delete;

    bool Made() const { return m_name[0] != '\0'; }
    const char* Name() const { return m_name; }

private:
    char m_name[MAX_PATH];
};

// Fetches the script at location (following an .INS file's AutoConfigJSURL) into text.
bool FetchScript(const TJUXStringA& location, TJUXStringA* script) {
    // Both downloads write to this one file, and it is deleted on return, so the text must be read
    // into script before then.
    TempScriptFile file;
    if (!file.Made()) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"DownloadURLToFile failed. %s",
               JUXGetErrorText(GetLastError()));
        return false;
    }
    if (!Download(location, file.Name())) return false;
    if (EndsWithIns(location)) {
        char next[1024];
        // The address is copied into next before the second download replaces the settings file.
        // It is followed once. When no value is found, the settings file itself is read below as
        // the script.
        if (GetPrivateProfileStringA("URL", "AutoConfigJSURL", "", next, sizeof(next), file.Name()) != 0 &&
            !Download(TJUXStringA::Create(next, -1), file.Name())) {
            return false;
        }
    }
    const DWORD error = ReadScriptFile(file.Name(), script);
    if (error != 0) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Reading the proxy config script failed. %s",
               JUXGetErrorText(error));
        return false;
    }
    return true;
}

// Steps after the cache: the script's answer for urlText, or false.
bool RunScript(CJUXINetProxy* proxy, const char* urlText, const TJUXStringA& key, TJUXStringA* host, uint16_t* port) {
    TJUXStringA location = proxy->GetScriptUrl();
    // Keeps the location within the 1024-byte size used for the other locations here, terminator
    // included: of 1500 characters the first 1023 remain.
    if (location.GetLength() > 1023) location = TJUXStringA::Create(location.CStr(), 1023);
    // Tested before detection and download, so that without a runner no network work is done. The
    // local copy keeps test and call on the same pointer.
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
    if (!FetchScript(location, &script)) return false;
    // The script sees the host as the cache key holds it.
    const std::string_view keyView(key.CStr(), static_cast<size_t>(key.GetLength()));
    std::string_view hostView = keyView.substr(keyView.find("//") + 2);
    hostView = hostView.substr(0, hostView.rfind(':'));
    const TJUXStringA scriptHost = TJUXStringA::Create(hostView.data(), static_cast<int64_t>(hostView.size()));
    TJUXStringA list;
    // The runner has logged why it found nothing.
    if (!runner(script, urlText, scriptHost.CStr(), &list)) return false;
    JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"InternetGetProxyInfo returned proxy list: %#S",
           list.CStr());
    return JUXParseProxyList(list.CStr(), host, port);
}

}  // namespace

JUXProxyScriptRunner JUXSetProxyScriptRunner(JUXProxyScriptRunner runner) {
    return g_runner.exchange(runner, std::memory_order_acq_rel);
}

bool JUXEvaluateAutoProxy(TJUXStringA* host, uint16_t* port, CJUXINetProxy* proxy, const char* urlText) {
    if (proxy == nullptr || urlText == nullptr || std::string_view(urlText).find("//") == std::string_view::npos) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Invalid URL: \"%#S\".", urlText);
        return false;
    }
    const TJUXStringA key = JUXAutoProxyCacheKey(urlText);
    if (proxy->GetProxyForHost(key, host, port)) return true;
    TJUXStringA foundHost;
    uint16_t foundPort = 0;
    if (!RunScript(proxy, urlText, key, &foundHost, &foundPort)) return false;
    proxy->CacheProxyForHost(key, foundHost, foundPort);
    *host = foundHost;
    *port = foundPort;
    return true;
}

DWORD DownloadURLToFile(const char* url, const char* fileName) {
    if (url == nullptr || fileName == nullptr) return JUX_E_INVALID_PARAMETER;
    const std::string_view text(url);
    std::string path;
    // The URL is checked before the target is opened, so a bad one leaves an existing file alone.
    // A decoded path is not empty, so an empty one means a download.
    if (text.substr(0, 7) == "file://" && !DecodeFilePath(text.substr(7), &path)) return JUX_E_INVALID_PARAMETER;
    CJUXFile file;
    // The target is replaced before the source is opened or the query is sent; after an error it
    // may be empty or partial, so callers must go by the result.
    if (!file.Open(TJUXStringW::FromUtf8(fileName, -1).CStr(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE)) {
        return file.GetLastError();
    }
    if (!path.empty()) {
        CJUXFile source;
        if (!source.Open(TJUXStringW::FromUtf8(path.c_str(), -1).CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
            return source.GetLastError();
        }
        return CopyStream(&source, &file);
    }
    // Never through a proxy: the script is what decides which proxy to use.
    CJUXHTTPQuery query(nullptr, nullptr, nullptr, nullptr);
    CJUXCountingSink sink(&file, kJUXProxyScriptLimit);
    const DWORD status = query.Execute(url, nullptr, &sink, 0, nullptr);
    if (status == 200) return 0;
    JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Proxy config script download gave status %u.",
           unsigned{status});
    if (status != 0) return JUX_E_UNEXPECTED;
    // Without a status the query's own error comes first, then the sink's. JUX_E_UNEXPECTED is the
    // fallback when neither is set, so that a failure is not returned as 0.
    const DWORD error = query.QueryError() != 0 ? query.QueryError() : sink.GetLastError();
    return error != 0 ? error : JUX_E_UNEXPECTED;
}

DWORD JUXDownloadProxyScript(const char* url, TJUXStringA* text) {
    TempScriptFile file;
    if (!file.Made()) return GetLastError();
    const DWORD error = DownloadURLToFile(url, file.Name());
    return error != 0 ? error : ReadScriptFile(file.Name(), text);
}

// Scans line by line; lines before the first section header are skipped, and a section that
// appears twice is searched both times.
bool JUXReadIniValue(const TJUXStringA& text, const char* section, const char* key, TJUXStringA* value) {
    std::string_view rest(text.CStr(), static_cast<size_t>(text.GetLength()));
    bool inSection = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = vesku::ascii::TrimLine(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.front() == '[') {
            // For "[URL]" close is 4, so three characters from index 1 give "URL". A header
            // without "]" ends the current section.
            const size_t close = line.find(']');
            inSection = close != std::string_view::npos &&
                        vesku::ascii::EqualNoCase(vesku::ascii::TrimLine(line.substr(1, close - 1)), section);
        } else if (inSection) {
            // Splits at the first "=", so a value may contain more of them: "k=a?b=1" gives
            // "a?b=1".
            const size_t equals = line.find('=');
            if (equals != std::string_view::npos &&
                vesku::ascii::EqualNoCase(vesku::ascii::TrimLine(line.substr(0, equals)), key)) {
                const std::string_view found = vesku::ascii::TrimLine(line.substr(equals + 1));
                *value = TJUXStringA::Create(found.data(), static_cast<int64_t>(found.size()));
                // The first match ends the search, even when its value is empty; value is then set
                // to empty and the result is false.
                return !found.empty();
            }
        }
    }
    return false;
}
