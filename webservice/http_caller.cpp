/*
 * Carries JSON calls over pooled HTTPS queries and lets the owner start and stop that traffic.
 * Call makes the body and common headers once, then sends them through ExecuteQuery, repeating
 * while the service asks for another account password. ExecuteQuery tests the started flag and
 * borrows a pool entry under one lock; a stop clears the flag under the same lock, so it finds
 * each admitted request marked busy in the pool. A helper thread then cuts those connections until
 * the pool is idle. InitSSLContext should succeed before the first request, since a new query is
 * handed the TLS context of that moment, and StartStorageInterface must run before requests are
 * admitted.
 */
#include "webservice/http_caller.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/framework/result_codes.h"
#include "engine/state/error_counters.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"
#include "webservice/json_text.h"

namespace {

constexpr char kTag[] = "CFSHTTPCaller";
constexpr DWORD kDestructorStopMs = 2000;

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Only the prefix's length is compared, so "LoginUser" also matches a longer name such as
// "LoginUserEx". A shorter text fails at its terminator.
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A header line must stay one line: CR or LF would let a value add headers or end the request's head,
// and NUL would cut it short.
bool IsSafeHeaderValue(const TJUXSecureStringA& value) {
    // Runs to the stored length, not to the first NUL; otherwise an embedded NUL would end the
    // scan and go unseen.
    for (int32_t i = 0; i < value.GetLength(); ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// The name of the first header whose value cannot be sent, or null.
const char* RefusedHeader(const FSHttpHeaderList& headers) {
    for (const FSHttpHeader& header : headers) {
        // The pointer is borrowed from the list, so it holds only while the list is unchanged.
        if (!IsSafeHeaderValue(header.value)) return header.name.CStr();
    }
    return nullptr;
}

// Appends the header lines "Name: value\r\n" in list order; secret values only as secret lines.
bool AppendHeaderLines(CFSHttpFormQuery& query, const FSHttpHeaderList& headers) {
    for (const FSHttpHeader& header : headers) {
        // Name and value go over separately, so the secret is not copied into the ordinary string
        // that the plain branch builds below.
        if (header.secret) {
            if (!query.AppendSecretHeader(header.name.CStr(), header.value)) return false;
            continue;
        }
        // For example, name X-Sync-OsType with value 0 gives "X-Sync-OsType: 0\r\n". The 2 passed
        // with the separator and the line end is their length in bytes.
        TJUXStringA line(header.name);
        line.AppendText(": ", 2);
        line.AppendText(header.value.CStr(), header.value.GetLength());
        line.AppendText("\r\n", 2);
        if (!query.AppendHeaders(line.CStr(), line.GetLength())) return false;
    }
    return true;
}

TJUXSecureStringA SecureText(const char* text) { return TJUXSecureStringA(text); }

// Marks the header as not secret. Headers that carry the authentication code or password are
// pushed with the flag set to true instead.
void AppendHeader(FSHttpHeaderList& headers, const char* name, const char* value) {
    headers.push_back(FSHttpHeader{TJUXStringA(name), SecureText(value), false});
}

// The body text without its final line break, for a log line.
TJUXStringA WithoutFinalLineBreak(const TJUXStringA& text) {
    int32_t length = text.GetLength();
    // Drops one line feed at most: "{}\n" has length 3 and is cut to 2. The length test comes
    // first, so an empty text is not indexed at -1.
    if (length > 0 && text[length - 1] == '\n') --length;
    return TJUXStringA(text.CStr(), length);
}

}  // namespace

TJUXStringA GetThreadIdLogPrefix() {
    CJUXThread* thread = CJUXThread::GetCurrent();
    TJUXStringA prefix;
    if (thread == nullptr) return prefix;
    prefix.Format("[thread id:%u]", thread->ThreadId());
    return prefix;
}

TJUXStringA FSJoinServiceUrl(const char* baseUrl, const char* servicePath, const char* method) {
    TJUXStringA url(baseUrl);
    // Base "b", path "api/" and method "Do" give "b/api/Do". Nothing is put between path and
    // method, so the path must bring its own closing slash.
    if (!url.EndsWith("/", 1) && servicePath[0] != '/') url.AppendChar('/');
    url.AppendText(servicePath, -1);
    url.AppendText(method, -1);
    return url;
}

CFSHTTPCaller::CFSHTTPCaller(IFSEngineCoreServices* host) : m_host(host), m_factory(FSGetHttpFormQueryFactory()) {
    WebServiceSecretHeapReady();
    JUXLogA(MainLogger(), JUX_LOG_DEBUG, kTag, "", "CFSHTTPCaller()");
}

CFSHTTPCaller::~CFSHTTPCaller() {
    // The order matters: requests are stopped first, then the pooled queries are freed while the
    // TLS context they were created with still exists, and its session cache is flushed last. The
    // stop returns at once when the caller is not started.
    StopStorageInterface(kDestructorStopMs);
    m_pool.clear();
    if (m_tls != nullptr) m_tls->FlushSessionCache();
}

void CFSHTTPCaller::AddError(uint32_t code) { FSAddError(static_cast<int32_t>(code)); }

bool CFSHTTPCaller::InitSSLContext(const char* baseUrl) {
    CJUXLockGuard guard(&m_callLock);
    std::unique_ptr<IFSTlsClientContext> tls;
    // On a second call the local pointer stays null because m_tls is already set, so the call
    // takes the same failure path as a failed creation and leaves the first context in place.
    if (m_tls == nullptr) tls.reset(m_factory->CreateTlsContext());
    if (tls == nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "SSL context create failed: %ls", JUXGetLastErrorText());
        AddError(kFSErrorTlsContextCreate);
        return false;
    }
    if (!tls->AttachTrustStore(m_host)) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "SSL context AddTrustedCertStore() failed: %ls",
                JUXGetLastErrorText());
        AddError(kFSErrorTlsTrustStore);
        return false;
    }
    // Stored only once the trust store is attached. After a failure m_tls is still null, so a
    // later call can try again from the start.
    m_tls = std::move(tls);
    m_baseUrl = TJUXStringA(baseUrl);
    return true;
}

uint32_t CFSHTTPCaller::StartStorageInterface() {
    CJUXLockGuard guard(&m_callLock);
    {
        // A stop that timed out leaves the abort flag set. If it stayed set, the next stopper
        // thread would leave on its first round and the stop would report success with queries
        // still busy.
        CJUXLockGuard abortGuard(&m_abortLock);
        m_abort.store(false, std::memory_order_release);
    }
    if (m_started) JUXLogA(MainLogger(), JUX_LOG_DEBUG, kTag, "", "Storage Interface already started.");
    m_started = true;
    return kFSStopDone;
}

bool CFSHTTPCaller::IsStarted() {
    CJUXLockGuard guard(&m_callLock);
    return m_started;
}

uint32_t CFSHTTPCaller::StopStorageInterface(DWORD timeoutMs) {
    {
        // The flag falls under the call lock that ExecuteQuery holds while it tests the flag and
        // takes an entry. A request is thus either refused or already busy in the pool when the
        // stopper looks. The lock is dropped before the wait, so new requests are refused at once
        // instead of blocking on it.
        CJUXLockGuard guard(&m_callLock);
        if (!m_started) {
            JUXLogA(MainLogger(), JUX_LOG_DEBUG, kTag, "", "Storage Interface already stopped.");
            return kFSStopDone;
        }
        m_started = false;
    }
    auto stopper = std::make_unique<CJUXThread>("CFSHTTPCaller_stopper", &CFSHTTPCaller::StopperProc, this);
    // If the thread cannot start, the caller stays stopped: new requests are refused, but the
    // running ones are not cut.
    if (!stopper->Start()) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "Start() failed: %ls.", JUXGetLastErrorText());
        AddError(kFSErrorStopThreadStart);
        return kFSStopFailed;
    }
    DWORD waited = WaitForSingleObject(stopper->Handle(), timeoutMs);
    if (waited == WAIT_OBJECT_0) return kFSStopDone;
    if (waited != WAIT_TIMEOUT) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "Wait() in stop storage failed: %ls.", JUXGetLastErrorText());
        AddError(kFSErrorStopWaitFailed);
        // The stopper may still run: tell it to end, and leave its object to it rather than free it
        // under a running thread.
        m_abort.store(true, std::memory_order_release);
        (void)stopper.release();
        return kFSStopFailed;
    }
    JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "Wait() in stop storage timed out (%u ms).", timeoutMs);
    AddError(kFSErrorStopTimedOut);
    {
        // The flag ends the stopper, not the requests. A query that ignored its abort can still be
        // busy after this stop returns, which is what the time-out result tells the owner.
        CJUXLockGuard abortGuard(&m_abortLock);
        m_abort.store(true, std::memory_order_release);
    }
    // The stopper must end before its object goes away; it checks the abort flag on every round.
    if (WaitForSingleObject(stopper->Handle(), INFINITE) != WAIT_OBJECT_0) {
        JUXLogA(MainLogger(), JUX_LOG_CRITICAL, kTag, "", "Wait() in stop storage failed: %ls.", JUXGetLastErrorText());
        AddError(kFSErrorStopWaitFailed);
        (void)stopper.release();
    }
    return kFSStopTimedOut;
}

void CFSHTTPCaller::StopperProc(void* self) { static_cast<CFSHTTPCaller*>(self)->WaitForIdleClients(); }

void CFSHTTPCaller::WaitForIdleClients() {
    for (;;) {
        if (m_abort.load(std::memory_order_acquire)) return;
        bool anyBusy = false;
        {
            // Held during the aborts as well, because ReleaseQueryClient needs the same lock: an
            // entry cannot be given back and lent to another request while its connection is being
            // cut.
            CJUXLockGuard guard(&m_poolLock);
            for (const std::unique_ptr<QueryPoolEntry>& entry : m_pool) {
                if (entry->idle) continue;
                anyBusy = true;
                // Repeated on each round on purpose. A request that has its entry but has not yet
                // reached Reset in ExecuteQuery forgets this abort; the next round cuts it again.
                entry->query->AbortConnection();
            }
        }
        // During a stop the started flag is already false, so ExecuteQuery takes no further
        // entries and an idle pool stays idle. The sleep below runs without the pool lock, or
        // requests could not return their entries.
        if (!anyBusy) return;
        // A short poll: an aborted request gives its query back within moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CFSHTTPCaller::QueryPoolEntry* CFSHTTPCaller::AcquireQueryClient() {
    // Search and marking happen under one lock, so two threads cannot take the same entry. The
    // pool grows to the highest number of parallel requests and shrinks only in the destructor:
    // three at once make three entries, and a later single request reuses the first idle one.
    CJUXLockGuard guard(&m_poolLock);
    for (const std::unique_ptr<QueryPoolEntry>& entry : m_pool) {
        if (entry->idle) {
            entry->idle = false;
            return entry.get();
        }
    }
    std::unique_ptr<CFSHttpFormQuery> query(
        m_factory->CreateQuery(StorageQueryClient::Instance(), nullptr, m_tls.get()));
    if (query == nullptr) return nullptr;
    auto entry = std::make_unique<QueryPoolEntry>();
    entry->query = std::move(query);
    // A new entry starts with idle false, so it is already lent when it enters the list. Entries
    // are allocated one by one, so pointers handed out earlier stay valid when the vector grows.
    m_pool.push_back(std::move(entry));
    return m_pool.back().get();
}

// After this call another thread may take the entry at once, so the caller must be finished with
// its query, including reading its last error.
void CFSHTTPCaller::ReleaseQueryClient(QueryPoolEntry* entry) {
    CJUXLockGuard guard(&m_poolLock);
    entry->idle = true;
}

size_t CFSHTTPCaller::PoolSize() {
    CJUXLockGuard guard(&m_poolLock);
    return m_pool.size();
}

void CFSHTTPCaller::BuildHeaders(const std::vector<uint64_t>& shareIds, FSHttpHeaderList& headers) {
    // Without a host (a caller made before the engine core installed its services) the call goes out
    // without an identity, which the service refuses, instead of crashing.
    TJUXStringA number;
    number.AppendInt64(m_host == nullptr ? 0 : m_host->GetHostId());
    AppendHeader(headers, "X-Sync-ClientId", number.CStr());
    TJUXSecureStringA authCode;
    // A failed lookup may have left something in the string; the reset makes the header go out
    // with an empty value.
    if (m_host == nullptr || !m_host->GetAuthCode(authCode)) authCode.Reset();
    // Pushed directly because AppendHeader would mark it as not secret and send it down the
    // plain-text path.
    headers.push_back(FSHttpHeader{TJUXStringA("X-Sync-AuthCode"), authCode, true});
    AppendHeader(headers, "X-Sync-Version", "1.0.0.10964");
    TJUXStringA os = TJUXStringA::ConvertWideUtf8(m_host == nullptr ? FSOSVersionText() : m_host->GetOSVersionText());
    AppendHeader(headers, "X-Sync-OsVersion", os.CStr());
    AppendHeader(headers, "X-Sync-OsType", "0");
    TJUXStringA ids;
    TJUXStringA central;
    TJUXStringA shards;
    for (size_t i = 0; i < shareIds.size(); ++i) {
        FSShareDatabaseIds numbers;
        // An unknown share keeps its place with default numbers, since the three lists are matched
        // by position. Shares 7 and 9 with central numbers 3 and 4 and shard numbers 1 and 2 give
        // "7,9", "3,4" and "1,2". With no shares the three headers are still added, with empty
        // values.
        if (m_host == nullptr || !m_host->LookupShare(shareIds[i], &numbers)) numbers = FSShareDatabaseIds();
        if (i > 0) {
            ids.AppendChar(',');
            central.AppendChar(',');
            shards.AppendChar(',');
        }
        ids.AppendUInt64(shareIds[i]);
        central.AppendUInt(numbers.CentralDBID);
        shards.AppendUInt(numbers.ShardDBID);
    }
    AppendHeader(headers, "X-Sync-NetworkIds", ids.CStr());
    AppendHeader(headers, "X-Sync-NetworkDBIds", central.CStr());
    AppendHeader(headers, "X-Sync-ShardDBIds", shards.CStr());
}

bool CFSHTTPCaller::ExecuteQuery(const char* url, CJUXStream* body, uint64_t bodyLength,
                                 CFSHTTPResponseStream* response, const char* contentType,
                                 const FSHttpHeaderList& headers, DWORD* httpStatus, IHTTPQueryController* controller,
                                 DWORD timeoutMs) {
    // Declared first, so it goes last: the pool entry is back before the caller may go.
    const std::shared_ptr<CFSHTTPCaller> keepAlive = weak_from_this().lock();
    *httpStatus = 0;
    // Checked before a pool entry is taken, so there is nothing to give back. The log names the
    // header but leaves out its value.
    if (const char* refused = RefusedHeader(headers)) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "",
                "%hs HTTPS request to {%hs} refused: the value of header %hs holds a line break or NUL.",
                GetThreadIdLogPrefix().CStr(), url, refused);
        return false;
    }
    QueryPoolEntry* entry = nullptr;
    {
        CJUXLockGuard guard(&m_callLock);
        // A stopped caller refuses quietly: status 0, no log line and no error count.
        if (!m_started) return false;
        entry = AcquireQueryClient();
        if (entry != nullptr) response->SetQuery(entry->query.get());
    }
    if (entry == nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "%hs HTTPS request to {%hs} failed: no query could be made.",
                GetThreadIdLogPrefix().CStr(), url);
        AddError(kFSErrorHttpRequestFailed);
        return false;
    }
    CFSHttpFormQuery* query = entry->query.get();
    // Reset before the controller gets the query: it forgets aborts meant for an earlier request, and
    // a cancel from the moment the controller holds the query on ends this one.
    query->Reset();
    // A controller that refuses the query is not called again with null; the entry goes straight
    // back and nothing is sent.
    if (controller != nullptr && !controller->SetQuery(query)) {
        ReleaseQueryClient(entry);
        return false;
    }
    if (!AppendHeaderLines(*query, headers)) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "%hs HTTPS request to {%hs} failed: its headers cannot be kept.",
                GetThreadIdLogPrefix().CStr(), url);
        // The controller must let go of the query before the entry returns to the pool. Otherwise
        // a late cancel could cut the connection of whichever request borrows it next.
        if (controller != nullptr) controller->SetQuery(nullptr);
        ReleaseQueryClient(entry);
        AddError(kFSErrorHttpRequestFailed);
        return false;
    }
    // A call's own time-out is for that call: the pooled query goes back with the one it had.
    const DWORD previousTimeout = timeoutMs != 0 ? query->GetTimeout() : 0;
    if (timeoutMs != 0) query->SetTimeout(timeoutMs);
    // Clears an older error of this thread, so that it is not logged as the reason for this
    // failure; 0 is logged as an empty reason.
    SetLastError(0);
    DWORD status = query->Execute(url, body, response, bodyLength, contentType);
    *httpStatus = status;
    if (timeoutMs != 0) query->SetTimeout(previousTimeout);
    if (controller != nullptr) controller->SetQuery(nullptr);
    // HTTP 400 is counted and logged here too, although Call may go on to read it as a regular
    // answer from the service.
    if (status != 200) {
        DWORD systemError = GetLastError();
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "",
                "%hs HTTPS request to {%hs} failed: HTTP code: %ls. Reason: `%ls'. JUXERR: %hs.",
                GetThreadIdLogPrefix().CStr(), url, HttpStatusName(static_cast<int32_t>(status)).CStr(),
                systemError == 0 ? u"" : JUXGetLastErrorText(), JUXGetErrorTextA(query->GetLastErrorCode()));
        AddError(kFSErrorHttpRequestFailed);
    }
    // Released only after the log line above has read the query's last error code, which the next
    // borrower could change.
    ReleaseQueryClient(entry);
    return status == 200;
}

void CFSHTTPCaller::LogInputJson(const char* method, const TJUXStringA& maskedBody) {
    JUXLogger* logger = MainLogger();
    if (!JUXLogWanted(logger, JUX_LOG_DEBUG)) return;
    TJUXStringA prefix = GetThreadIdLogPrefix();
    if (StartsWith(method, "LoginUser") || StartsWith(method, "RegisterHost") || StartsWith(method, "RegisterUser")) {
        JUXLogA(logger, JUX_LOG_DEBUG, kTag, "", "%hs %hs input JSON: {...}", prefix.CStr(), method);
        return;
    }
    JUXLogA(logger, JUX_LOG_DEBUG, kTag, "", "%hs %hs input JSON: %hs", prefix.CStr(), method,
            WithoutFinalLineBreak(maskedBody).CStr());
}

void CFSHTTPCaller::LogOutput(const char* method, DWORD httpStatus, const CFSMemoryStream& answer,
                              const CFSHTTPResponseStream& response) {
    JUXLogger* logger = MainLogger();
    if (!JUXLogWanted(logger, JUX_LOG_DEBUG)) return;
    TJUXStringA line(" output-stream(");
    line.AppendText(method, -1);
    line.AppendText(") = `", 5);
    // Only successful answers are hidden whole. An HTTP 400 answer to the same methods takes the
    // branch below, where single members are masked.
    bool hidden = httpStatus == 200 && (StartsWith(method, "RegisterHost") || StartsWith(method, "GetNetworkDataKey"));
    if (hidden) {
        line.AppendText("{...}", 5);
    } else {
        // The answer is logged as parsed with its secret members masked; text that is not JSON is
        // logged as it came (the service's error text).
        const char* text =
            httpStatus == 200 ? reinterpret_cast<const char*>(answer.Data()) : response.ErrorText().CStr();
        // Text and length must come from the same source: the answer stream for HTTP 200, the
        // response's error text otherwise.
        size_t length = httpStatus == 200 ? answer.Length() : static_cast<size_t>(response.ErrorText().GetLength());
        Json::Value value;
        if (length > 0 && ParseJsonText(text, length, value)) {
            MaskSecretMembers(value);
            line.Append(WithoutFinalLineBreak(WriteJsonBody(value)));
            WipeJsonStrings(value);
        } else if (length > 0) {
            // Text that is not JSON cannot be masked member by member; it may still hold a secret.
            line.AppendFormat("<%llu bytes that are not JSON>", static_cast<unsigned long long>(length));
        }
    }
    line.AppendChar('\'');
    JUXLogA(logger, JUX_LOG_DEBUG, kTag, "", "%hs %hs", GetThreadIdLogPrefix().CStr(), line.CStr());
}

bool CFSHTTPCaller::Call(const std::vector<uint64_t>& shareIds, IFSJsonSerializable& output,
                         const IFSJsonSerializable& input, const char* baseUrl, const char* servicePath,
                         const char* method, DWORD* statusCode, DWORD timeoutMs, TJUXStringA* dataText) {
    const std::shared_ptr<CFSHTTPCaller> keepAlive = weak_from_this().lock();
    *statusCode = 0;
    // Null means that the input needs no account password; then no password header is sent and the
    // loop below makes one attempt only.
    IFSAccountPasswordProvider* provider = input.GetAccountPasswordProvider();
    Json::Value value;
    input.ToJson(value);
    // A secret (a password, the authentication code) is put into the body in wiped memory and never
    // passes through the JSON library's strings.
    const TJUXSecureStringA* secret = input.BodySecret();
    TJUXStringA plainBody;
    TJUXSecureStringA secretBody;
    if (secret == nullptr) {
        plainBody = WriteJsonBody(value);
    } else if (!WriteJsonBodyWithSecret(value, *secret, secretBody)) {
        JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "%hs %hs: the request body cannot be made.",
                GetThreadIdLogPrefix().CStr(), method);
        return false;
    }
    // Points into plainBody or secretBody, so neither may change while the loop below still sends
    // from it.
    const char* body = secret != nullptr ? secretBody.CStr() : plainBody.CStr();
    const DWORD bodyLength = static_cast<DWORD>(secret != nullptr ? secretBody.GetLength() : plainBody.GetLength());
    // Masking alters the JSON value in place, so it must follow the making of the body; done
    // earlier, the masks themselves would be sent to the service.
    input.MaskForLog(value);
    MaskSecretMembers(value);
    const TJUXStringA maskedBody = WriteJsonBody(value);
    const TJUXStringA url = FSJoinServiceUrl(baseUrl, servicePath, method);
    FSHttpHeaderList headers;
    BuildHeaders(shareIds, headers);

    int32_t reason = 0;
    // Repeats only for an input with a password provider. The first round asks with reason 0;
    // status 1061 leads to reason 1, and 1062 or 1064 to reason 2. The loop has no count of its
    // own: it ends when the provider gives no password or the answer is anything else.
    for (;;) {
        // The streams are made anew for each attempt, so a retry sends the body from its start and
        // does not mix its answer with the previous one.
        CFSMemoryStream request;
        DWORD written = 0;
        if (!request.Write(body, bodyLength, &written)) return false;
        LogInputJson(method, maskedBody);
        CFSMemoryStream answer;
        CFSHTTPResponseStream response(&answer);
        *statusCode = 0;
        if (provider != nullptr) {
            TJUXSecureStringA password;
            if (!provider->GetAccountPassword(reason, password) || password.IsEmpty()) {
                *statusCode = kFSStatusAccountPasswordNeeded;
                return false;
            }
            headers.push_back(FSHttpHeader{TJUXStringA("X-Sync-AccPwd"), password, true});
        }
        DWORD httpStatus = 0;
        // The result is ignored because it is false for HTTP 400 as well, which may carry a status
        // code; httpStatus decides what follows.
        ExecuteQuery(url.CStr(), &request, static_cast<uint64_t>(bodyLength), &response, "application/json", headers,
                     &httpStatus, nullptr, timeoutMs);
        // The password was pushed last and ExecuteQuery cannot change the list, so this removes
        // exactly that header. Without it a retry would send the old password beside the new one.
        if (provider != nullptr) headers.pop_back();
        if (httpStatus != 200 && httpStatus != 400) return false;
        LogOutput(method, httpStatus, answer, response);
        if (httpStatus == 200) {
            // Only a JSON document is the service's answer (a captive portal's page is not, even for
            // a call whose answer record has no members).
            Json::Value parsed;
            if (!ParseJsonText(reinterpret_cast<const char*>(answer.Data()), answer.Length(), parsed)) {
                JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "",
                        "%hs %hs answered HTTP 200 with a body that is not JSON.", GetThreadIdLogPrefix().CStr(),
                        method);
                return false;
            }
            // The result is kept in a variable so that the parsed document can be wiped between
            // reading it and returning.
            const bool read = output.FromJson(parsed);
            // The record has what it needs; the document's copies of keys and codes go.
            WipeJsonStrings(parsed);
            return read;
        }
        TJUXStringA data;
        bool hasStatus = false;
        // hasStatus tells a real numeric code from an absent one, which the value in statusCode
        // alone could not show.
        response.ParseJson(data, statusCode, &hasStatus);
        if (!hasStatus) {
            // A proxy's or server's own 400 page: no refusal of the service, whose answer never came.
            // ExecuteQuery has counted it as a failed request already.
            JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "%hs %hs answered HTTP 400 without a status code.",
                    GetThreadIdLogPrefix().CStr(), method);
            *statusCode = 0;
            return false;
        }
        // Without a provider the password statuses are not retried; they reach the caller as an
        // ordinary status with result true.
        if (provider != nullptr && *statusCode == kFSStatusAccountPasswordNeeded) {
            reason = 1;
            continue;
        }
        if (provider != nullptr &&
            (*statusCode == kFSStatusAccountPasswordWrong || *statusCode == kFSStatusAccountPasswordLocked)) {
            reason = 2;
            continue;
        }
        // Written only on this path. After HTTP 200 or a failure the caller's text keeps its
        // earlier content.
        if (dataText != nullptr) *dataText = data;
        return true;
    }
}
