/*
 * Opens an HTTP CONNECT tunnel through a proxy on the caller's TCP socket and answers a Basic
 * challenge if the proxy sends one. Each round connects to the proxy, sends one request and reads
 * the head of the answer, whose status decides between success, another round with credentials,
 * and failure. Errors travel on the socket: a failing step sets one where none is held yet, and
 * even a good status is checked against it. Credentials and the request that carries them stay in
 * secure strings.
 */
#include "runtime/proxy_tunnel.h"

#include <string>
#include <string_view>

#include "runtime/encoding.h"
#include "runtime/error.h"
#include "runtime/inet_proxy.h"
#include "runtime/locked_heap.h"
#include "runtime/logger.h"
#include "runtime/tcp_socket.h"
#include "runtime/url.h"

namespace {

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Folds only A to Z, whatever the locale, as protocol tokens need; other bytes pass unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
    }
    return true;
}

// Reads the answer's head up to its empty line, one byte at a time; false at the end of the stream, an
// error or a head above the limit (the stream then holds an error).
bool ReadHead(CJUXStream* socket, std::string* head) {
    head->clear();
    while (head->size() < static_cast<size_t>(kJUXProxyHeadLimit)) {
        char c = 0;
        DWORD count = 0;
        // A larger read could swallow bytes behind the empty line, which already belong to the
        // tunnelled connection.
        if (!socket->Read(&c, 1, &count) || count == 0) {
            // An error the stream already holds says more and is kept; an orderly close leaves
            // none, so one is set here.
            if (socket->GetLastError() == 0) socket->SetError(JUX_E_UNEXPECTED, u"Premature close.", u"Tunnel");
            return false;
        }
        head->push_back(c);
        if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    socket->SetError(JUX_E_UNEXPECTED, u"Proxy answer too long.", u"Tunnel");
    return false;
}

// The status of "HTTP/1.x NNN ..."; 0 when the first line is not a status line.
int ParseStatus(std::string_view head) {
    if (!StartsWithNoCase(head, "HTTP/")) return 0;
    const size_t space = head.find(' ');
    // Three digits must follow the space: with it at index 8, as in "HTTP/1.1 407", the head needs
    // at least 12 characters.
    if (space == std::string_view::npos || head.size() < space + 4) return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

// Whether one of the head's Proxy-Authenticate lines offers Basic.
bool OffersBasic(std::string_view head) {
    // Starting at the first line end skips the status line. When no further line end is found,
    // start becomes npos and the loop stops.
    size_t start = head.find("\r\n");
    while (start != std::string_view::npos && start + 2 < head.size()) {
        const size_t lineStart = start + 2;
        const size_t end = head.find("\r\n", lineStart);
        std::string_view line =
            head.substr(lineStart, end == std::string_view::npos ? std::string_view::npos : end - lineStart);
        if (StartsWithNoCase(line, "Proxy-Authenticate:")) {
            // 19 is the length of "Proxy-Authenticate:"; the two must change together.
            line.remove_prefix(19);
            while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
            // The character after the scheme is checked so that a longer word beginning with
            // "Basic" does not match.
            if (StartsWithNoCase(line, "Basic") && (line.size() == 5 || line[5] == ' ' || line[5] == ',')) return true;
        }
        start = end;
    }
    return false;
}

// A colon in the host marks an IPv6 literal, which needs brackets to set it apart from the port:
// "::1" with port 443 gives "[::1]:443".
TJUXStringA Authority(const JUXUrl& target) {
    TJUXStringA text;
    const bool bracket = target.host.Find(":", 1) >= 0;
    text.Format("%s%s%s:%u", bracket ? "[" : "", target.host.CStr(), bracket ? "]" : "",
                unsigned{target.GetConnectPort()});
    return text;
}

// The socket's own proxy is taken off while connecting, so this connect runs without one, and is
// put back on success and failure alike.
bool ConnectToProxy(CJUXTCPSocket* socket, const TJUXStringA& proxyHost, uint16_t proxyPort) {
    CJUXINetProxy* offer = socket->Proxy();
    socket->SetProxy(nullptr);
    const bool connected = socket->ConnectAddress(proxyHost.CStr(), proxyPort);
    socket->SetProxy(offer);
    return connected;
}

// One CONNECT exchange; the status, or 0 when the exchange itself failed.
int Exchange(CJUXTCPSocket* socket, const TJUXStringA& authority, const TJUXSecureStringA& credentials,
             std::string* head) {
    TJUXSecureStringA request;
    request.Format("CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n", authority.CStr(),
                   authority.CStr());
    if (!credentials.IsEmpty()) {
        request.AppendText("Proxy-Authorization: Basic ", -1);
        request.Append(credentials);
        request.AppendText("\r\n", 2);
    }
    // The empty line ends the request head; without it the proxy would go on waiting for headers.
    request.AppendText("\r\n", 2);
    if (request.IsEmpty() || !socket->WriteAll(request.CStr(), static_cast<DWORD>(request.GetLength()))) return 0;
    if (!ReadHead(socket, head)) return 0;
    return ParseStatus(*head);
}

}  // namespace

TJUXSecureStringA JUXMakeBasicCredentials(const TJUXSecureStringA& user, const TJUXSecureStringA& password) {
    TJUXSecureStringA plain;
    plain.Append(user);
    plain.AppendText(":", 1);
    plain.Append(password);
    const int count = plain.GetLength();
    // Four characters for each started group of three bytes, plus one: "user:pass" has 9 bytes, so
    // (9 + 2) / 3 * 4 + 1 = 13.
    const int size = (count + 2) / 3 * 4 + 1;
    char* buffer = static_cast<char*>(CJUXLockedHeap::Alloc(static_cast<size_t>(size)));
    // With an empty result, Exchange leaves the authorization header out.
    if (buffer == nullptr) return TJUXSecureStringA();
    const int length = JUXBase64Encode(buffer, size, reinterpret_cast<const BYTE*>(plain.CStr()), count);
    TJUXSecureStringA encoded = TJUXSecureStringA::Create(buffer, length);
    CJUXLockedHeap::Free(buffer);
    return encoded;
}

bool JUXOpenProxyTunnel(CJUXINetProxy* proxy, CJUXStream* stream, const TJUXStringA& proxyHost, uint16_t proxyPort,
                        const JUXUrl& target) {
    auto* socket = dynamic_cast<CJUXTCPSocket*>(stream);
    if (socket == nullptr || proxyHost.IsEmpty()) return false;
    const TJUXStringA authority = Authority(target);
    TJUXSecureStringA credentials;
    std::string head;
    for (int round = 0;; ++round) {
        if (!ConnectToProxy(socket, proxyHost, proxyPort)) return false;
        const int status = Exchange(socket, authority, credentials, &head);
        JUXLog(MainLogger(), JUX_LOG_DEBUG, u"INetProxy", u"", u"Tunnel to %#S through %#S:%u: status %d.",
               authority.CStr(), proxyHost.CStr(), unsigned{proxyPort}, status);
        if (status == 200) return socket->GetLastError() == 0;
        // Rounds count from 0, so at most kJUXProxyAuthRounds + 1 requests are sent. The first
        // carries no credentials.
        if (status == 407 && round < kJUXProxyAuthRounds && OffersBasic(head)) {
            TJUXSecureStringA user, password;
            // A 407 to an answer that carried credentials rejects them: forgotten, so the application is
            // asked again instead of the same wrong ones being sent until the rounds run out.
            if (proxy != nullptr && !credentials.IsEmpty()) proxy->ClearCredentials();
            if (proxy != nullptr &&
                proxy->QueryCredentials(kJUXProxyAuthBasic, proxyHost.CStr(), proxyPort, &user, &password)) {
                credentials = JUXMakeBasicCredentials(user, password);
                // The proxy may close after a 407; a fresh connection carries the answer.
                socket->Abort(nullptr);
                continue;
            }
        }
        // Also reached with status 0, where ReadHead has usually set a more exact error that must
        // not be replaced.
        if (socket->GetLastError() == 0) {
            socket->SetError(JUX_E_UNEXPECTED, u"Proxy refused the tunnel.", u"Tunnel");
        }
        return false;
    }
}
