/*
 * Builds the transfer URLs and moves file contents to and from the storage over HTTP. Both
 * transfers take the same path: build the URL and the headers, run ExecuteQuery, then choose by
 * HTTP status how the answer is read. The outcome rests on the HTTP status alone; the service's
 * own status is handed out separately, and is set to zero first so that it has a value on every
 * path.
 */
#include "webservice/storage_operations.h"

#include "engine/framework/result_codes.h"
#include "engine/state/engine_core_services.h"
#include "engine/state/error_counters.h"
#include "runtime/log/logger.h"
#include "webservice/json_text.h"
#include "webservice/memory_stream.h"
#include "webservice/response_stream.h"

namespace {

constexpr char kTag[] = "CFSStorageOperations";

// The acquire load makes what was written before a release store of the pointer visible to the
// thread that logs.
JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

void AppendParameter(TJUXStringA& url, const char* name) {
    url.AppendChar('&');
    url.AppendText(name, -1);
    url.AppendChar('=');
}

}  // namespace

int64_t FSStorageModifiedMilliseconds(uint64_t fileTime) { return JsonDateMilliseconds(fileTime); }

CFSStorageOperations& CFSStorageOperations::getInstance() {
    // C++ runs this initialisation once, even when several threads arrive together; the host is
    // asked for only then.
    static CFSStorageOperations instance(FSGetEngineCoreServices());
    return instance;
}

TJUXStringA CFSStorageOperations::BuildTransferUrl(bool upload, uint64_t transactionId, uint64_t shareId,
                                                   uint64_t fileTime, uint64_t size, const char* contentHash) {
    FSShareDatabaseIds ids;
    // Without a host, or for a share it does not know, both database ids are sent as 0. The reset
    // also drops anything a failed lookup may have written.
    if (Host() == nullptr || !Host()->LookupShare(shareId, &ids)) ids = FSShareDatabaseIds();
    TJUXStringA url(BaseUrl());
    if (url.IsEmpty() || url[url.GetLength() - 1] != '/') url.AppendChar('/');
    url.AppendText(upload ? "UploadFileV3.aspx?TransactionId=" : "DownloadFileV3.aspx?TransactionId=", -1);
    url.AppendUInt64(transactionId);
    AppendParameter(url, "NetworkId");
    url.AppendUInt64(shareId);
    AppendParameter(url, "NetworkDBId");
    url.AppendUInt(ids.CentralDBID);
    AppendParameter(url, "ShardDBId");
    url.AppendUInt(ids.ShardDBID);
    if (!upload) return url;
    AppendParameter(url, "LastModifiedDate");
    url.AppendInt64(FSStorageModifiedMilliseconds(fileTime));
    AppendParameter(url, "Size");
    url.AppendUInt64(size);
    AppendParameter(url, "ContentHash");
    // A null hash leaves the parameter in place with an empty value.
    if (contentHash != nullptr) url.AppendText(contentHash, -1);
    return url;
}

bool CFSStorageOperations::UploadFileHTTP(const std::vector<uint64_t>& shareIds, uint64_t transactionId,
                                          uint64_t shareId, uint64_t fileTime, CJUXStream* body, uint64_t declaredSize,
                                          const char* contentHash, DWORD* status, UploadFileHTTPAnswer& answer,
                                          IHTTPQueryController* controller) {
    *status = 0;
    const TJUXStringA url = BuildTransferUrl(true, transactionId, shareId, fileTime, declaredSize, contentHash);
    FSHttpHeaderList headers;
    BuildHeaders(shareIds, headers);
    const TJUXStringA prefix = GetThreadIdLogPrefix();
    JUXLogA(MainLogger(), JUX_LOG_DEBUG, kTag, "", "%hs UploadFileHTTP(trid: %I64u) started", prefix.CStr(),
            transactionId);
    CFSMemoryStream collected;
    CFSHTTPResponseStream response(&collected);
    DWORD httpStatus = 0;
    // The result is judged by httpStatus, which stays 0 when no answer arrives and so can't pass
    // for success.
    ExecuteQuery(url.CStr(), body, kFSChunkedBodyLength, &response, "application/octet-stream", headers, &httpStatus,
                 controller, 0);
    TJUXStringA text;
    if (httpStatus == 400) {
        response.ParseJson(text, status);
    } else {
        // An empty answer is counted and logged but does not decide the result: a 200 without a
        // body still returns true.
        if (collected.Length() == 0) {
            JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "No output stream for query: %hs", url.CStr());
            FSAddError(static_cast<int32_t>(kFSErrorNoOutputStream));
        } else {
            text.AppendText(reinterpret_cast<const char*>(collected.Data()), static_cast<int64_t>(collected.Length()));
        }
        Json::Value value;
        ParseJsonText(text.CStr(), static_cast<size_t>(text.GetLength()), value);
        answer.ShareId = shareId;
        answer.FromJson(value);
    }
    JUXLogA(MainLogger(), JUX_LOG_DEBUG, kTag, "",
            "%hs UploadFileHTTP=%ls output-stream (UploadFileHTTP(%u) of transaction id: %I64u ) = `%hs'",
            prefix.CStr(), HttpStatusName(static_cast<int32_t>(httpStatus)).CStr(), httpStatus, transactionId,
            text.CStr());
    return httpStatus == 200;
}

DWORD CFSStorageOperations::DownloadFileHTTP(const std::vector<uint64_t>& shareIds, uint64_t transactionId,
                                             uint64_t shareId, CFSHTTPResponseStream* response, DWORD* status,
                                             IHTTPQueryController* controller) {
    *status = 0;
    const TJUXStringA url = BuildTransferUrl(false, transactionId, shareId, 0, 0, nullptr);
    FSHttpHeaderList headers;
    BuildHeaders(shareIds, headers);
    DWORD httpStatus = 0;
    // No body, length 0 and no content type make this a GET.
    ExecuteQuery(url.CStr(), nullptr, 0, response, nullptr, headers, &httpStatus, controller, 0);
    // Status 0 comes through here too; with no envelope to read, *status keeps its zero.
    if (httpStatus != 200) {
        TJUXStringA data;
        response->ParseJson(data, status);
    }
    return httpStatus;
}
