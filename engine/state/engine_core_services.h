// What the engine's state layer reads of the sync engine core, which sits above it: the share
// folder lookup of the share registry, the host identity's web-site address and its database-file
// path. The engine core installs its implementation at start-up; until it does, and after it removes
// it, every lookup answers "unknown" (no folder, empty texts), so nothing below acts on a guess.
//
// Threads: the instance pointer is atomic and may be read from any thread; the implementation's own
// calls must be thread-safe (the share registry takes its reader lock per lookup). Install or remove
// the instance only while no operation that reads it is running (start-up, shutdown, a test's set-up).
#pragma once

#include <cstdint>

#include "runtime/ref_string.h"

class IFSEngineCoreServices {
public:
    virtual ~IFSEngineCoreServices() = default;

    // The share's local folder (full engine path) when the share is known and joined here (state 2
    // Syncing or 3 UpToDate): sets folder and returns true. Otherwise false, folder unchanged.
    virtual bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) = 0;

    // The service web site's base address, https without a trailing '/', UTF-8; empty when unknown.
    virtual TJUXStringA GetWebSiteAddress() = 0;

    // The state database file's path in the engine's '/' form; empty when unknown.
    virtual TJUXStringW GetDatabaseFilePath() = 0;
};

// The installed instance, or null.
IFSEngineCoreServices* FSGetEngineCoreServices();

// Installs services (null removes them) and returns the previous instance. Not owned.
IFSEngineCoreServices* FSSetEngineCoreServices(IFSEngineCoreServices* services);

// The lookups through the installed instance, with the "unknown" answers when none is installed.
bool FSGetShareFolder(uint64_t shareId, TJUXStringW& folder);
TJUXStringA FSGetWebSiteAddress();
TJUXStringW FSGetDatabaseFilePath();
