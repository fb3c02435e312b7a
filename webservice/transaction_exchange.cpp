/*
 * Turns transaction records into JSON and back, runs the two exchange calls through a
 * CFSHTTPCaller, and converts between transactions and local file states. Requests write their
 * lists through WriteList; a synchronisation answer is read from the outside in: answer, item,
 * queue, element. Failures there are contained on the way up: a refused element costs only itself,
 * an unreadable one costs its item, and a document that is neither null nor a list costs the whole
 * answer. RefusalReason is the one gate for both the queue reader and the conversion to a file
 * state, so the two accept the same transactions.
 */
#include "webservice/transaction_exchange.h"

#include <cstring>

#include "engine/state/engine_core_services.h"
#include "engine/state/engine_paths.h"
#include "runtime/log/logger.h"
#include "webservice/http_caller.h"

namespace {

constexpr char kTag[] = "TransactionExchange";

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Null for a missing member and for a value that is not an object; the type test comes first
// because JsonCpp's find may not be called on an array or a scalar. The pointer refers into
// `value` and lives no longer than it.
const Json::Value* Member(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::strlen(name));
}

// Indexing turns a null value into an array on the first element, so an empty list never touches
// `value` and it stays null. `value` must arrive null or as an array.
template <class Record>
void WriteList(const std::vector<Record>& list, Json::Value& value) {
    Json::ArrayIndex index = 0;
    for (const Record& record : list) record.ToJson(value[index++]);
}

// Only null, {} and [] count as empty. A scalar such as 0 or "" does not, and so fails later for
// want of a "Network" member.
bool IsEmptyAnswerItem(const Json::Value& value) {
    return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// Empty text passes, which lets a transaction without a hash through. "0aF9" passes; "0x1F" fails
// at the 'x'.
bool IsHexText(const TJUXStringA& text) {
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Why a queue element that read cannot be carried out; null when it can.
const char* RefusalReason(const TransactionWS& transaction) {
    // The first failing test gives the reason, so an unknown operation with a bad path is logged
    // as "unknown operation". An empty path is reported as outside its share.
    if (!transaction.IsKnownOperation()) return "unknown operation";
    if (!FSIsTransactionPathAcceptable(transaction.File.FullPath)) return "path outside its share";
    // A digit that is not hexadecimal would decode to a digest the content never had.
    if (!IsHexText(transaction.File.ContentHash)) return "content hash not hexadecimal";
    return nullptr;
}

// Reads one queue. An element that does not read fails the queue (the elements before it stay); one
// that reads but cannot be carried out is left out with a warning.
bool ReadQueue(const Json::Value* member, const char* queueName, std::vector<TransactionWS>& queue) {
    if (member == nullptr || member->isNull()) return true;
    if (!member->isArray()) return false;
    for (const Json::Value& element : *member) {
        // A fresh record for each element, so nothing read from one element can linger in the
        // next.
        TransactionWS transaction;
        if (!transaction.FromJson(element)) return false;
        if (const char* reason = RefusalReason(transaction)) {
            JUXLogA(MainLogger(), JUX_LOG_WARNING, kTag, "",
                    "Dropped %hs transaction of share %I64u, TransactionId %I64u: %hs.", queueName,
                    transaction.Network.NetworkId, transaction.TransactionId, reason);
            continue;
        }
        queue.push_back(std::move(transaction));
    }
    return true;
}

}  // namespace

// ---- Records ----

void GetLatestTransactionIdInput::ToJson(Json::Value& value) const { WriteList(Networks, value["Networks"]); }

void NetworkVersionVector::ToJson(Json::Value& value) const { WriteList(Versions, value); }

bool NetworkVersionVector::FromJson(const Json::Value& value) {
    // Null adds no versions and is also what ToJson leaves for an empty list, so an empty vector
    // survives the round trip. Elements are appended; versions already held are not cleared.
    if (value.isNull()) return true;
    if (!value.isArray()) return false;
    for (const Json::Value& element : value) {
        NetworkVersion version;
        if (!version.FromJson(element)) return false;
        Versions.push_back(version);
    }
    return true;
}

void SynchronizeTransactionsInput::ToJson(Json::Value& value) const {
    WriteList(Transactions, value["Transactions"]);
    WriteList(DownloadQueueIdsByNetwork, value["DownloadQueueIdsByNetwork"]);
}

void SynchronizeTransactionsAnswerItem::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    WriteList(UploadQueue, value["UploadQueue"]);
    WriteList(DownloadQueue, value["DownloadQueue"]);
    value["SynchronizationPoint"] = Json::Value(static_cast<Json::UInt64>(SynchronizationPoint));
}

bool SynchronizeTransactionsAnswerItem::FromJson(const Json::Value& value) {
    // An empty item succeeds with its fields untouched, so the answer still lists it, with empty
    // queues and synchronisation point 0.
    if (IsEmptyAnswerItem(value)) return true;
    const Json::Value* network = Member(value, "Network");
    // Read before the queues, so that the warnings about a dropped element or item can name the
    // share.
    if (network == nullptr || !Network.FromJson(*network)) return false;
    if (!ReadQueue(Member(value, "UploadQueue"), "upload", UploadQueue)) return false;
    if (!ReadQueue(Member(value, "DownloadQueue"), "download", DownloadQueue)) return false;
    // Tested here so that an absent point fails the item however the field reader treats a missing
    // member.
    if (Member(value, "SynchronizationPoint") == nullptr) return false;
    return ReadJsonUInt64Field(value, "SynchronizationPoint", &SynchronizationPoint);
}

void SynchronizeTransactionsAnswer::ToJson(Json::Value& value) const { WriteList(Items, value); }

bool SynchronizeTransactionsAnswer::FromJson(const Json::Value& value) {
    if (value.isNull()) return true;
    if (!value.isArray()) {
        // Not "nothing to do": an answer of another shape says nothing about the shares' queues.
        JUXLogA(MainLogger(), JUX_LOG_WARNING, kTag, "", "Refused a transaction answer that is not a list.");
        return false;
    }
    for (const Json::Value& element : value) {
        // Local to the pass: when an item fails halfway, the queue elements it had already read go
        // with it.
        SynchronizeTransactionsAnswerItem item;
        if (!item.FromJson(element)) {
            // The share's queues are skipped for this pass; the service sends them again next time.
            JUXLogA(MainLogger(), JUX_LOG_WARNING, kTag, "", "Dropped the answer of share %I64u: malformed.",
                    item.Network.NetworkId);
            continue;
        }
        Items.push_back(std::move(item));
    }
    return true;
}

// ---- Calls ----

bool FSIsTransactionPathAcceptable(const TJUXStringW& path) { return !path.IsEmpty() && IsConfinedRelativePath(path); }

NetworkInfo FSNetworkInfoOfShare(IFSEngineCoreServices* host, uint64_t shareId) {
    NetworkInfo info;
    info.NetworkId = shareId;
    FSShareDatabaseIds ids;
    // `ids` is used only after a successful lookup. An unregistered share is still described, by
    // its id and the default database numbers.
    if (host != nullptr && host->LookupShare(shareId, &ids)) {
        info.NetworkDBId = ids.CentralDBID;
        info.ShardDBId = ids.ShardDBID;
    }
    return info;
}

bool FSGetLatestTransactionIdV3(CFSHTTPCaller& caller, IFSEngineCoreServices* host,
                                const std::vector<uint64_t>& shareIds, NetworkVersionVector& versions, DWORD* status) {
    GetLatestTransactionIdInput input;
    // One entry per share id, in the order given; a share the host does not know is sent too.
    for (uint64_t shareId : shareIds) input.Networks.push_back(FSNetworkInfoOfShare(host, shareId));
    return caller.Call(shareIds, versions, input, caller.BaseUrl().CStr(), kFSEventExchangeServicePath,
                       "GetLatestTransactionIdV3", status, 0, nullptr);
}

bool FSSynchronizeTransactionsV3(CFSHTTPCaller& caller, const std::vector<uint64_t>& shareIds,
                                 const SynchronizeTransactionsInput& input, SynchronizeTransactionsAnswer& answer,
                                 DWORD* status) {
    bool answered = caller.Call(shareIds, answer, input, caller.BaseUrl().CStr(), kFSEventExchangeServicePath,
                                "SynchronizeTransactionsV3", status, 0, nullptr);
    // The caller also returns true when the service refused with a status of its own, so the
    // status must be tested as well. It is read only after an answer, and `status` must then point
    // to a DWORD.
    return answered && *status == 0;
}

// ---- Conversions ----

void FileStateToTransactionWS(TransactionWS& transaction, const FileState& state) {
    transaction.TransactionId = state.dbVersion;
    transaction.DBVersion = state.dbVersion;
    // Clears database numbers left from an earlier use of the record before the share id is set.
    transaction.Network = NetworkInfo();
    transaction.Network.NetworkId = state.shareId;
    transaction.Operation = state.deleted ? kTransactionOperationDelete : kTransactionOperationWrite;
    transaction.VersionVector = state.versionVector;
    transaction.File.FullPath = state.path;
    transaction.File.IsFile = !state.directory;
    transaction.File.LastModifiedDate = state.lastModified;
    transaction.File.Size = state.size;
    transaction.File.ContentHash = TJUXStringA::ConvertWideUtf8(state.getContentHashText());
}

bool TransactionWSToFileState(const TransactionWS& transaction, FileState& state) {
    // Runs before the first assignment, which is what leaves `state` unchanged on refusal. It also
    // covers transactions that did not come through ReadQueue.
    if (RefusalReason(transaction) != nullptr) return false;
    state.shareId = transaction.Network.NetworkId;
    state.deleted = transaction.Operation == kTransactionOperationDelete;
    state.versionVector = transaction.VersionVector;
    state.dbVersion = transaction.DBVersion;
    state.transactionId = transaction.TransactionId;
    state.path = transaction.File.FullPath;
    state.lastModified = TruncateToSeconds(transaction.File.LastModifiedDate);
    state.directory = !transaction.File.IsFile;
    // A size sent for a directory is ignored: Size 4096 with IsFile false gives 0.
    state.size = transaction.File.IsFile ? transaction.File.Size : 0;
    if (!transaction.File.ContentHash.IsEmpty()) {
        TJUXStringW hex = TJUXStringW::ConvertUtf8(transaction.File.ContentHash);
        // Only hexadecimal digits reach this point, because RefusalReason has already turned away
        // any other character.
        HexToBytes(state.contentHash, hex.CStr(), hex.GetLength());
    }
    return true;
}
