// CFSHTTPResponseStream: the sink of one web-service answer. The body of an HTTP 200 answer goes to
// the caller's stream; the body of any other status is kept as the error text and read as the
// service's answer envelope {"StatusCode": n, "Data": ["text"]}.
//
// Model: the stream belongs to the one request that uses it; the caller tells it which query serves
// the request before the request runs. The error text keeps at most kMaxErrorText bytes: an answer
// that is not 200 cannot make the client hold an unbounded body.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "platform/base/types.h"
#include "runtime/io/stream.h"
#include "runtime/text/ref_string.h"
#include "webservice/form_query.h"

// Reads an answer envelope: a "StatusCode" number or boolean of an object gives `status` (its low 32
// bits; a real outside the 64-bit range gives none), and a "Data" array whose first element is a
// string appends that string to `data`. Any other kind of "StatusCode" ends the reading. True when a
// status code was read: without one the answer is not the service's.
bool ReadResponseEnvelope(const Json::Value& value, DWORD* status, TJUXStringA& data);

class CFSHTTPResponseStream : public CJUXStream {
public:
    static constexpr DWORD kMaxErrorText = 65536;

    // `inner` (not owned, may be null) receives the body of an HTTP 200 answer.
    explicit CFSHTTPResponseStream(CJUXStream* inner) : m_inner(inner) {}

    // The query whose answer this stream receives; set before the request.
    void SetQuery(CFSHttpFormQuery* query) { m_query = query; }
    CFSHttpFormQuery* Query() const { return m_query; }

    // Routes answer bytes: fails without a serving query; on the first write of an answer decides by
    // the query's status; a non-200 body is appended to the error text (bytes past the bound are
    // counted as written and dropped); a 200 body goes to the inner stream (false without one). A write
    // under another status than the last one's starts a new answer (a followed redirect): the error
    // text of the earlier answer is dropped, so only the final answer's body counts.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    // The rest forwards to the inner stream (false without one).
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override;
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    // Its own error when set, else the inner stream's: a failed write of the inner stream stops the
    // transfer with that stream's error.
    DWORD GetLastError() override;
    const WCHAR* TypeName() override { return u"CFSHTTPResponseStream"; }
    const WCHAR* Name() override { return u""; }

    // Reads the error text of a non-200 answer as the envelope: false (data emptied, status 0 only when
    // read) when there is no such text; otherwise data emptied, status 0, the parse's success as the
    // result, and ReadResponseEnvelope on the parsed value (null after a failed parse).
    // `hasStatus` (optional) tells whether the envelope held a status code.
    bool ParseJson(TJUXStringA& data, DWORD* status, bool* hasStatus = nullptr);

    const TJUXStringA& ErrorText() const { return m_errorText; }
    bool IsNon200() const { return m_non200; }

private:
    CJUXStream* m_inner;
    CFSHttpFormQuery* m_query = nullptr;
    TJUXStringA m_errorText;
    bool m_decided = false;
    DWORD m_decidedStatus = 0;  // the status of the answer whose body is arriving
    bool m_non200 = false;
};
