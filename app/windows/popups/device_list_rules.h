// What the device list panel decides without a window: which of the account's computers it lists, how tall
// its list may grow, the name in its head and what its start/stop button does.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/gui_interface.h"
#include "runtime/text/ref_string.h"

// One row's data.
struct DeviceNamePair {
    TJUXStringW name;
    TJUXStringW status;
    bool joined = false;
    bool unused1 = false;
    bool unused2 = false;
    bool unused3 = false;
    bool online = false;
};

// A computer is a row when it takes part in the share, belongs to the account and is not this computer.
bool IsListedComputer(const ShareClientInfo& client, uint64_t localClientId);
// The listed computers in the order received.
std::vector<ShareClientInfo> ListedComputers(const std::vector<ShareClientInfo>& clients, uint64_t localClientId);
// The list's maximum height: 42 px for each of count + 2 rows, at most 5 rows.
int32_t DeviceListMaxHeight(size_t count);
// The head's name of this computer: its record's name cut to 35 characters ("..." at the end); false, name
// untouched, when the list has no record of this computer.
bool ThisComputerName(const std::vector<ShareClientInfo>& clients, uint64_t localClientId, TJUXStringW* name);
// The rows of the listed computers, status texts from the catalogue ("online", "offline").
std::vector<DeviceNamePair> DeviceRows(const std::vector<ShareClientInfo>& clients, uint64_t localClientId);

enum class DeviceButtonAction : int32_t {
    kNone,       // busy, or nothing to start
    kLeave,      // post the leave call and spin until its answer
    kStartJoin,  // hand the share to the page's join flow and close
};
DeviceButtonAction DeviceButtonPressed(bool busy, bool joinedLocally, int32_t shareState);
