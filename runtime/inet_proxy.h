// The process's proxy chooser, as the socket streams and the HTTP query see it.
//
// Model: the socket's connect operations offer each connection to the proxy object first, and the HTTP
// query asks it, for every target, whether a plain HTTP proxy is to be used. This declaration carries
// only those operations, and every one of them answers "no proxy": the configuration (manual proxies,
// bypass lists, automatic configuration), the tunnels and the proxy credentials are not built yet, so
// every connection goes direct. No process-wide instance exists; sockets and queries are given none
// unless a caller passes one.
//
// Threads: the object keeps no state yet; any thread may call it.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "runtime/buffer.h"
#include "runtime/ref_string.h"

class CJUXStream;
struct JUXUrl;

class CJUXINetProxy {
public:
    CJUXINetProxy() = default;
    virtual ~CJUXINetProxy() = default;
    CJUXINetProxy(const CJUXINetProxy&) = delete;
    CJUXINetProxy& operator=(const CJUXINetProxy&) = delete;

    // True with the proxy's host and port when urlText is to be fetched through a plain HTTP proxy;
    // false for a direct connection. Always false for now.
    virtual bool GetProxyForUrl(TJUXStringA* host, uint16_t* port, const char* urlText);

    // Offers a connection to the target to the proxy: true when the stream now is a tunnel to the
    // target through a proxy, false when no proxy applies or the tunnel failed (the caller then connects
    // directly). Always false for now.
    virtual bool ConnectSocket(CJUXStream* socket, const JUXUrl& target);
    // The same for a URL text with a default port, a wide host on port 443, and a narrow host and port.
    bool ConnectUrl(CJUXStream* socket, const char* urlText, uint16_t defaultPort);
    bool ConnectHost(CJUXStream* socket, const WCHAR* host);
    bool ConnectHostA(CJUXStream* socket, const char* host, uint16_t port);

    // The user name and password for a proxy that asked for them (scheme 1 Basic, 2 NTLM). False when
    // none are known; always false for now.
    virtual bool QueryCredentials(int scheme, const char* proxyHost, uint16_t proxyPort, TJUXStringW* user,
                                  TJUXStringW* password);
};
