/*
 * Sorts the body of an HTTP answer by its status while it arrives. Write passes the bytes of a 200
 * answer to the inner stream and keeps those of any other status, up to a bound, as error text.
 * The reading side forwards to the inner stream alone, so the kept text is reached through
 * ParseJson, which is meant to be called once the answer is complete and takes a status and a data
 * text from it.
 */
#include "webservice/response_stream.h"

#include "webservice/json_text.h"

namespace {

// Fractions are cut and the result is reduced to 32 bits: 404.9 gives 404, and -1 gives
// 4294967295. A string, null, array or object is refused and leaves the status as it was.
bool StatusOfNumber(const Json::Value& member, DWORD* status) {
    switch (member.type()) {
        case Json::intValue:
            *status = static_cast<DWORD>(member.asLargestInt());
            return true;
        case Json::uintValue:
            *status = static_cast<DWORD>(member.asLargestUInt());
            return true;
        case Json::booleanValue:
            *status = member.asBool() ? 1 : 0;
            return true;
        case Json::realValue: {
            // Converted only inside the 64-bit range, where the conversion is defined.
            double d = member.asDouble();
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused too.
            if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
            *status = static_cast<DWORD>(static_cast<int64_t>(d));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// True means that a status was read, not that there is data: {"StatusCode":5,"Data":["x","y"]}
// gives 5 and appends "x", while a missing or empty list, or a first element that is no string,
// appends nothing.
bool ReadResponseEnvelope(const Json::Value& value, DWORD* status, TJUXStringA& data) {
    if (!value.isObject()) return false;
    static constexpr char kStatusCode[] = "StatusCode";
    static constexpr char kData[] = "Data";
    // The lookup takes the name as a range, so the literal's closing zero is left out: sizeof is
    // 11, the name 10.
    const Json::Value* code = value.find(kStatusCode, kStatusCode + sizeof(kStatusCode) - 1);
    if (code == nullptr) return false;
    if (!StatusOfNumber(*code, status)) return false;
    const Json::Value* list = value.find(kData, kData + sizeof(kData) - 1);
    if (list == nullptr || !list->isArray() || list->empty()) return true;
    const Json::Value& first = (*list)[0];
    if (!first.isString()) return true;
    const char* begin = nullptr;
    const char* end = nullptr;
    first.getString(&begin, &end);
    data.AppendText(begin, end - begin);
    return true;
}

bool CFSHTTPResponseStream::Write(const void* buffer, DWORD size, DWORD* count) {
    if (count != nullptr) *count = 0;
    if (m_query == nullptr) return false;
    // A followed redirect (or a retried authentication) delivers the body of each answer in turn: a
    // change of status starts a new answer, and only the last one's body counts.
    const DWORD status = m_query->GetStatus();
    // m_decided makes the first write decide even if the status happens to equal the initial
    // m_decidedStatus. With a 302 followed by a 200, the text kept for the 302 is dropped here and
    // the new bytes go to the inner stream.
    if (!m_decided || status != m_decidedStatus) {
        m_decided = true;
        m_decidedStatus = status;
        m_non200 = status != 200;
        m_errorText.Reset();
    }
    if (m_non200) {
        DWORD kept = static_cast<DWORD>(m_errorText.GetLength());
        // The comparison comes before the subtraction because the values are unsigned and would
        // wrap.
        DWORD room = kept < kMaxErrorText ? kMaxErrorText - kept : 0;
        DWORD take = size < room ? size : room;
        if (take > 0 && !m_errorText.AppendText(static_cast<const char*>(buffer), take)) return false;
        // The full size is reported even when part was dropped: with 100 bytes of room, a write of
        // 300 keeps 100 and reports 300, so the sender does not take the bound for a failed write.
        if (count != nullptr) *count = size;
        return true;
    }
    if (m_inner == nullptr) return false;
    return m_inner->Write(buffer, size, count);
}

bool CFSHTTPResponseStream::Read(void* buffer, DWORD size, DWORD* count) {
    return m_inner != nullptr && m_inner->Read(buffer, size, count);
}

bool CFSHTTPResponseStream::Peek(void* buffer, DWORD size, DWORD* count) {
    return m_inner != nullptr && m_inner->Peek(buffer, size, count);
}

bool CFSHTTPResponseStream::Flush() { return m_inner != nullptr && m_inner->Flush(); }

bool CFSHTTPResponseStream::Available() { return m_inner != nullptr && m_inner->Available(); }

bool CFSHTTPResponseStream::WaitAvailable(DWORD timeoutMs) {
    return m_inner != nullptr && m_inner->WaitAvailable(timeoutMs);
}

bool CFSHTTPResponseStream::Shutdown() { return m_inner != nullptr && m_inner->Shutdown(); }

bool CFSHTTPResponseStream::Close() { return m_inner != nullptr && m_inner->Close(); }

bool CFSHTTPResponseStream::Abort(const WCHAR* reason) { return m_inner != nullptr && m_inner->Abort(reason); }

// A failed inner write sets no error on this object, so the inner stream is asked when there is
// none here.
DWORD CFSHTTPResponseStream::GetLastError() {
    DWORD own = CJUXStream::GetLastError();
    if (own != 0 || m_inner == nullptr) return own;
    return m_inner->GetLastError();
}

// The result tells whether the text parsed, hasStatus whether it held an envelope: "[]" gives true
// with hasStatus false. An early refusal leaves data and status untouched.
bool CFSHTTPResponseStream::ParseJson(TJUXStringA& data, DWORD* status, bool* hasStatus) {
    if (hasStatus != nullptr) *hasStatus = false;
    // The kept text is another answer's (a redirect's) when the final answer brought no body of its own.
    if (!m_non200 || m_errorText.IsEmpty() || m_query->GetStatus() != m_decidedStatus) return false;
    data.Reset();
    *status = 0;
    Json::Value value;
    bool parsed = ParseJsonText(m_errorText.CStr(), static_cast<size_t>(m_errorText.GetLength()), value);
    // After a failed parse the value is null, so this reads nothing and status stays 0 with data
    // empty.
    const bool read = ReadResponseEnvelope(value, status, data);
    if (hasStatus != nullptr) *hasStatus = read;
    return parsed;
}
