/*
 * Splits a URL text into its parts from left to right and joins a record's parts into a text
 * again. JUXUrl::Parse goes through JUXParseUrl to ParseInto, which takes off scheme, user
 * information, host and port in that order and leaves the remainder to ParsePathPart. Parsed parts
 * gather in local objects and reach the caller only once the whole text is accepted. Resolve
 * combines two records field by field, while Format and GetQueryPart build the two halves that
 * GetText joins.
 */
#include "runtime/net/url.h"

#include <cstring>
#include <string_view>

#include "platform/sockets/socket.h"
#include "runtime/text/text.h"

namespace {

struct UrlParts {
    TJUXStringA scheme, host, path, query, fragment, user, password;
    uint16_t port = 0;
    bool bracketed = false;
};

// An empty part is a success that leaves out empty; only a failed AssignText gives false. Empty
// views return before AssignText because they may carry a null data pointer.
bool Assign(TJUXStringA& out, std::string_view text) {
    out.Reset();
    return text.empty() || out.AssignText(text.data(), static_cast<int64_t>(text.size()));
}

// The port text after ":" as the integer reader takes it: leading blanks, an optional sign, then
// digits up to the first other character (none reads as 0). Outside 0..65535 is refused rather than
// cut to 16 bits, which would quietly aim the request at another port.
bool ParsePort(std::string_view text, uint16_t* port) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so value is at most 65535 before the next step and 65535 * 10
        // + 9 fits easily in 32 bits, however long the digit run is.
        if (value > 65535) return false;
    }
    // "-0" passes as 0, while "-1" is refused.
    if (negative && value != 0) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// The part after the authority (or the whole rest without one): path, query, fragment.
bool ParsePathPart(std::string_view rest, UrlParts& parts) {
    const size_t mark = rest.find_first_of("?#");
    if (!Assign(parts.path, rest.substr(0, mark))) return false;
    if (mark == std::string_view::npos) return true;
    std::string_view after = rest.substr(mark + 1);
    // With "#" first, everything after it is fragment, even a later "?". Otherwise the query ends
    // at the next "#": "/p?a?b#c" gives path "/p", query "a?b" and fragment "c".
    if (rest[mark] == '#') return Assign(parts.fragment, after);
    const size_t hash = after.find('#');
    if (!Assign(parts.query, after.substr(0, hash))) return false;
    return hash == std::string_view::npos || Assign(parts.fragment, after.substr(hash + 1));
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme before "://": a letter, then letters, digits, "+", "-" or ".". Anything else (a "/", "?"
// or "#" before the "://" above all) makes the whole text a relative reference, so a URL in a query
// can never pass for the scheme and host of the reference that carries it.
size_t SchemeLength(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !IsAlpha(text[0])) return std::string_view::npos;
    for (size_t i = 1; i < sep; ++i) {
        const char c = text[i];
        if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::string_view::npos;
        }
    }
    return sep;
}

bool ParseInto(std::string_view text, UrlParts& parts) {
    if (!Assign(parts.path, "/")) return false;
    size_t pos = 0;
    if (const size_t sep = SchemeLength(text); sep != std::string_view::npos) {
        if (!Assign(parts.scheme, text.substr(0, sep))) return false;
        pos = sep + 1;
    }
    if (text.substr(pos, 2) != "//") return ParsePathPart(text.substr(pos), parts);
    pos += 2;

    const size_t authorityEnd = std::min(text.size(), text.find_first_of("/?#", pos));
    const std::string_view authority = text.substr(pos, authorityEnd - pos);
    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
        const size_t colon = authority.find(':');
        if (colon == std::string_view::npos || colon > at) return false;
        if (!Assign(parts.user, authority.substr(0, colon)) ||
            !Assign(parts.password, authority.substr(colon + 1, at - colon - 1))) {
            return false;
        }
        pos += at + 1;
    }

    if (pos < text.size() && text[pos] == '[') {
        const size_t close = text.find(']', pos);
        if (close == std::string_view::npos) return false;
        if (!Assign(parts.host, text.substr(pos + 1, close - pos - 1))) return false;
        parts.bracketed = true;
        pos = close + 1;
    } else {
        // The host runs to ":" or "/" only: a "?" straight after it stays in the host.
        const size_t end = std::min(text.size(), text.find_first_of(":/", pos));
        if (!Assign(parts.host, text.substr(pos, end - pos))) return false;
        pos = end;
    }

    if (!JUXIsPlainHostName(parts.host)) return false;
    pos = std::min(text.size(), text.find_first_of(":/", pos));
    if (pos == text.size()) return true;
    if (text[pos] == ':') {
        if (!ParsePort(text.substr(pos + 1), &parts.port)) return false;
    }
    const size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) return true;
    return ParsePathPart(text.substr(slash), parts);
}

bool IsNumericIPv6(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (vesku::platform::winsock::getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    vesku::platform::winsock::freeaddrinfo(list);
    return true;
}

// A reference path that begins with "/" replaces the base path; any other is appended to the base
// path cut after its last "/".
void ApplyPath(TJUXStringA& base, const TJUXStringA& reference) {
    if (reference.CStr()[0] == '/') {
        base = reference;
        return;
    }
    const char* text = base.CStr();
    const char* slash = std::strrchr(text, '/');
    // Built apart from base because text and slash point into it. With base "/one/two" and
    // reference "three", the last "/" is at index 4, five characters are kept and the result is
    // "/one/three". A base without "/" contributes nothing.
    TJUXStringA joined;
    if (slash != nullptr) joined.AssignText(text, slash - text + 1);
    joined.Append(reference);
    base = joined;
}

}  // namespace

bool JUXIsPlainHostName(const TJUXStringA& host) {
    const std::string_view text(host.CStr(), static_cast<size_t>(host.GetLength()));
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls; the
        // cast lets them through.
        const auto byte = static_cast<unsigned char>(c);
        // Pattern characters would let an outside host match certificates as a pattern; "@" belongs
        // to the user information; blanks and controls would reach the request head.
        if (c == '*' || c == '?' || c == '|' || c == '@' || byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

uint16_t JUXDefaultPortForScheme(const TJUXStringA& scheme) {
    if (JUXStrEqualIA(scheme.CStr(), "http")) return 80;
    if (JUXStrEqualIA(scheme.CStr(), "https")) return 443;
    return 0;
}

bool JUXParseUrl(const char* text, TJUXStringA* scheme, TJUXStringA* host, uint16_t* port, TJUXStringA* path,
                 TJUXStringA* query, TJUXStringA* fragment, TJUXStringA* user, TJUXStringA* password,
                 bool* bracketedHost) {
    // The outputs are cleared before text is read, so text should not point into one of them. On
    // failure they keep these cleared values, never a part of the refused URL.
    for (TJUXStringA* out : {scheme, host, query, fragment, user, password}) {
        if (out != nullptr) out->Reset();
    }
    if (path != nullptr) path->AssignText("/", 1);
    if (port != nullptr) *port = 0;
    if (bracketedHost != nullptr) *bracketedHost = false;
    if (text == nullptr) return false;

    UrlParts parts;
    if (!ParseInto(text, parts)) return false;
    if (scheme != nullptr) *scheme = parts.scheme;
    if (host != nullptr) *host = parts.host;
    if (port != nullptr) *port = parts.port;
    if (path != nullptr) *path = parts.path;
    if (query != nullptr) *query = parts.query;
    if (fragment != nullptr) *fragment = parts.fragment;
    if (user != nullptr) *user = parts.user;
    if (password != nullptr) *password = parts.password;
    if (bracketedHost != nullptr) *bracketedHost = parts.bracketed;
    return true;
}

bool JUXUrl::Parse(const char* text) {
    // Parsing into a separate record keeps this one intact on failure, and lets text point into
    // one of this record's own fields.
    JUXUrl parsed;
    if (!JUXParseUrl(text, &parsed.scheme, &parsed.host, &parsed.port, &parsed.path, &parsed.query, &parsed.fragment,
                     &parsed.user, &parsed.password, &parsed.bracketedHost)) {
        return false;
    }
    parsed.defaultPort = JUXDefaultPortForScheme(parsed.scheme);
    *this = parsed;
    return true;
}

void JUXUrl::SetHost(const char* hostText, uint16_t writtenPort) {
    scheme = "https";
    host = hostText != nullptr ? hostText : "";
    port = writtenPort;
    path = "/";
    query.Reset();
    fragment.Reset();
    user.Reset();
    password.Reset();
    // hostText is read again here, after the fields above were replaced, so it must not point into
    // this record. Format needs the flag to put brackets around the address, whose colons would
    // otherwise read as a port separator.
    bracketedHost = hostText != nullptr && IsNumericIPv6(hostText);
    defaultPort = JUXDefaultPortForScheme(scheme);
}

bool JUXUrl::Resolve(const JUXUrl& reference) {
    if (!reference.scheme.IsEmpty()) {
        scheme = reference.scheme;
        defaultPort = JUXDefaultPortForScheme(scheme);
    }
    // The first part present in the reference decides how much of the base is replaced; everything
    // after that part comes from the reference too, even when empty. User, password and port move
    // together with the host, so the base's credentials never go along to the host of a reference.
    // A reference with no parts at all changes nothing, and the base keeps its own fragment.
    if (!reference.scheme.IsEmpty() || !reference.host.IsEmpty()) {
        host = reference.host;
        bracketedHost = reference.bracketedHost;
        port = reference.port;
        user = reference.user;
        password = reference.password;
        ApplyPath(path, reference.path);
        query = reference.query;
        fragment = reference.fragment;
    } else if (!reference.path.IsEmpty()) {
        ApplyPath(path, reference.path);
        query = reference.query;
        fragment = reference.fragment;
    } else if (!reference.query.IsEmpty()) {
        query = reference.query;
        fragment = reference.fragment;
    } else if (!reference.fragment.IsEmpty()) {
        fragment = reference.fragment;
    }
    return true;
}

TJUXStringA JUXUrl::Format() const {
    TJUXStringA text;
    // Matters only without a scheme, where "//" must announce the host, user information or port;
    // with a scheme "://" is written even for an empty host.
    const bool authority = !host.IsEmpty() || !user.IsEmpty() || !password.IsEmpty() || port != 0;
    if (!scheme.IsEmpty()) {
        text.Append(scheme);
        text.AppendText("://", 3);
    } else if (authority || path.StartsWith("//")) {
        // Without "//" a path that begins with "//" would read back as a host.
        text.AppendText("//", 2);
    }
    // The ":" is written even when one side is empty, because ParseInto refuses an "@" without a
    // colon before it.
    if (!user.IsEmpty() || !password.IsEmpty()) {
        text.Append(user);
        text.AppendChar(':');
        text.Append(password);
        text.AppendChar('@');
    }
    if (bracketedHost) text.AppendChar('[');
    text.Append(host);
    if (bracketedHost) text.AppendChar(']');
    if (port != 0) {
        text.AppendChar(':');
        text.AppendUInt(port);
    }
    text.Append(path);
    return text;
}

// A separator stands only before a part that is not empty, so a bare "?" or "#" at the end of a
// parsed text is not reproduced.
TJUXStringA JUXUrl::GetQueryPart() const {
    TJUXStringA text;
    if (!query.IsEmpty()) {
        text.AppendChar('?');
        text.Append(query);
    }
    if (!fragment.IsEmpty()) {
        text.AppendChar('#');
        text.Append(fragment);
    }
    return text;
}

TJUXStringA JUXUrl::GetText() const {
    TJUXStringA text = Format();
    text.Append(GetQueryPart());
    return text;
}

TJUXStringA JUXUrl::GetRequestTarget() const {
    TJUXStringA text = path;
    text.Append(GetQueryPart());
    return text;
}
