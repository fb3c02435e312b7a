// The runtime start-up and the small process services beside it.
//
// JUXRuntimeInit is called once by the application before any other runtime service; it fixes the
// error mode, binds the runtime's function table, fills the product and version texts, prepares
// the per-thread error texts, the time-bias cache and the random pool, and starts the socket
// library. A second call returns the first call's result without redoing anything.
// JUXRuntimeInfo is written by the start-up only and read without locks afterwards.
#pragma once

#include "platform/base/security.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

struct JUXRuntimeInfoRecord {
    void* mainLogger = nullptr;  // the application's main logger, set by the application
    TJUXStringW productName[3];  // "Vesku" each: User-Agent, certificate store and logs, logs
    TJUXStringW version;         // "1.0.0.10964"
    TJUXStringW shortVersion;    // "1.0.10964"
    TJUXStringW productNameCopy[3];
    TJUXStringW versionCopy;
    TJUXStringW shortVersionCopy;
    DWORD versionNumbers[4] = {};  // 1, 0, 0, 10964 (read by the updater)
};

extern JUXRuntimeInfoRecord JUXRuntimeInfo;

// Runs the start-up steps in order and stops at the first that fails (false); steps already
// done stay done. Later calls return the first call's result.
bool JUXRuntimeInit();

// Fills the two service-context flags of the runtime table once (a concurrent caller waits for
// the first). This client never runs as a system service and never under a system account, so
// both stay false: the certificate store then keeps to the user's own places, also when the
// program runs as root.
void JUXDetectServiceContext();

// The shared attributes for created files, folders and named objects: owner-only (files 0600,
// folders 0700), not inheritable. Built on first call; never null.
SECURITY_ATTRIBUTES* JUXGetSecurityAttributes();

struct JUXProcess {
    DWORD processId;
    HANDLE process;
};

// Starts the program named by the first word of `commandLine` with the remaining words as its
// arguments (no shell, no inherited handles). On success fills `record` and returns 0; otherwise
// returns the mapped system error with the record cleared. A handle the record held is closed first.
DWORD JUXCreateProcess(JUXProcess* record, const WCHAR* commandLine);

// Closes the record's process handle unless it is 0 or INVALID_HANDLE_VALUE, then sets it to 0.
void JUXCloseHandleIfValid(JUXProcess* record);
