// What the layers below the sync engine core read and ask of it: the share registry (folder lookup
// and database numbers), the host identity (id, authentication code, key pair, certificates and the
// storing of a registration), the web-site address, the database-file path, the operating-system text
// and the engine's settings tree. The engine core installs its implementation at start-up; until it
// does, and after it removes it, every lookup answers "unknown" (no folder, empty texts, host 0), so
// nothing below acts on a guess. Error codes go to the program-wide error counters
// (engine/state/error_counters.h), not through this interface.
//
// Threads: the instance pointer is atomic and may be read from any thread; the implementation's own
// calls must be thread-safe (the share registry takes its reader lock per lookup). The host identity's
// key-pair operations are serialised by their caller (the web-service client's registration lock);
// readers get reference-counted snapshots, so a new key never frees one that is still in use.
// Install or remove the instance only while no operation that reads it is running (start-up,
// shutdown, a test's set-up).
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/settings/settings.h"
#include "runtime/text/ref_string.h"

class CJUXRSA;  // runtime/openssl/rsa.h

// The database numbers of a share as the service needs them in headers and records.
struct FSShareDatabaseIds {
    uint8_t CentralDBID = 0;
    uint16_t ShardDBID = 0;
    bool IsHS = false;  // a high-security share: its calls need the account password
};

// The operating-system text the service expects in "X-Sync-OsVersion", from the (emulated) version
// record: major "." minor "." build " (" platform id ") ", ending with a blank; empty when the record
// cannot be read. The default GetOSVersionText answers with it.
TJUXStringW FSOSVersionText();

class IFSEngineCoreServices {
public:
    virtual ~IFSEngineCoreServices() = default;

    // ---- Share registry ----
    // The share's local folder (full engine path) when the share is known and joined here (state 2
    // Syncing or 3 UpToDate): sets folder and returns true. Otherwise false, folder unchanged.
    virtual bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) = 0;
    // The share's database numbers; false (ids untouched) for a share the registry does not hold.
    virtual bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids);

    // ---- Addresses and files ----
    // The service web site's base address, https without a trailing '/', UTF-8; empty when unknown.
    virtual TJUXStringA GetWebSiteAddress() = 0;
    // The state database file's path in the engine's '/' form; empty when unknown.
    virtual TJUXStringW GetDatabaseFilePath() = 0;
    // The operating-system version text (FSOSVersionText by default).
    virtual TJUXStringW GetOSVersionText();
    // The root of the engine's settings tree, or null when it is not loaded.
    virtual CJUXSetting* GetSettingsRoot();

    // ---- Host identity ----
    // This computer's host id (sent as a signed decimal); 0 while unregistered.
    virtual int64_t GetHostId();
    // The host's authentication code; false (code untouched) when there is none.
    virtual bool GetAuthCode(TJUXSecureStringA& authCode);
    // The identity's RSA key pair as a shared snapshot, or null when it holds none. The holder may keep
    // it across a reload or a new key: a replaced key is freed (and wiped) when its last holder lets go.
    virtual std::shared_ptr<const CJUXRSA> GetHostKeyPair();
    // Frees the current key pair and makes a new one (4096 bits, exponent 65537). False, with no key
    // pair held afterwards, when it cannot be made ("Cannot generate key-pair." is logged).
    virtual bool generateKeyPair();
    // Deletes the certificate whose id the named identity setting holds from the identity's store and
    // removes the setting. False when the setting is absent or the deletion failed.
    virtual bool removeCertificate(const WCHAR* settingName);
    // removeCertificate for "HRKCertID" and then "rsa_priv_acc_key_CertificateMD5Id", both always
    // attempted; true only when both succeeded.
    virtual bool removeCertificates();
    // Stores a new registration: the account e-mail, the host id and the authentication code, the
    // host certificate for the current key pair and the host storage key. False when any of them
    // could not be made or stored.
    virtual bool storeRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode);
};

// The installed instance, or null.
IFSEngineCoreServices* FSGetEngineCoreServices();

// Installs services (null removes them) and returns the previous instance. Not owned.
IFSEngineCoreServices* FSSetEngineCoreServices(IFSEngineCoreServices* services);

// The lookups through the installed instance, with the "unknown" answers when none is installed.
bool FSGetShareFolder(uint64_t shareId, TJUXStringW& folder);
TJUXStringA FSGetWebSiteAddress();
TJUXStringW FSGetDatabaseFilePath();
