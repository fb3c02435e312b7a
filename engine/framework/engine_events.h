// The engine's events: plain records named after what happened, carried by the event hub (event_hub.h).
//
// Each type has a static getName whose text is "<type>::getName"; the hub keys the type by the address
// of that text, which is one inline variable per type and so one address across the program. Records
// are copied into every queued delivery: strings share their reference-counted blocks, containers are
// copied whole. The records that carry a share are in share_events.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "runtime/text/ref_string.h"

#define VESKU_EVENT_NAME(Type)                              \
    static constexpr char kEventName[] = #Type "::getName"; \
    static const char* getName() { return kEventName; }

// Orders wide strings by their UTF-16 code units (map keys of the events).
struct WideStringLess {
    bool operator()(const TJUXStringW& a, const TJUXStringW& b) const {
        return std::u16string_view(a.CStr(), a.GetLength()) < std::u16string_view(b.CStr(), b.GetLength());
    }
};

struct ShareListChangedEvent {
    VESKU_EVENT_NAME(ShareListChangedEvent)
};

struct QuotaInfoUpdatedEvent {
    VESKU_EVENT_NAME(QuotaInfoUpdatedEvent)
    bool valid = false;  // the quota query succeeded; the figures are 0 when it failed
    uint64_t totalQuota = 0;
    uint64_t usedFileSize = 0;
    uint64_t previousVersionsSize = 0;
};

struct StorageQuotaChangedEvent {
    VESKU_EVENT_NAME(StorageQuotaChangedEvent)
    uint64_t totalQuota = 0;
    uint64_t usedFileSize = 0;
    uint64_t previousVersionsSize = 0;
};

struct StorageQuotaExceededEvent {
    VESKU_EVENT_NAME(StorageQuotaExceededEvent)
    uint64_t shareId = 0;
    bool exceeded = false;
};

struct GatewayConnectedEvent {
    VESKU_EVENT_NAME(GatewayConnectedEvent)
    TJUXStringW gateway;  // the gateway's address as the transport reports it
};

struct GatewayDisconnectedEvent {
    VESKU_EVENT_NAME(GatewayDisconnectedEvent)
    uint32_t reason = 0;  // the transport's code
};

struct GatewayAuthDoneEvent {
    VESKU_EVENT_NAME(GatewayAuthDoneEvent)
    bool success = false;
};

struct EngineStartupFinishedEvent {
    VESKU_EVENT_NAME(EngineStartupFinishedEvent)
    bool success = false;
};

struct EngineStoppedEvent {
    VESKU_EVENT_NAME(EngineStoppedEvent)
};

struct SyncPauseStateChangedEvent {
    VESKU_EVENT_NAME(SyncPauseStateChangedEvent)
};

struct SyncResumedEvent {
    VESKU_EVENT_NAME(SyncResumedEvent)
};

struct StorageTransactionProcessedEvent {
    VESKU_EVENT_NAME(StorageTransactionProcessedEvent)
    static constexpr int32_t kUpload = 1;
    int32_t kind = kUpload;
    uint64_t shareId = 0;
    uint64_t transactionId = 0;  // the upload's entry in the storage peer's pending set
};

// Bytes of one file in transfer.
struct TransferBytes {
    uint64_t total = 0;
    uint64_t remaining = 0;
    bool operator==(const TransferBytes&) const = default;
};

struct TransferProgressChangedEvent {
    VESKU_EVENT_NAME(TransferProgressChangedEvent)
    uint64_t shareId = 0;
    std::map<TJUXStringW, TransferBytes, WideStringLess> files;  // relative path -> bytes
    std::set<uint64_t> downloadingPeers;                         // peers with running downloads of the share
    std::set<uint64_t> uploadingPeers;                           // peers with running uploads of the share
};

// What one connected computer still has to send of one share.
struct DownSyncStatusEntry {
    uint64_t shareId = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
    bool operator==(const DownSyncStatusEntry&) const = default;
};

struct DownSyncStatusChangedEvent {
    VESKU_EVENT_NAME(DownSyncStatusChangedEvent)
    std::map<uint64_t, std::vector<DownSyncStatusEntry>> clients;  // client id -> entries
};

struct SyncStatusCounts {
    uint64_t filesToUpload = 0;
    uint64_t bytesToUpload = 0;
    uint64_t filesToDownload = 0;
    uint64_t bytesToDownload = 0;
    bool operator==(const SyncStatusCounts&) const = default;
};

struct SyncStatusChangedEvent {
    VESKU_EVENT_NAME(SyncStatusChangedEvent)
    std::map<uint64_t, SyncStatusCounts> shares;  // share id -> counts
};

struct ClientConnectionDroppedEvent {
    VESKU_EVENT_NAME(ClientConnectionDroppedEvent)
    uint64_t clientId = 0;
};

struct VeskuAppExitingEvent {
    VESKU_EVENT_NAME(VeskuAppExitingEvent)
};
