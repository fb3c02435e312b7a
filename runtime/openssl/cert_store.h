// Certificate stores: finding certificates by subject, keeping a certificate with its private key by
// thumbprint, deleting one, and verifying a peer's chain (docs/formats/cert-store.md).
//
// CJUXWindowsCertStore keeps the interface and results of the system stores over files: each location
// is a folder (current user: <config>/certs, local machine and current service: <config>/machine-certs)
// holding one folder per store name ("MY", "root", "trust", "ca"), each certificate as <thumbprint>.der
// and its private key, sealed with the data-protection service, as <thumbprint>.key (0600; folders 0700).
// Every "root" also trusts the system CA bundle. OpenSSL parses, hashes and verifies.
//
// Threads: the store has no lock; each operation opens its own files, so several threads may share one
// store. Files are replaced through a temp file and a rename.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/openssl/rsa.h"

// Constructor flags: locations, then store names.
#define JUX_CERT_STORE_LOCAL_MACHINE 0x1u
#define JUX_CERT_STORE_CURRENT_SERVICE 0x2u
#define JUX_CERT_STORE_CURRENT_USER 0x4u
#define JUX_CERT_STORE_MY 0x10000u
#define JUX_CERT_STORE_ROOT 0x20000u
#define JUX_CERT_STORE_TRUST 0x40000u
#define JUX_CERT_STORE_CA 0x80000u

// System-store location values kept in the location list.
#define JUX_CERT_LOCATION_CURRENT_USER 0x10000u
#define JUX_CERT_LOCATION_LOCAL_MACHINE 0x20000u
#define JUX_CERT_LOCATION_CURRENT_SERVICE 0x40000u

// Capability bits and VerifyChain flags.
#define JUX_CERT_VERIFY_CHAIN 0x1u
#define JUX_CERT_VERIFY_SERVER_NAME 0x2u
#define JUX_CERT_REVOCATION_MASK 0x700u

inline constexpr size_t kJUXCertIdLength = 20;

class IJUXCertStore {
public:
    virtual ~IJUXCertStore() = default;
    // Appends every certificate whose subject is `subject` (DER) as consecutive DER; true when any.
    virtual bool FindBySubject(TJUXByteBuffer* out, const BYTE* subject, size_t subjectLength);
    // The first certificate with thumbprint `id` (20 bytes) whose key can be had: its DER is appended to
    // `certificate` and the key put in `key`.
    virtual bool LookupPrivKey(TJUXByteBuffer* certificate, CJUXRSA* key, const BYTE* id, size_t idLength);
    // Stores the certificate with its private key; `id` receives the 20-byte thumbprint.
    virtual bool Import(const BYTE* der, size_t length, const CJUXRSA* key, TJUXByteBuffer* id);
    // Deletes every certificate with thumbprint `id` and its key; true when one was deleted.
    virtual bool Delete(const BYTE* id, size_t idLength);
    virtual DWORD GetCapabilities();
    // Verifies `certificates` (DER, leaf first). 0 on success, else a runtime code. On success and with
    // `chain` given, *chain receives a new[] array of *chainCount buffers (leaf first) the caller deletes.
    virtual DWORD VerifyChain(const WCHAR* subTag, DWORD flags, const TJUXByteBuffer* certificates, DWORD count,
                              TJUXByteBuffer** chain, DWORD* chainCount, const char* serverName);
};

class CJUXWindowsCertStore : public IJUXCertStore {
public:
    static constexpr int kSlots = 6;

    // flags 0: the default mode (current user; trust pair at the second position, key pair at the fourth).
    explicit CJUXWindowsCertStore(DWORD flags);

    bool FindBySubject(TJUXByteBuffer* out, const BYTE* subject, size_t subjectLength) override;
    bool LookupPrivKey(TJUXByteBuffer* certificate, CJUXRSA* key, const BYTE* id, size_t idLength) override;
    bool Import(const BYTE* der, size_t length, const CJUXRSA* key, TJUXByteBuffer* id) override;
    bool Delete(const BYTE* id, size_t idLength) override;
    // 0x3 when a location and "root" are visited (no revocation checking is offered), else 0.
    DWORD GetCapabilities() override;
    // X509_verify_cert against the visited "root" folders and the system bundle, with the peer's other
    // certificates and the "ca" folders as untrusted, purpose SSL server; with 0x2 the name is checked.
    // Revocation flags (0x700) are refused with JUX_E_NOT_SUPPORTED.
    DWORD VerifyChain(const WCHAR* subTag, DWORD flags, const TJUXByteBuffer* certificates, DWORD count,
                      TJUXByteBuffer** chain, DWORD* chainCount, const char* serverName) override;

    // The sub-tag of the store's own log lines.
    void SetLogName(const WCHAR* name);
    // The system CA bundle that every "root" includes (file and/or folder); empty texts: none. By default
    // OpenSSL's default file and folder.
    void SetSystemTrust(const std::string& file, const std::string& directory);

    // The folder of a (location, name) pair under the current configuration folder.
    static std::string FolderOf(DWORD location, const char* name);

private:
    // Calls `each` for every (location, name) folder from `start`; stops early when it returns false.
    template <class Each>
    void ForEachStore(int start, Each each) const {
        for (int l = start; l < kSlots && m_locations[l] != 0; ++l) {
            for (int n = start; n < kSlots && m_names[n] != nullptr; ++n) {
                if (!each(m_locations[l], m_names[n])) return;
            }
        }
    }
    int TrustStart() const { return m_defaultMode ? 1 : 0; }
    int KeyStart() const { return m_defaultMode ? 3 : 0; }

    DWORD m_flags;
    bool m_defaultMode;
    DWORD m_locations[kSlots] = {};
    const char* m_names[kSlots] = {};
    TJUXStringW m_logName;
    std::string m_systemFile;
    std::string m_systemDirectory;
};

// How often VerifyChain has built a trust store from its sources in this process (it keeps one per
// configuration while the sources stay unchanged), for tests.
uint64_t JUXTrustStoreBuildsForTesting();

// CryptoAPI private-key blob of an RSA key: header, modulus and the five half-size numbers and the
// private exponent, all little-endian. False (out empty) when the key breaks the size bounds.
bool JUXRsaToPrivateKeyBlob(const CJUXRSA* key, TJUXByteBuffer* out);
// The reverse; false (key empty) for a short blob, a wrong header or a zero bit length.
bool JUXPrivateKeyBlobToRsa(const BYTE* blob, size_t length, CJUXRSA* key);
