// The process's proxy chooser: which proxy, if any, a URL goes through, the tunnels through it, and the
// credentials a proxy asks for.
//
// Model: CJUXINetProxy holds the configuration (enabled, manual proxies for "http" and "https" URLs with a
// bypass list, or automatic configuration through a script URL), the proxy user name and password, and
// a per-host cache of automatic answers. The socket's connect operations offer each connection to it
// first (ConnectSocket: a CONNECT tunnel through the chosen proxy, runtime/net/proxy/proxy_tunnel.h), and the HTTP
// query asks it, for every target, whether a plain HTTP proxy is to be used (GetProxyForUrl). When a
// proxy asks for authentication, the client object (the application) is asked once for a user name
// and password, which are then kept in locked, wiped memory.
//
// Bypass entries compare host names case-sensitively: a host written in capitals goes through the
// proxy even when a lower-case entry names it, which at worst sends a request through the proxy.
//
// Threads and locks: every read and write of the configuration, the bypass list, the credentials and
// the cache takes the object's lock (re-entrant). The automatic evaluation runs outside it, except for
// copying the script URL and using the cache, so several threads may evaluate at once; the last to
// finish writes the cache entry. The client's callback runs under the lock, so concurrent queries that
// meet the same 407 ask the user once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"
#include "runtime/containers/array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/net/socket_address.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class CJUXStream;
class CJUXINetProxy;
struct JUXUrl;

// Authentication schemes of a proxy's challenge, as passed to the client.
inline constexpr int kJUXProxyAuthBasic = 1;
inline constexpr int kJUXProxyAuthNtlm = 2;

// Implemented by the application: supplies the user name and password that only the user knows.
class IJUXINetProxyClient {
public:
    // The user name and password for the proxy at host:port (scheme: kJUXProxyAuthBasic or
    // kJUXProxyAuthNtlm). Fills user and password and answers true when it has them; false leaves the
    // request to end with status 407. Called under the proxy's lock: it must not call back into proxy
    // from another thread and wait for it.
    virtual bool OnProxyCredentialsNeeded(CJUXINetProxy* proxy, int scheme, const char* host, uint16_t port,
                                          TJUXSecureStringA* user, TJUXSecureStringA* password) = 0;

protected:
    ~IJUXINetProxyClient() = default;
};

// One entry of the bypass list.
struct JUXProxyBypassEntry {
    bool local = false;    // "<local>": hosts without a dot
    bool address = false;  // an address pattern (address and mask), not a name pattern
    int32_t scheme = -1;   // -1 any, 0 only "http" URLs, 1 only "https" URLs
    TJUXStringA pattern;   // "*" any run of characters, "?" one character
    JUXSocketAddress addressValue{};
    JUXSocketAddress mask{};
    uint16_t port = 0;  // 0: any port
};

// A cached automatic answer: an empty host records a direct connection.
struct JUXProxyCacheValue {
    TJUXStringA host;
    uint16_t port = 0;
};

// 32-bit FNV-1a over the key's bytes, bucket = hash modulo the bucket count.
struct JUXProxyCacheBucket {
    static uint32_t Hash(const TJUXStringA& key);
    static uint32_t Bucket(const TJUXStringA& key, uint32_t bucketCount) { return Hash(key) % bucketCount; }
};

class CJUXINetProxy : public CJUXCriticalSection {
public:
    static constexpr uint32_t kCacheBuckets = 101;

    // Answers the automatic case for one URL: true with the proxy (empty host: direct) when an answer
    // was found. Replaceable so the proxy object does not depend on the evaluator.
    using AutoEvaluator = bool (*)(TJUXStringA* host, uint16_t* port, CJUXINetProxy* proxy, const char* urlText);

    // client: asked for credentials (not owned; may be null). Enabled, not automatic, no manual proxies,
    // no bypass entries, no credentials, an empty cache.
    explicit CJUXINetProxy(IJUXINetProxyClient* client = nullptr);
    ~CJUXINetProxy() override;
    CJUXINetProxy(const CJUXINetProxy&) = delete;
    CJUXINetProxy& operator=(const CJUXINetProxy&) = delete;

    // When disabled no proxy is ever chosen.
    void SetEnabled(bool enabled);
    // index 0: "http" URLs, 1: "https" URLs, -1: both; other indexes do nothing. A null or empty host
    // removes the scheme's manual proxy.
    void SetManualProxy(int index, const char* host, uint16_t port);
    // The automatic flag and the script URL (null stored as empty: find it by auto-detection). True.
    bool SetAutoConfig(const char* scriptUrl, bool automatic);
    // Replaces the bypass list by the entries of text (separated by ";", "," or blanks); null or empty
    // text empties it. True.
    bool SetBypassList(const char* text);
    // Stores user name and password and marks the credentials known.
    void SetCredentials(const char* user, const char* password);
    // Forgets the stored credentials (wiped) and clears the known flag.
    void ClearCredentials();

    bool IsEnabled();
    bool IsAutomatic();
    TJUXStringA GetScriptUrl();

    // True with the proxy's host and port when urlText is to be fetched through a proxy; false for a
    // direct connection (disabled, unparsable URL, scheme other than "http"/"https", no manual proxy for
    // the scheme, a matching bypass entry, or no automatic answer).
    virtual bool GetProxyForUrl(TJUXStringA* host, uint16_t* port, const char* urlText);

    // Offers a connection to the target to the proxy: true when the stream now is a tunnel to the
    // target through a proxy, false when no proxy applies or the tunnel failed (the caller then connects
    // directly; the stream keeps the tunnel's error).
    virtual bool ConnectSocket(CJUXStream* socket, const JUXUrl& target);
    // The same for a URL text with a default port, a wide host on port 443, and a narrow host and port.
    bool ConnectUrl(CJUXStream* socket, const char* urlText, uint16_t defaultPort);
    bool ConnectHost(CJUXStream* socket, const WCHAR* host);
    bool ConnectHostA(CJUXStream* socket, const char* host, uint16_t port);

    // The user name and password for a proxy that asked for them (scheme 1 Basic, 2 NTLM). When none
    // are known the client is asked (under the lock); its yes is kept and reused without asking again,
    // a refusal is not remembered. False when none are known.
    virtual bool QueryCredentials(int scheme, const char* proxyHost, uint16_t proxyPort, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password);

    // The per-host cache of automatic answers, under the lock. GetProxyForHost: true with the cached
    // host (empty: direct) and port when key is cached.
    bool GetProxyForHost(const TJUXStringA& key, TJUXStringA* host, uint16_t* port);
    void CacheProxyForHost(const TJUXStringA& key, const TJUXStringA& host, uint16_t port);

    // Whether the entry matches the URL's host (scheme index 0/1, port as written, 0 when none).
    static bool EntryMatches(const JUXProxyBypassEntry& entry, const TJUXStringA& host, int schemeIndex,
                             uint16_t writtenPort);
    // Parses one bypass token into entry; false for an empty token.
    static bool ParseBypassEntry(const char* token, int length, JUXProxyBypassEntry* entry);

    // Installs the evaluator of the automatic case (null: none, every automatic answer is "direct"; the
    // default is JUXEvaluateAutoProxy, runtime/net/proxy/proxy_auto.h) and returns the previous one.
    static AutoEvaluator SetAutoEvaluator(AutoEvaluator evaluator);

private:
    struct ManualProxy {
        TJUXStringA host;
        uint16_t port = 0;
    };

    TJUXArray<JUXProxyBypassEntry> m_bypass;
    IJUXINetProxyClient* m_client;
    bool m_enabled = true;
    bool m_automatic = false;
    TJUXStringA m_scriptUrl;
    ManualProxy m_manual[2];
    TJUXSecureStringA m_user;
    TJUXSecureStringA m_password;
    bool m_credentialsKnown = false;
    // Held while the client is asked for credentials (never together with the proxy's own lock inside it).
    CJUXCriticalSection m_questionLock;
    TJUXHashMap<TJUXStringA, JUXProxyCacheValue, JUXProxyCacheBucket> m_cache{kCacheBuckets};
};

// The process-wide proxy object: created by the application at start, read by the socket streams and
// by the system settings reader. Null until then.
extern std::atomic<CJUXINetProxy*> JUXGlobalProxy;
