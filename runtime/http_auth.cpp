#include "runtime/http_auth.h"

#include <cstring>
#include <string_view>

#include "runtime/http_query.h"
#include "runtime/inet_proxy.h"
#include "runtime/locked_heap.h"
#include "runtime/logger.h"
#include "runtime/proxy_tunnel.h"

namespace {


char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanksAndCommas(std::string_view* text) {
    while (!text->empty() && (IsBlank((*text)[0]) || (*text)[0] == ',')) text->remove_prefix(1);
}

// Skips one parameter "name=value" (value a token or a quoted text); false when the text does not
// hold one (the next scheme begins there).
bool SkipParameter(std::string_view* text) {
    size_t i = 0;
    while (i < text->size() && !IsBlank((*text)[i]) && (*text)[i] != ',' && (*text)[i] != '=') ++i;
    if (i == 0 || i >= text->size() || (*text)[i] != '=') return false;
    ++i;
    if (i < text->size() && (*text)[i] == '"') {
        for (++i; i < text->size() && (*text)[i] != '"'; ++i) {
            if ((*text)[i] == '\\' && i + 1 < text->size()) ++i;
        }
        if (i < text->size()) ++i;
    } else {
        while (i < text->size() && !IsBlank((*text)[i]) && (*text)[i] != ',') ++i;
    }
    text->remove_prefix(i);
    SkipBlanksAndCommas(text);
    return true;
}

void ParseChallengeValue(std::string_view value, JUXAuthChallenge* challenge) {
    SkipBlanksAndCommas(&value);
    while (!value.empty()) {
        size_t end = 0;
        while (end < value.size() && !IsBlank(value[end]) && value[end] != ',') ++end;
        const std::string_view scheme = value.substr(0, end);
        value.remove_prefix(end);
        if (EqualNoCase(scheme, "NTLM")) {
            challenge->ntlm = true;
            while (!value.empty() && IsBlank(value[0])) value.remove_prefix(1);
            challenge->ntlmToken = TJUXStringA::Create(value.data(), static_cast<int64_t>(value.size()));
            return;
        }
        if (EqualNoCase(scheme, "Basic")) challenge->basic = true;
        SkipBlanksAndCommas(&value);
        while (SkipParameter(&value)) {
        }
    }
}

// Appends "<name>: Basic <secret>" CR LF to the query's header lines in room reserved first, and marks
// the secret; the header buffer's length before the line is returned.
int32_t AppendBasicLine(CJUXPlainHTTPQuery* query, const char* headerName, const TJUXSecureStringA& secret) {
    TJUXStringA& headers = query->Headers();
    const int32_t start = headers.GetLength();
    // The query adds its own lines after this one; the room keeps the buffer from moving meanwhile, so
    // no copy of the secret is left behind in a freed block.
    const int64_t room = start + static_cast<int64_t>(std::strlen(headerName)) + secret.GetLength() + 4096;
    if (headers.GetBuffer(room) == nullptr) return -1;
    headers.ReleaseBuffer(start);
    headers.AppendText(headerName, -1);
    headers.AppendText(": Basic ", -1);
    const int32_t secretStart = headers.GetLength();
    headers.AppendText(secret.CStr(), secret.GetLength());
    const int32_t secretEnd = headers.GetLength();
    headers.AppendText("\r\n", 2);
    query->SetSecretSpan(static_cast<DWORD>(secretStart), static_cast<DWORD>(secretEnd));
    return start;
}

// Wipes everything after keep in the header buffer and cuts it back there.
void CutHeaders(CJUXPlainHTTPQuery* query, int32_t keep) {
    TJUXStringA& headers = query->Headers();
    const int32_t length = headers.GetLength();
    query->SetSecretSpan(0, 0);
    if (length <= keep) return;
    char* chars = headers.GetBuffer(length + 1);
    if (chars == nullptr) return;
    std::memset(chars + keep, 0, static_cast<size_t>(length - keep));
    headers.ReleaseBuffer(keep);
}

bool ProxyCredentials(CJUXPlainHTTPQuery* query, TJUXSecureStringA* user, TJUXSecureStringA* password) {
    return query->Proxy()->QueryCredentials(kJUXAuthBasic, query->ConnectHost().CStr(), query->ConnectPort(), user,
                                            password);
}

bool ServerCredentials(CJUXPlainHTTPQuery* query, TJUXSecureStringA* user, TJUXSecureStringA* password) {
    IJUXHTTPQueryClient* client = query->Client();
    if (client == nullptr) return false;
    TJUXSecureStringW wideUser, widePassword;
    const JUXUrl& url = query->Url();
    if (!client->GetHTTPCredentials(query, kJUXAuthBasic, url.host.CStr(), url.GetConnectPort(), &wideUser,
                                    &widePassword)) {
        return false;
    }
    user->AssignWideUtf8(wideUser);
    password->AssignWideUtf8(widePassword);
    return true;
}

}  // namespace

void JUXParseAuthChallenges(const TJUXStringA& headers, const char* headerName, JUXAuthChallenge* challenge) {
    const std::string_view all(headers.CStr(), static_cast<size_t>(headers.GetLength()));
    const std::string_view name(headerName);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name)) {
            ParseChallengeValue(line.substr(name.size() + 1), challenge);
        }
        start = end + 2;
    }
}

int JUXChooseAuthScheme(const JUXAuthChallenge& challenge, bool ntlmAvailable) {
    if (challenge.ntlm && ntlmAvailable) return kJUXAuthNtlm;
    if (challenge.basic) return kJUXAuthBasic;
    return kJUXAuthNone;
}

void JUXHTTPAuthenticate(CJUXPlainHTTPQuery* query, CJUXStream* body, CJUXStream* sink, uint64_t length,
                         const char* contentType) {
    // Credentials travel in secure strings, which need the locked heap.
    static const bool lockedHeapReady = CJUXLockedHeap::Init();
    if (!lockedHeapReady) return;
    int rounds[2] = {0, 0};  // server, proxy
    for (;;) {
        const DWORD status = query->Status();
        const bool proxyChallenge = status == 407 && query->Proxy() != nullptr;
        if (status != 401 && !proxyChallenge) return;
        int& round = rounds[proxyChallenge ? 1 : 0];
        if (round > 0 && proxyChallenge) query->Proxy()->ClearCredentials();  // the last ones were rejected
        if (round >= kJUXAuthRounds) {
            query->Log(JUX_LOG_INFO, u"Authentication rejected %d times; giving up.", round);
            return;
        }
        ++round;
        JUXAuthChallenge challenge;
        JUXParseAuthChallenges(query->ResponseHeaders(), proxyChallenge ? "Proxy-Authenticate" : "WWW-Authenticate",
                               &challenge);
        if (JUXChooseAuthScheme(challenge, false) != kJUXAuthBasic) return;
        TJUXSecureStringA user, password;
        if (!(proxyChallenge ? ProxyCredentials(query, &user, &password)
                             : ServerCredentials(query, &user, &password))) {
            return;
        }
        const TJUXSecureStringA secret = JUXMakeBasicCredentials(user, password);
        const int32_t keep = AppendBasicLine(query, proxyChallenge ? "Proxy-Authorization" : "Authorization", secret);
        if (keep < 0) return;
        query->RunRequest(sink, contentType, body, length, true);
        CutHeaders(query, keep);
        if (query->QueryError() != 0) return;
    }
}
