// Tunnels through an HTTP proxy: a CONNECT request on a socket stream, answered with NTLM or Basic
// authentication when the proxy asks for it.
//
// Model: the stream is connected to the proxy (its own proxy offer switched off, so the offer cannot
// recurse), sent "CONNECT host:port", and the answer's head is read one byte at a time, so nothing
// the target sends after the proxy's head is taken from the stream. A 407 is answered with the proxy
// object's credentials on a fresh connection, at most kJUXProxyAuthRounds times; credentials met by
// another 407 are taken as rejected and asked for again. NTLM (preferred when offered and the package
// is there, platform/security/sspi.h) runs its two legs on that one connection, the body of the proxy's
// intermediate 407 read and dropped by its Content-Length; Basic sends its line once. Any answer other
// than 200 leaves the stream with an error and gives false, and the caller then connects directly.
//
// Threads: runs on the caller's thread; the proxy object is asked for credentials under its lock.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

class CJUXINetProxy;
class CJUXStream;
struct JUXUrl;

// Authentication rounds per request: a proxy that keeps answering 407 ends the request after these.
inline constexpr int kJUXProxyAuthRounds = 3;
// The longest answer head accepted from a proxy.
inline constexpr int kJUXProxyHeadLimit = 16384;

// Connects socket (a CJUXTCPSocket; other streams give false) through the proxy at proxyHost:proxyPort to
// the target's host and connect port. True when the proxy answered 200 and the stream has no error.
bool JUXOpenProxyTunnel(CJUXINetProxy* proxy, CJUXStream* socket, const TJUXStringA& proxyHost, uint16_t proxyPort,
                        const JUXUrl& target);

// The text after "Basic " for user and password: Base64 of "user:password", in locked memory.
TJUXSecureStringA JUXMakeBasicCredentials(const TJUXSecureStringA& user, const TJUXSecureStringA& password);
