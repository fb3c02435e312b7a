/*
 * Keeps a host's identity: its RSA key pair and certificate, a storage key wrapped with that pair,
 * registration ids, auth code and service addresses. load() rebuilds all of this from the settings
 * tree and the certificate store, and storeRegistration() writes a new registration to both. Each
 * change builds a fresh HostIdentityData and hands it to publish(), while readers take a shared
 * pointer from snapshot(). Locks nest in the order g_instanceLock, m_lock, m_publishLock, so code
 * holding a later one must not ask for an earlier one. A host without a key pair has to run
 * generateKeyPair() before storeRegistration(), which fails without a private key.
 */
#include "engine/core/host_identity.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/state/engine_paths.h"
#include "platform/system/environment.h"
#include "platform/time/clock.h"
#include "platform/time/system_time.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/digest.h"
#include "runtime/system/random.h"
#include "runtime/text/encoding.h"

namespace {

constexpr WCHAR kAccount[] = u"JUXAccount";
constexpr WCHAR kHostId[] = u"HostID";
constexpr WCHAR kAuthCode[] = u"AuthCode";
constexpr WCHAR kDbId[] = u"DBID";
constexpr WCHAR kCertId[] = u"HRKCertID";
// load() moves a value found under this name to kCertId and removes the old node.
constexpr WCHAR kOldCertId[] = u"RSAHostKeyCertificateMD5Id";
constexpr WCHAR kAccountKeyCertId[] = u"rsa_priv_acc_key_CertificateMD5Id";
// Holds the storage key encrypted with the host key pair and then base64 encoded, so it can be
// opened only with the matching private key.
constexpr WCHAR kWrappedKey[] = u"HSK";
constexpr WCHAR kDatabaseFile[] = u"DatabaseFile";
// FILETIME counts 100-nanosecond ticks: 86,400 seconds times 10,000,000.
constexpr uint64_t kFileTimeDay = 864'000'000'000ull;

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Looks a node up without creating it. A null parent gives a null child, so lookups can be chained
// and tested once at the end with HasValue().
CJUXSetting* Child(CJUXSetting* node, const WCHAR* name) {
    return node == nullptr ? nullptr : node->GetChild(name, false);
}

bool HasValue(CJUXSetting* node) { return node != nullptr && node->HasValue(); }

// The node's text, or `fallback` when it has none (which is not written back).
TJUXStringW ReadText(CJUXSetting* node, const WCHAR* fallback) {
    return HasValue(node) ? node->GetValueText() : TJUXStringW(fallback);
}

TJUXStringA Narrow(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text); }

// The host id as stored: all ones is how an unregistered host used to be written.
int64_t ReadHostId(CJUXSetting* node) {
    if (!HasValue(node)) return 0;
    int64_t id = CJUXSetting::GetInt64(node);
    return id == -1 ? 0 : id;
}

// The storage key's not-after: a day ago plus ten years; a 29 February that year lacks becomes the 28th.
bool TenYearsOn(uint64_t fileTime, uint64_t* result) {
    // FILETIME holds the 64-bit tick count as two 32-bit halves, low half first.
    FILETIME time{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&time, &fields)) return false;
    fields.wYear = static_cast<WORD>(fields.wYear + 10);
    const unsigned year = fields.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // SystemTimeToFileTime rejects a date that does not exist. For example, 29 February 2024 plus
    // ten years falls in 2034, which is not a leap year, so the day becomes 28.
    if (fields.wMonth == 2 && fields.wDay == 29 && !leap) fields.wDay = 28;
    FILETIME out{};
    if (!SystemTimeToFileTime(&fields, &out)) return false;
    *result = (static_cast<uint64_t>(out.dwHighDateTime) << 32) | out.dwLowDateTime;
    return true;
}

// The database file's full path: a relative name lives in the per-user data folder.
TJUXStringW ResolveDatabaseFile(const TJUXStringW& stored) {
    std::u16string text(stored.CStr(), static_cast<size_t>(stored.GetLength()));
    // Separators are unified before the test for a leading slash, so a name stored as \data\a.db
    // also counts as absolute.
    for (char16_t& c : text) {
        if (c == u'\\') c = u'/';
    }
    TJUXStringW name(text.c_str(), static_cast<int64_t>(text.size()));
    if (name.StartsWith(u"/")) return name;
    std::string folder = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kData);
    // Without a data folder the relative name is returned as it is, which leaves it relative to
    // the working directory.
    if (folder.empty()) return name;
    TJUXStringW path = TJUXStringW::FromUtf8(folder.c_str());
    if (!path.EndsWith(u"/", 1)) path.AppendChar(u'/');
    path.AppendText(name.CStr(), name.GetLength());
    return path;
}

std::unique_ptr<IJUXCertStore> g_defaultStore;
// Created by getInstance() and deleted by destroyInstance(), both under g_instanceLock. The
// default store is kept separately because the instance holds only a plain pointer to it; it
// outlives the instance and serves the next one.
HostIdentity* g_instance = nullptr;
std::mutex g_instanceLock;

}  // namespace

// The allocation can fail and leave m_bytes null, so callers test Valid() before they touch
// Data().
HostStorageKey::HostStorageKey() : m_bytes(static_cast<BYTE*>(CJUXLockedHeap::Alloc(kLength))) {}

HostStorageKey::~HostStorageKey() {
    if (m_bytes != nullptr) CJUXLockedHeap::Free(m_bytes);  // wipes it
}

// Starts with an empty HostIdentityData, so snapshot() has an object to return even before the
// first load(). Neither root nor store is owned here; both must outlive this object.
HostIdentity::HostIdentity(CJUXSetting* root, IJUXCertStore* store, KeyGenerator generator)
    : m_data(std::make_shared<HostIdentityData>()), m_root(root), m_store(store), m_generator(std::move(generator)) {
    // The locked heap has to be ready before the first HostStorageKey is allocated.
    CJUXLockedHeap::Init();
    if (!m_generator) m_generator = [](CJUXRSA& key) { return key.Generate(4096); };
}

HostIdentity::~HostIdentity() = default;

// Creates the instance on first use and reloads it on every call, so a later call also picks up
// changed settings. Returns false when there is no settings tree yet; a later call may then
// succeed.
bool HostIdentity::getInstance() {
    std::lock_guard guard(g_instanceLock);
    if (g_instance == nullptr) {
        CJUXSettings* settings = JUXGetAppSettings();
        if (settings == nullptr || settings->GetRoot() == nullptr) return false;
        if (g_defaultStore == nullptr) g_defaultStore = std::make_unique<CJUXWindowsCertStore>(0);
        g_instance = new HostIdentity(settings->GetRoot(), g_defaultStore.get());
    }
    return g_instance->load();
}

// May return null before getInstance() has succeeded. The pointer is not counted, so it must not
// be used after destroyInstance().
HostIdentity* HostIdentity::instance() {
    std::lock_guard guard(g_instanceLock);
    return g_instance;
}

void HostIdentity::destroyInstance() {
    std::lock_guard guard(g_instanceLock);
    delete g_instance;
    g_instance = nullptr;
}

// The lock covers only the copy of the pointer. The caller's copy keeps that state alive and
// unchanged even if a new one is published meanwhile.
std::shared_ptr<const HostIdentityData> HostIdentity::snapshot() const {
    std::lock_guard guard(m_publishLock);
    return m_data;
}

void HostIdentity::publish(std::shared_ptr<const HostIdentityData> data) {
    std::shared_ptr<const HostIdentityData> previous;
    {
        std::lock_guard guard(m_publishLock);
        previous = std::move(m_data);
        m_data = std::move(data);
    }
    // `previous` goes here, outside the publish lock: freeing a key may take a while.
}

bool HostIdentity::storeSettings() { return m_root != nullptr && m_root->Store(); }

// Starts from an empty data object, so values missing from the settings do not survive from the
// previous snapshot. A missing certificate or key leaves its field null and load still returns
// true; hasAccount() tells whether the result is usable.
bool HostIdentity::load() {
    std::lock_guard guard(m_lock);
    auto data = std::make_shared<HostIdentityData>();
    bool changed = false;

    // The certificate id, migrating the older setting name.
    CJUXSetting* certId = Child(m_root, kCertId);
    CJUXSetting* oldCertId = Child(m_root, kOldCertId);
    // The old name counts only when the new one has no value, so a newer id is not overwritten.
    if (!HasValue(certId) && HasValue(oldCertId)) {
        TJUXStringW value = oldCertId->GetValueText();
        certId = m_root->GetChild(kCertId, true);
        certId->SetString(value.CStr());
        m_root->RemoveChild(kOldCertId, true);
        changed = true;
    }

    if (HasValue(certId) && m_store != nullptr) {
        TJUXByteBuffer id;
        TJUXStringW text = certId->GetValueText();
        HexToBytes(id, text.CStr(), text.GetLength());
        auto key = std::make_shared<CJUXRSA>();
        auto certificate = std::make_shared<TJUXByteBuffer>();
        // Key pair and certificate are set together, and only when the lookup succeeds.
        if (m_store->LookupPrivKey(certificate.get(), key.get(), id.GetData(), static_cast<size_t>(id.GetLength()))) {
            data->keyPair = std::move(key);
            data->certificate = std::move(certificate);
        }
    }

    if (data->keyPair != nullptr && data->keyPair->HasPrivateKey()) {
        CJUXSetting* wrapped = Child(m_root, kWrappedKey);
        if (HasValue(wrapped)) {
            TJUXStringW text = wrapped->GetValueText();
            // Four base64 characters carry three bytes, and the extra 3 covers rounding. For
            // example, 684 characters give a buffer of 516 bytes for 512 bytes of data.
            std::vector<BYTE> input(static_cast<size_t>(text.GetLength()) * 3 / 4 + 3);
            int decoded = JUXBase64DecodeW(text.CStr(), text.GetLength(), input.data(), static_cast<int>(input.size()));
            const size_t room = data->keyPair->Size();
            // The decrypted key is put in locked memory, not in a vector, and Free wipes it.
            BYTE* block = room == 0 ? nullptr : static_cast<BYTE*>(CJUXLockedHeap::Alloc(room));
            if (block != nullptr) {
                size_t length = decoded > 0 && static_cast<size_t>(decoded) <= input.size()
                                    ? data->keyPair->Decrypt(input.data(), static_cast<size_t>(decoded), block, room)
                                    : 0;
                auto key = std::make_shared<HostStorageKey>();
                // Only a result of exactly kLength bytes is accepted. Otherwise storageKey stays
                // null and the stored text is kept: a new key is made only when no wrapped key is
                // stored, since replacing it would lose the old key for good.
                if (length == HostStorageKey::kLength && key->Valid()) {
                    std::memcpy(key->Data(), block, HostStorageKey::kLength);
                    data->storageKey = std::move(key);
                } else {
                    JUXLogA(MainLogger(), JUX_LOG_WARNING, "HostIdentity", "",
                            "The stored host storage key cannot be opened with the host key.");
                }
                CJUXLockedHeap::Free(block);
            }
        } else if (createStorageKey(*data)) {
            changed = true;
        }
    }

    if (removeCertificateLocked(kAccountKeyCertId)) changed = true;

    CJUXSetting* dbId = Child(m_root, kDbId);
    // setDBId() stores the id as a signed 32-bit number, and this cast restores it: 4294967290 is
    // stored as -6 and read back as 4294967290.
    if (HasValue(dbId)) data->DBID = static_cast<uint32_t>(CJUXSetting::GetInt(dbId, -1));
    data->HostID = ReadHostId(Child(m_root, kHostId));
    CJUXSetting* authCode = Child(m_root, kAuthCode);
    if (HasValue(authCode)) {
        // A node of any other type is ignored and leaves AuthCode empty.
        if (authCode->GetType() == kJUXSettingProtected) {
            data->AuthCode.AssignWideUtf8(authCode->GetProtectedText());
        } else if (authCode->GetType() == kJUXSettingText) {
            // A plain code from an older version: keep using it, and seal it with this load's store.
            TJUXSecureStringW plain(authCode->GetValueText().CStr());
            data->AuthCode.AssignWideUtf8(plain);
            // A node keeps its type when given an equal text, so the plain node makes way for a new one.
            m_root->RemoveChild(kAuthCode, false);
            m_root->GetChild(kAuthCode, true)->SetProtectedString(plain.CStr());
            changed = true;
        }
    }

    data->DatabaseFile = ResolveDatabaseFile(ReadText(Child(m_root, kDatabaseFile), u"vesku.db"));
    readAddresses(*data);

    // The steps above only note their changes, so the settings are written at most once per load.
    if (changed) storeSettings();
    publish(std::move(data));
    return true;
}

// Fills the service addresses: overrides from the Debug node come first, then defaults for
// whatever is still empty. Without a Debug node, GatewayPort keeps the value HostIdentityData
// gives it.
void HostIdentity::readAddresses(HostIdentityData& data) {
    TJUXStringA siteHost;
    TJUXStringA storageHost;
    CJUXSetting* debug = Child(m_root, u"Debug");
    if (debug != nullptr) {
        CJUXSetting* level = Child(debug, u"LogLevel");
        if (MainLogger() != nullptr && HasValue(level)) {
            int32_t value = level->GetInt(kJUXLogDefaultThreshold);
            if (value >= 0 && value <= 8) JUXSetLogLevel(value);
        }
        siteHost = Narrow(ReadText(Child(debug, u"MainBaseURL"), u""));
        storageHost = Narrow(ReadText(Child(debug, u"StorageBaseURL"), u""));
        data.GatewaySourceURL = ReadText(Child(debug, u"GatewaySourceURL"), u"");
        data.WebServiceURL = Narrow(ReadText(Child(debug, u"WebServiceURL"), u""));
        data.StorageURL = Narrow(ReadText(Child(debug, u"StorageURL"), u""));
        // A port of our choosing lets tests run a gateway without the privileged 443.
        CJUXSetting* port = Child(debug, u"GatewayPort");
        // The cast to unsigned makes one upper bound enough: -1 turns into 4294967295, which is
        // over 65535, so port 443 is used.
        const uint32_t value = HasValue(port) ? uint32_t(port->GetInt(0)) : 0;
        data.GatewayPort = value != 0 && value <= 65535 ? uint16_t(value) : uint16_t(443);
    }
    // The hosts must be settled first, because WebSiteURL is built from siteHost and the gateway
    // list and web service defaults are built from WebSiteURL.
    if (siteHost.IsEmpty()) siteHost = TJUXStringA(kFSDefaultSiteHost);
    if (storageHost.IsEmpty()) storageHost = TJUXStringA(kFSDefaultStorageHost);
    data.WebSiteURL = TJUXStringA("https://");
    data.WebSiteURL.AppendText(siteHost.CStr(), siteHost.GetLength());
    if (data.GatewaySourceURL.IsEmpty()) {
        // Over https, like everything else fetched from the service: a list fetched in the clear could be
        // redirected to someone else's gateways.
        TJUXStringA url(data.WebSiteURL);
        url.AppendText(kFSGatewayListPath, -1);
        data.GatewaySourceURL = TJUXStringW::ConvertUtf8(url);
    }
    if (data.WebServiceURL.IsEmpty()) data.WebServiceURL = data.WebSiteURL;
    // StorageURL ends in a slash on both paths, whether it is the default or an override, so a
    // relative path can be appended directly.
    if (data.StorageURL.IsEmpty()) {
        data.StorageURL = TJUXStringA("https://");
        data.StorageURL.AppendText(storageHost.CStr(), storageHost.GetLength());
        data.StorageURL.AppendChar('/');
    } else if (!data.StorageURL.EndsWith("/", 1)) {
        data.StorageURL.AppendChar('/');
    }
}

// The email is not part of the snapshot; it is read from the settings tree, so this takes m_lock
// and can wait for a running load() or registration.
TJUXStringW HostIdentity::getAccountEmail() {
    std::lock_guard guard(m_lock);
    return ReadText(Child(m_root, kAccount), u"");
}

// Needs a private key, an auth code and an opened storage key. An empty email is only logged and
// does not change the answer.
bool HostIdentity::hasAccount() {
    std::shared_ptr<const HostIdentityData> data = snapshot();
    if (data->keyPair == nullptr || !data->keyPair->HasPrivateKey()) return false;
    if (getAccountEmail().IsEmpty()) JUXLogA(MainLogger(), JUX_LOG_WARNING, "", "", "Account email is empty");
    if (data->AuthCode.IsEmpty()) return false;
    if (data->storageKey == nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_WARNING, "", "", "The host storage key is not available.");
        return false;
    }
    return true;
}

// Publishes a copy of the current state with a new key pair. After a failure the copy has no key
// pair at all, so hasAccount() turns false. Nothing is written to the settings or the store here;
// storeRegistration() does that.
bool HostIdentity::generateKeyPair() {
    std::lock_guard guard(m_lock);
    auto data = std::make_shared<HostIdentityData>(*snapshot());
    // Resets only the copy's pointer; snapshots already handed out keep the old key.
    data->keyPair.reset();
    auto key = std::make_shared<CJUXRSA>();
    bool made = m_generator(*key) && key->HasPrivateKey();
    if (made) {
        data->keyPair = std::move(key);
    } else {
        JUXLogOpenSSLError("Cannot generate key-pair.");
    }
    publish(std::move(data));
    return made;
}

// Makes a random storage key, wraps it with the host key and puts the text in the settings tree.
// The caller holds m_lock and must call storeSettings() afterwards. data.storageKey is set only
// after the wrapped form is in the tree.
bool HostIdentity::createStorageKey(HostIdentityData& data) {
    if (data.keyPair == nullptr) return false;
    auto key = std::make_shared<HostStorageKey>();
    if (!key->Valid() || !JUXRandomBytes(key->Data(), HostStorageKey::kLength)) return false;
    std::vector<BYTE> wrapped(data.keyPair->Size() + 1);
    size_t length = data.keyPair->Encrypt(wrapped.data(), wrapped.size(), key->Data());
    if (length == 0) return false;
    // Base64 turns each started group of three bytes into four characters, plus one for the
    // terminator: 512 bytes need 171 groups, so 684 + 1 = 685.
    std::vector<WCHAR> text((length + 2) / 3 * 4 + 1);
    int written =
        JUXBase64EncodeW(text.data(), static_cast<int>(text.size()), wrapped.data(), static_cast<int>(length));
    // The text must leave room for the terminator written next.
    if (written <= 0 || static_cast<size_t>(written) >= text.size()) return false;
    text[static_cast<size_t>(written)] = 0;
    CJUXSetting* node = m_root->GetChild(kWrappedKey, true);
    if (node == nullptr) return false;
    node->SetString(text.data());
    data.storageKey = std::move(key);
    return true;
}

// Saves a registration: account, host id and auth code, then a self-signed certificate, then a new
// storage key. publish() comes last, so readers see the previous identity until the new one is
// complete.
bool HostIdentity::storeRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode) {
    std::lock_guard guard(m_lock);
    auto data = std::make_shared<HostIdentityData>(*snapshot());
    if (data->keyPair == nullptr || !data->keyPair->HasPrivateKey()) return false;
    // 0 is "not registered" and all ones is how that was once stored: neither can name a host.
    if (hostId == 0 || hostId == -1 || authCode.IsEmpty() || m_root == nullptr || m_store == nullptr) return false;

    m_root->GetChild(kAccount, true)->SetString(TJUXStringW::ConvertUtf8(email).CStr());
    data->HostID = hostId;
    m_root->GetChild(kHostId, true)->SetInt64(hostId);
    data->AuthCode = authCode;
    TJUXSecureStringW wideCode;
    wideCode.AssignUtf8String(authCode);
    m_root->GetChild(kAuthCode, true)->SetProtectedString(wideCode.CStr());

    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t current = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t notAfter = 0;
    if (!TenYearsOn(current - kFileTimeDay, &notAfter)) return false;
    BYTE serial[8];
    // Writes the host id as the serial number, highest byte first: id 258 gives six zero bytes,
    // then 1 and 2. The unsigned cast keeps the shift free of sign bits.
    for (int i = 0; i < 8; ++i) serial[i] = static_cast<BYTE>(static_cast<uint64_t>(hostId) >> (56 - 8 * i));
    auto certificate = std::make_shared<TJUXByteBuffer>();
    // The start time passed is two days back, while notAfter was counted from one day back.
    if (!data->keyPair->CreateSelfSignedCertificate(current - 2 * kFileTimeDay, serial, certificate.get(), notAfter)) {
        return false;
    }
    TJUXByteBuffer id;
    if (!m_store->Import(certificate->GetData(), static_cast<size_t>(certificate->GetLength()), data->keyPair.get(),
                         &id)) {
        return false;
    }
    data->certificate = std::move(certificate);
    TJUXStringW idText;
    BytesToText(id.GetData(), id.GetLength(), idText);
    // load() looks the certificate and its private key up in the store by this id after a restart.
    m_root->GetChild(kCertId, true)->SetString(idText.CStr());
    // Each registration gets its own storage key, and its wrapped form replaces the previous one
    // in the settings.
    if (!createStorageKey(*data)) return false;
    const bool stored = storeSettings();
    publish(std::move(data));
    return stored;
}

bool HostIdentity::setDBId(uint32_t dbId, int64_t hostId) {
    std::lock_guard guard(m_lock);
    if (m_root == nullptr) return false;
    auto data = std::make_shared<HostIdentityData>(*snapshot());
    data->DBID = dbId;
    // The snapshot shows -1 as 0, while the settings keep the raw value; ReadHostId() makes the
    // same change when it is loaded.
    data->HostID = hostId == -1 ? 0 : hostId;
    m_root->GetChild(kDbId, true)->SetInt(static_cast<int32_t>(dbId));
    m_root->GetChild(kHostId, true)->SetInt64(hostId);
    publish(std::move(data));
    return storeSettings();
}

// The caller must hold m_lock. Returns true only if the store deleted the certificate; a missing
// setting or store gives false. The setting is removed whatever the store answers.
bool HostIdentity::removeCertificateLocked(const WCHAR* settingName) {
    CJUXSetting* node = Child(m_root, settingName);
    if (!HasValue(node)) return false;
    TJUXStringW text = node->GetValueText();
    TJUXByteBuffer id;
    HexToBytes(id, text.CStr(), text.GetLength());
    bool deleted = m_store != nullptr && m_store->Delete(id.GetData(), static_cast<size_t>(id.GetLength()));
    m_root->RemoveChild(settingName, true);
    return deleted;
}

bool HostIdentity::removeCertificate(const WCHAR* settingName) {
    std::lock_guard guard(m_lock);
    return removeCertificateLocked(settingName);
}

bool HostIdentity::removeCertificates() {
    // Both results are taken before they are combined; a direct && would skip the second removal
    // when the first returns false.
    bool host = removeCertificate(kCertId);
    bool account = removeCertificate(kAccountKeyCertId);
    return host && account;
}
