#include "runtime/inet_proxy.h"

#include "runtime/url.h"

bool CJUXINetProxy::GetProxyForUrl(TJUXStringA* host, uint16_t* port, const char*) {
    if (host != nullptr) host->Reset();
    if (port != nullptr) *port = 0;
    return false;
}

bool CJUXINetProxy::ConnectSocket(CJUXStream*, const JUXUrl&) { return false; }

bool CJUXINetProxy::ConnectUrl(CJUXStream* socket, const char* urlText, uint16_t defaultPort) {
    JUXUrl url;
    if (urlText == nullptr || !url.Parse(urlText)) return false;
    if (url.defaultPort == 0) url.defaultPort = defaultPort;
    return ConnectSocket(socket, url);
}

bool CJUXINetProxy::ConnectHost(CJUXStream* socket, const WCHAR* host) {
    if (host == nullptr || host[0] == 0) return false;
    const TJUXStringA narrow = TJUXStringA::FromWideUtf8(host);
    return ConnectHostA(socket, narrow.CStr(), 443);
}

bool CJUXINetProxy::ConnectHostA(CJUXStream* socket, const char* host, uint16_t port) {
    if (host == nullptr || host[0] == 0) return false;
    JUXUrl url;
    url.SetHost(host, port);
    return ConnectSocket(socket, url);
}

bool CJUXINetProxy::QueryCredentials(int, const char*, uint16_t, TJUXStringW* user, TJUXStringW* password) {
    if (user != nullptr) user->Reset();
    if (password != nullptr) password->Reset();
    return false;
}
