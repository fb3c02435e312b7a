// HostIdentity: who this computer is to the service. It owns the account's registration (host id,
// authentication code, database id), the host key pair with its self-signed certificate (kept in the
// certificate store under "HRKCertID"), the host storage key that seals every share's data key (kept
// RSA-wrapped as "HSK", in the clear only in the locked heap), the state database's file and the
// service addresses, all read from and written to the engine's settings tree.
//
// Snapshots: every reader takes an immutable HostIdentityData (shared_ptr) and may keep it as long as it
// likes; load, a new key pair, a registration or a new database id build a new one and publish it. A
// key pair, certificate or storage key that a new snapshot no longer holds is freed, and the storage key
// wiped, when its last holder lets go, so no reader ever sees a key freed under it.
//
// Threads and locks: any thread reads snapshots (the publish lock guards only the pointer); the
// operations that change the record (load, generateKeyPair, storeRegistration, setDBId,
// removeCertificate) run one at a time under the record's lock. Order: the record's lock, then the
// settings tree's own lock (taken by each node operation), then the publish lock.
//
// Settings (root = the engine's key; "Debug" its developer subkey): "JUXAccount", "HostID" (64-bit,
// signed; absent or all ones reads as 0, unregistered), "AuthCode" (protected text; a plain value found
// at load is sealed when the load stores), "DBID" (32-bit; absent = all ones), "HRKCertID" (40 hex
// digits; "RSAHostKeyCertificateMD5Id" migrates into it), "rsa_priv_acc_key_CertificateMD5Id" (removed
// at every load), "HSK" (Base64 of the wrapped storage key), "DatabaseFile" (default "vesku.db"; a
// relative name lives in the per-user data folder); under "Debug": "LogLevel", "MainBaseURL",
// "GatewaySourceURL", "WebServiceURL", "StorageBaseURL", "StorageURL", "GatewayPort" (32-bit; absent, 0 or
// above 65535: 443).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/containers/buffer.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/settings/settings.h"
#include "runtime/text/ref_string.h"

// The service's own host names when no "Debug" override names others.
inline constexpr char kFSDefaultSiteHost[] = "www.vesku.example";
inline constexpr char kFSDefaultStorageHost[] = "storage.vesku.example";
// The path of the gateway list on the web site.
inline constexpr char kFSGatewayListPath[] = "/Host/GetGWList.ashx";

// The clear host storage key: 32 bytes in the locked heap, wiped when freed.
class HostStorageKey {
public:
    static constexpr size_t kLength = 32;
    // A zeroed key; Valid() is false when the locked heap had no room.
    HostStorageKey();
    ~HostStorageKey();
    HostStorageKey(const HostStorageKey&) = delete;
    HostStorageKey& operator=(const HostStorageKey&) = delete;

    bool Valid() const { return m_bytes != nullptr; }
    const BYTE* Data() const { return m_bytes; }
    BYTE* Data() { return m_bytes; }

private:
    BYTE* m_bytes;
};

// One published state of the identity. Immutable once published.
struct HostIdentityData {
    uint32_t DBID = 0xFFFFFFFFu;  // all ones: none handed out yet
    int64_t HostID = 0;           // 0: not registered
    std::shared_ptr<const CJUXRSA> keyPair;
    std::shared_ptr<const TJUXByteBuffer> certificate;  // DER
    TJUXSecureStringA AuthCode;
    TJUXStringW DatabaseFile;                          // full path, '/' form
    TJUXStringW GatewaySourceURL;                      // the gateway list
    uint16_t GatewayPort = 443;                        // the port of every gateway
    TJUXStringA WebServiceURL;                         // the web service's base
    TJUXStringA StorageURL;                            // storage transfers' base; ends with "/"
    TJUXStringA WebSiteURL;                            // "https://" and the site host
    std::shared_ptr<const HostStorageKey> storageKey;  // null: none opened
};

class HostIdentity {
public:
    // Makes a new host key pair into the holder; false on failure.
    using KeyGenerator = std::function<bool(CJUXRSA&)>;

    // An identity over the tree below `root` and `store` (neither owned; both outlive the identity).
    // `generator` defaults to a fresh 4096-bit key with exponent 65537.
    HostIdentity(CJUXSetting* root, IJUXCertStore* store, KeyGenerator generator = {});
    ~HostIdentity();
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

    // The process's identity over the application's settings tree and the default certificate store,
    // created on the first call, then loaded (again at every call). False when there is no settings tree.
    static bool getInstance();
    // The process's identity (null before getInstance made it).
    static HostIdentity* instance();
    // Frees the process's identity, so a later getInstance builds and loads it afresh.
    static void destroyInstance();

    // Reads the whole record from the settings (and the key pair from the store), opening the storage
    // key; writes the settings back when the load changed them. Always true.
    bool load();

    // The current state; never null.
    std::shared_ptr<const HostIdentityData> snapshot() const;

    // "JUXAccount", empty when absent.
    TJUXStringW getAccountEmail();
    // True when a key pair with its private half, an authentication code and the clear storage key are
    // all there: without the storage key no share key can be sealed or opened.
    bool hasAccount();

    // Replaces the key pair by a new one; false (no key pair held) when it cannot be made.
    bool generateKeyPair();
    // Stores a registration (see the .cpp); false when any piece cannot be made or stored, or when
    // `hostId` is 0 or all ones.
    bool storeRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode);
    // Keeps the database id and the host id and stores both; the write's result.
    bool setDBId(uint32_t dbId, int64_t hostId);
    // Deletes the certificate the named setting identifies and removes the setting (always); the
    // store's result, false when the setting is absent.
    bool removeCertificate(const WCHAR* settingName);
    // removeCertificate for "HRKCertID", then "rsa_priv_acc_key_CertificateMD5Id"; true when both were.
    bool removeCertificates();

    CJUXSetting* settingsRoot() const { return m_root; }

private:
    void publish(std::shared_ptr<const HostIdentityData> data);
    // A new storage key into `data`, wrapped under data.keyPair into "HSK"; false when it cannot be.
    bool createStorageKey(HostIdentityData& data);
    bool removeCertificateLocked(const WCHAR* settingName);
    void readAddresses(HostIdentityData& data);
    bool storeSettings();

    std::mutex m_lock;  // the record's lock
    mutable std::mutex m_publishLock;
    std::shared_ptr<const HostIdentityData> m_data;
    CJUXSetting* m_root;
    IJUXCertStore* m_store;
    KeyGenerator m_generator;
};
