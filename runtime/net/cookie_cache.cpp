/*
 * Turns Set-Cookie values into stored cookies and builds the Cookie text for a URL from them.
 * SetCookie parses the value, fills gaps from the request's URL, checks domain and path against
 * that URL, and then replaces, erases or adds an entry in m_cookies. GetCookieHeader walks the
 * same array with the same domain and path tests and erases expired entries on the way. Neither
 * reads the clock more than once per call, so a call judges by a single instant.
 */
#include "runtime/net/cookie_cache.h"

#include <string_view>

#include "platform/base/ascii.h"
#include "platform/time/clock.h"
#include "runtime/net/url.h"
#include "runtime/text/date_time.h"

namespace {

// File times count units of 100 ns, so a second holds 10,000,000 of them; max-age=60 adds
// 600,000,000.
constexpr uint64_t kTicksPerSecond = 10000000;

uint64_t Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return vesku::platform::FileTimeToUint64(now);
}

// Removes spaces only; a tab stays part of the text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The view borrows the string's characters, so it must not outlive the string or a change to it.
std::string_view View(const TJUXStringA& text) {
    return std::string_view(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// The host equals the domain, or lies under it: the host ends with the domain and either the host has a
// "." just before that ending or the domain begins with ".".
bool DomainMatches(std::string_view host, std::string_view domain) {
    // Equal texts return here, so a host that passes the ending test below is longer than the
    // domain and the index before the ending cannot fall below 0. For a.svc.example and
    // svc.example it is 13 - 11 - 1 = 1, the dot.
    if (vesku::ascii::EqualNoCase(host, domain)) return true;
    if (domain.empty() || !vesku::ascii::EndsWithNoCase(host, domain)) return false;
    return domain.front() == '.' || host[host.size() - domain.size() - 1] == '.';
}

// A Domain attribute names at least two labels (after one leading "."), none of them empty: "example"
// or ".com" would send the cookie to every host under a top-level name.
bool HasTwoLabels(std::string_view domain) {
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    return domain.find('.') != std::string_view::npos && domain.find("..") == std::string_view::npos;
}

// An IPv4 or IPv6 literal: it has no parent domains to share cookies with.
bool IsAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Splits "name=value" at its first "="; both trimmed.
void SplitPair(std::string_view text, std::string_view* name, std::string_view* value) {
    // Without "=" the whole text becomes the name and the value stays empty, as for "secure";
    // "a=b=c" gives "a" and "b=c".
    const size_t equals = text.find('=');
    *name = Trim(text.substr(0, equals));
    *value = equals == std::string_view::npos ? std::string_view() : Trim(text.substr(equals + 1));
}

// Accepts an optional sign and then digits: "-5" gives -5, while "+" and "5x" fail and leave
// *seconds untouched. Once value reaches INT64_MAX / 20, further digits are checked but not added,
// which keeps value inside int64_t.
bool ParseMaxAge(std::string_view text, int64_t* seconds) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // A huge age is as good as no expiry; it must not wrap into the past.
        if (value < INT64_MAX / 20) value = value * 10 + (c - '0');
    }
    *seconds = negative ? -value : value;
    return true;
}

}  // namespace

bool CJUXCookieCache::SetCookie(const char* url, const char* value) {
    TJUXStringA host, urlPath;
    // A URL without a host (a relative one, or "http:///x") has no one to set cookies for.
    if (value == nullptr ||
        !JUXParseUrl(url, nullptr, &host, nullptr, &urlPath, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        host.IsEmpty()) {
        return false;
    }
    std::string_view text(value);
    const size_t semicolon = text.find(';');
    if (text.empty() || semicolon == std::string_view::npos) return false;

    JUXCookie cookie;
    // 0 means that no attribute has set an expiry yet; it is turned into "no expiry" after the
    // loop.
    cookie.expiry = 0;
    std::string_view name, cookieValue;
    SplitPair(text.substr(0, semicolon), &name, &cookieValue);
    if (name.empty()) return false;
    cookie.name.AssignText(name.data(), static_cast<int64_t>(name.size()));
    cookie.value.AssignText(cookieValue.data(), static_cast<int64_t>(cookieValue.size()));

    const uint64_t now = Now();
    std::string_view rest = text.substr(semicolon + 1);
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        std::string_view attribute, attributeValue;
        SplitPair(rest.substr(0, end), &attribute, &attributeValue);
        // Moves on before the attribute is examined, so the continue for a bad max-age cannot
        // repeat the same attribute.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (vesku::ascii::EqualNoCase(attribute, "expires")) {
            const TJUXStringA date(attributeValue.data(), static_cast<int64_t>(attributeValue.size()));
            JUXDateTime parsed{};
            if (!JUXParseHttpDate(&parsed, date.CStr())) return false;
            FILETIME fileTime{};
            JUXSystemTimeToFileTime(&fileTime, parsed);
            // Expires and max-age write the same field, so the later one in the text wins.
            cookie.expiry = vesku::platform::FileTimeToUint64(fileTime);
        } else if (vesku::ascii::EqualNoCase(attribute, "domain")) {
            cookie.domain.AssignText(attributeValue.data(), static_cast<int64_t>(attributeValue.size()));
        } else if (vesku::ascii::EqualNoCase(attribute, "path")) {
            cookie.path.AssignText(attributeValue.data(), static_cast<int64_t>(attributeValue.size()));
        } else if (vesku::ascii::EqualNoCase(attribute, "secure")) {
            cookie.secure = true;
        } else if (vesku::ascii::EqualNoCase(attribute, "max-age")) {
            int64_t seconds = 0;
            // A malformed age is ignored and leaves the expiry as it was, whereas a malformed date
            // refuses the whole cookie.
            if (!ParseMaxAge(attributeValue, &seconds)) continue;
            // 0 or a negative age deletes: it lies at or before now.
            if (seconds <= 0) {
                cookie.expiry = now > 0 ? now - 1 : 1;
            } else {
                const uint64_t ticks = static_cast<uint64_t>(seconds) * kTicksPerSecond;
                cookie.expiry = ticks > UINT64_MAX - 1 - now ? UINT64_MAX : now + ticks;
            }
        }
    }
    // Runs before the host is filled in as the default, so a one-label host can still set cookies
    // for itself by giving no Domain.
    if (!cookie.domain.IsEmpty()) {
        const std::string_view given = View(cookie.domain);
        if (!HasTwoLabels(given)) return false;
        if (IsAddress(View(host)) && !vesku::ascii::EqualNoCase(View(host), given)) return false;
    }
    if (cookie.domain.IsEmpty()) cookie.domain = host;
    if (cookie.path.IsEmpty()) cookie.path = urlPath;
    if (cookie.expiry == 0) cookie.expiry = UINT64_MAX;

    const std::string_view domain = View(cookie.domain);
    if (!vesku::ascii::StartsWithNoCase(View(urlPath), View(cookie.path))) return false;
    if (!DomainMatches(View(host), domain)) return false;

    // A cookie that is not live is a request to delete: it is compared with the stored ones but
    // never added.
    const bool live = cookie.expiry > now;
    for (int32_t i = 0; i < m_cookies.GetCount(); ++i) {
        JUXCookie& found = m_cookies[i];
        if (!found.name.Equals(cookie.name) || !found.domain.Equals(cookie.domain) || !found.path.Equals(cookie.path)) {
            continue;
        }
        if (live) {
            // Assigning in place keeps the cookie's position, and with it the order in the header.
            found = cookie;
        } else {
            m_cookies.EraseRange(&found, &found + 1);
        }
        return true;
    }
    return live && m_cookies.Add(cookie);
}

TJUXStringA CJUXCookieCache::GetCookieHeader(const char* url) {
    TJUXStringA header, host, urlPath;
    if (!JUXParseUrl(url, nullptr, &host, nullptr, &urlPath, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        host.IsEmpty()) {
        return header;
    }
    const bool https = vesku::ascii::StartsWithNoCase(url, "https://");
    const uint64_t now = Now();
    // The index moves only past entries that stay, because erasing one shifts the next into its
    // place.
    for (int32_t i = 0; i < m_cookies.GetCount();) {
        JUXCookie& cookie = m_cookies[i];
        if (cookie.expiry < now) {
            m_cookies.EraseRange(&cookie, &cookie + 1);
            continue;
        }
        // Advances before the filters, so a cookie that merely does not apply is passed over and
        // kept.
        ++i;
        if (cookie.secure && !https) continue;
        if (!DomainMatches(View(host), View(cookie.domain))) continue;
        if (!vesku::ascii::StartsWithNoCase(View(urlPath), View(cookie.path))) continue;
        if (!cookie.name.IsEmpty()) header.Append(cookie.name);
        header.AppendChar('=');
        if (!cookie.value.IsEmpty()) header.Append(cookie.value);
        // The separator follows the last cookie too, giving "b=3; a=1; ".
        header.AppendText("; ", 2);
    }
    return header;
}
