// URL records: the target of an HTTP query, taken apart, resolved against redirects and put back
// together (docs/formats/http-client.md).
//
// Model: JUXUrl holds the parts as narrow texts exactly as they stand in the URL; nothing is
// percent-decoded or percent-encoded (callers encode query values before they build a URL text), and
// no "." or ".." segments are removed. The port written in the URL is kept apart from the scheme's
// default port, so a written default port survives formatting.
//
// Safety: a scheme is a letter followed by letters, digits, "+", "-" or ".", before "://" and before any
// "/", "?" or "#"; anything else is a relative reference. The user information is looked for only
// inside the authority (up to the first "/", "?" or "#"), so an "@" in a path or query never moves the
// request to another host; a host holding "@", a pattern character ("*", "?", "|"), a blank or a
// control character fails the parse (the TLS host matcher takes patterns from its callers, never from
// a URL); a port outside 0..65535 fails the parse instead of wrapping. User information is formatted
// whenever either of its parts is set, so a parsed URL formats back to a text that parses the same.
//
// Threads: a record belongs to one thread at a time; the functions keep no state.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

struct JUXUrl {
    TJUXStringA scheme;    // without "://"
    TJUXStringA host;      // without the brackets of an IPv6 literal
    TJUXStringA path;      // begins with "/" when the URL has an authority
    TJUXStringA query;     // without the "?"
    TJUXStringA fragment;  // without the "#"
    TJUXStringA user;
    TJUXStringA password;
    uint16_t port = 0;  // as written; 0 when none was written
    uint16_t defaultPort =
        0;  // Whether host may be a host taken from a URL or a server's answer: no "*", "?", "|", "@", blank or
    // control character.
    bool JUXIsPlainHostName(const TJUXStringA& host);

    // 80 for "http", 443 for "https", else 0
    bool bracketedHost = false;

    // Replaces every field with the parts of text and sets the default port from the new scheme;
    // on failure the record stays as it was.
    bool Parse(const char* text);
    // A secure target on a bare host: scheme "https", the host, port as the written port, path "/",
    // the other texts empty, the flag set when host is a numeric IPv6 address, default port 443.
    void SetHost(const char* host, uint16_t port);
    // Combines this record (the base) with a parsed reference. Always true.
    bool Resolve(const JUXUrl& reference);
    // Scheme, user information, host and written port, path; no query or fragment.
    TJUXStringA Format() const;
    // "?query" when there is a query, then "#fragment" when there is a fragment.
    TJUXStringA GetQueryPart() const;
    // Format() followed by GetQueryPart(): the absolute form.
    TJUXStringA GetText() const;
    // The path followed by GetQueryPart(): the target of a request line sent to the origin.
    TJUXStringA GetRequestTarget() const;
    TJUXStringA GetScheme() const { return scheme; }
    TJUXStringA GetHost() const { return host; }
    // The port to connect to: the written one, else the default one.
    uint16_t GetConnectPort() const { return port != 0 ? port : defaultPort; }
};

// Takes text apart into the outputs that are given (each may be null). Every given output is reset
// first (texts empty, path "/", port 0, flag clear). False for a null text, a bracket without its
// "]", user information without ":", a host that is not plain (JUXIsPlainHostName), or a port outside
// 0..65535.
bool JUXParseUrl(const char* text, TJUXStringA* scheme, TJUXStringA* host, uint16_t* port, TJUXStringA* path,
                 TJUXStringA* query, TJUXStringA* fragment, TJUXStringA* user, TJUXStringA* password,
                 bool* bracketedHost);

// Whether host may be a host taken from a URL or a server's answer: no "*", "?", "|", "@", blank or
// control character.
bool JUXIsPlainHostName(const TJUXStringA& host);

// 80 for "http", 443 for "https" (either without regard to case), else 0.
uint16_t JUXDefaultPortForScheme(const TJUXStringA& scheme);
