#include "app/windows/login/login_url.h"

#include <cstring>

#include "runtime/log/logger.h"
#include "runtime/net/url.h"

namespace vesku::app {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

// The host itself or a subdomain of it: "a.b" matches "b" and "x.b", never "xb".
bool HostWithin(std::string_view host, std::string_view domain) {
    if (domain.empty()) return false;
    if (EqualsNoCase(host, domain)) return true;
    return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
           EqualsNoCase(host.substr(host.size() - domain.size()), domain);
}

// Browsers read "\" as "/" and drop blanks and controls in web addresses; our parser would not, so an
// address holding any of them could name one host to us and another to the browser.
bool HasAmbiguousCharacters(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F || c == '\\') return true;
    }
    return false;
}

// Our URL reader is lenient where a browser is not: its host runs to ":" or "/" only (so
// "https://evil.test#.base.test/" names a host ending in ".base.test" to it, while a browser goes to
// evil.test), it takes a port as far as it reads as a number ("84L3" as 84), and it ignores text after an
// IPv6 literal's "]". The rules only pass an address whose authority (up to "/", "?" or "#") a browser
// reads the same way: exactly the parsed host, then nothing or ":" and digits.
bool AuthorityReadsAlike(std::string_view url, std::string_view parsedHost) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return false;
    std::string_view authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host, rest;
    if (!authority.empty() && authority.front() == '[') {
        const size_t bracket = authority.find(']');
        if (bracket == std::string_view::npos) return false;
        host = authority.substr(1, bracket - 1);
        rest = authority.substr(bracket + 1);
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (host != parsedHost) return false;
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    for (const char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A secure address taken apart, or false.
bool ParseHttps(std::string_view url, JUXUrl* parsed) {
    if (!StartsWithNoCase(url, "https://") || HasAmbiguousCharacters(url)) return false;
    const std::string text(url);
    if (!parsed->Parse(text.c_str())) return false;
    if (!EqualsNoCase(parsed->scheme.CStr(), "https")) return false;
    if (parsed->host.IsEmpty() || !parsed->user.IsEmpty() || !parsed->password.IsEmpty()) return false;
    return AuthorityReadsAlike(url, parsed->host.CStr());
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query part: from the first "?" up to any "#"; empty when there is none.
std::string_view QueryPart(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = url.substr(question);
    const size_t hash = query.find('#');
    return hash == std::string_view::npos ? query : query.substr(0, hash);
}

// The raw value of a parameter, or false.
bool RawParameter(std::string_view url, std::string_view name, std::string_view* raw) {
    const std::string_view query = QueryPart(url);
    if (query.empty() || name.empty()) return false;
    size_t at = std::string_view::npos;
    for (const char lead : {'&', '?'}) {
        std::string needle(1, lead);
        needle.append(name);
        needle.push_back('=');
        at = FindNoCase(query, needle);
        if (at != std::string_view::npos) {
            at += needle.size();
            break;
        }
    }
    if (at == std::string_view::npos) return false;
    const size_t end = query.find('&', at);
    *raw = query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    return true;
}

template <class Sink>
void PercentDecode(std::string_view raw, Sink&& put) {
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            put(' ');
        } else if (c == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
            put(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
            i += 2;
        } else {
            put(c);
        }
    }
}

#define LOGIN_URL_LOG(...) \
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Quorbel", "Vesku", __VA_ARGS__)

// The result address: https, the service's own host and port, the result path.
bool IsResultAddress(const JUXUrl& parsed, const LoginServiceBase& base) {
    return EqualsNoCase(parsed.host.CStr(), base.host) && parsed.GetConnectPort() == base.port &&
           EqualsNoCase(parsed.path.CStr(), kLoginResultPath);
}

bool ServedByService(const LoginServedBy* servedBy, const LoginServiceBase& base) {
    return servedBy != nullptr && servedBy->mainFrame && servedBy->verified && servedBy->status >= 200 &&
           servedBy->status <= 299 && EqualsNoCase(servedBy->scheme, "https") &&
           EqualsNoCase(servedBy->host, base.host) && servedBy->port == base.port;
}

}  // namespace

bool ParseLoginServiceBase(std::string_view text, LoginServiceBase* base) {
    if (StartsWithNoCase(text, "https://")) text.remove_prefix(8);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return false;
    JUXUrl parsed;
    if (!ParseHttps("https://" + std::string(text), &parsed)) return false;
    base->host = LowerText(parsed.host.CStr());
    base->port = parsed.GetConnectPort();
    base->text = std::string(text);
    return true;
}

void LoginResultValues::Clear() {
    hostId.clear();
    authCode.Reset();
    userEmail.clear();
    statusCode.clear();
}

bool IsLoginUrlAllowed(std::string_view url, const LoginUrlRules& rules) {
    if (url == "about:blank") return true;
    JUXUrl parsed;
    if (!ParseHttps(url, &parsed)) return false;
    const std::string_view host = parsed.host.CStr();
    if (HostWithin(host, rules.base.host)) return true;
    if (HostWithin(host, kLoginCaptchaDomain) && StartsWithNoCase(parsed.path.CStr(), "/recaptcha/")) return true;
    return rules.allowDevelopmentHost && HostWithin(host, kLoginDevelopmentHost);
}

std::string GetLoginUrlParameter(std::string_view url, std::string_view name, bool* found) {
    std::string_view raw;
    const bool present = RawParameter(url, name, &raw);
    if (found != nullptr) *found = present;
    std::string value;
    if (present) PercentDecode(raw, [&](char c) { value.push_back(c); });
    return value;
}

void GetLoginUrlParameter(std::string_view url, std::string_view name, TJUXSecureStringA* value) {
    static const bool heapReady = CJUXLockedHeap::Init();
    (void)heapReady;
    value->Reset();
    std::string_view raw;
    if (RawParameter(url, name, &raw)) PercentDecode(raw, [&](char c) { value->AppendChar(c); });
}

std::string RedactLoginUrl(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    size_t queryEnd = url.find('#', question);
    if (queryEnd == std::string_view::npos) queryEnd = url.size();
    // Every place the parameter reader would find a value ("&authcode=" or "?authcode=", also a "?" in the
    // middle of the query) is hidden, so no value it can read reaches the log.
    constexpr std::string_view kName = "authcode=";
    std::string out(url.substr(0, question));
    size_t at = question;
    while (at < queryEnd) {
        const char c = url[at];
        out.push_back(c);
        ++at;
        if ((c == '?' || c == '&') && StartsWithNoCase(url.substr(at, queryEnd - at), kName)) {
            out.append(url.substr(at, kName.size())).append("***");
            at += kName.size();
            const size_t end = url.find('&', at);
            at = (end == std::string_view::npos || end > queryEnd) ? queryEnd : end;
        }
    }
    out.append(url.substr(queryEnd));
    return out;
}

LoginUrlDecision ProcessLoginUrl(std::string_view url, LoginUrlSource source, const LoginServedBy* servedBy,
                                 const LoginUrlRules& rules, LoginResultValues* values) {
    LoginUrlDecision decision;
    if (url.empty()) return decision;
    const std::string shown = RedactLoginUrl(url);
    LOGIN_URL_LOG("CLS URL in proc %s: [%s]",
                  source == LoginUrlSource::kBeforeNavigation ? "OnBeforeNavigation" : "OnDownloadComplete",
                  shown.c_str());
    if (!IsLoginUrlAllowed(url, rules)) {
        values->Clear();
        LOGIN_URL_LOG("CLS URL: Is not on the whitelist: [%s]", shown.c_str());
        decision.taken = true;
        decision.outcome = LoginUrlOutcome::kNotAllowed;
        return decision;
    }
    JUXUrl parsed;
    if (ParseHttps(url, &parsed) && IsResultAddress(parsed, rules.base)) {
        // A request for the result page proves nothing yet: the page that asked for it chose its values.
        if (source == LoginUrlSource::kBeforeNavigation) return decision;
        values->Clear();
        decision.taken = true;
        if (!ServedByService(servedBy, rules.base)) {
            decision.outcome = LoginUrlOutcome::kUntrustedResult;
            return decision;
        }
        decision.outcome = LoginUrlOutcome::kResult;
        if (url.find('?') != std::string_view::npos) {
            values->hostId = GetLoginUrlParameter(url, "hostid");
            GetLoginUrlParameter(url, "authcode", &values->authCode);
            values->userEmail = GetLoginUrlParameter(url, "useremail");
            values->statusCode = GetLoginUrlParameter(url, "statuscode");
        }
        return decision;
    }
    bool hasTicket = false;
    std::string ticket = GetLoginUrlParameter(url, "juxerrorticket", &hasTicket);
    if (hasTicket) {
        values->Clear();
        values->statusCode = std::move(ticket);
        decision.taken = true;
        decision.outcome = LoginUrlOutcome::kErrorTicket;
    }
    return decision;
}

}  // namespace vesku::app
