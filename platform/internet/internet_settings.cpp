/*
 * Answers queries for the current user's proxy settings and finds a proxy script address through
 * DNS. InternetQueryOptionA validates the caller's list, opens the settings key once and lets
 * FillOption fill the entries in order, undoing the texts already handed out if one fails.
 * DetectAutoProxyUrl takes the search domain from the resolver configuration, puts "wpad." in
 * front and returns a URL only if that host resolves. Failures go through Fail, which sets the
 * last error. The one piece of shared state is the configuration path, guarded by a mutex.
 */
#include "platform/internet/internet_settings.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/memory/global_memory.h"
#include "platform/registry/registry.h"
#include "platform/sockets/socket_calls.h"
#include "platform/text/text.h"

namespace {

// Guards g_configPath, which a test may replace while another thread reads it.
std::mutex g_configPathLock;
std::string g_configPath = "/etc/resolv.conf";

// Returns a copy, so the lock is not held while the file is opened and read.
std::string ResolverConfigPath() {
    std::lock_guard<std::mutex> lock(g_configPathLock);
    return g_configPath;
}

// The open settings key, closed on scope exit; empty when the key does not exist.
class SettingsKey {
public:
    SettingsKey() {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, vesku::platform::kInternetSettingsKey, 0, KEY_QUERY_VALUE, &key_) !=
            ERROR_SUCCESS) {
            // Null marks a key that could not be opened; Number and Text then report nothing and
            // the destructor has nothing to close.
            key_ = nullptr;
        }
    }
    ~SettingsKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // Not copyable, because two owners would close the same handle twice.
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;

    // A REG_DWORD value; false when absent or of another type.
    bool Number(const char16_t* name, DWORD* value) const {
        if (key_ == nullptr) return false;
        DWORD type = 0;
        DWORD size = sizeof(DWORD);
        DWORD data = 0;
        // Type and size are both checked, and *value is written only on success, so a caller's
        // default survives a false result.
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(DWORD)) {
            return false;
        }
        *value = data;
        return true;
    }

    // A REG_SZ value as UTF-8 up to its first NUL; empty when absent, of another type or not UTF-16.
    std::string Text(const char16_t* name) const {
        if (key_ == nullptr) return {};
        DWORD type = 0;
        DWORD size = 0;
        // The first query passes no buffer and only learns the type and the size in bytes.
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
        // One unit more than the data needs, zero-filled: a stored value may lack its terminating
        // NUL, and the length search below would otherwise run past the end. It also makes room
        // for the last byte of an odd size.
        std::vector<char16_t> wide(size / sizeof(char16_t) + 1, u'\0');
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(wide.data()), &size) !=
            ERROR_SUCCESS) {
            return {};
        }
        const int length = static_cast<int>(std::char_traits<char16_t>::length(wide.data()));
        if (length == 0) return {};
        // Converts in two passes, first for the byte count and then into a string of exactly that
        // size. Since an explicit length is passed, the count includes no NUL.
        const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
        if (needed <= 0) return {};
        std::string text(static_cast<size_t>(needed), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
        return text;
    }

private:
    HKEY key_ = nullptr;
};

// A copy of text in a block for GlobalFree; null for an empty text (as when nothing is set) or when
// memory ran out (*failed then set).
LPSTR HandOut(const std::string& text, bool* failed) {
    if (text.empty()) return nullptr;
    auto* block = static_cast<char*>(GlobalAlloc(GMEM_FIXED, text.size() + 1));
    if (block == nullptr) {
        *failed = true;
        return nullptr;
    }
    // The extra byte is the NUL that std::string keeps after its characters.
    std::memcpy(block, text.data(), text.size() + 1);
    return block;
}

// The options whose value is a pointer to a block from HandOut. FreeHandedOut relies on this to
// avoid freeing a number, so a new text option in FillOption must be added here too.
bool IsTextOption(DWORD option) {
    return option == INTERNET_PER_CONN_PROXY_SERVER || option == INTERNET_PER_CONN_PROXY_BYPASS ||
           option == INTERNET_PER_CONN_AUTOCONFIG_URL;
}

// Takes back the texts in the first count entries and nulls the pointers, so the caller is not
// left with dangling ones after a failed query.
void FreeHandedOut(INTERNET_PER_CONN_OPTION_LISTA* list, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        INTERNET_PER_CONN_OPTIONA& entry = list->pOptions[i];
        if (IsTextOption(entry.dwOption)) {
            GlobalFree(entry.Value.pszValue);
            entry.Value.pszValue = nullptr;
        }
    }
}

// Fills one option from the key; the error code, or 0.
DWORD FillOption(const SettingsKey& key, INTERNET_PER_CONN_OPTIONA* entry) {
    bool failed = false;
    DWORD number = 0;
    switch (entry->dwOption) {
        case INTERNET_PER_CONN_FLAGS:
            // An absent number reads as 0 and is no error; an absent text likewise becomes a null
            // pointer with success. Only an unknown option or a failed allocation ends the query.
            entry->Value.dwValue = key.Number(u"Flags", &number) ? number : 0;
            return 0;
        case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS:
            entry->Value.dwValue = key.Number(u"AutoDiscoveryFlags", &number) ? number : 0;
            return 0;
        case INTERNET_PER_CONN_PROXY_SERVER:
            entry->Value.pszValue = HandOut(key.Text(u"ProxyServer"), &failed);
            break;
        case INTERNET_PER_CONN_PROXY_BYPASS:
            entry->Value.pszValue = HandOut(key.Text(u"ProxyBypass"), &failed);
            break;
        case INTERNET_PER_CONN_AUTOCONFIG_URL:
            entry->Value.pszValue = HandOut(key.Text(u"AutoConfigURL"), &failed);
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    return failed ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool IsHostLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True for a host name of at least two non-empty labels of letters, digits and '-'.
bool IsMultiLabelHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    int labels = 0;
    size_t start = 0;
    // The comparison is <= so that a trailing dot produces one last empty label and is refused.
    // "corp.example" counts two labels and passes, "localhost" counts one and fails, and
    // "corp.example." fails on the empty label at its end.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!IsHostLabelCharacter(c)) return false;
        }
        ++labels;
        start = end + 1;
    }
    return labels >= 2;
}

// Whether name resolves, through the sockets area's resolver (which tests replace).
bool Resolves(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = vesku::platform::SocketCalls().getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // On failure there is no result list to free.
    if (result != 0) return false;
    vesku::platform::SocketCalls().freeaddrinfo(found);
    return true;
}

}  // namespace

BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* bufferLength) {
    // Only the null handle is accepted, which stands for the settings as a whole rather than those
    // of one session or connection.
    if (handle != nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (option != INTERNET_OPTION_PER_CONNECTION_OPTION || buffer == nullptr || bufferLength == nullptr ||
        *bufferLength < sizeof(INTERNET_PER_CONN_OPTION_LISTA)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTA*>(buffer);
    if (list->dwSize != sizeof(INTERNET_PER_CONN_OPTION_LISTA) || list->pszConnection != nullptr ||
        (list->dwOptionCount != 0 && list->pOptions == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const SettingsKey key;
    DWORD flags = 0;
    // The Flags value decides whether settings exist at all: without it the query fails even if
    // other values are present or no options were asked for.
    if (!key.Number(u"Flags", &flags)) return Fail(ERROR_FILE_NOT_FOUND);
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        const DWORD error = FillOption(key, &list->pOptions[i]);
        if (error != 0) {
            // Entry i handed out nothing, so only those before it are released. dwOptionError then
            // tells the caller which entry failed.
            FreeHandedOut(list, i);
            list->dwOptionError = i;
            return Fail(error);
        }
    }
    return TRUE;
}

BOOL DetectAutoProxyUrl(LPSTR url, DWORD length, DWORD flags) {
    if (url == nullptr || length == 0) return Fail(ERROR_INVALID_PARAMETER);
    DWORD settings = 0;
    // Both the caller's flag and the user's stored setting must allow detection. The key is opened
    // only if the caller asked for the DNS method, and closes again at the end of the condition.
    if ((flags & PROXY_AUTO_DETECT_TYPE_DNS_A) == 0 || !SettingsKey().Number(u"Flags", &settings) ||
        (settings & PROXY_TYPE_AUTO_DETECT) == 0) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    std::ifstream file(ResolverConfigPath());
    std::stringstream text;
    // A file that cannot be opened leaves the text empty, which ends as ERROR_NOT_FOUND below.
    text << file.rdbuf();
    const std::string domain = vesku::platform::SearchDomainFromResolverConfig(text.str());
    if (domain.empty()) return Fail(ERROR_NOT_FOUND);
    const std::string host = "wpad." + domain;
    if (!Resolves(host)) return Fail(WSAHOST_NOT_FOUND);
    const std::string found = "http://" + host + "/wpad.dat";
    if (found.size() + 1 > length) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(url, found.c_str(), found.size() + 1);
    return TRUE;
}

namespace vesku::platform {

// Gives the first name on the deciding line, or an empty string if it is no host name of two or
// more labels. From "domain a.example" followed by "search b.example c.example" it returns
// b.example. A later keyword line without a name clears an earlier one.
std::string SearchDomainFromResolverConfig(const std::string& text) {
    std::string domain;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string first;
        if (!(words >> keyword) || (keyword != "domain" && keyword != "search")) continue;
        // The last "domain" or "search" line decides, as the resolver reads them.
        domain = (words >> first) ? first : std::string();
    }
    // One trailing dot, the mark of a fully qualified name, is removed because the label check
    // would refuse it.
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    return IsMultiLabelHostName(domain) ? domain : std::string();
}

// Returns the previous path, so a test can pass it back to restore it.
std::string SetResolverConfigPathForTesting(std::string path) {
    std::lock_guard<std::mutex> lock(g_configPathLock);
    std::swap(path, g_configPath);
    return path;
}

}  // namespace vesku::platform
