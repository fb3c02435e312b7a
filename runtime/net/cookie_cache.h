// The cookie cache of one HTTP query: every "Set-Cookie" header of a response is handed to it with the
// request's URL, and every request asks it for the "Cookie" header text of its URL.
//
// Model: an array of cookies in the order they were first stored, at most one per (name, domain,
// path), names, paths and domains compared exactly as stored. Expiry is a file time (100 ns since
// 1601); all ones means "until the cache is destroyed". The current time comes from the platform clock
// (replaceable in tests). Nothing is stored on disk. A cookie's domain must be the request's host or a
// domain the host lies under, so a server cannot set cookies for unrelated hosts; a Domain attribute
// also needs at least two labels ("example" and ".com" are refused) and, on a host that is an address,
// must be that address. A URL without a host sets and gets nothing.
//
// Threads: none of its own; used only by the thread that runs its query.
#pragma once

#include <cstdint>

#include "runtime/containers/array.h"
#include "runtime/text/ref_string.h"

struct JUXCookie {
    TJUXStringA name;
    TJUXStringA value;
    TJUXStringA domain;
    TJUXStringA path;
    uint64_t expiry = UINT64_MAX;  // file time; all ones: no expiry
    bool secure = false;
};

class CJUXCookieCache {
public:
    CJUXCookieCache() = default;
    virtual ~CJUXCookieCache() = default;
    CJUXCookieCache(const CJUXCookieCache&) = delete;
    CJUXCookieCache& operator=(const CJUXCookieCache&) = delete;

    // Stores, replaces or (with a past expiry) deletes the cookie that a "Set-Cookie" value sets for a
    // request to url. True when something was stored, replaced or deleted. A value without any ";", an
    // empty name, an unparsable "expires", or a domain or path that does not cover the URL stores nothing.
    bool SetCookie(const char* url, const char* value);
    // The "Cookie" header value for url: "name=value; " for each cookie that applies, in the order they
    // were stored; empty when none applies. Drops the cookies found expired.
    TJUXStringA GetCookieHeader(const char* url);

    int32_t GetCount() const { return m_cookies.GetCount(); }
    const JUXCookie& operator[](int32_t i) const { return m_cookies[i]; }

private:
    TJUXArray<JUXCookie> m_cookies;
};
