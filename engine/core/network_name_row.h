// One row of the central database's share-name list: what the service says about a share of the
// account, keyed by share id where it is passed around (the share collection merges these rows into its
// records). A plain value.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/text/ref_string.h"

struct NetworkNameRow {
    TJUXStringW Name;
    TJUXStringW InviterEmail;
    TJUXStringW InviterFirstName;
    TJUXStringW InviterLastName;
    uint8_t CentralDBID = 0;
    uint8_t Spare = 0;  // the list's tenth column as received; nothing reads it
    uint16_t ShardDBId = 0;
    bool IsMember = false;  // this host is a member of the share
    bool HasStorage = false;
    bool IsOwner = false;
    bool HasInvitation = false;
    bool IsHS = false;
};

using NetworkNameRows = std::map<uint64_t, NetworkNameRow>;
