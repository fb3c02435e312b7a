// Test doubles of the web-service client's seams (included by its tests only): a scripted form query
// and its factory, a TLS context that does nothing, the engine-core services with a share table and
// error counters, a scripted account-password provider and a recording writer.
//
// The scripted factory plays answers in order across all its queries and records every request. An
// answer may hold its request until the test releases it; a held request ends early when its
// connection is cut, unless the answer says to ignore that. Nothing here sleeps: held requests wait
// on a condition the test signals.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/state/error_counters.h"
#include "runtime/system/error.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/recording_error_counter.h"
#include "webservice/form_query.h"
#include "webservice/http_caller.h"
#include "webservice/json_records.h"

namespace vesku::test {

struct ScriptedAnswer {
    DWORD status = 200;
    std::string body;
    bool hold = false;         // wait for ReleaseAll (or a cut connection)
    bool ignoreAbort = false;  // a held request that does not notice a cut connection
    DWORD error = 0;           // the query's error code for a failed request (status 0)
    // An answer delivered before this one, as a followed redirect is (status 0: none).
    DWORD redirectStatus = 0;
    std::string redirectBody{};
};

struct SeenRequest {
    std::string url;
    std::string headers;
    std::string body;
    std::string contentType;
    uint64_t bodyLength = 0;
    DWORD timeout = 0;
    int queryId = 0;
};

class ScriptedFormQueryFactory;

class ScriptedFormQuery : public CFSHttpFormQuery {
public:
    ScriptedFormQuery(ScriptedFormQueryFactory* factory, int id) : m_factory(factory), m_id(id) {}
    DWORD Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t bodyLength,
                  const char* contentType) override;
    // As the real query: an abort before the reset is forgotten, one after it ends the next request.
    bool Reset() override {
        m_headers.clear();
        m_status.store(0);
        m_cut.store(false);
        ++resets;
        return true;
    }
    bool AppendHeaders(const char* text, int64_t length) override {
        m_headers.append(text, static_cast<size_t>(length));
        return true;
    }
    // Recorded with the other lines (the test sees the request as the server would); counted apart.
    bool AppendSecretHeader(const char* name, const TJUXSecureStringA& value) override {
        m_headers.append(name).append(": ").append(value.CStr(), static_cast<size_t>(value.GetLength())).append("\r\n");
        ++secretHeaders;
        return true;
    }
    void SetTimeout(DWORD timeoutMs) override { m_timeout = timeoutMs; }
    DWORD GetTimeout() override { return m_timeout; }
    DWORD GetStatus() override { return m_status.load(); }
    DWORD GetLastErrorCode() override { return m_error; }
    void AbortConnection() override;

    int resets = 0;
    int secretHeaders = 0;

private:
    // Writes an answer body to the sink in small blocks; false (error kept) when the sink refuses.
    bool Deliver(const std::string& body, CJUXStream* sink);

    ScriptedFormQueryFactory* m_factory;
    int m_id;
    std::string m_headers;
    DWORD m_timeout = 20000;
    std::atomic<DWORD> m_status{0};
    std::atomic<bool> m_cut{false};  // a cut connection, remembered until the request it hit ends
    DWORD m_error = 0;
};

class NullTlsContext : public IFSTlsClientContext {
public:
    explicit NullTlsContext(bool attachSucceeds = true) : m_attach(attachSucceeds) {}
    bool AttachTrustStore(IFSEngineCoreServices*) override { return m_attach; }
    void FlushSessionCache() override {}

private:
    bool m_attach;
};

class ScriptedFormQueryFactory : public IFSHttpFormQueryFactory {
public:
    ScriptedFormQueryFactory() { m_previous = FSSetHttpFormQueryFactory(this); }
    ~ScriptedFormQueryFactory() override { FSSetHttpFormQueryFactory(m_previous); }

    CFSHttpFormQuery* CreateQuery(StorageQueryClient*, const char*, IFSTlsClientContext*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return new ScriptedFormQuery(this, ++m_created);
    }
    IFSTlsClientContext* CreateTlsContext() override {
        return tlsCreateFails ? nullptr : new NullTlsContext(tlsAttachSucceeds);
    }

    void Push(ScriptedAnswer answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(std::move(answer));
    }
    std::vector<SeenRequest> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int QueriesCreated() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_created;
    }
    // Blocks until `count` requests are held.
    void WaitHeld(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held >= count; });
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    bool tlsCreateFails = false;
    bool tlsAttachSucceeds = true;

private:
    friend class ScriptedFormQuery;

    // The next answer (a 500 when the script ran out) and the request recorded.
    ScriptedAnswer Take(SeenRequest request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(request));
        if (m_answers.empty()) return ScriptedAnswer{500, "", false, false, 0};
        ScriptedAnswer answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }
    // Holds until released, or until the query's connection is cut when `abortable`; true when cut.
    bool Hold(const std::atomic<bool>& cut, bool abortable) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released || (abortable && cut.load()); });
        --m_held;
        return abortable && cut.load();
    }
    void NotifyCut() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

    IFSHttpFormQueryFactory* m_previous;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ScriptedAnswer> m_answers;
    std::vector<SeenRequest> m_requests;
    int m_created = 0;
    int m_held = 0;
    bool m_released = false;
};

inline DWORD ScriptedFormQuery::Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t bodyLength,
                                        const char* contentType) {
    SeenRequest seen;
    seen.url = url;
    seen.headers = m_headers;
    seen.contentType = contentType == nullptr ? "" : contentType;
    seen.bodyLength = bodyLength;
    seen.timeout = m_timeout;
    seen.queryId = m_id;
    if (body != nullptr) {
        char buffer[4096];
        DWORD count = 0;
        while (body->Read(buffer, sizeof(buffer), &count) && count > 0) seen.body.append(buffer, count);
    }
    ScriptedAnswer answer = m_factory->Take(std::move(seen));
    m_error = 0;
    bool cut = answer.hold ? m_factory->Hold(m_cut, !answer.ignoreAbort) : (!answer.ignoreAbort && m_cut.load());
    m_cut.store(false);
    if (cut) {
        m_error = JUX_E_STREAM_ABORTED;
        return 0;
    }
    if (answer.status == 0) {
        m_error = answer.error;
        return 0;
    }
    if (answer.redirectStatus != 0) {
        m_status.store(answer.redirectStatus);
        if (!Deliver(answer.redirectBody, sink)) return 0;
    }
    m_status.store(answer.status);
    if (!Deliver(answer.body, sink)) return 0;
    return answer.status;
}

inline bool ScriptedFormQuery::Deliver(const std::string& body, CJUXStream* sink) {
    size_t at = 0;
    while (at < body.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(body.size() - at, 7));  // small blocks on purpose
        DWORD count = 0;
        if (!sink->Write(body.data() + at, chunk, &count)) {
            m_error = sink->GetLastError();
            return false;
        }
        at += count;
    }
    return true;
}

inline void ScriptedFormQuery::AbortConnection() {
    m_cut.store(true);
    m_factory->NotifyCut();
}

// The engine core's services (the engine's one fake, tests/support) together with the recording error
// counter (tests/support), counting every raised code. Installed as the engine-core services and as the
// error counter for its lifetime; the previous ones come back at the end.
class FakeServiceHost : public FakeEngineCoreServices, public RecordingErrorCounter {};

// Answers from a list per call and records the reasons asked.
class ScriptedPasswordProvider : public IFSAccountPasswordProvider {
public:
    explicit ScriptedPasswordProvider(std::vector<std::string> answers) : m_answers(std::move(answers)) {}
    bool GetAccountPassword(int32_t reason, TJUXSecureStringA& password) override {
        reasons.push_back(reason);
        if (m_next >= m_answers.size()) return false;
        const std::string& answer = m_answers[m_next++];
        if (answer == "<no>") return false;
        password = TJUXSecureStringA(answer.c_str(), static_cast<int64_t>(answer.size()));
        return true;
    }
    std::vector<int32_t> reasons;

private:
    std::vector<std::string> m_answers;
    size_t m_next = 0;
};

// A transfer job's hold on its query: refuses once cancelled, and cancelling cuts the held query's
// connection from whatever thread cancels.
class CancellableTransfer : public IHTTPQueryController {
public:
    bool SetQuery(CFSHttpFormQuery* query) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled) return false;
        m_query = query;
        return true;
    }
    void Cancel() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        if (m_query != nullptr) m_query->AbortConnection();
    }

private:
    std::mutex m_mutex;
    bool m_cancelled = false;
    CFSHttpFormQuery* m_query = nullptr;
};

}  // namespace vesku::test
