/*
 * Holds the process-wide pointer to the form-query factory and blanks secret header values in
 * request text meant for the log. The factory pointer is read and swapped atomically, while the
 * log filter edits the string it is given, one label after the other. Requests for HTTP
 * credentials are logged and refused.
 */
#include "webservice/form_query.h"

#include <atomic>

#include "runtime/log/logger.h"
#include "webservice/https_form_query.h"

namespace {

FSHttpsFormQueryFactory g_defaultFactory;
// Never null: it starts at the default and the setter turns null into the default, so users of the
// getter need no test.
std::atomic<IFSHttpFormQueryFactory*> g_factory{&g_defaultFactory};

void HideHeaderValue(TJUXStringA& headers, const char* label, int32_t labelLength) {
    int32_t at = headers.Find(label, labelLength, 0);
    if (at < 0) return;
    // In "A: 1\r\nX-Sync-AccPwd: p w\r\n" the 17-character label is found at 4, so the value runs
    // from 21 up to 24.
    int32_t valueStart = at + labelLength;
    int32_t valueEnd = headers.Find("\r\n", 2, valueStart);
    if (valueEnd < 0) return;
    headers.Delete(valueStart, valueEnd - valueStart);
    headers.Insert(valueStart, "{...}", 5);
}

}  // namespace

StorageQueryClient* StorageQueryClient::Instance() {
    static StorageQueryClient instance;
    return &instance;
}

bool StorageQueryClient::GetHTTPCredentials(void* query, int32_t scheme, const WCHAR* host, uint32_t port,
                                            TJUXStringW& user, TJUXSecureStringW& password) {
    (void)query;
    (void)user;
    (void)password;
    TJUXStringW text;
    text.Format(u"mEthod:%d host:%ls port%u", scheme, host == nullptr ? u"" : host, port);
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_DEBUG, u"", u"", u"GetHTTPCredentials(): %ls",
           text.CStr());
    return false;
}

void FSFilterHeaderLogText(TJUXStringA& headers) {
    static constexpr char kAuthCode[] = "\r\nX-Sync-AuthCode: ";
    static constexpr char kAccPwd[] = "\r\nX-Sync-AccPwd: ";
    HideHeaderValue(headers, kAuthCode, sizeof(kAuthCode) - 1);
    HideHeaderValue(headers, kAccPwd, sizeof(kAccPwd) - 1);
}

void CFSHttpFormQuery::FilterLogText(TJUXStringA& requestLine, TJUXStringA& headers) {
    (void)requestLine;
    FSFilterHeaderLogText(headers);
}

IFSHttpFormQueryFactory* FSGetHttpFormQueryFactory() { return g_factory.load(std::memory_order_acquire); }

IFSHttpFormQueryFactory* FSSetHttpFormQueryFactory(IFSHttpFormQueryFactory* factory) {
    return g_factory.exchange(factory == nullptr ? &g_defaultFactory : factory, std::memory_order_acq_rel);
}
