/*
 * Forwards the lower layers' questions to the host identity and the share lookup, each held as an
 * atomic pointer that may be null. Most identity reads take a snapshot and copy one field from it,
 * while changes and the settings root go to the identity itself. Without the needed object, the
 * answer is false, null or an empty record's value.
 */
#include "engine/core/engine_core_services_adapter.h"

CFSEngineCoreServices::CFSEngineCoreServices(HostIdentity* identity, IFSShareLookup* shares)
    : m_identity(identity), m_shares(shares) {}

std::shared_ptr<const HostIdentityData> CFSEngineCoreServices::Snapshot() {
    // Loaded once, so the check and the call use the same pointer. Acquire pairs with the release
    // in SetIdentity, making the object's earlier set-up visible here.
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    if (identity != nullptr) return identity->snapshot();
    // One shared empty record, made on first use, lets callers read fields without a null check.
    static const auto empty = std::make_shared<const HostIdentityData>();
    return empty;
}

bool CFSEngineCoreServices::GetShareFolder(uint64_t shareId, TJUXStringW& folder) {
    IFSShareLookup* shares = m_shares.load(std::memory_order_acquire);
    // Without a lookup, `folder` is left as it was.
    return shares != nullptr && shares->GetShareFolder(shareId, folder);
}

bool CFSEngineCoreServices::LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) {
    IFSShareLookup* shares = m_shares.load(std::memory_order_acquire);
    return shares != nullptr && shares->LookupShare(shareId, ids);
}

TJUXStringA CFSEngineCoreServices::GetWebSiteAddress() { return Snapshot()->WebSiteURL; }
TJUXStringW CFSEngineCoreServices::GetDatabaseFilePath() { return Snapshot()->DatabaseFile; }
CJUXSetting* CFSEngineCoreServices::GetSettingsRoot() {
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    return identity == nullptr ? nullptr : identity->settingsRoot();
}
int64_t CFSEngineCoreServices::GetHostId() { return Snapshot()->HostID; }

bool CFSEngineCoreServices::GetAuthCode(TJUXSecureStringA& authCode) {
    // One snapshot serves both the check and the copy, so a reload in between cannot turn a found
    // code into an empty one.
    std::shared_ptr<const HostIdentityData> data = Snapshot();
    if (data->AuthCode.IsEmpty()) return false;
    authCode = data->AuthCode;
    return true;
}

// Shared ownership keeps the key alive for a caller after the identity has moved to another.
std::shared_ptr<const CJUXRSA> CFSEngineCoreServices::GetHostKeyPair() { return Snapshot()->keyPair; }
bool CFSEngineCoreServices::generateKeyPair() {
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    return identity != nullptr && identity->generateKeyPair();
}
bool CFSEngineCoreServices::removeCertificate(const WCHAR* settingName) {
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    return identity != nullptr && identity->removeCertificate(settingName);
}
bool CFSEngineCoreServices::removeCertificates() {
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    return identity != nullptr && identity->removeCertificates();
}
bool CFSEngineCoreServices::storeRegistration(const TJUXStringA& email, int64_t hostId,
                                              const TJUXSecureStringA& authCode) {
    HostIdentity* identity = m_identity.load(std::memory_order_acquire);
    return identity != nullptr && identity->storeRegistration(email, hostId, authCode);
}
