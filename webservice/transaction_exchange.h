// The transaction exchange of the sync service ("SyncService.svc/EventExchangeV3/"): per share the
// newest transaction the service knows, and the synchronisation that sends local changes and brings
// back each share's upload and download queues. Wire format: docs/formats/web-service.md.
//
// Model: records are plain values of one thread. The two calls are written once over any
// CFSHTTPCaller and block the calling thread for the HTTP exchange; the share numbers are looked up
// through the caller's host per share id, each lookup taking the share registry's lock by itself.
//
// Paths: every path in an answer comes from outside. A queue element whose path does not stay
// inside its share, or whose operation this client does not know, is dropped alone (logged as a
// warning); the rest of its item is delivered.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/state/file_state.h"
#include "webservice/json_records.h"

class CFSHTTPCaller;
class IFSEngineCoreServices;

// The service path of the exchange, relative to the caller's base address.
inline constexpr char kFSEventExchangeServicePath[] = "SyncService.svc/EventExchangeV3/";

// Request of GetLatestTransactionIdV3: {"Networks": [NetworkInfo...] or null}.
class GetLatestTransactionIdInput : public IFSJsonSerializable {
public:
    std::vector<NetworkInfo> Networks;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override {
        (void)value;
        return false;
    }
};

// Answer of GetLatestTransactionIdV3: the document itself, null or an array of NetworkVersion. The
// first element that fails fails the read; the elements before it stay.
class NetworkVersionVector : public IFSJsonSerializable {
public:
    std::vector<NetworkVersion> Versions;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override;
};

// Request of SynchronizeTransactionsV3: the local changes and, per share, the synchronisation point
// up to which this client holds its download queue. Empty lists are written as null.
class SynchronizeTransactionsInput : public IFSJsonSerializable {
public:
    std::vector<TransactionWS> Transactions;
    std::vector<NetworkVersion> DownloadQueueIdsByNetwork;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override {
        (void)value;
        return false;
    }
};

// One share's part of the synchronisation answer.
class SynchronizeTransactionsAnswerItem : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    std::vector<TransactionWS> UploadQueue;
    std::vector<TransactionWS> DownloadQueue;
    uint64_t SynchronizationPoint = 0;

    void ToJson(Json::Value& value) const override;
    // Null, {} and [] are accepted as they are (nothing read). Otherwise "Network" and
    // "SynchronizationPoint" are required; a queue absent or null is empty; a queue element that does
    // not read fails the item; an element that reads but names an unknown operation, a path outside
    // its share or a content hash that is not hexadecimal is dropped alone with a warning.
    bool FromJson(const Json::Value& value) override;
};

// Answer of SynchronizeTransactionsV3: the document itself, an array of items. An item that fails
// is dropped (with a warning) and the rest delivered. Null gives no items; any other document that is
// not an array is refused (false, with a warning): it says nothing about the shares' queues.
class SynchronizeTransactionsAnswer : public IFSJsonSerializable {
public:
    std::vector<SynchronizeTransactionsAnswerItem> Items;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override;
};

// Whether a transaction's path may name an item of its share: not empty (a transaction never names
// the share folder itself) and confined by the engine's one check.
bool FSIsTransactionPathAcceptable(const TJUXStringW& path);

// The share's NetworkInfo: its id with the database numbers of the host's share registry (0 and 0
// for a share the registry does not hold, or without a host).
NetworkInfo FSNetworkInfoOfShare(IFSEngineCoreServices* host, uint64_t shareId);

// GetLatestTransactionIdV3 over `caller`: true when an answer came back (status 0 after HTTP 200, the
// service's status after HTTP 400); act on `versions` only when true and status 0. A malformed
// element gives false.
bool FSGetLatestTransactionIdV3(CFSHTTPCaller& caller, IFSEngineCoreServices* host, const std::vector<uint64_t>& shareIds,
                                NetworkVersionVector& versions, DWORD* status);

// SynchronizeTransactionsV3 over `caller`: true only when an answer came back with status 0; the
// status out still tells a refusal's status.
bool FSSynchronizeTransactionsV3(CFSHTTPCaller& caller, const std::vector<uint64_t>& shareIds,
                                 const SynchronizeTransactionsInput& input, SynchronizeTransactionsAnswer& answer,
                                 DWORD* status);

// A local file state as a transaction: TransactionId and DBVersion both the state's database
// version, the share id with database numbers 0 (the caller sets them), DELETE for a deleted state
// else WRITE, the vector, and the file (path, kind, time, size, upper-case hash). StatusCode stays.
void FileStateToTransactionWS(TransactionWS& transaction, const FileState& state);

// A transaction of the service as a file state: share, deleted flag, vector, versions, path, time cut
// to whole seconds, directory flag, size (0 for a directory) and the hash decoded from hex (kept when
// the transaction has none). Fields not named keep their values. False, with `state` unchanged, when
// the path is not acceptable (FSIsTransactionPathAcceptable), the operation is unknown or the hash
// holds a character that is not a hexadecimal digit.
bool TransactionWSToFileState(const TransactionWS& transaction, FileState& state);
