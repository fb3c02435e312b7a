// Log texts of the cloud sync that the storage peer, the storage transfer and the transfer jobs
// above share: the service's status codes and a share.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

class CFSShareCollection;

// The sync and storage service's status as a log text ("Success", "Cloud quota exceeded",
// "Unknown transaction", ...); "Unknown error" for a code the engine does not know.
TJUXStringW WsStatusText(DWORD status);

// A share in the log: "[Id <id> - <name>]" when the collection knows it, else "[Id <id>]" (also
// without a collection).
TJUXStringW ShareIdToString(CFSShareCollection* shares, uint64_t shareId);
