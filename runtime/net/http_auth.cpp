/*
 * Answers 401 and 407 responses by sending the query's request again with an authorization line.
 * JUXHTTPAuthenticate loops over the query's status: it parses the challenges, chooses a scheme,
 * fetches credentials and runs either one Basic leg or a whole NTLM exchange, then looks at the
 * new status. Both schemes send through SendLeg, which adds the line to the query's shared header
 * buffer and cuts it off again after the request. The locked heap must be ready before credentials
 * are fetched, since they travel in secure strings.
 */
#include "runtime/net/http_auth.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/security/ntlm.h"
#include "platform/security/sspi.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/logger.h"
#include "runtime/net/http_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_tunnel.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanksAndCommas(std::string_view* text) {
    while (!text->empty() && (IsBlank((*text)[0]) || (*text)[0] == ',')) text->remove_prefix(1);
}

// Skips one parameter "name=value" (value a token or a quoted text); false when the text does not
// hold one (the next scheme begins there).
bool SkipParameter(std::string_view* text) {
    size_t i = 0;
    while (i < text->size() && !IsBlank((*text)[i]) && (*text)[i] != ',' && (*text)[i] != '=') ++i;
    // Returns before anything is removed, so the caller finds the next scheme's name still at the
    // front of the text.
    if (i == 0 || i >= text->size() || (*text)[i] != '=') return false;
    ++i;
    if (i < text->size() && (*text)[i] == '"') {
        for (++i; i < text->size() && (*text)[i] != '"'; ++i) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // text.
            if ((*text)[i] == '\\' && i + 1 < text->size()) ++i;
        }
        // Steps over the closing quote; a quoted text that is never closed runs to the end of the
        // value.
        if (i < text->size()) ++i;
    } else {
        while (i < text->size() && !IsBlank((*text)[i]) && (*text)[i] != ',') ++i;
    }
    text->remove_prefix(i);
    SkipBlanksAndCommas(text);
    return true;
}

// Reads a list of schemes, each with its parameters. In "Basic realm="a, b", NTLM" the quoted
// comma stays inside the realm, SkipParameter then stops at "NTLM" because no "=" follows, and the
// loop takes that as the next scheme. Each pass removes at least one character, because blanks and
// commas are skipped before a scheme is read. Flags are only ever set here, so several header
// lines add up in one challenge.
void ParseChallengeValue(std::string_view value, JUXAuthChallenge* challenge) {
    SkipBlanksAndCommas(&value);
    while (!value.empty()) {
        size_t end = 0;
        while (end < value.size() && !IsBlank(value[end]) && value[end] != ',') ++end;
        const std::string_view scheme = value.substr(0, end);
        value.remove_prefix(end);
        if (vesku::ascii::EqualNoCase(scheme, "NTLM")) {
            challenge->ntlm = true;
            while (!value.empty() && IsBlank(value[0])) value.remove_prefix(1);
            // All that is left of the value is the token; it is empty when the server merely
            // offers NTLM.
            challenge->ntlmToken = TJUXStringA::Create(value.data(), static_cast<int64_t>(value.size()));
            return;
        }
        if (vesku::ascii::EqualNoCase(scheme, "Basic")) challenge->basic = true;
        SkipBlanksAndCommas(&value);
        while (SkipParameter(&value)) {
        }
    }
}

// Appends "<name>: <scheme> <secret>" CR LF to the query's header lines in room reserved first, and marks
// the secret; the header buffer's length before the line is returned.
int32_t AppendAuthLine(CJUXPlainHTTPQuery* query, const char* headerName, const char* scheme,
                       const TJUXSecureStringA& secret) {
    TJUXStringA& headers = query->Headers();
    const int32_t start = headers.GetLength();
    // The query adds its own lines after this one; the room keeps the buffer from moving meanwhile, so
    // no copy of the secret is left behind in a freed block.
    const int64_t room = start + static_cast<int64_t>(std::strlen(headerName)) + secret.GetLength() + 4096;
    if (headers.GetBuffer(room) == nullptr) return -1;
    // Reserving must not change the text, so the length goes back to what it was before the line
    // is appended.
    headers.ReleaseBuffer(start);
    headers.AppendText(headerName, -1);
    headers.AppendText(": ", 2);
    headers.AppendText(scheme, -1);
    headers.AppendText(" ", 1);
    // The span covers the secret alone. With 100 characters already there, "Authorization: Basic "
    // takes 21, so a secret of 8 characters is marked from 121 to 129.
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
    // The span is cleared first, on every path, since its offsets mean nothing once the line is
    // gone.
    query->SetSecretSpan(0, 0);
    if (length <= keep) return;
    char* chars = headers.GetBuffer(length + 1);
    if (chars == nullptr) return;
    // The lines that the query added after the authorization line go as well, so the next leg
    // starts from the same headers as this one.
    std::memset(chars + keep, 0, static_cast<size_t>(length - keep));
    headers.ReleaseBuffer(keep);
}

// Asks for the proxy's credentials by the host and port the query connects to. Needs a proxy; the
// caller makes sure of it by answering a 407 only when there is one.
bool ProxyCredentials(CJUXPlainHTTPQuery* query, int scheme, TJUXSecureStringA* user, TJUXSecureStringA* password) {
    return query->Proxy()->QueryCredentials(scheme, query->ConnectHost().CStr(), query->ConnectPort(), user, password);
}

// The server's credentials: those kept from an earlier challenge of the same scheme, host and port,
// else the query client's answer, which is then kept. rejected: the last ones were refused, so ask again.
bool ServerCredentials(CJUXPlainHTTPQuery* query, int scheme, bool rejected, TJUXSecureStringA* user,
                       TJUXSecureStringA* password) {
    CJUXPlainHTTPQuery::KeptCredentials& kept = query->KeptServerCredentials();
    const JUXUrl& url = query->Url();
    const uint16_t port = url.GetConnectPort();
    const bool secure = vesku::ascii::EqualNoCase(std::string_view(url.scheme.CStr()), "https");
    // This test must precede the reset below, which would forget that the host was authenticated
    // over TLS. The port is not compared, so another port of the same host is refused too.
    if (scheme == kJUXAuthBasic && !secure && kept.known && kept.secure && kept.host.Equals(url.host)) {
        // Credentials this host was given over TLS never travel in clear text to it (a redirect from
        // https to http keeps the host).
        query->Log(JUX_LOG_ERROR, u"Refusing Basic authentication without TLS to a host authenticated over TLS.");
        return false;
    }
    // Credentials given for one server never go to another one (a redirect may change the host), nor
    // from a secure connection to a plain one.
    if (rejected || !kept.host.Equals(url.host) || kept.port != port || kept.secure != secure) {
        kept.known = false;
        kept.user = TJUXSecureStringA();
        kept.password = TJUXSecureStringA();
    }
    if (!kept.known) {
        IJUXHTTPQueryClient* client = query->Client();
        if (client == nullptr) return false;
        TJUXSecureStringW wideUser, widePassword;
        // When the client gives no answer, known stays false and nothing is kept, so a later
        // challenge asks again.
        if (!client->GetHTTPCredentials(query, scheme, url.host.CStr(), port, &wideUser, &widePassword)) return false;
        kept.user.AssignWideUtf8(wideUser);
        kept.password.AssignWideUtf8(widePassword);
        kept.host = url.host;
        kept.port = port;
        kept.secure = secure;
        kept.known = true;
    }
    *user = kept.user;
    *password = kept.password;
    return true;
}

// One authentication leg: the request sent once more with the authorization line.
struct Leg {
    CJUXPlainHTTPQuery* query;
    // The request header to write, paired with challengeName, the response header to read:
    // Proxy-Authorization goes with Proxy-Authenticate, Authorization with WWW-Authenticate.
    const char* headerName;
    const char* challengeName;
    CJUXStream* body;
    CJUXStream* sink;
    uint64_t length;
    const char* contentType;
};

// Sends the request once with the secret in its headers. True means that an answer came back,
// whatever its status: a 401 is still true, and callers must look at Status themselves.
bool SendLeg(const Leg& leg, const char* scheme, const TJUXSecureStringA& secret) {
    const int32_t keep = AppendAuthLine(leg.query, leg.headerName, scheme, secret);
    if (keep < 0) return false;
    leg.query->RunRequest(leg.sink, leg.contentType, leg.body, leg.length, true);
    // Cuts before the result is examined, so the secret leaves the headers after a failed request
    // too.
    CutHeaders(leg.query, keep);
    return leg.query->QueryError() == 0;
}

TJUXSecureStringA Base64(const std::vector<BYTE>& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, plus one for the terminator: 5
    // bytes need 2 * 4 + 1 = 9.
    const int size = static_cast<int>((bytes.size() + 2) / 3 * 4 + 1);
    char* buffer = static_cast<char*>(CJUXLockedHeap::Alloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return TJUXSecureStringA();
    const int length = JUXBase64Encode(buffer, size, bytes.data(), static_cast<int>(bytes.size()));
    TJUXSecureStringA text = TJUXSecureStringA::Create(buffer, length);
    CJUXLockedHeap::Free(buffer);
    return text;
}

// The result lies in ordinary memory, not on the locked heap, so whoever calls this has to Wipe
// it.
std::u16string Wide(const TJUXSecureStringA& text) {
    TJUXSecureStringW wide;
    wide.AssignUtf8String(text);
    return std::u16string(wide.CStr(), static_cast<size_t>(wide.GetLength()));
}

// OPENSSL_cleanse is used because a plain memset just before the string dies could be optimized
// away.
void Wipe(std::u16string* text) { OPENSSL_cleanse(text->data(), text->size() * sizeof(char16_t)); }

// Ends the exchange: the request's result becomes status 0 with JUX_E_UNEXPECTED.
void FailNtlm(const Leg& leg) {
    leg.query->ResetRequest();
    leg.query->SetError(JUX_E_UNEXPECTED, u"NTLM authentication failed.", u"NTLM");
}

// The peer's token, decoded into a buffer sized from its Base64 length; false when there is none or it
// is larger than the package accepts (maxToken).
bool ReadNtlmToken(const Leg& leg, size_t maxToken, std::vector<BYTE>* token) {
    JUXAuthChallenge offered;
    // The query holds the headers of the latest answer, so this is the token that replies to the
    // leg just sent.
    JUXParseAuthChallenges(leg.query->ResponseHeaders(), leg.challengeName, &offered);
    const int32_t textLength = offered.ntlmToken.GetLength();
    // Four characters give at most 3 bytes, and the extra 3 cover an incomplete group: 10
    // characters reserve 2 * 3 + 3 = 9 bytes.
    const size_t decodedMax = static_cast<size_t>(textLength) / 4 * 3 + 3;
    // Tested before the buffer is allocated, so the server's header cannot make it larger than
    // maxToken + 3 bytes.
    if (!offered.ntlm || textLength == 0 || decodedMax > maxToken + 3) return false;
    token->assign(decodedMax, 0);
    const int decoded =
        JUXBase64Decode(offered.ntlmToken.CStr(), textLength, token->data(), static_cast<int>(token->size()));
    if (decoded <= 0 || static_cast<size_t>(decoded) > maxToken || static_cast<size_t>(decoded) > token->size()) {
        return false;
    }
    // The vector's size is later passed on as the token's length, so it must be the decoded length
    // and not the reserved one.
    token->resize(static_cast<size_t>(decoded));
    leg.query->Log(JUX_LOG_DEBUG, u"Received NTLM authentication response.");
    return true;
}

// The package's largest token; 0 when the package is missing.
ULONG NtlmMaxToken(SECURITY_STATUS* status) {
    SecPkgInfoA* info = nullptr;
    // A writable array, because the function takes a non-const pointer.
    char name[] = "NTLM";
    *status = QuerySecurityPackageInfoA(name, &info);
    if (*status != SEC_E_OK) return 0;
    // The limit is copied out first, since info belongs to the package and is released on the next
    // line.
    const ULONG maxToken = info->cbMaxToken;
    FreeContextBuffer(info);
    return maxToken;
}

// The legs of the exchange over an acquired credentials handle; false when it failed (error set).
bool RunNtlmLegs(const Leg& leg, CredHandle* credentials, ULONG maxToken) {
    // The output buffer is reused by every leg. The input stays empty until the peer has sent its
    // first token.
    std::vector<BYTE> output(maxToken), input;
    CtxtHandle context{};
    bool haveContext = false;
    bool ok = true;
    // The first pass has no context and no input and yields the opening token. If the peer answers
    // with a token of its own, ReadNtlmToken puts it into input, and the next pass continues the
    // same context with it.
    for (;;) {
        // Rebuilt on each pass: the call replaces the capacity in cbBuffer with the number of
        // bytes it wrote.
        SecBuffer outBuffer{maxToken, SECBUFFER_TOKEN, output.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
        SecBuffer inBuffer{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = InitializeSecurityContextA(
            credentials, haveContext ? &context : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
            haveContext ? &inDesc : nullptr, 0, &context, &outDesc, &attributes, &expiry);
        OPENSSL_cleanse(input.data(), input.size());
        // Failures are negative. The positive SEC_I_ codes report progress and must not end the
        // exchange here.
        if (status < 0) {
            leg.query->Log(JUX_LOG_ERROR, u"Failed to negotiate NTLM token: errorcode=0x%08x",
                           static_cast<uint32_t>(status));
            FailNtlm(leg);
            ok = false;
            break;
        }
        // From here on there is a context to hand back to the next call and to delete after the
        // loop, which is why the exits use break and not return.
        haveContext = true;
        if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE)
            CompleteAuthToken(&context, &outDesc);
        // True when the package expects another token from the peer; without it, a refusal is
        // final.
        const bool more = status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
        leg.query->Log(JUX_LOG_DEBUG, u"Sending NTLM authentication response.");
        // Only the first cbBuffer bytes belong to the token; the rest of the buffer is unused
        // room.
        const bool sent =
            SendLeg(leg, "NTLM", Base64(std::vector<BYTE>(output.begin(), output.begin() + outBuffer.cbBuffer)));
        OPENSSL_cleanse(output.data(), output.size());
        // The request itself failed, so the query already holds its error and FailNtlm is not
        // needed.
        if (!sent) break;
        const DWORD answer = leg.query->Status();
        if (answer == 200) {
            leg.query->Log(JUX_LOG_INFO, u"NTLM authentication OK.");
            break;
        }
        // In the middle of the exchange an error status is expected, because the peer's token
        // arrives with it.
        if (answer >= 400 && more) {
            if (ReadNtlmToken(leg, maxToken, &input)) continue;
            leg.query->Log(JUX_LOG_ERROR, u"Failed to negotiate NTLM token: errorcode=0x%08x", JUX_E_UNEXPECTED);
            FailNtlm(leg);
            ok = false;
            break;
        }
        // The refusal stays in the query's status, so JUXHTTPAuthenticate sees the 401 or 407
        // again and starts another round while any are left.
        if (answer >= 400) leg.query->Log(JUX_LOG_ERROR, u"NTLM proxy authentication failed: errorcode=%u", answer);
        break;
    }
    if (haveContext) DeleteSecurityContext(&context);
    return ok;
}

// Runs one NTLM exchange from plain credentials to the last leg. The result is left in the query:
// its status, or the error set by FailNtlm. There is no early return, so each path reaches the
// wiping at the end; keep it that way when adding a step.
void NtlmExchange(const Leg& leg, const TJUXSecureStringA& userText, const TJUXSecureStringA& passwordText) {
    std::u16string whole = Wide(userText), password = Wide(passwordText), user, domain;
    JUXNtlmSplitUser(whole, &user, &domain);
    SECURITY_STATUS status = SEC_E_OK;
    const ULONG maxToken = NtlmMaxToken(&status);
    if (maxToken == 0) {
        leg.query->Log(JUX_LOG_ERROR, u"Failed to query NTLM package info: errorcode=0x%08x",
                       static_cast<uint32_t>(status));
        FailNtlm(leg);
    } else {
        // The identity points into user, domain and password without copying them, so they must
        // stay unchanged while it is in use.
        SEC_WINNT_AUTH_IDENTITY_W identity{user.data(),
                                           static_cast<ULONG>(user.size()),
                                           domain.data(),
                                           static_cast<ULONG>(domain.size()),
                                           password.data(),
                                           static_cast<ULONG>(password.size()),
                                           SEC_WINNT_AUTH_IDENTITY_UNICODE};
        char package[] = "NTLM";
        CredHandle credentials{};
        TimeStamp expiry{};
        // Without a user the identity carries none, and the system would use the logged-on user's.
        status = AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                           user.empty() ? nullptr : &identity, nullptr, nullptr, &credentials, &expiry);
        if (status != SEC_E_OK) {
            leg.query->Log(JUX_LOG_ERROR, u"Failed to prepare NTLM credentials: errorcode=0x%08x",
                           static_cast<uint32_t>(status));
            FailNtlm(leg);
        } else {
            // The context built on these credentials is deleted inside this call, before the
            // handle is freed.
            RunNtlmLegs(leg, &credentials, maxToken);
            FreeCredentialsHandle(&credentials);
        }
    }
    leg.query->Log(JUX_LOG_INFO, u"NTLM authentication finished.");
    Wipe(&whole);
    Wipe(&password);
    Wipe(&user);
    Wipe(&domain);
}

// Whether the NTLM package can be used.
bool NtlmAvailable() {
    SECURITY_STATUS status = SEC_E_OK;
    return NtlmMaxToken(&status) != 0;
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
        // The colon must follow the name directly, so a longer header name with the same beginning
        // does not match.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            vesku::ascii::EqualNoCase(line.substr(0, name.size()), name)) {
            ParseChallengeValue(line.substr(name.size() + 1), challenge);
        }
        // Steps over CR LF. After a last line without one this lands past the end, which stops the
        // loop.
        start = end + 2;
    }
}

// Prefers NTLM, which proves knowledge of the password without sending it, while Basic sends the
// password itself. When the package is missing, a server that offers both still gets Basic.
int JUXChooseAuthScheme(const JUXAuthChallenge& challenge, bool ntlmAvailable) {
    if (challenge.ntlm && ntlmAvailable) return kJUXAuthNtlm;
    if (challenge.basic) return kJUXAuthBasic;
    return kJUXAuthNone;
}

void JUXHTTPAuthenticate(CJUXPlainHTTPQuery* query, CJUXStream* body, CJUXStream* sink, uint64_t length,
                         const char* contentType) {
    // Credentials travel in secure strings, which need the locked heap.
    static const bool lockedHeapReady = CJUXLockedHeap::Init();
    // Without the locked heap nothing is sent, and the caller sees the original 401 or 407.
    if (!lockedHeapReady) return;
    // Counted separately, because one request may have to satisfy the proxy first and then the
    // server.
    int rounds[2] = {0, 0};  // server, proxy
    for (;;) {
        const DWORD status = query->Status();
        // A 407 without a configured proxy is left as it is, so no credentials go to whoever sent
        // it.
        const bool proxyChallenge = status == 407 && query->Proxy() != nullptr;
        if (status != 401 && !proxyChallenge) return;
        int& round = rounds[proxyChallenge ? 1 : 0];
        // Comes before the limit test, so refused proxy credentials are dropped even when this is
        // the last round.
        if (round > 0 && proxyChallenge) query->Proxy()->ClearCredentials();  // the last ones were rejected
        if (round >= kJUXAuthRounds) {
            query->Log(JUX_LOG_INFO, u"Authentication rejected %d times; giving up.", round);
            return;
        }
        ++round;
        // A new challenge for each round, since parsing only adds to it and an earlier offer would
        // otherwise linger.
        JUXAuthChallenge challenge;
        JUXParseAuthChallenges(query->ResponseHeaders(), proxyChallenge ? "Proxy-Authenticate" : "WWW-Authenticate",
                               &challenge);
        const int scheme = JUXChooseAuthScheme(challenge, NtlmAvailable());
        if (challenge.ntlm && scheme != kJUXAuthNtlm) {
            query->Log(JUX_LOG_ERROR, u"Failed to query NTLM package info: errorcode=0x%08x", JUX_E_UNEXPECTED);
        }
        if (scheme == kJUXAuthNone) return;
        TJUXSecureStringA user, password;
        if (!(proxyChallenge ? ProxyCredentials(query, scheme, &user, &password)
                             : ServerCredentials(query, scheme, round > 1, &user, &password))) {
            return;
        }
        const Leg leg{query,
                      proxyChallenge ? "Proxy-Authorization" : "Authorization",
                      proxyChallenge ? "Proxy-Authenticate" : "WWW-Authenticate",
                      body,
                      sink,
                      length,
                      contentType};
        if (scheme == kJUXAuthNtlm) {
            NtlmExchange(leg, user, password);
        } else {
            SendLeg(leg, "Basic", JUXMakeBasicCredentials(user, password));
        }
        // With no error the loop reads the new status: anything but a challenge ends it, while a
        // 401 after a solved 407 starts the server's own count.
        if (query->QueryError() != 0) return;
    }
}
