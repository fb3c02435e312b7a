/*
 * Opens a tunnel through an HTTP proxy: it sends CONNECT on a TCP socket and, once the proxy
 * answers 200, leaves that socket connected for the caller's traffic to the target.
 * JUXOpenProxyTunnel runs rounds, each starting with a new connection and one Exchange. A 407
 * makes it ask the proxy object for credentials, which go out as a Basic header in the next round
 * or through the NTLM legs on a single connection. The helpers share the socket, whose last error
 * tells the caller why a tunnel failed, and the head of the latest answer, from which challenges
 * and body length are read.
 */
#include "runtime/net/proxy/proxy_tunnel.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/security/ntlm.h"
#include "platform/security/sspi.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/logger.h"
#include "runtime/net/http_auth.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/net/url.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"

namespace {

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Reads the answer's head up to its empty line, one byte at a time; false at the end of the stream, an
// error or a head above the limit (the stream then holds an error).
bool ReadHead(CJUXStream* socket, std::string* head) {
    // The caller reuses one string for several answers, so the old head must go first. Reading
    // single bytes keeps whatever follows the empty line in the stream, where DrainBody or the
    // user of the tunnel expects it.
    head->clear();
    while (head->size() < static_cast<size_t>(kJUXProxyHeadLimit)) {
        char c = 0;
        DWORD count = 0;
        if (!socket->Read(&c, 1, &count) || count == 0) {
            // An ordinary end of the stream leaves no error behind, so one is set here; an error
            // that the read itself recorded is kept.
            if (socket->GetLastError() == 0) socket->SetError(JUX_E_UNEXPECTED, u"Premature close.", u"Tunnel");
            return false;
        }
        head->push_back(c);
        // The length test comes first because size() - 4 would wrap around for a shorter head.
        if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    socket->SetError(JUX_E_UNEXPECTED, u"Proxy answer too long.", u"Tunnel");
    return false;
}

// The status of "HTTP/1.x NNN ..."; 0 when the first line is not a status line.
int ParseStatus(std::string_view head) {
    if (!vesku::ascii::StartsWithNoCase(head, "HTTP/")) return 0;
    const size_t space = head.find(' ');
    // Three digits must follow the blank. In "HTTP/1.1 407 Denied" the blank is at index 8, so
    // indexes 9 to 11 are read and the head needs at least 12 characters.
    if (space == std::string_view::npos || head.size() < space + 4) return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

// A colon in the host means an IPv6 address, which is stored without brackets and needs them here
// to keep the port apart: host ::1 with port 443 gives "[::1]:443". The port is written even when
// it is the scheme's default.
TJUXStringA Authority(const JUXUrl& target) {
    TJUXStringA text;
    const bool bracket = target.host.Find(":", 1) >= 0;
    text.Format("%s%s%s:%u", bracket ? "[" : "", target.host.CStr(), bracket ? "]" : "",
                unsigned{target.GetConnectPort()});
    return text;
}

// Connects to the proxy itself. The socket's own proxy object is taken off for that time, so that
// the connection to the proxy is not routed through a proxy in turn, and is put back whether or
// not the connection succeeds.
bool ConnectToProxy(CJUXTCPSocket* socket, const TJUXStringA& proxyHost, uint16_t proxyPort) {
    CJUXINetProxy* offer = socket->Proxy();
    socket->SetProxy(nullptr);
    const bool connected = socket->ConnectAddress(proxyHost.CStr(), proxyPort);
    socket->SetProxy(offer);
    return connected;
}

// One CONNECT exchange; the status, or 0 when the exchange itself failed.
int Exchange(CJUXTCPSocket* socket, const TJUXStringA& authority, const TJUXSecureStringA& credentials,
             std::string* head, const char* scheme = "Basic") {
    // A secure string, because the request may contain the credentials.
    TJUXSecureStringA request;
    // Keep-alive asks the proxy to hold the connection open after a 407, which the second NTLM leg
    // depends on.
    request.Format("CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n", authority.CStr(),
                   authority.CStr());
    // The first request of a tunnel has no credentials and goes out without the header; the
    // proxy's 407 then says which schemes it accepts.
    if (!credentials.IsEmpty()) {
        request.AppendText("Proxy-Authorization: ", -1);
        request.AppendText(scheme, -1);
        request.AppendText(" ", 1);
        request.Append(credentials);
        request.AppendText("\r\n", 2);
    }
    request.AppendText("\r\n", 2);
    if (request.IsEmpty() || !socket->WriteAll(request.CStr(), static_cast<DWORD>(request.GetLength()))) return 0;
    if (!ReadHead(socket, head)) return 0;
    // A malformed status line also gives 0, but without an error on the socket. JUXOpenProxyTunnel
    // fills that gap before it returns.
    return ParseStatus(*head);
}

// The length of the answer's body from its Content-Length; -1 when the body cannot be delimited
// (chunked, or a length above the head limit), so the connection cannot carry another leg.
int64_t BodyLength(const std::string& head) {
    std::string_view rest(head);
    int64_t length = 0;
    // Starting at the first line break skips the status line. The head ends with an empty line, so
    // the last break found has nothing after it and ends the loop.
    for (size_t start = rest.find("\r\n"); start != std::string_view::npos && start + 2 < rest.size();) {
        const size_t end = rest.find("\r\n", start + 2);
        const std::string_view line = rest.substr(start + 2, end == std::string_view::npos ? end : end - start - 2);
        if (vesku::ascii::StartsWithNoCase(line, "Transfer-Encoding:")) return -1;
        if (vesku::ascii::StartsWithNoCase(line, "Content-Length:")) {
            // 15 is the length of "Content-Length:".
            std::string_view value = line.substr(15);
            while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
            length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') break;
                length = length * 10 + (c - '0');
                // Tested after each digit, so a long row of digits is given up early and cannot
                // overflow the number.
                if (length > kJUXProxyHeadLimit) return -1;
            }
        }
        start = end;
    }
    // Still 0 when no length header was found, in which case DrainBody reads nothing.
    return length;
}

// Reads and drops the answer's body so the next leg can use the connection.
bool DrainBody(CJUXTCPSocket* socket, const std::string& head) {
    // Body bytes left in the stream would be taken by ReadHead for the start of the next answer.
    const int64_t length = BodyLength(head);
    if (length < 0) return false;
    char buffer[512];
    for (int64_t left = length; left > 0;) {
        // Reads in pieces of at most 512 bytes: a body of 1200 takes 512, 512 and 176.
        const DWORD want = static_cast<DWORD>(left < 512 ? left : 512);
        if (!socket->ReadAll(buffer, want)) return false;
        left -= want;
    }
    return true;
}

// Encodes a token in a temporary buffer from the locked heap. The size is four characters for each
// started group of three bytes plus one for the end: 40 bytes need 14 * 4 + 1 = 57. An empty
// result, when the buffer cannot be had, makes Exchange leave out the authorization header.
TJUXSecureStringA Base64Token(const BYTE* bytes, size_t count) {
    const int size = static_cast<int>((count + 2) / 3 * 4 + 1);
    char* buffer = static_cast<char*>(CJUXLockedHeap::Alloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return TJUXSecureStringA();
    const int length = JUXBase64Encode(buffer, size, bytes, static_cast<int>(count));
    TJUXSecureStringA text = TJUXSecureStringA::Create(buffer, length);
    CJUXLockedHeap::Free(buffer);
    return text;
}

// The peer's NTLM challenge token from a 407's head; false when missing or above maxToken.
bool ChallengeToken(const std::string& head, size_t maxToken, std::vector<BYTE>* token) {
    JUXAuthChallenge offered;
    JUXParseAuthChallenges(TJUXStringA::Create(head.c_str(), static_cast<int64_t>(head.size())), "Proxy-Authenticate",
                           &offered);
    const int32_t textLength = offered.ntlmToken.GetLength();
    // An upper bound of the decoded size, with 3 bytes added for the remainder that the division
    // drops: 56 characters give 14 * 3 + 3 = 45. The test below allows the same 3 bytes and
    // refuses larger texts before memory is taken for them.
    const size_t decodedMax = static_cast<size_t>(textLength) / 4 * 3 + 3;
    if (!offered.ntlm || textLength == 0 || decodedMax > maxToken + 3) return false;
    token->assign(decodedMax, 0);
    const int decoded =
        JUXBase64Decode(offered.ntlmToken.CStr(), textLength, token->data(), static_cast<int>(token->size()));
    // The exact check against maxToken, now that the real length is known. It also catches text
    // that does not decode.
    if (decoded <= 0 || static_cast<size_t>(decoded) > maxToken) return false;
    token->resize(static_cast<size_t>(decoded));
    return true;
}

// One leg: the package's next token for input (null on the first leg), sent in a CONNECT on the
// current connection. The status, or 0 when the leg failed.
int NtlmLeg(CJUXTCPSocket* socket, const TJUXStringA& authority, CredHandle* credentials, CtxtHandle* context,
            bool first, std::vector<BYTE>* input, ULONG maxToken, std::string* head) {
    // The package writes its token into this buffer, which has the largest size it says it needs.
    std::vector<BYTE> output(maxToken);
    SecBuffer outBuffer{maxToken, SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    SecBuffer inBuffer{static_cast<ULONG>(input->size()), SECBUFFER_TOKEN, input->data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(credentials, first ? nullptr : context, nullptr, 0, 0, SECURITY_NATIVE_DREP,
                                   first ? nullptr : &inDesc, 0, context, &outDesc, &attributes, nullptr);
    // Only negative values are failures. The first leg normally returns a positive one, which says
    // that another leg is needed.
    if (status < 0) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Failed to negotiate NTLM token: errorcode=0x%08x",
               static_cast<uint32_t>(status));
        return 0;
    }
    // The package has set cbBuffer to the token's real length; the rest of the buffer is unused.
    const TJUXSecureStringA token = Base64Token(output.data(), outBuffer.cbBuffer);
    // The vector is ordinary memory, so its contents are erased before it is released.
    OPENSSL_cleanse(output.data(), output.size());
    return Exchange(socket, authority, token, head, "NTLM");
}

// The NTLM legs on one fresh connection; the final status, or 0 when the exchange failed.
int NtlmTunnel(CJUXTCPSocket* socket, const TJUXStringA& authority, const TJUXSecureStringA& userText,
               const TJUXSecureStringA& passwordText, std::string* head) {
    SecPkgInfoA* info = nullptr;
    char package[] = "NTLM";
    if (QuerySecurityPackageInfoA(package, &info) != SEC_E_OK) return 0;
    // Copied out because the package information is freed on the next line.
    const ULONG maxToken = info->cbMaxToken;
    FreeContextBuffer(info);
    TJUXSecureStringW wideUser, widePassword;
    wideUser.AssignUtf8String(userText);
    widePassword.AssignUtf8String(passwordText);
    std::u16string whole(wideUser.CStr(), static_cast<size_t>(wideUser.GetLength()));
    std::u16string password(widePassword.CStr(), static_cast<size_t>(widePassword.GetLength())), user, domain;
    JUXNtlmSplitUser(whole, &user, &domain);
    // The identity holds pointers into these strings, not copies, so they must stay unchanged
    // until the credentials have been acquired.
    SEC_WINNT_AUTH_IDENTITY_W identity{user.data(),
                                       static_cast<ULONG>(user.size()),
                                       domain.data(),
                                       static_cast<ULONG>(domain.size()),
                                       password.data(),
                                       static_cast<ULONG>(password.size()),
                                       SEC_WINNT_AUTH_IDENTITY_UNICODE};
    CredHandle credentials{};
    // Without a user name no identity is passed, which in SSPI asks for the credentials of the
    // current logon.
    const SECURITY_STATUS acquired =
        AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, user.empty() ? nullptr : &identity,
                                  nullptr, nullptr, &credentials, nullptr);
    // Erased after the call that reads them and before its result is tested, so that the failure
    // path does not leave the password in memory either.
    for (std::u16string* text : {&whole, &password, &user, &domain}) {
        OPENSSL_cleanse(text->data(), text->size() * sizeof(char16_t));
    }
    if (acquired != SEC_E_OK) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Failed to prepare NTLM credentials: errorcode=0x%08x",
               static_cast<uint32_t>(acquired));
        return 0;
    }
    CtxtHandle context{};
    std::vector<BYTE> token;
    // The token is still empty and is not used as input on this leg; it receives the challenge
    // afterwards.
    int status = NtlmLeg(socket, authority, &credentials, &context, true, &token, maxToken, head);
    const bool haveContext = status != 0;
    // The order matters: the challenge is taken from the head, the body is read away, and only
    // then can the second leg use the connection. Its status is the final one, so a 407 from it
    // means that the credentials were rejected.
    if (status == 407 && ChallengeToken(*head, maxToken, &token) && DrainBody(socket, *head)) {
        status = NtlmLeg(socket, authority, &credentials, &context, false, &token, maxToken, head);
    } else if (status == 407) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"INetProxy", u"", u"Failed to negotiate NTLM token: errorcode=0x%08x",
               JUX_E_UNEXPECTED);
        // The handshake could not go on, which says nothing about the credentials. With 0 instead
        // of 407 the caller gives up and does not ask for new ones.
        status = 0;
    }
    OPENSSL_cleanse(token.data(), token.size());
    if (haveContext) DeleteSecurityContext(&context);
    FreeCredentialsHandle(&credentials);
    return status;
}

// Tells JUXChooseAuthScheme whether NTLM is an option here, so that it is not chosen on a system
// without the package.
bool NtlmPackageAvailable() {
    SecPkgInfoA* info = nullptr;
    char package[] = "NTLM";
    if (QuerySecurityPackageInfoA(package, &info) != SEC_E_OK) return false;
    FreeContextBuffer(info);
    return true;
}

}  // namespace

// Encodes "user:password" with the plain text, the buffer and the result in secure memory. For a
// text of 9 bytes the buffer has 11 / 3 * 4 + 1 = 13 characters, the last one for the end. The
// result is empty when there is no memory for the buffer.
TJUXSecureStringA JUXMakeBasicCredentials(const TJUXSecureStringA& user, const TJUXSecureStringA& password) {
    TJUXSecureStringA plain;
    plain.Append(user);
    plain.AppendText(":", 1);
    plain.Append(password);
    const int count = plain.GetLength();
    const int size = (count + 2) / 3 * 4 + 1;
    char* buffer = static_cast<char*>(CJUXLockedHeap::Alloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return TJUXSecureStringA();
    const int length = JUXBase64Encode(buffer, size, reinterpret_cast<const BYTE*>(plain.CStr()), count);
    TJUXSecureStringA encoded = TJUXSecureStringA::Create(buffer, length);
    CJUXLockedHeap::Free(buffer);
    return encoded;
}

bool JUXOpenProxyTunnel(CJUXINetProxy* proxy, CJUXStream* stream, const TJUXStringA& proxyHost, uint16_t proxyPort,
                        const JUXUrl& target) {
    // A stream of another type, or none, ends the attempt before a connection is made, and no
    // error is set in that case.
    auto* socket = dynamic_cast<CJUXTCPSocket*>(stream);
    if (socket == nullptr || proxyHost.IsEmpty()) return false;
    const TJUXStringA authority = Authority(target);
    TJUXSecureStringA credentials;
    std::string head;
    // The loop has no condition of its own. It repeats only from within the 407 branch, where
    // round is below kJUXProxyAuthRounds; with a limit of 2, rounds 0 and 1 could ask for
    // credentials and a 407 in round 2 would be final.
    for (int round = 0;; ++round) {
        if (!ConnectToProxy(socket, proxyHost, proxyPort)) return false;
        const int status = Exchange(socket, authority, credentials, &head);
        JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"Tunnel to %#S through %#S:%u: status %d.",
               authority.CStr(), proxyHost.CStr(), unsigned{proxyPort}, status);
        // No other status opens the tunnel, not even another one of the 2xx range.
        if (status == 200) return socket->GetLastError() == 0;
        if (status == 407 && round < kJUXProxyAuthRounds && proxy != nullptr) {
            JUXAuthChallenge offered;
            JUXParseAuthChallenges(TJUXStringA::Create(head.c_str(), static_cast<int64_t>(head.size())),
                                   "Proxy-Authenticate", &offered);
            const int scheme = JUXChooseAuthScheme(offered, NtlmPackageAvailable());
            TJUXSecureStringA user, password;
            if (round > 0) proxy->ClearCredentials();  // the last ones were rejected
            // When the proxy offers no usable scheme, nobody is asked for credentials, and the 407
            // is treated as a refusal below.
            if (scheme != kJUXAuthNone &&
                proxy->QueryCredentials(scheme, proxyHost.CStr(), proxyPort, &user, &password)) {
                // The proxy may close after a 407; a fresh connection carries the answer.
                socket->AbortHandle(nullptr);
                if (scheme == kJUXAuthBasic) {
                    // Kept for the next round, which connects again and sends them with its
                    // CONNECT.
                    credentials = JUXMakeBasicCredentials(user, password);
                    continue;
                }
                // NTLM authenticates the connection itself: its legs run on one fresh connection.
                if (!ConnectToProxy(socket, proxyHost, proxyPort)) return false;
                const int answer = NtlmTunnel(socket, authority, user, password, &head);
                JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"NTLM tunnel to %#S: status %d.",
                       authority.CStr(), answer);
                if (answer == 200) return socket->GetLastError() == 0;
                // Rejected credentials start another round. It begins with a new connection and,
                // on another 407, clears them before asking again. Other answers fall through to
                // the error below.
                if (answer == 407) {
                    socket->AbortHandle(nullptr);
                    continue;
                }
            }
        }
        // A failed read or write has already recorded its cause, which must not be overwritten. A
        // refusal such as 403, or a 407 without credentials to offer, comes from a working
        // connection and has none yet.
        if (socket->GetLastError() == 0) {
            socket->SetError(JUX_E_UNEXPECTED, u"Proxy refused the tunnel.", u"Tunnel");
        }
        return false;
    }
}
