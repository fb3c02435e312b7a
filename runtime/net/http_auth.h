// HTTP authentication of the query: answering a server's 401 or a proxy's 407 with credentials.
//
// Model: after a request whose answer is 401 (server) or 407 (proxy, when the query has a proxy
// object), the challenges of the answer's "WWW-Authenticate" or "Proxy-Authenticate" lines are noted,
// a scheme is chosen, credentials are obtained (server: the query's client; proxy: the proxy object,
// which asks the application once for the process), and the request is sent again once on the same
// connection with an "Authorization" or "Proxy-Authorization" line whose secret part the query's log
// shows as "*****". Server credentials are kept in the query and reused for later challenges of the
// same scheme, host and port (never sent to another server); credentials first given to a host over
// https are never sent to it as Basic over plain http. A new challenge of the same kind marks the
// credentials rejected (the proxy's and the server's are forgotten, so the application or the client
// is asked again). At most kJUXAuthRounds such rounds run per request for each of server and proxy;
// then the last 401 or 407 stands, so a credential source that keeps answering yes cannot loop a
// request forever.
//
// NTLM is preferred when offered and the package is there (the security package functions of
// platform/security/sspi.h over platform/security/ntlm.h; without MD4 there is no package and Basic still answers): the
// negotiate leg, then the authenticate leg over the peer's challenge, on one connection (the query must
// keep it: keep-alive for servers; proxies are always asked to keep it). A peer token larger than the
// package's maximum, or a malformed one, ends the request with JUX_E_UNEXPECTED ("Failed to negotiate
// NTLM token"); without a user no credentials can be prepared ("Failed to prepare NTLM credentials").
// The secret line is written into room reserved beforehand and wiped before the header buffer is cut
// back, so no unwiped copy of it stays in the query's buffer.
//
// Threads: runs on the query's thread.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

class CJUXPlainHTTPQuery;
class CJUXStream;

// Authentication schemes, as passed to credential sources: 0 none, 1 Basic, 2 NTLM.
inline constexpr int kJUXAuthNone = 0;
inline constexpr int kJUXAuthBasic = 1;
inline constexpr int kJUXAuthNtlm = 2;
// Authentication rounds per request for each of server and proxy.
inline constexpr int kJUXAuthRounds = 3;

// What a peer's challenge lines offered.
struct JUXAuthChallenge {
    bool basic = false;
    bool ntlm = false;
    TJUXStringA ntlmToken;  // the rest of the NTLM challenge's value (Base64), empty on the first leg
};

// Walks every line named headerName ("WWW-Authenticate" or "Proxy-Authenticate", without regard to
// case) of headers (lines ending in CR LF) and adds what they offer to challenge: schemes are tokens,
// each followed by parameters (name=token or name="quoted text", separated by commas) that are
// skipped; "NTLM" takes the rest of its line as its token.
void JUXParseAuthChallenges(const TJUXStringA& headers, const char* headerName, JUXAuthChallenge* challenge);

// The scheme to answer: NTLM when offered and ntlmAvailable, else Basic when offered, else none.
int JUXChooseAuthScheme(const JUXAuthChallenge& challenge, bool ntlmAvailable);

// The authentication step: run by the query after a request (not a single pass) ended with 401 or 407.
// The query's status and response stay those of the last answer.
void JUXHTTPAuthenticate(CJUXPlainHTTPQuery* query, CJUXStream* body, CJUXStream* sink, uint64_t length,
                         const char* contentType);
