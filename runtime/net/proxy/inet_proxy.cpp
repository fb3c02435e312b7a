/*
 * Decides whether a connection goes through a proxy, and opens the tunnel when it does.
 * GetProxyForUrl makes the choice: in automatic mode it asks a replaceable evaluator, otherwise it
 * takes the manual proxy for the URL's scheme unless a bypass entry matches the host. The Connect
 * methods all end in ConnectSocket, which passes that choice on to the tunnel. Credentials take a
 * separate path through QueryCredentials, which asks the client when none are known. The object
 * serves as its own lock for settings, credentials and cache, and that lock is released while the
 * evaluator, the client or the tunnel runs.
 */
#include "runtime/net/proxy/inet_proxy.h"

#include <cstring>
#include <string_view>

#include "platform/base/ascii.h"
#include "runtime/log/logger.h"
#include "runtime/net/proxy/proxy_auto.h"
#include "runtime/net/proxy/proxy_tunnel.h"
#include "runtime/net/url.h"

// Null until a proxy object is installed. The atomic protects the pointer, not the lifetime of the
// object behind it.
std::atomic<CJUXINetProxy*> JUXGlobalProxy{nullptr};

namespace {

// One evaluator for the whole process, shared by all proxy objects, so replacing it affects each
// of them.
std::atomic<CJUXINetProxy::AutoEvaluator> g_autoEvaluator{&JUXEvaluateAutoProxy};

// 0 for "http", 1 for "https", -1 for any other scheme.
int SchemeIndex(const TJUXStringA& scheme) {
    const std::string_view text(scheme.CStr(), static_cast<size_t>(scheme.GetLength()));
    // The result is used as the index into m_manual and is compared with a bypass entry's scheme,
    // so the two numbers must stay in step with both.
    if (vesku::ascii::EqualNoCase(text, "http")) return 0;
    if (vesku::ascii::EqualNoCase(text, "https")) return 1;
    return -1;
}

// The leading decimal digits of text as a port; 0 when there are none or they exceed 65535.
uint16_t ParsePort(std::string_view text) {
    uint32_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so value can't overflow: it is at most 65535 before the next
        // step, which gives no more than 655359. "443/x" yields 443, and "70000" yields 0, which a
        // bypass entry treats as no port restriction.
        if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
}

// The mask of prefixLength leading one bits for the family; a length beyond the family's width keeps
// the full mask.
JUXSocketAddress MakeMask(bool ipv6, int prefixLength) {
    const int width = ipv6 ? 128 : 32;
    // Callers pass -1 to ask for the full mask, which stands for a single address. A length of 0
    // is valid and gives an empty mask that fits every address of the family.
    if (prefixLength < 0 || prefixLength > width) prefixLength = width;
    JUXSocketAddress mask{};
    mask.ipv6 = ipv6;
    for (int bit = 0; bit < prefixLength; ++bit) {
        // Bits are set from the top of each byte. A length of 12 fills byte 0 with 0xFF and sets
        // four bits of byte 1, giving 0xF0.
        mask.bytes[bit / 8] = static_cast<BYTE>(mask.bytes[bit / 8] | (0x80u >> (bit % 8)));
    }
    return mask;
}

// On failure the entry is left as it was, so ParseBypassEntry can go on and read the same text as
// a name pattern.
bool MakeAddressEntry(std::string_view hostPart, JUXProxyBypassEntry* entry) {
    // The view points into the middle of a longer text, so the parser gets a terminated copy.
    const TJUXStringA host = TJUXStringA::Create(hostPart.data(), static_cast<int64_t>(hostPart.size()));
    JUXSocketAddress address{};
    if (hostPart.empty() || !JUXParseAddressA(host.CStr(), &address, true)) return false;
    entry->address = true;
    entry->addressValue = address;
    entry->mask = MakeMask(address.ipv6, -1);
    return true;
}

// What follows an address: ":port" restricts the port, "/length" narrows the mask.
void ApplyAddressSuffix(std::string_view suffix, JUXProxyBypassEntry* entry) {
    if (suffix.empty()) return;
    if (suffix[0] == ':') {
        entry->port = ParsePort(suffix.substr(1));
    } else if (suffix[0] == '/') {
        std::string_view digits = suffix.substr(1);
        size_t n = 0;
        while (n < digits.size() && n < 4 && digits[n] >= '0' && digits[n] <= '9') ++n;
        // A slash without digits leaves the full mask in place, so the entry still stands for the
        // one address.
        if (n == 0) return;
        int length = 0;
        // At most four digits are read, which keeps the sum far inside an int. "/99999" becomes
        // 9999, and MakeMask turns that into the full mask.
        for (size_t i = 0; i < n; ++i) length = length * 10 + (digits[i] - '0');
        entry->mask = MakeMask(entry->addressValue.ipv6, length);
    }
}

// "*" any run, "?" one character; letters compare exactly.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
    // Remembers the last star and where its run began. On a mismatch the star takes one more
    // character and matching restarts behind it. With "*.lan" and "a.b.lan" the dot first matches
    // at index 1, fails on "b", and matches again at index 3, where the rest fits. Going back to
    // an earlier star is not needed.
    size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so the match holds if nothing but stars, which may stand for an empty
    // run, was left in the pattern.
    return p == pattern.size();
}

// The view borrows the string's memory and is valid only while that string lives unchanged.
std::string_view View(const TJUXStringA& s) { return {s.CStr(), static_cast<size_t>(s.GetLength())}; }

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

// This is 32-bit FNV-1a over the key's bytes, so keys that differ in case are hashed as different
// texts.
uint32_t JUXProxyCacheBucket::Hash(const TJUXStringA& key) {
    uint32_t hash = 0x811C9DC5u;
    const char* bytes = key.CStr();
    for (int32_t i = 0; i < key.GetLength(); ++i) {
        // Without the unsigned cast a byte above 0x7F could be sign-extended and would flip the
        // upper 24 bits as well.
        hash ^= static_cast<uint8_t>(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

CJUXINetProxy::CJUXINetProxy(IJUXINetProxyClient* client) : m_client(client) {
    // The credentials live in secure strings; the locked heap stays for the process's life.
    CJUXLockedHeap::Init();
}

CJUXINetProxy::~CJUXINetProxy() = default;

void CJUXINetProxy::SetEnabled(bool enabled) {
    CJUXLockGuard guard(this);
    m_enabled = enabled;
}

void CJUXINetProxy::SetManualProxy(int index, const char* host, uint16_t port) {
    // 0 sets the proxy for http, 1 the one for https, and -1 sets both; other values change
    // nothing. An empty host leaves that scheme without a proxy.
    if (index < -1 || index > 1) return;
    CJUXLockGuard guard(this);
    for (int i = 0; i < 2; ++i) {
        if (index != -1 && index != i) continue;
        m_manual[i].host = TJUXStringA::Create(host, -1);
        m_manual[i].port = port;
    }
}

bool CJUXINetProxy::SetAutoConfig(const char* scriptUrl, bool automatic) {
    CJUXLockGuard guard(this);
    // Flag and script address change under one hold of the lock. Nothing is fetched or checked
    // here, so the result says nothing about the script.
    m_automatic = automatic;
    m_scriptUrl = TJUXStringA::Create(scriptUrl, -1);
    return true;
}

bool CJUXINetProxy::SetBypassList(const char* text) {
    CJUXLockGuard guard(this);
    // The new text replaces the old list, and a null text just clears it.
    m_bypass.Destroy();
    if (text == nullptr) return true;
    const std::string_view all(text);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find_first_of(";, \t", start);
        if (end == std::string_view::npos) end = all.size();
        JUXProxyBypassEntry entry;
        if (end > start && ParseBypassEntry(text + start, static_cast<int>(end - start), &entry)) {
            // An entry that can't be added is logged and left out; the loop goes on with the rest
            // of the text.
            if (!m_bypass.Add(entry))
                JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Out of memory for the bypass list.");
        }
        start = end + 1;
    }
    return true;
}

bool CJUXINetProxy::ParseBypassEntry(const char* token, int length, JUXProxyBypassEntry* entry) {
    if (token == nullptr || length <= 0) return false;
    *entry = JUXProxyBypassEntry();
    std::string_view rest(token, static_cast<size_t>(length));
    // The token must match as a whole and in lower case. It is tested first because the entry it
    // makes uses none of the fields set below.
    if (rest == "<local>") {
        entry->local = true;
        return true;
    }
    if (rest.size() >= 7 && rest.substr(0, 7) == "http://") {
        entry->scheme = 0;
        rest.remove_prefix(7);
    } else if (rest.size() >= 8 && rest.substr(0, 8) == "https://") {
        entry->scheme = 1;
        rest.remove_prefix(8);
    } else if (const size_t at = rest.find("://"); at != std::string_view::npos) {
        // A different scheme is cut off without being recorded, so entry->scheme keeps its
        // default.
        rest.remove_prefix(at + 3);
    }
    // A bracketed IPv6 address is taken whole, so "[fe80::1]" and "[fd00::]/8" are address entries.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        JUXProxyBypassEntry candidate;
        candidate.scheme = entry->scheme;
        if (close != std::string_view::npos && MakeAddressEntry(rest.substr(1, close - 1), &candidate) &&
            candidate.addressValue.ipv6) {
            ApplyAddressSuffix(rest.substr(close + 1), &candidate);
            *entry = candidate;
            return true;
        }
    }
    const size_t hostEnd = rest.find_first_of("/:]");
    std::string_view hostPart = rest.substr(0, hostEnd == std::string_view::npos ? rest.size() : hostEnd);
    if (const size_t open = hostPart.rfind('['); open != std::string_view::npos) hostPart.remove_prefix(open + 1);
    if (MakeAddressEntry(hostPart, entry)) {
        if (hostEnd != std::string_view::npos && rest[hostEnd] != ']') ApplyAddressSuffix(rest.substr(hostEnd), entry);
        return true;
    }
    // A name pattern: up to a ":" that comes before any "/" or "]", whose number restricts the port.
    std::string_view pattern = rest;
    if (hostEnd != std::string_view::npos && rest[hostEnd] == ':') {
        pattern = rest.substr(0, hostEnd);
        // "*.lan:8080" becomes the pattern "*.lan" with port 8080. Where a slash comes first the
        // text stays whole as the pattern.
        entry->port = ParsePort(rest.substr(hostEnd + 1));
    }
    // The pattern is copied because the token points into the caller's text, which need not
    // outlive the call.
    entry->pattern = TJUXStringA::Create(pattern.data(), static_cast<int64_t>(pattern.size()));
    return true;
}

bool CJUXINetProxy::EntryMatches(const JUXProxyBypassEntry& entry, const TJUXStringA& host, int schemeIndex,
                                 uint16_t writtenPort) {
    const std::string_view name = View(host);
    if (entry.local) {
        return name.find('.') == std::string_view::npos && name.find(':') == std::string_view::npos;
    }
    if (entry.scheme != -1 && entry.scheme != schemeIndex) return false;
    // The port compared is the url.port that GetProxyForUrl passes in; the URL's default port is
    // not consulted.
    if (entry.port != 0 && entry.port != writtenPort) return false;
    if (!entry.address) return WildcardMatch(View(entry.pattern), name);
    JUXSocketAddress address{};
    // An address entry applies to hosts that parse as addresses; a host name falls out here.
    if (host.IsEmpty() || !JUXParseAddressA(host.CStr(), &address, true)) return false;
    if (address.ipv6 != entry.addressValue.ipv6) return false;
    const int bytes = address.ipv6 ? 16 : 4;
    for (int i = 0; i < bytes; ++i) {
        if ((address.bytes[i] & entry.mask.bytes[i]) != (entry.addressValue.bytes[i] & entry.mask.bytes[i])) {
            return false;
        }
    }
    return true;
}

void CJUXINetProxy::SetCredentials(const char* user, const char* password) {
    CJUXLockGuard guard(this);
    m_user = TJUXSecureStringA::Create(user, -1);
    m_password = TJUXSecureStringA::Create(password, -1);
    // The flag, not the text, says whether credentials exist, so an empty user or password still
    // counts as an answer and stops further questions.
    m_credentialsKnown = true;
}

void CJUXINetProxy::ClearCredentials() {
    CJUXLockGuard guard(this);
    m_user.Release();
    m_password.Release();
    // With the flag cleared, the next QueryCredentials asks the client again.
    m_credentialsKnown = false;
}

bool CJUXINetProxy::IsEnabled() {
    CJUXLockGuard guard(this);
    return m_enabled;
}

bool CJUXINetProxy::IsAutomatic() {
    CJUXLockGuard guard(this);
    return m_automatic;
}

TJUXStringA CJUXINetProxy::GetScriptUrl() {
    CJUXLockGuard guard(this);
    // The copy is made under the lock, so the caller's string shares nothing with a member that
    // another thread may replace.
    return TJUXStringA::Create(m_scriptUrl.CStr(), m_scriptUrl.GetLength());
}

CJUXINetProxy::AutoEvaluator CJUXINetProxy::SetAutoEvaluator(AutoEvaluator evaluator) {
    // Returns the previous evaluator so a caller can put it back. A thread that has already loaded
    // the old one may still be running it after the exchange.
    return g_autoEvaluator.exchange(evaluator, std::memory_order_acq_rel);
}

// False means that no proxy applies or none could be determined, and then host and port are left
// untouched.
bool CJUXINetProxy::GetProxyForUrl(TJUXStringA* host, uint16_t* port, const char* urlText) {
    TJUXStringA chosenHost;
    uint16_t chosenPort = 0;
    bool automatic = false;
    {
        // Held just long enough to read the two flags. The evaluator receives this object and may
        // take its time, so it runs without the lock.
        CJUXLockGuard guard(this);
        if (!m_enabled) return false;
        automatic = m_automatic;
    }
    if (automatic) {
        const AutoEvaluator evaluator = g_autoEvaluator.load(std::memory_order_acquire);
        if (evaluator == nullptr || urlText == nullptr || !evaluator(&chosenHost, &chosenPort, this, urlText) ||
            chosenHost.IsEmpty()) {
            return false;
        }
    } else {
        JUXUrl url;
        if (urlText == nullptr || !url.Parse(urlText)) return false;
        const int index = SchemeIndex(url.scheme);
        if (index < 0) return false;
        // This is a second hold of the lock. The two flags are not read again, so a change made in
        // between takes effect with the next call.
        CJUXLockGuard guard(this);
        if (m_manual[index].host.IsEmpty()) return false;
        for (const JUXProxyBypassEntry& entry : m_bypass) {
            // The first matching entry is enough to refuse the proxy, so the order of the list
            // does not affect the result.
            if (EntryMatches(entry, url.host, index, url.port)) return false;
        }
        chosenHost = TJUXStringA::Create(m_manual[index].host.CStr(), m_manual[index].host.GetLength());
        chosenPort = m_manual[index].port;
    }
    // Either output may be null when the caller needs just the other one, or only the yes or no.
    if (host != nullptr) *host = chosenHost;
    if (port != nullptr) *port = chosenPort;
    return true;
}

bool CJUXINetProxy::ConnectSocket(CJUXStream* socket, const JUXUrl& target) {
    if (socket == nullptr) return false;
    TJUXStringA proxyHost;
    uint16_t proxyPort = 0;
    // The choice works on text, so the target is written out first and parsed again in
    // GetProxyForUrl.
    const TJUXStringA text = target.GetText();
    // The socket has not been touched at this point. The caller gets the same false whether no
    // proxy applies or the tunnel failed.
    if (!GetProxyForUrl(&proxyHost, &proxyPort, text.CStr())) return false;
    return JUXOpenProxyTunnel(this, socket, proxyHost, proxyPort, target);
}

bool CJUXINetProxy::ConnectUrl(CJUXStream* socket, const char* urlText, uint16_t defaultPort) {
    JUXUrl url;
    if (urlText == nullptr || !url.Parse(urlText)) return false;
    // The caller's default fills in only where parsing left no default port.
    if (url.defaultPort == 0) url.defaultPort = defaultPort;
    return ConnectSocket(socket, url);
}

bool CJUXINetProxy::ConnectHost(CJUXStream* socket, const WCHAR* host) {
    if (host == nullptr || host[0] == 0) return false;
    const TJUXStringA narrow = TJUXStringA::FromWideUtf8(host);
    // A host given without a port is taken to mean 443.
    return ConnectHostA(socket, narrow.CStr(), 443);
}

bool CJUXINetProxy::ConnectHostA(CJUXStream* socket, const char* host, uint16_t port) {
    if (host == nullptr || host[0] == 0) return false;
    JUXUrl url;
    url.SetHost(host, port);
    return ConnectSocket(socket, url);
}

bool CJUXINetProxy::QueryCredentials(int scheme, const char* proxyHost, uint16_t proxyPort, TJUXSecureStringA* user,
                                     TJUXSecureStringA* password) {
    // The client may wait minutes for the user, through a thread that itself uses the proxy (the settings the
    // user applies), and every connection needs the proxy's lock: it is asked without that lock. The question
    // lock keeps it to one question at a time, so callers meeting the same 407 wait for its one answer.
    CJUXLockGuard asking(&m_questionLock);
    // The question lock is taken first and the proxy's own lock inside it. Code that took them in
    // the opposite order could deadlock with this method.
    IJUXINetProxyClient* client = nullptr;
    {
        CJUXLockGuard guard(this);
        // With credentials known, or without a client, nobody is asked and the final check below
        // decides.
        if (!m_credentialsKnown) client = m_client;
    }
    if (client != nullptr) {
        // The answer goes into locals first, because the members must not be written without the
        // lock.
        TJUXSecureStringA askedUser;
        TJUXSecureStringA askedPassword;
        const bool answered =
            client->OnProxyCredentialsNeeded(this, scheme, proxyHost, proxyPort, &askedUser, &askedPassword);
        CJUXLockGuard guard(this);
        // Credentials set meanwhile (the settings applied while the user was asked) win.
        if (answered && !m_credentialsKnown) {
            m_user = askedUser;
            m_password = askedPassword;
            m_credentialsKnown = true;
        }
        if (!answered)
            JUXLog(MainLogger(), JUX_LOG_INFO, u"INetProxy", u"", u"No credentials for proxy %#S:%u.", proxyHost,
                   unsigned{proxyPort});
    }
    CJUXLockGuard guard(this);
    // Decided on the state as it is now, not on the client's answer: if the user declined but
    // SetCredentials ran meanwhile, the call still succeeds.
    if (!m_credentialsKnown) {
        // On failure the outputs are emptied, so a caller can't go on with credentials from an
        // earlier attempt.
        if (user != nullptr) user->Release();
        if (password != nullptr) password->Release();
        return false;
    }
    if (user != nullptr) *user = TJUXSecureStringA::Create(m_user.CStr(), m_user.GetLength());
    if (password != nullptr) *password = TJUXSecureStringA::Create(m_password.CStr(), m_password.GetLength());
    return true;
}

bool CJUXINetProxy::GetProxyForHost(const TJUXStringA& key, TJUXStringA* host, uint16_t* port) {
    CJUXLockGuard guard(this);
    // The iterator points into the cache, so it is used, and its values copied, before the lock is
    // released.
    auto it = m_cache.Find(key);
    if (it.IsEnd()) return false;
    if (host != nullptr) *host = TJUXStringA::Create(it.GetValue().host.CStr(), it.GetValue().host.GetLength());
    if (port != nullptr) *port = it.GetValue().port;
    return true;
}

void CJUXINetProxy::CacheProxyForHost(const TJUXStringA& key, const TJUXStringA& host, uint16_t port) {
    CJUXLockGuard guard(this);
    // The key is copied so the cache never shares a block with a caller's text.
    JUXProxyCacheValue* value = m_cache.Slot(TJUXStringA::Create(key.CStr(), key.GetLength()));
    // Without a slot nothing is stored, and the caller is not told.
    if (value == nullptr) return;
    value->host = TJUXStringA::Create(host.CStr(), host.GetLength());
    value->port = port;
}
