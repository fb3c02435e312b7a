/*
 * Computes the panel's rows, list height, head name and button action from the values passed in,
 * without touching a window. IsListedComputer is the single filter: ListedComputers applies it and
 * DeviceRows builds on the result. ThisComputerName searches the unfiltered list, since the filter
 * drops this computer.
 */
#include "app/windows/popups/device_list_rules.h"

#include <algorithm>

#include "app/shell/ui_utilities.h"
#include "engine/state/share_info.h"
#include "runtime/text/messages.h"

namespace {

constexpr uint32_t kTextOnline = 189;
constexpr uint32_t kTextOffline = 216;
constexpr int32_t kRowHeight = 42;
constexpr size_t kMostRows = 5;
constexpr int32_t kHeadNameLength = 35;

}  // namespace

bool IsListedComputer(const ShareClientInfo& client, uint64_t localClientId) {
    return client.IsMember && client.IsOwn && client.ClientId != localClientId;
}

std::vector<ShareClientInfo> ListedComputers(const std::vector<ShareClientInfo>& clients, uint64_t localClientId) {
    std::vector<ShareClientInfo> listed;
    for (const ShareClientInfo& client : clients) {
        if (IsListedComputer(client, localClientId)) listed.push_back(client);
    }
    return listed;
}

// An empty list still gets 84 px, and four computers give min(6, 5) * 42 = 210. The cap is applied
// before the cast, so a large count cannot overflow the result.
int32_t DeviceListMaxHeight(size_t count) { return kRowHeight * static_cast<int32_t>(std::min(count + 2, kMostRows)); }

bool ThisComputerName(const std::vector<ShareClientInfo>& clients, uint64_t localClientId, TJUXStringW* name) {
    for (const ShareClientInfo& client : clients) {
        // Membership is not asked here, so this computer has its name even before it joins.
        if (client.ClientId != localClientId) continue;
        *name = client.ClientName;
        ShortenText(name, kHeadNameLength, true);
        return true;
    }
    return false;
}

std::vector<DeviceNamePair> DeviceRows(const std::vector<ShareClientInfo>& clients, uint64_t localClientId) {
    std::vector<DeviceNamePair> rows;
    for (const ShareClientInfo& client : ListedComputers(clients, localClientId)) {
        DeviceNamePair row;
        row.name = client.ClientName;
        row.status = JUXLoadMessage(client.IsOnline ? kTextOnline : kTextOffline);
        row.online = client.IsOnline;
        rows.push_back(row);
    }
    return rows;
}

DeviceButtonAction DeviceButtonPressed(bool busy, bool joinedLocally, int32_t shareState) {
    if (busy) return DeviceButtonAction::kNone;
    if (joinedLocally) return DeviceButtonAction::kLeave;
    // Reached only when idle and not joined.
    return shareState == kShareJoinable ? DeviceButtonAction::kStartJoin : DeviceButtonAction::kNone;
}
