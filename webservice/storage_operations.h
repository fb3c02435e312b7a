// CFSStorageOperations: the engine core's caller of the cloud storage. It moves file contents as
// plain HTTPS bodies ("UploadFileV3.aspx", "DownloadFileV3.aspx") and exchanges transactions with
// the sync service. Query parameters and framing: docs/formats/web-service.md.
//
// Model: one process-wide instance (getInstance) that the engine core initialises, starts and stops;
// it owns nothing beyond its CFSHTTPCaller part. Transfers run on the engine's executor threads,
// several at a time, each on its own pooled query; each blocks its thread for the transfer. Bodies
// are streamed in blocks (the query sends 16376-byte chunks and hands the writer at most 16384
// bytes), never held whole. A transfer is cancelled from another thread through its controller's
// query (AbortConnection) or through the caller's stop.
#pragma once

#include <cstdint>
#include <vector>

#include "webservice/http_caller.h"
#include "webservice/transaction_exchange.h"

// The body length that makes the query send the body chunked.
inline constexpr uint64_t kFSChunkedBodyLength = ~uint64_t{0};
// Counted when a transfer's answer has no bytes where an answer record was expected.
inline constexpr uint32_t kFSErrorNoOutputStream = 0x1700;

// The modification time as the storage expects it: milliseconds since 1970-01-01 UTC, signed (a time
// before 1970 is negative), truncated toward zero.
int64_t FSStorageModifiedMilliseconds(uint64_t fileTime);

class CFSStorageOperations : public CFSHTTPCaller {
public:
    // The engine core's instance, made on first use with the installed web-service host
    // (FSGetEngineCoreServices): the engine core installs its services before it first asks.
    static CFSStorageOperations& getInstance();

    explicit CFSStorageOperations(IFSEngineCoreServices* host) : CFSHTTPCaller(host) {}

    // The upload URL or the download URL (`upload` false) of a transaction: base URL, parameters
    // in the storage's order, decimal. The upload's extra parameters are ignored for a download.
    TJUXStringA BuildTransferUrl(bool upload, uint64_t transactionId, uint64_t shareId, uint64_t fileTime,
                                 uint64_t size, const char* contentHash);

    // Posts one file version, chunked. `body` is read to its end; `declaredSize` is the size with
    // which the caller built it ("Size"). True only for HTTP 200. `status` gets the envelope's status
    // of an HTTP 400 answer, else 0; `answer` is filled from every answer that is not HTTP 400.
    bool UploadFileHTTP(const std::vector<uint64_t>& shareIds, uint64_t transactionId, uint64_t shareId,
                        uint64_t fileTime, CJUXStream* body, uint64_t declaredSize, const char* contentHash,
                        DWORD* status, UploadFileHTTPAnswer& answer, IHTTPQueryController* controller);

    // Fetches one file version into `response` (its inner writer gets an HTTP 200 body block by
    // block). Returns the HTTP status (0 when none arrived or nothing was sent); `status` gets 0 for
    // HTTP 200, else the envelope's status of the collected answer (0 when there is none).
    DWORD DownloadFileHTTP(const std::vector<uint64_t>& shareIds, uint64_t transactionId, uint64_t shareId,
                           CFSHTTPResponseStream* response, DWORD* status, IHTTPQueryController* controller);

    // The transaction exchange on this caller (transaction_exchange.h).
    bool GetLatestTransactionIdV3(const std::vector<uint64_t>& shareIds, NetworkVersionVector& versions,
                                  DWORD* status) {
        return FSGetLatestTransactionIdV3(*this, Host(), shareIds, versions, status);
    }
    bool SynchronizeTransactionsV3(const std::vector<uint64_t>& shareIds, const SynchronizeTransactionsInput& input,
                                   SynchronizeTransactionsAnswer& answer, DWORD* status) {
        return FSSynchronizeTransactionsV3(*this, shareIds, input, answer, status);
    }
};
