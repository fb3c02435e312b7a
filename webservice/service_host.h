// What the web-service client uses of the engine core beyond the engine's state layer: the host
// identity, the share registry's database numbers and the operating-system text. It extends the
// engine-core services of engine/state, so the engine core installs one object for both; error codes
// go to the program-wide error counters (engine/state/error_counters.h).
//
// Model: one object supplied by the engine core (tests give a fake); every method may be called from
// any thread, and the implementation takes whatever locks its data needs (the share registry's
// reader lock for a lookup).
#pragma once

#include <cstdint>

#include "engine/state/engine_core_services.h"
#include "runtime/ref_string.h"
#include "runtime/settings.h"

// The operating-system text the service expects in "X-Sync-OsVersion", from the (emulated) version
// record: major "." minor "." build " (" platform id ") ", ending with a blank; empty when the record
// cannot be read. An engine core may answer GetOSVersionText with it.
TJUXStringW FSOSVersionText();

// The database numbers of a share as the service needs them in headers and records.
struct FSShareDatabaseIds {
    uint8_t CentralDBID = 0;
    uint16_t ShardDBID = 0;
    bool IsHS = false;  // a high-security share: its calls need the account password
};

class IFSWebServiceHost : public IFSEngineCoreServices {
public:
    // The host id of this computer (sent as a signed decimal).
    virtual int64_t GetHostId() = 0;
    // The host's authentication code; false when there is none.
    virtual bool GetAuthCode(TJUXSecureStringA& authCode) = 0;
    // The operating-system version text: major.minor.build (platform id) and a trailing blank.
    virtual TJUXStringW GetOSVersionText() = 0;
    // The share's database numbers; false (ids left 0) for a share the registry does not hold.
    virtual bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) = 0;

    // ---- The host identity's registration (what registering and unregistering change) ----
    // Stores the account e-mail, the host id and the authentication code of a new registration;
    // false when they could not be stored.
    virtual bool StoreRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode) = 0;
    // Removes the host's certificates (the unregistration's clean-up); false when one could not be removed.
    virtual bool RemoveCertificates() = 0;
    // The root of the engine's settings tree, or null when it is not loaded.
    virtual CJUXSetting* GetSettingsRoot() = 0;
};

// The installed engine-core services when they also serve the web-service client, else null.
IFSWebServiceHost* FSGetWebServiceHost();
